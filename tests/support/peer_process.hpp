#pragma once
// Runs one substitute peer (tools/peers, `orvane-peer`) as a child process for a test.
//
//   testsupport::TestCa ca;                                  // TLS material, made now
//   testsupport::PeerProcess speech("speech", &ca);          // listens on 127.0.0.1, port 0
//   speech.call({{"cmd", "script"}, {"rules", rules}});      // one control command, its JSON answer
//   auto url = speech.url("wss", "/transcribe-websocket");
//   ... run the code under test with net::Endpoints{.ca_file = ca.ca_file()} ...
//   auto rec = speech.call({{"cmd", "record"}});             // what the peer received
//
// Control commands of each peer are listed in tools/peers/README.md. The process ends with the object
// (its standard input closes). Without a CA the peer speaks plain TCP.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "test_ca.hpp"

namespace testsupport {

class PeerProcess {
 public:
  PeerProcess(std::string kind, const TestCa* tls, std::vector<std::string> extra_args = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  // scheme://127.0.0.1:port followed by `path`.
  std::string url(std::string_view scheme, std::string_view path = "") const;
  // Sends one control command and answers the peer's reply; throws when the peer does not answer.
  nlohmann::json call(const nlohmann::json& cmd);

 private:
  std::string read_line(std::chrono::milliseconds limit);

  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  int port_ = 0;
};

// Polls `ready` every 10 ms until it holds or `limit` has passed; says whether it held.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace testsupport
