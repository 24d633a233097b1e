/*
 * Sends window commands to a shell as a page would and checks the answer, the native messages a
 * window logged, and the state it ended in. invoke() delivers a command and returns its JSON
 * answer, sent_to() cuts out the log entries made meanwhile, and record() gives the window's
 * current state. Each test gets a new fixture and with it a new shell, so windows it destroys or
 * restyles do not affect the next test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using oj = nlohmann::ordered_json;
using testing::ElementsAreArray;

// A shell of its own with the overlay and the heads-up display open; commands come from `main`'s page.
class WindowCommands : public testing::Test {
 protected:
  WindowCommands() : s_(apptest::fresh_shell("window-commands")) {
    for (auto [label, url] : {std::pair{"orvane-pip", "/pip.html"}, std::pair{"orvane-vt-hud", "/vt-hud.html"}}) {
      shell::WindowConfig c;
      c.label = label;
      c.url = url;
      EXPECT_TRUE(s_->core.open_window(c).ok());
    }
  }

  // The answer is read as soon as core.invoke() returns, so the command has to answer before then.
  // A missing or failed answer fails the test and yields "(failed)", which keeps the caller from
  // reading an empty optional. std::get throws if the answer is not of the JSON kind.
  oj invoke(std::string_view command, const nlohmann::json& args, std::string_view from = "main") {
    std::optional<shell::CommandResult> answer;
    s_->core.invoke(from, std::string(command), args, [&](shell::CommandResult r) { answer = std::move(r); });
    EXPECT_TRUE(answer && answer->ok()) << command;
    return answer && answer->ok() ? std::get<oj>(**answer) : oj("(failed)");
  }

  const platform::sim::WindowRecord& record(std::string_view label) {
    return apptest::record(*s_->app().get_window(label));
  }

  // The messages `label`'s window received while `f` ran.
  template <class F>
  std::vector<std::string> sent_to(std::string_view label, F&& f) {
    // Only the size is kept, and the log is fetched again afterwards: with 5 entries before and 7
    // after, the last two are returned. f must leave the window open.
    const auto before = record(label).log.size();
    f();
    const auto& log = record(label).log;
    return {log.begin() + static_cast<long>(before), log.end()};
  }

  std::unique_ptr<apptest::HeadlessShell> s_;
};

TEST_F(WindowCommands, EachCommandsEffectsInOrder) {
  struct Case {
    const char* command;
    nlohmann::json args;
    // The window whose log is watched. The title and appearance commands take no label, so their
    // rows name main here.
    const char* window;
    oj result;
    std::vector<std::string> sent;
  };
  // The rows run from top to bottom on the same windows with no reset, so a message is expected
  // even where the value is already set: level 3 is sent again by each overlay row after the
  // restore. The overlay rows also expect the sharing type twice, first and last.
  const Case cases[] = {
      {"order_out_window", {{"label", "orvane-pip"}}, "orvane-pip", true, {"order_out"}},
      {"order_front_window", {{"label", "orvane-pip"}}, "orvane-pip", true, {"make_key_and_order_front"}},
      {"restore_pip_window",
       {{"label", "orvane-pip"}},
       "orvane-pip",
       true,
       {"deminiaturize", "set_visible YES", "make_key", "set_level 3"}},
      {"configure_pip_overlay",
       {{"label", "orvane-pip"}, {"stealth", false}},
       "orvane-pip",
       nullptr,
       {"set_sharing_type 1", "set_collection_behavior 0x111", "set_level 3", "set_sharing_type 1"}},
      {"configure_pip_overlay",
       {{"label", "orvane-pip"}, {"stealth", true}},
       "orvane-pip",
       nullptr,
       {"set_sharing_type 0", "set_collection_behavior 0x111", "set_level 3", "set_sharing_type 0"}},
      {"configure_vt_hud_window",
       {{"label", "orvane-vt-hud"}},
       "orvane-vt-hud",
       nullptr,
       {"set_class NSPanel", "set_style_mask 0x8f", "set_level 3", "set_collection_behavior 0x111",
        "set_hides_on_deactivate NO", "set_opaque NO", "set_background_clear", "set_has_shadow NO"}},
      {"apply_vibrancy_to_window", {{"label", "orvane-pip"}}, "orvane-pip", nullptr, {"add_subview_below_all 7"}},
      {"set_title_visible", {{"visible", true}}, "main", nullptr, {"set_title_visibility 0"}},
      {"set_title_visible", {{"visible", false}}, "main", nullptr, {"set_title_visibility 1"}},
      {"set_window_appearance", {{"light", true}}, "main", nullptr, {"set_appearance NSAppearanceNameAqua"}},
      {"set_window_appearance", {{"light", false}}, "main", nullptr, {"set_appearance NSAppearanceNameDarkAqua"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command + c.args.dump());
    oj result;
    EXPECT_THAT(sent_to(c.window, [&] { result = invoke(c.command, c.args); }), ElementsAreArray(c.sent));
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(WindowCommands, RestoreBringsAMinimizedOverlayBackFocusedAndOnTop) {
  ASSERT_TRUE(s_->app().get_window("orvane-pip")->minimize().ok());
  EXPECT_EQ(invoke("restore_pip_window", {{"label", "orvane-pip"}}), oj(true));
  auto& r = record("orvane-pip");
  EXPECT_FALSE(r.miniaturized);
  EXPECT_TRUE(r.visible);
  EXPECT_TRUE(r.key);
  EXPECT_TRUE(*s_->app().get_window("orvane-pip")->is_always_on_top());
}

TEST_F(WindowCommands, DestroyForgetsTheOverlayWithoutACloseRequest) {
  // Taken before the command, because afterwards the label finds nothing; holding it keeps the
  // closed window's record readable.
  auto native = s_->app().get_window("orvane-pip")->ns_window();
  EXPECT_EQ(invoke("destroy_pip_window", {{"label", "orvane-pip"}}), oj(true));
  EXPECT_FALSE(s_->app().get_window("orvane-pip"));
  EXPECT_FALSE(dynamic_cast<platform::sim::SimWindow&>(*native).record().open);
  EXPECT_EQ(invoke("destroy_pip_window", {{"label", "orvane-pip"}}), oj(false));
}

TEST_F(WindowCommands, ASecondCallLeavesTheSameWindow) {
  invoke("configure_vt_hud_window", {{"label", "orvane-vt-hud"}});
  // A copy, since record() returns a reference to the live state; with a reference, the
  // comparisons below would compare the window with itself.
  const auto once = record("orvane-vt-hud");
  invoke("configure_vt_hud_window", {{"label", "orvane-vt-hud"}});
  const auto& twice = record("orvane-vt-hud");
  EXPECT_EQ(twice.class_name, "NSPanel");
  EXPECT_EQ(twice.style_mask, once.style_mask);
  // Equal masks would also pass if neither had this bit, so it is tested by itself.
  EXPECT_EQ(twice.style_mask & platform::kStyleNonactivatingPanel, platform::kStyleNonactivatingPanel);
  EXPECT_EQ(std::tie(twice.level, twice.collection_behavior, twice.hides_on_deactivate, twice.opaque,
                     twice.background_clear, twice.has_shadow),
            std::tie(once.level, once.collection_behavior, once.hides_on_deactivate, once.opaque, once.background_clear,
                     once.has_shadow));

  // Stealth off, then on twice: floating on every space throughout, protection following the last call.
  auto pip = s_->app().get_window("orvane-pip");
  invoke("configure_pip_overlay", {{"label", "orvane-pip"}, {"stealth", false}});
  EXPECT_EQ(record("orvane-pip").sharing_type, platform::kSharingReadOnly);
  EXPECT_FALSE(*pip->is_content_protected());
  for (int i = 0; i < 2; ++i) {
    invoke("configure_pip_overlay", {{"label", "orvane-pip"}, {"stealth", true}});
    EXPECT_EQ(record("orvane-pip").sharing_type, platform::kSharingNone);
    EXPECT_TRUE(*pip->is_content_protected());
    EXPECT_EQ(record("orvane-pip").collection_behavior, 0x111u);
    EXPECT_EQ(record("orvane-pip").level, platform::kFloatingWindowLevel);
  }

  // Ordering out a hidden window answers true and changes nothing visible.
  invoke("order_out_window", {{"label", "orvane-vt-hud"}});
  EXPECT_EQ(invoke("order_out_window", {{"label", "orvane-vt-hud"}}), oj(true));
  EXPECT_FALSE(record("orvane-vt-hud").visible);
}

TEST_F(WindowCommands, AMissingWindowAnswersFalseOrNullAndNothingChanges) {
  auto logs = [&] {
    std::vector<std::size_t> sizes;
    // One log length for each window the platform lists, so a message to the wrong window shows
    // up, and so does a window opened or closed.
    for (auto& ns : platform::current().windows())
      sizes.push_back(dynamic_cast<platform::sim::SimWindow&>(*ns).record().log.size());
    return sizes;
  };
  const auto before = logs();
  for (auto command : {"order_out_window", "order_front_window", "restore_pip_window", "destroy_pip_window"})
    EXPECT_EQ(invoke(command, {{"label", "nobody"}}), oj(false)) << command;
  // These answer null on success too, as the table above shows, so only the unchanged logs prove
  // that nothing was done.
  EXPECT_EQ(invoke("configure_pip_overlay", {{"label", "nobody"}, {"stealth", true}}), oj(nullptr));
  EXPECT_EQ(invoke("configure_vt_hud_window", {{"label", "nobody"}}), oj(nullptr));
  EXPECT_EQ(invoke("apply_vibrancy_to_window", {{"label", "nobody"}}), oj(nullptr));
  EXPECT_EQ(logs(), before);

  // Without `main`, the two commands on it do nothing.
  ASSERT_TRUE(s_->app().get_window("main")->destroy().ok());
  const auto without_main = logs();
  // Sent from the overlay's page because main is gone; the command still aims at main, so the
  // overlay's log must not grow.
  EXPECT_EQ(invoke("set_title_visible", {{"visible", true}}, "orvane-pip"), oj(nullptr));
  EXPECT_EQ(invoke("set_window_appearance", {{"light", true}}, "orvane-pip"), oj(nullptr));
  EXPECT_EQ(logs(), without_main);
}

}  // namespace
