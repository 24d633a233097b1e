// Voice typing on the PulseAudio server of scripts/desktop_env: Fn tapped again and again, each release 0 to
// 10 ms after its press, leaves no recording stream on the server. Without that server the test skips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "desktop_server.hpp"
#include "run_sync.hpp"
#include "voice_typing/board.hpp"
#include "voice_typing/session.hpp"

namespace {

using namespace std::chrono_literals;
using pulsetest::source_outputs;

class PulseDictation : public pulsetest::ServerTest {
 protected:
  shell::CommandResult press() {
    return testsupport::run_sync(voice_typing::start_voice_typing(
        shell::Args(nlohmann::json{{"apiKey", "k"}, {"speechLang", "en"}}), app_->handle()));
  }
  void release() { (void)testsupport::run_sync(voice_typing::stop_voice_typing(shell::Args(), app_->handle())); }
  bool running() { return voice_typing::board(app_->handle())->running(); }
};

TEST_F(PulseDictation, QuickTapsLeaveNoRecordingStreamOnTheServer) {
  ASSERT_EQ(source_outputs(), "");
  const auto seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  int overtaken = 0;
  for (int tap = 0; tap < 200; ++tap) {
    const auto gap = std::chrono::milliseconds(rng() % 11);
    std::jthread presser([&] { (void)press(); });
    if (gap > 0ms) std::this_thread::sleep_for(gap);
    release();
    presser.join();
    // A release that reached the runtime before its press was taken found nothing to stop: the next
    // release ends that dictation.
    if (running()) {
      ++overtaken;
      release();
    }
  }
  EXPECT_FALSE(running());
  std::string left;
  EXPECT_TRUE(testsupport::wait_until([&] { return (left = source_outputs()).empty(); }))
      << "recording streams left on the server:\n"
      << left;
  std::printf("200 taps, %d releases overtaken by their press\n", overtaken);
}

}  // namespace
