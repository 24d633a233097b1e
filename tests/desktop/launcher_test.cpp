// The desktop's launcher on a scratch desktop: XDG folders of the test's own, in which a script of the
// test's is the default handler of https and mailto addresses and records what it is given.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/gio_launcher.hpp"

namespace {

bool desktop() {
  const char* d = std::getenv("ORVANE_DESKTOP");
  return d && std::string(d) == "1";
}

class UriLauncher : public testing::Test {
 protected:
  // GIO reads the XDG folders once, at its first use: they are set before any test of this process.
  static void SetUpTestSuite() {
    if (!desktop()) return;
    char dir[] = "/tmp/orvane-launcher-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    dir_ = dir;
    const auto applications = dir_ / "data" / "applications";
    std::filesystem::create_directories(applications);
    const auto record = (dir_ / "record").string();
    std::ofstream(dir_ / "handler") << "#!/bin/sh\n{ printf '%s\\n' \"$1\"; grep '^SigIgn:' /proc/self/status; } > '"
                                    << record << ".tmp' && mv '" << record << ".tmp' '" << record << "'\n";
    std::filesystem::permissions(dir_ / "handler", std::filesystem::perms::owner_all);
    std::ofstream(applications / "orvane-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Handler\nExec=" << (dir_ / "handler").string() << " %u\n"
        << "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(applications / "mimeapps.list") << "[Default Applications]\n"
                                                  << "x-scheme-handler/https=orvane-test-handler.desktop\n"
                                                  << "x-scheme-handler/mailto=orvane-test-handler.desktop\n";
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_ / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir_ / "none").c_str(), 1);
    // No session bus: GIO would otherwise start one for the display to announce the launch on.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
    // As `orvane` does.
    ::signal(SIGPIPE, SIG_IGN);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  void SetUp() override {
    if (!desktop()) GTEST_SKIP() << "needs the desktop of scripts/desktop_env";
  }

  static inline std::filesystem::path dir_;
};

TEST_F(UriLauncher, HandsWebAndMailAddressesToTheDesktopsHandlerAndRefusesSettingsPanes) {
  struct Case {
    const char* address;
    bool handled;
    const char* error;  // for an address not handled; empty where GIO words it
  };
  const Case cases[] = {
      {"https://example.com/a/b?q=1&r=%C3%A9#top", true, ""},
      {"mailto:someone@example.com?subject=Hello%20there", true, ""},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", false,
       "System Settings panes exist only on macOS"},
      {"tel:+15550100", false, ""},
  };
  platform::gio::UriLauncher launcher;
  const auto record = dir_ / "record";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::filesystem::remove(record);
    auto opened = launcher.open({c.address});
    if (!c.handled) {
      ASSERT_FALSE(opened);
      if (*c.error) {
        EXPECT_EQ(opened.error(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    for (int i = 0; i < 2000 && !std::filesystem::exists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(record)) << "the handler was not started within 20 s";
    std::ifstream in(record);
    std::string address, label, ignored;
    std::getline(in, address);
    in >> label >> ignored;
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(label, "SigIgn:");
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << "SigIgn " << ignored;
  }
}

}  // namespace
