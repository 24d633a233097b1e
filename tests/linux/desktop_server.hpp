#pragma once
// The PulseAudio server of scripts/desktop_env, as the tests that record through it see it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "net/endpoints.hpp"
#include "peer_process.hpp"
#include "platform/linux/pulse.hpp"
#include "platform/sim/sim_backends.hpp"
#include "shell/application.hpp"

namespace pulsetest {

// Whether scripts/desktop_env started a server for this run.
inline bool desktop() {
  const char* d = std::getenv("ORVANE_DESKTOP");
  return d && std::string(d) == "1";
}

// The server's recording streams, one line each.
inline std::string source_outputs() {
  std::string out;
  FILE* p = ::popen("pactl list short source-outputs 2>&1", "r");
  if (!p) return "pactl could not be started";
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  ::pclose(p);
  return out;
}

// A test on that server's audio, against the substitute speech service; skips without the server.
class ServerTest : public testing::Test {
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

  testsupport::TestCa ca_;
  testsupport::PeerProcess speech_{"speech", &ca_};
  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
};

}  // namespace pulsetest
