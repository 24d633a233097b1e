/*
 * Drives the status item through the simulated platform and reads back its image, its menu and the
 * state of main. A plain left click or the menu's first entry brings main forward, while a right
 * or Control click opens the menu. item() works on the shared shell, whose state carries over
 * between tests, so pop-ups are counted from a starting value and the recording image is put back
 * to idle.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "tray/images.hpp"
#include "tray/tray.hpp"

namespace {

using apptest::record;
using apptest::sim;
using apptest::started_shell;
using platform::sim::MouseButton;

platform::sim::SimStatusItem& item() {
  // Has to come first so that there is an item; the cast below throws if it is not a simulated
  // one.
  started_shell();
  return dynamic_cast<platform::sim::SimStatusItem&>(*tray::status_item());
}

bool shows(const platform::sim::SimStatusItem& i, std::span<const std::uint8_t> png) {
  return i.image() && std::ranges::equal(i.image()->png(), png);
}

// Puts `main` out of the way: minimized, hidden and unfocused.
std::shared_ptr<shell::Window> tucked_away_main() {
  auto main = apptest::main_window();
  EXPECT_TRUE(main->minimize().ok());
  EXPECT_TRUE(main->hide().ok());
  return main;
}

TEST(Tray, InitialItem) {
  auto s = apptest::fresh_shell("tray");
  auto& i = dynamic_cast<platform::sim::SimStatusItem&>(*tray::status_item());
  EXPECT_EQ(i.autosave_name(), "OrvaneStatusItem");
  EXPECT_TRUE(shows(i, tray::idle_png()));
  EXPECT_TRUE(i.image()->is_template());
  // The size set on the image, not the pixels of the file, which the next test finds to be 44 by
  // 44.
  EXPECT_EQ(i.image()->width(), 18);
  EXPECT_EQ(i.image()->height(), 18);
  EXPECT_EQ(i.action(), "onClick:");
  EXPECT_EQ(i.action_mask(), 20u);
  EXPECT_TRUE(i.popped_up().empty());

  auto* menu = tray::menu();
  ASSERT_TRUE(menu);
  EXPECT_FALSE(menu->autoenables_items());
  ASSERT_EQ(menu->items().size(), 3u);
  EXPECT_EQ(menu->items()[0].title, "Show Orvane");
  EXPECT_EQ(menu->items()[0].action, "onShow:");
  EXPECT_TRUE(menu->items()[1].separator);
  EXPECT_EQ(menu->items()[2].title, "Quit Orvane");
  EXPECT_EQ(menu->items()[2].action, "terminate:");
  EXPECT_EQ(menu->items()[2].target, sim().shared_application());
  EXPECT_EQ(menu->items()[0].key_equivalent, "");
}

TEST(Tray, GlyphImagesAre44By44Rgba) {
  for (auto png : {tray::idle_png(), tray::recording_png()}) {
    // A PNG opens with 8 signature bytes and a 25-byte header chunk, 33 in all, so the reads up to
    // png[25] stay in range.
    ASSERT_GT(png.size(), 33u);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
    // Reads a big-endian number: 00 00 00 2C gives 44. Width starts at 16, after the signature and
    // the chunk's length and type (8 + 4 + 4), and height at 20.
    auto be32 = [&](std::size_t at) {
      return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 | png[at + 3];
    };
    EXPECT_EQ(be32(16), 44u);
    EXPECT_EQ(be32(20), 44u);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // RGBA
  }
  EXPECT_FALSE(std::ranges::equal(tray::idle_png(), tray::recording_png()));
}

TEST(Tray, ClicksShowMainOrOpenTheMenu) {
  struct Case {
    const char* name;
    MouseButton button;
    std::uint64_t flags;
    bool menu;
  } cases[] = {
      {"left", MouseButton::Left, 0, false},
      {"left with shift", MouseButton::Left, platform::kShiftKeyMask, false},
      {"left with option", MouseButton::Left, platform::kOptionKeyMask, false},
      {"left with command", MouseButton::Left, platform::kCommandKeyMask, false},
      {"left with control", MouseButton::Left, platform::kControlKeyMask, true},
      {"left with control and shift", MouseButton::Left, platform::kControlKeyMask | platform::kShiftKeyMask, true},
      {"right", MouseButton::Right, 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& i = item();
    // Tucked away anew for each case, so that a plain click has something to undo and a menu click
    // can be seen to leave main alone.
    auto main = tucked_away_main();
    const auto popped = i.popped_up().size();
    sim().click_status_item(i, c.button, c.flags);
    auto& r = record(*main);
    if (c.menu) {
      ASSERT_EQ(i.popped_up().size(), popped + 1);
      EXPECT_EQ(i.popped_up().back().get(), tray::menu());
      EXPECT_TRUE(r.miniaturized);
      EXPECT_FALSE(r.visible);
    } else {
      EXPECT_EQ(i.popped_up().size(), popped);
      EXPECT_FALSE(r.miniaturized);
      EXPECT_TRUE(r.visible);
      EXPECT_TRUE(r.key);
    }
  }
}

TEST(Tray, ShowOrvaneBringsMainBack) {
  // The comma makes item() run first, so the shell is started before its menu is read.
  auto* menu = (item(), tray::menu());
  auto main = tucked_away_main();
  sim().choose_menu_item(menu->items()[0]);
  auto& r = record(*main);
  EXPECT_FALSE(r.miniaturized);
  EXPECT_TRUE(r.visible);
  EXPECT_TRUE(r.key);
}

TEST(Tray, WithoutMainClicksDoNothing) {
  auto& i = item();
  ASSERT_TRUE(apptest::main_window()->destroy().ok());
  auto& app = started_shell().app().app();
  const auto popped = i.popped_up().size();
  sim().click_status_item(i, MouseButton::Left, 0);
  sim().choose_menu_item(tray::menu()->items()[0]);
  EXPECT_FALSE(app.window("main"));
  EXPECT_EQ(i.popped_up().size(), popped);
  apptest::main_window();
}

TEST(Tray, SetRecordingFromAnyThreadThroughTheMainThread) {
  auto& i = item();
  auto& s = apptest::started().backend;
  std::thread([] { tray::set_recording(true); }).join();
  // The join has returned, so set_recording did not wait for the main thread; the image may change
  // only once run_pending() has run.
  EXPECT_TRUE(shows(i, tray::idle_png())) << "changed before the main thread ran";
  s.run_pending();
  EXPECT_TRUE(shows(i, tray::recording_png()));
  // macOS draws a template image from its alpha alone, so the recording glyph must not be one if
  // its own colours are to show.
  EXPECT_FALSE(i.image()->is_template());

  tray::set_recording(true);
  s.run_pending();
  EXPECT_TRUE(shows(i, tray::recording_png()));

  std::thread([] { tray::set_recording(false); }).join();
  s.run_pending();
  EXPECT_TRUE(shows(i, tray::idle_png()));
  EXPECT_TRUE(i.image()->is_template());
}

}  // namespace
