#pragma once
// Shared set-up of the tests that talk to the substitute peers over TLS: one throw-away CA for the
// process, short bounds on waiting, an application whose events are recorded, and the peers' records.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "llm/http.hpp"
#include "net/endpoints.hpp"
#include "peer_process.hpp"
#include "shell/application.hpp"

namespace llmtest {

using nlohmann::json;
using testsupport::PeerProcess;

// Short enough for the rows where a peer stalls, long enough for a connect and TLS handshake on a busy
// machine under the thread checker, which once took longer than 1.5 s.
inline constexpr auto kShortBound = std::chrono::milliseconds(4000);

inline testsupport::TestCa& test_ca() {
  static testsupport::TestCa ca;
  return ca;
}

// An emitted event as "name: payload".
class Recorder {
 public:
  void add(std::string_view name, const nlohmann::ordered_json& payload) {
    std::lock_guard g(mutex_);
    events_.push_back(std::string(name) + ": " + payload.dump());
  }
  std::vector<std::string> take() {
    std::lock_guard g(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

inline std::string chunk(const std::string& text) {
  return "llm_chunk: " + json{{"delta", text}, {"done", false}}.dump();
}
inline std::string error_event(const std::string& text) { return "llm_error: " + json{{"error", text}}.dump(); }
inline const std::string kEndMarker = R"(llm_chunk: {"delta":"","done":true})";

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = net::endpoints();
    e.ca_file = test_ca().ca_file();
    e.anthropic_url = messages_.url("https");
    net::set_endpoints(e);
    llm::set_response_bounds({kShortBound, kShortBound});
    app_->add_listener(
        [rec = recorder_](std::string_view name, const nlohmann::ordered_json& payload) { rec->add(name, payload); });
  }

  // Every request the peer received, in order.
  static json requests(PeerProcess& peer) { return peer.call({{"cmd", "requests"}})["requests"]; }

  // Lines the code under test writes to standard error while `f` runs.
  template <class F>
  static std::string stderr_of(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }

  PeerProcess maker_{"maker", &test_ca()};
  PeerProcess messages_{"messages", &test_ca()};
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
};

// A loopback port nothing listens on.
inline int refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace llmtest
