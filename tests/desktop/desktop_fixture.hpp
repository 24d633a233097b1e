#pragma once
// The fixture of the desktop tests: the application started once in this process, its main window's page
// loaded and its bridge answering.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "desktop_app.hpp"
#include "shell/shell.hpp"

class Desktop : public testing::Test {
 protected:
  void SetUp() override {
    switch (desktop::open_display()) {
      case desktop::Display::Absent:
        GTEST_SKIP() << "no display: run under scripts/desktop_env";
      case desktop::Display::Unusable:
        FAIL() << "a desktop was asked for and GTK cannot open the display";
      case desktop::Display::Usable:
        break;
    }
    auto s = desktop::start_app();
    ASSERT_TRUE(s.ok()) << s.error();
    shell_ = *s;
    auto page = desktop::wait_for_page("main");
    ASSERT_TRUE(page.ok()) << page.error();
  }

  // What the page's async function body returns or throws, as JSON text.
  std::string page(std::string_view body) {
    auto r = desktop::call_in_page("main", body);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : "";
  }

  shell::Shell* shell_ = nullptr;
};
