#pragma once
// The worker of one live transcription session: forwards audio, sends keepalives while paused, turns the
// service's tokens into transcript events, reconnects on loss and on language switches, and ends the
// session. It alone owns the connection from the moment it starts. Whatever ends it, an exception
// included, it ends the session the same way.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/websocket.hpp"
#include "shell/app.hpp"
#include "soniox/session_owner.hpp"
#include "soniox/state.hpp"
#include "util/queue.hpp"

namespace soniox {

struct SessionSetup {
  shell::AppHandle app;
  net::WsConnection connection;  // start message already sent
  util::Receiver<AudioChunk> audio;
  util::Receiver<ReconnectConfig> switches;
  std::string speech_key;  // reused by every reconnect; never printed
  std::vector<std::string> hints;
  std::optional<std::string> target;
  std::vector<std::string> context_terms;
  std::vector<std::pair<std::string, std::string>> translation_terms;
  std::optional<std::string> context_general;
  bool diarization = false;
  bool fillers = false;
  // The mark of the start's claim: once it is no longer current, the task leaves the newer session alone.
  SessionOwner::Mark mark = 0;
};

// Durations of the task that tests shorten; the product keeps the defaults.
struct SessionTimings {
  std::chrono::milliseconds keepalive_period{5000};
  std::chrono::milliseconds idle_sleep{60000};
  std::chrono::milliseconds silence_flush_delay{800};
};
SessionTimings session_timings();
void set_session_timings(SessionTimings t);

inline constexpr std::uint32_t kMaxReconnects = 5;
inline constexpr std::uint32_t kConnectAttempts = 3;

boost::asio::awaitable<void> session_task(SessionSetup setup);

}  // namespace soniox
