#pragma once
// A TLS WebSocket server on loopback, on its own thread, for the benchmarks: it accepts every connection
// and reads every message, calling `on_message` (on its thread) as soon as a message is whole.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "test_ca.hpp"

namespace benchsupport {

class LoopbackWsPeer {
 public:
  LoopbackWsPeer(const testsupport::TestCa& ca, std::function<void()> on_message);
  // The same, with each message's payload, sending back as text the answer it gives, if any.
  using Answer = std::function<std::optional<std::string>(std::string_view message)>;
  LoopbackWsPeer(const testsupport::TestCa& ca, Answer answer);
  ~LoopbackWsPeer();
  LoopbackWsPeer(const LoopbackWsPeer&) = delete;
  LoopbackWsPeer& operator=(const LoopbackWsPeer&) = delete;

  std::string port() const;
  std::string url() const { return "wss://127.0.0.1:" + port() + "/transcribe-websocket"; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace benchsupport
