// The installer of the desktop services, and the launcher that really starts `open`.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace
