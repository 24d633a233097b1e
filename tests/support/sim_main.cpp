// The main of the test programs: installs the simulated platform backends, as orvane-headless does with
// `--audio sim`, then runs the tests.
#include <gtest/gtest.h>

#include "platform/sim/sim_backends.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (auto r = platform::install(platform::sim::backends()); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
