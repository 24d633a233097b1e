#pragma once
// One started headless shell per test process, as orvane-headless makes it (the status item keeps the
// first application it is given), plus helpers to read the simulated platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/run.hpp"
#include "config/context.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/headless/backend.hpp"
#include "shell/shell.hpp"

namespace apptest {

inline std::filesystem::path temp_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string("orvane-test-") + name + "-" +
                                                       std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline shell::Context context() {
  auto c = config::build_context();
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

// A headless shell core with its backend, started: a new `main`, menu bar and status item. While it
// lives, the menu bar's choices reach it.
struct HeadlessShell {
  explicit HeadlessShell(const char* name, shell::Builder builder = app::make_builder(),
                         shell::Context ctx = context())
      : core(std::move(builder), std::move(ctx), backend, {temp_dir(name)}) {
    auto r = core.start();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  }
  shell::AppHandle app() const { return core.app(); }

  shell::headless::Backend backend;
  shell::Shell core;
};

// The process's started shell, made on first use.
inline HeadlessShell& started() {
  static auto* s = new HeadlessShell("data");
  return *s;
}
inline shell::Shell& started_shell() { return started().core; }

// A shell of its own; the process's started shell is made first, since the status item keeps the first
// application it is given.
inline std::unique_ptr<HeadlessShell> fresh_shell(const char* name, shell::Context ctx = context()) {
  started();
  return std::make_unique<HeadlessShell>(name, app::make_builder(), std::move(ctx));
}

inline platform::sim::SimPlatform& sim() { return *platform::sim::installed_sim(); }

inline const platform::sim::WindowRecord& record(const shell::Window& w) {
  return dynamic_cast<platform::sim::SimWindow&>(*w.ns_window()).record();
}

// `main` of the started shell, opened again if a test closed it.
inline std::shared_ptr<shell::Window> main_window() {
  auto& s = started_shell();
  if (auto w = s.app().get_window("main")) return w;
  auto w = s.open_window(s.context().windows.front());
  EXPECT_TRUE(w.ok());
  return *w;
}

}  // namespace apptest
