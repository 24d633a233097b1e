/*
 * Checks what start-up leaves behind in the simulated platform (plugins, the styled main window,
 * the menu bar, the status item) and how it fails. Tests that only read can use the shared shell
 * from started_shell(); those that need a state of their own build an Application or a Shell. All
 * of them read the result through the same sim(), so status items are counted from a number taken
 * beforehand. The last tests cover the thread that builds the context and the errors that end the
 * process with code 101.
 */
#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/run.hpp"
#include "app/setup.hpp"
#include "fixture.hpp"
#include "platform/sim/sim_backends.hpp"
#include "tray/tray.hpp"

namespace {

using apptest::record;
using apptest::sim;
using apptest::started_shell;

TEST(Startup, PluginsInOrderWithSettingsFromTheConfiguration) {
  auto& s = started_shell();
  EXPECT_EQ(s.plugins(), (std::vector<std::string>{"global-shortcut", "http", "websocket", "store", "dialog",
                                                   "deep-link", "opener", "oauth", "updater", "process",
                                                   "decorations"}));
  EXPECT_EQ(s.plugin_settings("updater")["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(s.plugin_settings("deep-link")["desktop"]["schemes"][0], "orvane");
  // The nine plugins other than updater and deep-link, which were checked above; a plugin without
  // configuration must report null rather than an empty object.
  for (auto name : {"global-shortcut", "http", "websocket", "store", "dialog", "opener", "oauth", "process",
                    "decorations"})
    EXPECT_TRUE(s.plugin_settings(name).is_null()) << name;
}

TEST(Startup, MainIsStyledBySetup) {
  // A shell of its own, so that no other test has moved, hidden or restyled this window before it
  // is read.
  auto s = apptest::fresh_shell("styled");
  auto main = s->app().get_window("main");
  ASSERT_TRUE(main);
  auto& r = record(*main);
  EXPECT_TRUE(r.visible);
  EXPECT_TRUE(r.key);
  EXPECT_FALSE(*main->is_always_on_top());
  EXPECT_EQ(r.level, platform::kNormalWindowLevel);
  ASSERT_EQ(r.effect_views.size(), 1u);
  auto& v = r.effect_views.front();
  EXPECT_EQ(v.material, 7);
  EXPECT_EQ(v.blending_mode, 0);
  EXPECT_EQ(v.state, 1);
  EXPECT_EQ(v.autoresizing_mask, 0x12u);
  EXPECT_EQ(v.corner_radius, 0);
  EXPECT_TRUE(v.fills_content);
  EXPECT_EQ(r.collection_behavior & platform::kCollectionFullScreenPrimary, platform::kCollectionFullScreenPrimary);
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.title_visibility, platform::kTitleHidden);
  EXPECT_EQ(r.title_bar, platform::TitleBarStyle::Overlay);
  EXPECT_EQ(r.button_inset, (std::array<double, 2>{14.0, 29.5}));
  // From the configuration, before setup restyles it.
  EXPECT_EQ(r.content_size, (std::array<double, 2>{1200, 800}));
  EXPECT_EQ(r.min_size, (std::array<double, 2>{640, 440}));
  EXPECT_FALSE(r.opaque);
  EXPECT_TRUE(r.background_clear);
  EXPECT_EQ(r.appearance, "NSAppearanceNameDarkAqua");
}

TEST(Startup, MenuBarAsTabled) {
  started_shell();
  using P = platform::Predefined;
  auto& bar = sim().main_menu();
  ASSERT_TRUE(bar);
  ASSERT_EQ(bar->size(), 5u);
  std::vector<std::string> titles;
  for (auto& s : *bar) titles.push_back(s.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Orvane", "Edit", "View", "Window", "Help"}));
  // Flattens a submenu to one string per item so that a whole menu compares at once: a predefined
  // item gives its name, a separator "-", and a custom item its id. The final std::get throws for
  // any other alternative.
  auto predefined = [](const platform::Submenu& s) {
    std::vector<std::string> out;
    for (auto& i : s.items) {
      if (auto* p = std::get_if<P>(&i)) out.emplace_back(platform::predefined_name(*p));
      else if (std::holds_alternative<platform::Separator>(i)) out.emplace_back("-");
      else out.emplace_back(std::get<platform::CustomItem>(i).id);
    }
    return out;
  };
  EXPECT_EQ(predefined((*bar)[0]), (std::vector<std::string>{"about", "-", "services", "-", "hide", "hide_others",
                                                             "show_all", "-", "quit"}));
  EXPECT_EQ(predefined((*bar)[1]),
            (std::vector<std::string>{"undo", "redo", "-", "cut", "copy", "paste", "select_all"}));
  EXPECT_EQ(predefined((*bar)[2]), (std::vector<std::string>{"fullscreen"}));
  EXPECT_EQ(predefined((*bar)[3]), (std::vector<std::string>{"minimize", "maximize", "-", "close_window"}));
  EXPECT_EQ(predefined((*bar)[4]), (std::vector<std::string>{"help_user_guide", "help_changelog", "-",
                                                             "help_feedback", "help_visit_website"}));
  const std::pair<const char*, const char*> help[] = {{"Orvane User Guide", "help_user_guide"},
                                                      {"What's New", "help_changelog"},
                                                      {"Send Feedback", "help_feedback"},
                                                      {"Visit Orvane Website", "help_visit_website"}};
  // k advances only for custom items, so the separator does not upset the pairing: items 0 and 1
  // match help[0] and help[1], item 2 is skipped, and items 3 and 4 match help[2] and help[3].
  std::size_t k = 0;
  for (auto& i : (*bar)[4].items) {
    auto* c = std::get_if<platform::CustomItem>(&i);
    if (!c) continue;
    EXPECT_EQ(c->title, help[k].first);
    EXPECT_EQ(c->id, help[k].second);
    EXPECT_TRUE(c->enabled);
    EXPECT_EQ(c->key_equivalent, "");
    ++k;
  }
  EXPECT_EQ(k, 4u);
}

TEST(Startup, WithoutMainTheMenuAndStatusItemStillExist) {
  auto app = std::make_shared<shell::Application>(apptest::temp_dir("nomain"));
  // Other shells' items may already be in the shared list, so the test looks for one more, not for
  // a total.
  const auto items_before = sim().status_items().size();
  ASSERT_TRUE(app::setup_app(app->handle()).ok());
  EXPECT_EQ(sim().status_items().size(), items_before + 1);
  EXPECT_EQ(tray::status_item(), sim().status_items().back().get());
  EXPECT_TRUE(sim().main_menu());
}

TEST(Startup, AMenuThatCannotBeInstalledFailsSetupBeforeTheStatusItem) {
  auto app = std::make_shared<shell::Application>(apptest::temp_dir("badmenu"));
  const auto items_before = sim().status_items().size();
  sim().fail_next_menu_install("no menu today");
  auto r = app::setup_app(app->handle());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no menu today");
  // An unchanged count shows that the failed setup left no status item behind.
  EXPECT_EQ(sim().status_items().size(), items_before);
}

TEST(Startup, ShellReportsASetupFailure) {
  sim().fail_next_menu_install("menu refused");
  shell::headless::Backend backend;
  shell::Shell s(app::make_builder(), apptest::context(), backend, {apptest::temp_dir("setupfail")});
  auto r = s.start();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), testing::HasSubstr("menu refused"));
}

TEST(Startup, DataDirectoryFromIdentifierOrOverride) {
  EXPECT_EQ(started_shell().app().app_data_dir(), apptest::temp_dir("data"));
  // No directory is passed here and the shell is never started: the path must follow from the
  // context's identifier at construction.
  shell::headless::Backend backend;
  shell::Shell s(app::make_builder(), apptest::context(), backend);
  EXPECT_EQ(s.app().app_data_dir(), shell::default_data_dir("com.brenholt.orvane"));
  EXPECT_EQ(s.app().app_data_dir().filename(), "com.brenholt.orvane");
}

TEST(ContextThread, BuildsOnItsOwnThreadWithAnEightMebibyteStack) {
  const auto caller = std::this_thread::get_id();
  std::size_t stack = 0;
  std::thread::id builder_thread;
  // Writing to locals by reference works because the call hands back the finished context, so the
  // lambda has run before they are read.
  auto c = app::build_context_on_thread([&]() -> util::Result<shell::Context> {
    builder_thread = std::this_thread::get_id();
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, so it has to happen inside the lambda; the
    // attributes it fills in must be destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return config::build_context();
  });
  EXPECT_EQ(c.product_name, "Orvane");
  EXPECT_NE(builder_thread, caller);
  EXPECT_GE(stack, app::kContextThreadStack);
}

class ContextThreadDeath : public testing::Test {
 protected:
  // The threadsafe style runs the test program anew for the child process instead of carrying on
  // from a bare fork, which matters because the code under test starts threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ContextThreadDeath, FailedBuildPrintsItsReportThenTheContextLineAndExits101) {
  // A configuration whose version does not parse.
  EXPECT_EXIT(app::build_context_on_thread([]() -> util::Result<shell::Context> {
                auto v = config::parse_version("x");
                if (!v) return std::move(v).take_error();
                return config::build_context();
              }),
              testing::ExitedWithCode(101),
              "invalid version `x`: expected MAJOR.MINOR.PATCH\nthe generated context failed during creation");
}

TEST_F(ContextThreadDeath, ThreadThatCannotStartExits101) {
  // 2^62 bytes is 4 EiB, more than an address space can hold, so creating the thread fails; the
  // expected message still names 8MiB.
  EXPECT_EXIT(app::build_context_on_thread(config::build_context, std::size_t{1} << 62),
              testing::ExitedWithCode(101), "unable to create thread with 8MiB stack");
}

TEST_F(ContextThreadDeath, ShellErrorExits101) {
  // The loop is replaced by a function that fails at once, while the context builds normally, so
  // the exit can only come from the error of the loop.
  EXPECT_EXIT(app::run(
                  platform::sim::backends(),
                  [](shell::Builder, shell::Context) -> util::Result<void> { return util::err("loop broke"); },
                  config::build_context),
              testing::ExitedWithCode(101), "error while running the Orvane application: loop broke");
}

}  // namespace
