// The soak's watchdog: a caller stuck on one step ends the run with a dump of every caller.
#include "progress.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// One caller stops making progress while another keeps working.
void one_caller_stops() {
  soak::Progress stuck("stuck caller");
  soak::Progress busy("busy caller");
  stuck.step("waiting for nothing", 7);
  soak::Watchdog watchdog({&stuck, &busy}, 1s, [] { return std::string("RUNNING true"); });
  for (std::uint64_t i = 0; i < 100; ++i) {
    busy.step("working", i);
    std::this_thread::sleep_for(50ms);
  }
}

TEST(SoakWatchdog, AStuckCallerEndsTheRunWithADumpOfEveryCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(one_caller_stops(), testing::ExitedWithCode(1),
              "no progress for 1 s\n  stuck caller: waiting for nothing \\(7\\) for [0-9.]+ s, after 1 steps\n"
              "  busy caller: working \\([0-9]+\\) for [0-9.]+ s, after [0-9]+ steps\n  state: RUNNING true");
}

}  // namespace
