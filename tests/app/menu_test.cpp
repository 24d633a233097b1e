/*
 * Checks which menu item ids turn into application events and which do nothing. Three tests pass
 * ids straight to the menu handler, while the last clicks through the simulated menu bar of its
 * own shell. A listener collects whatever the application sends, and the tests compare that list
 * with what they expect.
 */
#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "fixture.hpp"

namespace {

using apptest::sim;
using apptest::started_shell;

// The listener captures `this`, so the object must stay where it was built, and the application
// must outlive it because the destructor calls back into it.
struct Seen {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::uint64_t id = 0;
  shell::Application* app = nullptr;
  explicit Seen(shell::Application& a) : app(&a) {
    id = a.add_listener([this](std::string_view e, const nlohmann::ordered_json& p) { events.emplace_back(e, p); });
  }
  ~Seen() { app->remove_listener(id); }
};

TEST(MenuEvents, HelpItemsSendTheirEventWithANullPayload) {
  auto handle = started_shell().app();
  apptest::main_window();
  const std::pair<const char*, const char*> cases[] = {{"help_user_guide", "menu:user-guide"},
                                                       {"help_changelog", "menu:changelog"},
                                                       {"help_feedback", "menu:feedback"},
                                                       {"help_visit_website", "menu:visit-website"}};
  for (auto& [id, event] : cases) {
    SCOPED_TRACE(id);
    Seen seen(handle.app());
    app::handle_menu_event(handle, id);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].first, event);
    EXPECT_TRUE(seen.events[0].second.is_null());
  }
}

TEST(MenuEvents, OtherIdsSendNothing) {
  auto handle = started_shell().app();
  apptest::main_window();
  Seen seen(handle.app());
  // Ids match exactly: another case or a trailing space makes a different id.
  for (auto id : {"about", "quit", "services", "copy", "fullscreen", "close_window", "Help_user_guide",
                  "HELP_FEEDBACK", "help_user_guide ", ""})
    app::handle_menu_event(handle, id);
  EXPECT_TRUE(seen.events.empty());
}

TEST(MenuEvents, NothingWhileMainIsClosed) {
  // No window is opened on this application, so the handler finds no `main`.
  auto app = std::make_shared<shell::Application>(apptest::temp_dir("menu"));
  Seen seen(*app);
  for (auto id : {"help_user_guide", "help_changelog", "help_feedback", "help_visit_website"})
    app::handle_menu_event(app->handle(), id);
  EXPECT_TRUE(seen.events.empty());
}

TEST(MenuEvents, ChoosingInTheMenuBarReachesTheHandlerOnlyForOwnItems) {
  auto s = apptest::fresh_shell("menubar");
  auto handle = s->app();
  Seen seen(handle.app());
  EXPECT_TRUE(sim().choose_menu_bar_item("help_changelog"));
  // These choices succeed without adding an event, so the count below stays at one.
  for (auto p : {platform::Predefined::About, platform::Predefined::Services, platform::Predefined::Hide,
                 platform::Predefined::Copy, platform::Predefined::Fullscreen, platform::Predefined::Minimize})
    EXPECT_TRUE(sim().choose_predefined(p));
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0].first, "menu:changelog");

  ASSERT_TRUE(handle.get_window("main")->destroy().ok());
  EXPECT_TRUE(sim().choose_menu_bar_item("help_feedback"));
  // The count includes the earlier changelog event: still one means the click after the close
  // added nothing.
  EXPECT_EQ(seen.events.size(), 1u);
}

}  // namespace
