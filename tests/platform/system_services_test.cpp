// The installer of the desktop services.
#include <gtest/gtest.h>

#include "platform/sim/sim_system_services.hpp"

namespace {

TEST(SystemServices, NothingIsThereUntilAWholeSetIsInstalled) {
  // Needs a process in which no set has been installed yet, because installing one changes what
  // system_services() answers from then on.
  auto none = platform::system_services();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the platform's system services are not installed");

  platform::sim::SimSystemServices sim;
  auto partial = sim.services();
  partial.pasteboard = nullptr;
  auto refused = platform::install_system_services(partial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the platform's pasteboard service is missing");
  // The refused set left nothing behind, not even the services it did have.
  EXPECT_FALSE(platform::system_services());

  ASSERT_TRUE(platform::install_system_services(sim.services()));
  EXPECT_EQ(platform::system_services()->launcher, sim.launcher);
}

}  // namespace
