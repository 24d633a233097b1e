#pragma once
// A TLS WebSocket server on loopback, on its own thread, for the benchmarks: it accepts every connection
// and reads every message, calling `on_message` (on its thread) as soon as a message is whole.
#include <functional>
#include <memory>
#include <string>

#include "test_ca.hpp"

namespace benchsupport {

class LoopbackWsPeer {
 public:
  LoopbackWsPeer(const testsupport::TestCa& ca, std::function<void()> on_message);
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
