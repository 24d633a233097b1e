#pragma once
// One started headless shell per test process, as orvane-headless makes it (the status item keeps the
// first application it is given), plus helpers to read the simulated platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/run.hpp"
#include "config/context.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/headless/shell.hpp"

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

// The process's started shell, made on first use.
inline shell::headless::Shell& started_shell() {
  static auto* s = [] {
    auto* shell = new shell::headless::Shell(app::make_builder(), context(), {temp_dir("data")});
    auto r = shell->start();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return shell;
  }();
  return *s;
}

// A shell of its own, started: a new `main`, menu bar and status item. While it lives, the menu bar's
// choices reach it.
inline std::unique_ptr<shell::headless::Shell> fresh_shell(const char* name) {
  auto s = std::make_unique<shell::headless::Shell>(app::make_builder(), context(), shell::headless::Options{temp_dir(name)});
  auto r = s->start();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return s;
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
