// The installer of the desktop services, and the launcher that really starts `open`.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/sim/sim_system_services.hpp"
#include "platform/spawn_launcher.hpp"

namespace {

TEST(SystemServices, NothingIsThereUntilAWholeSetIsInstalled) {
  auto none = platform::system_services();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the platform's system services are not installed");

  platform::sim::SimSystemServices sim;
  auto partial = sim.services();
  partial.pasteboard = nullptr;
  auto refused = platform::install_system_services(partial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the platform's pasteboard service is missing");
  EXPECT_FALSE(platform::system_services());

  ASSERT_TRUE(platform::install_system_services(sim.services()));
  EXPECT_EQ(platform::system_services()->launcher, sim.launcher);
}

TEST(SpawnLauncher, StartsOpenFromTheSearchPathWithItsArgumentAsItIs) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-open-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "args";
  {
    std::ofstream script(dir / "open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string() << ".tmp' && mv '" << out.string()
           << ".tmp' '" << out.string() << "'\n";
  }
  std::filesystem::permissions(dir / "open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  platform::SpawnLauncher launcher;
  const std::string url = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone; echo $HOME";
  auto started = launcher.open({url});
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string count, first;
  std::getline(in, count);
  std::getline(in, first);

  std::filesystem::remove_all(dir);
  ::setenv("PATH", (dir / "gone").c_str(), 1);
  auto missing = launcher.open({"x"});
  ::setenv("PATH", old_path.c_str(), 1);

  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(count, "1");
  EXPECT_EQ(first, url);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// The `SigIgn` and `SigBlk` masks an `open` started by the launcher finds itself with, read while the
// parent ignores SIGPIPE and its calling thread blocks SIGUSR1.
std::map<std::string, unsigned long long> signals_seen_by_open() {
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-open-signals-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "status";
  {
    // Perl, since a shell clears its signal mask as it starts.
    std::ofstream script(dir / "open");
    script << "#!/usr/bin/perl\nopen(my $in, '<', '/proc/self/status') or die;\n"
           << "open(my $out, '>', '" << out.string() << ".tmp') or die;\n"
           << "print $out grep(/^Sig(Ign|Blk):/, <$in>);\nclose($out);\n"
           << "rename('" << out.string() << ".tmp', '" << out.string() << "');\n";
  }
  std::filesystem::permissions(dir / "open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  auto started = platform::SpawnLauncher{}.open({"https://example.com/"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::setenv("PATH", old_path.c_str(), 1);
  std::map<std::string, unsigned long long> masks;
  for (int i = 0; started && i < 500 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  for (std::string name, hex; in >> name >> hex;) masks[name] = std::stoull(hex, nullptr, 16);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(started) << started.error();
  return masks;
}

TEST(SpawnLauncher, StartsOpenWithSigpipeAtItsDefaultAndNoSignalBlocked) {
  const auto masks = signals_seen_by_open();
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks.at("SigIgn:") & (1ULL << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(masks.at("SigBlk:"), 0u);
}

}  // namespace
