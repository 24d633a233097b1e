/*
 * Runs the shell on a headless backend over the simulated platform and checks outcomes twice:
 * through the shell's own handles and in the native window records beneath them. The window tests
 * build a one-window context, start the shell, fetch the window by label and compare what each
 * operation reports with what the record holds. The others cover plugin settings, command
 * dispatch, the default data directory and the task loop. A test that builds a shell declares the
 * backend before it, so the shell is destroyed first.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sim/sim_platform.hpp"
#include "shell/application.hpp"
#include "shell/headless/backend.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"

namespace {

std::filesystem::path data_dir() { return std::filesystem::temp_directory_path() / "orvane-shell-test"; }

shell::Context one_window(std::string label) {
  shell::Context c;
  c.identifier = "com.example.test";
  c.version_text = "0.0.1";
  shell::WindowConfig w;
  w.label = std::move(label);
  w.url = "index.html";
  c.windows.push_back(w);
  // The nested braces make a JSON object with one member. Only `b` gets settings, so a test can
  // compare it with a plugin that has none.
  c.plugins["b"] = {{"key", 1}};
  return c;
}

// The reference follows the live record, so a test can take it once and read each later change
// through it. Call this while the window is open: `ns_window()` is empty after a destroy. The cast
// throws `std::bad_cast` on a window that is not simulated.
const platform::sim::WindowRecord& record(const shell::Window& w) {
  return dynamic_cast<platform::sim::SimWindow&>(*w.ns_window()).record();
}

TEST(ShellWindow, OperationsReachTheNativeWindow) {
  shell::headless::Backend backend;
  shell::Shell s(shell::Builder{}, one_window("w"), backend, {data_dir()});
  ASSERT_TRUE(s.start().ok());
  auto w = s.app().get_window("w");
  ASSERT_TRUE(w);
  auto& r = record(*w);
  EXPECT_TRUE(r.visible && r.key);

  ASSERT_TRUE(w->minimize().ok());
  EXPECT_TRUE(*w->is_minimized());
  EXPECT_FALSE(*w->is_focused());
  ASSERT_TRUE(w->unminimize().ok());
  // Focus is asked for on its own, so the test does not rely on `unminimize` to give it back.
  ASSERT_TRUE(w->set_focus().ok());
  EXPECT_FALSE(r.miniaturized);
  EXPECT_TRUE(r.key);
  ASSERT_TRUE(w->hide().ok());
  EXPECT_FALSE(*w->is_visible());
  ASSERT_TRUE(w->show().ok());
  EXPECT_TRUE(*w->is_visible());

  ASSERT_TRUE(w->set_always_on_top(true).ok());
  EXPECT_TRUE(*w->is_always_on_top());
  // The getter alone could pass by remembering the argument; the level in the record shows that
  // the native window changed.
  EXPECT_EQ(r.level, platform::kFloatingWindowLevel);
  ASSERT_TRUE(w->set_always_on_top(false).ok());
  EXPECT_EQ(r.level, platform::kNormalWindowLevel);

  ASSERT_TRUE(w->set_content_protected(true).ok());
  EXPECT_TRUE(*w->is_content_protected());
  EXPECT_EQ(r.sharing_type, platform::kSharingNone);
  ASSERT_TRUE(w->set_content_protected(false).ok());
  EXPECT_EQ(r.sharing_type, platform::kSharingReadOnly);

  ASSERT_TRUE(w->set_title("T").ok());
  EXPECT_EQ(*w->title(), "T");
  ASSERT_TRUE(w->create_overlay_titlebar().ok());
  ASSERT_TRUE(w->set_traffic_lights_inset(14.0f, 29.5f).ok());
  EXPECT_EQ(r.title_bar, platform::TitleBarStyle::Overlay);
  // 14.0 and 29.5 have exact float values, so they survive the widening to double and can be
  // compared for equality.
  EXPECT_EQ(r.button_inset, (std::array<double, 2>{14.0, 29.5}));
}

TEST(ShellWindow, DestroyForgetsTheLabelAndLaterOperationsFail) {
  shell::headless::Backend backend;
  shell::Shell s(shell::Builder{}, one_window("gone"), backend, {data_dir()});
  ASSERT_TRUE(s.start().ok());
  auto w = s.app().get_window("gone");
  // Taken before the destroy, because the checks below still need the native window's record and
  // identity when `w` no longer gives them.
  auto native = w->ns_window();
  ASSERT_TRUE(w->destroy().ok());
  EXPECT_FALSE(s.app().get_window("gone"));
  EXPECT_FALSE(w->ns_window());
  EXPECT_FALSE(dynamic_cast<platform::sim::SimWindow&>(*native).record().open);
  for (auto& platform_window : platform::current().windows()) EXPECT_NE(platform_window, native);
  // The handle outlives its window, and operations through it then return an error that names the
  // label. A second destroy fails too.
  auto again = w->show();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "window `gone` is closed");
  EXPECT_FALSE(w->destroy().ok());
  EXPECT_FALSE(w->is_visible().ok());
}

TEST(HeadlessShell, PluginsSettingsDataDirAndInvocation) {
  shell::Builder b;
  b.plugin("a").plugin("b");
  std::vector<std::string> seen;
  // Returning false marks a command as not handled, which leads to the "not found" answer below.
  // The call is noted before that choice, so `seen` holds refused commands as well.
  b.invoke_handler([&](shell::Invocation& inv) {
    seen.push_back(inv.window + ":" + inv.command);
    if (inv.command != "known") return false;
    inv.respond(shell::null_reply());
    return true;
  });
  shell::headless::Backend backend;
  // The empty options name no data directory, so the shell falls back to the default one for its
  // identifier.
  shell::Shell s(std::move(b), one_window("main"), backend, {});
  ASSERT_TRUE(s.start().ok());
  EXPECT_EQ(s.plugins(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.plugin_settings("a").is_null());
  EXPECT_EQ(s.plugin_settings("b")["key"], 1);
  EXPECT_EQ(s.app().app_data_dir(), shell::default_data_dir("com.example.test"));

  std::vector<std::string> answers;
  auto record_answer = [&](shell::CommandResult r) { answers.push_back(r.ok() ? "ok" : r.error()); };
  s.invoke("main", "known", nlohmann::json::object(), record_answer);
  s.invoke("main", "unknown", nlohmann::json::object(), record_answer);
  s.invoke("elsewhere", "known", nlohmann::json::object(), record_answer);
  // Three calls leave two entries here but three answers: an unknown window label is refused
  // before the handler runs. The answers are complete without running the loop.
  EXPECT_EQ(seen, (std::vector<std::string>{"main:known", "main:unknown"}));
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "command `unknown` not found", "no window labelled `elsewhere`"}));
}

TEST(HeadlessShell, DefaultDataDirFollowsTheUsersDataDirectory) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied because changing the environment can invalidate the pointer from `getenv`. After that,
  // `old` only tells whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(shell::default_data_dir("com.brenholt.orvane"), "/tmp/xdg-data/com.brenholt.orvane");
  ::unsetenv("XDG_DATA_HOME");
  if (const char* home = std::getenv("HOME")) {
    EXPECT_EQ(shell::default_data_dir("id"), std::filesystem::path(home) / ".local/share/id");
  }
  // If the variable was unset at the start, the `unsetenv` above has already put things back.
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(HeadlessShell, PostedTasksRunOnTheLoopAndPostingFailsAfterStop) {
  shell::headless::Backend backend;
  shell::Shell s(shell::Builder{}, one_window("main"), backend, {data_dir()});
  ASSERT_TRUE(s.start().ok());
  int ran = 0;
  ASSERT_TRUE(s.app().run_on_main_thread([&] { ++ran; }).ok());
  // Posting only queues the task; it runs when the loop is pumped, even though both happen on this
  // thread.
  EXPECT_EQ(ran, 0);
  backend.run_pending();
  EXPECT_EQ(ran, 1);
  s.stop();
  EXPECT_FALSE(s.app().run_on_main_thread([&] { ++ran; }).ok());
}

}  // namespace
