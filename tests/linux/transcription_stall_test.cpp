// Live transcription on the PulseAudio server of scripts/desktop_env while that server is stopped
// (SIGSTOP), as a stalled sound server: a stop is answered while the start still waits for the server,
// and once the server goes on nothing is left recording. Without that server the test skips.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "desktop_server.hpp"
#include "page_calls.hpp"
#include "soniox/state.hpp"

namespace {

using namespace std::chrono_literals;
using pulsetest::source_outputs;

// The test desktop's server, from the pid file in its runtime folder; 0 when there is none.
pid_t server_pid() {
  const char* dir = std::getenv("PULSE_RUNTIME_PATH");
  if (!dir) return 0;
  std::ifstream in(std::filesystem::path(dir) / "pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The server stopped for as long as this lives.
class ServerStopped {
 public:
  explicit ServerStopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ServerStopped(const ServerStopped&) = delete;
  ServerStopped& operator=(const ServerStopped&) = delete;
  ~ServerStopped() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

class PulseTranscription : public pulsetest::ServerTest {
 protected:
  testsupport::PageCall call(std::string command, nlohmann::json args = nlohmann::json::object()) {
    return testsupport::invoke(app_->handle(), std::move(command), std::move(args));
  }
};

TEST_F(PulseTranscription, AStopIsAnsweredWhileTheStoppedServerHoldsTheStart) {
  const pid_t pid = server_pid();
  ASSERT_GT(pid, 0) << "no pid file of the desktop's PulseAudio server";
  ASSERT_EQ(source_outputs(), "");
  // Connected before the server stops, as a running application is.
  ASSERT_TRUE(call("list_audio_devices").wait(10s));

  std::optional<testsupport::PageCall> starting;
  {
    ServerStopped stopped(pid);
    starting = call("start_transcription", {{"apiKey", "k"}});
    std::this_thread::sleep_for(100ms);
    // The server answers nothing for seconds; the stop does not wait for it.
    auto stopping = call("stop_transcription");
    const auto answer = stopping.wait(3s);
    ASSERT_TRUE(answer) << "the stop waited for the stopped server";
    EXPECT_TRUE(*answer);
    EXPECT_FALSE(starting->answered());
    EXPECT_FALSE(soniox::RUNNING);
    std::printf("stop answered in %.2f ms while the server was stopped\n",
                std::chrono::duration<double, std::milli>(stopping.took()).count());
  }
  // The start finds itself stopped when the server answers it, and releases what it opened.
  ASSERT_TRUE(starting->wait(30s));
  std::string left;
  EXPECT_TRUE(testsupport::wait_until([&] { return (left = source_outputs()).empty(); }))
      << "recording streams left on the server:\n"
      << left;
  ASSERT_TRUE(call("stop_transcription").wait(10s));
}

}  // namespace
