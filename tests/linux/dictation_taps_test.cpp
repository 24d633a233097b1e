// Voice typing on the PulseAudio server of scripts/desktop_env: Fn tapped again and again, each release 0 to
// 10 ms after its press, leaves no recording stream on the server. Without that server the test skips.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "net/endpoints.hpp"
#include "peer_process.hpp"
#include "platform/linux/pulse.hpp"
#include "platform/sim/sim_backends.hpp"
#include "run_sync.hpp"
#include "shell/application.hpp"
#include "voice_typing/session.hpp"
#include "voice_typing/state.hpp"

namespace {

using namespace std::chrono_literals;

bool desktop() {
  const char* d = std::getenv("ORVANE_DESKTOP");
  return d && std::string(d) == "1";
}

// The server's recording streams, one line each.
std::string source_outputs() {
  std::string out;
  FILE* p = ::popen("pactl list short source-outputs 2>&1", "r");
  if (!p) return "pactl could not be started";
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  ::pclose(p);
  return out;
}

class PulseDictation : public testing::Test {
 protected:
  void SetUp() override {
    if (!desktop()) GTEST_SKIP() << "needs the PulseAudio server of scripts/desktop_env";
    auto backends = platform::sim::backends();
    backends.audio_host = platform::pulse::audio_host();
    ASSERT_TRUE(platform::install(backends));
    auto e = net::endpoints();
    e.speech_url = speech_.url("wss", "/transcribe-websocket");
    e.ca_file = ca_.ca_file();
    net::set_endpoints(e);
  }
  void TearDown() override { (void)platform::install(platform::sim::backends()); }

  shell::CommandResult press() {
    return testsupport::run_sync(voice_typing::start_voice_typing(
        shell::Args(nlohmann::json{{"apiKey", "k"}, {"speechLang", "en"}}), app_->handle()));
  }
  void release() { (void)testsupport::run_sync(voice_typing::stop_voice_typing(shell::Args(), app_->handle())); }

  testsupport::TestCa ca_;
  testsupport::PeerProcess speech_{"speech", &ca_};
  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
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
    if (voice_typing::VT_RUNNING) {
      ++overtaken;
      release();
    }
  }
  EXPECT_FALSE(voice_typing::VT_RUNNING);
  std::string left;
  EXPECT_TRUE(testsupport::wait_until([&] { return (left = source_outputs()).empty(); }))
      << "recording streams left on the server:\n"
      << left;
  std::printf("200 taps, %d releases overtaken by their press\n", overtaken);
}

}  // namespace
