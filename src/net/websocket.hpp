#pragma once
// WebSocket client (ws and wss) split into two halves.
//
// The receiving half is fed by a reading loop of its own: every message and control frame becomes a
// `WsEvent` in a bounded queue, and the queue closes after the last event (a Close frame or a read error),
// which is the end of the stream. A task can therefore wait on the connection beside other queues and
// timers (through a shared `util::Wakeup`) without cancelling a read. The sending half writes one frame at a time; call it from runtime
// tasks only, never from an audio thread. Releasing both halves drops the connection without a Close frame.
//
// A silent peer ends as a read error: keep-alive pings go out at half the idle time-out, and the
// connection is closed when nothing at all arrives within it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/queue.hpp"
#include "util/result.hpp"

namespace net {

struct WsEvent {
  enum class Kind { Text, Binary, Ping, Pong, Close, Error };
  Kind kind;
  std::string data;  // the payload; for Error, the description of the failure
};

struct WsOptions {
  std::chrono::milliseconds connect_timeout{10'000};    // resolve and TCP connect
  std::chrono::milliseconds handshake_timeout{10'000};  // TLS, and the WebSocket upgrade
  std::chrono::milliseconds idle_timeout{20'000};
  std::size_t max_message = 1 << 20;
  std::size_t queue_capacity = 64;
};

namespace detail {
struct WsShared;
struct WsHandle;
}  // namespace detail

class WsSender {
 public:
  explicit WsSender(std::shared_ptr<detail::WsHandle> h) : handle_(std::move(h)) {}

  boost::asio::awaitable<util::Result<void>> send_text(std::string_view text);
  boost::asio::awaitable<util::Result<void>> send_binary(std::span<const std::uint8_t> bytes);
  // Starts the closing handshake with a Close frame carrying no code or reason; does not wait for the
  // peer's answer, which arrives on the receiving half.
  boost::asio::awaitable<util::Result<void>> send_close();
  // The connection ended underneath this half: its reading half saw the end, or the stream gave up a write
  // for that reason. A send that failed on such a connection met a lost connection, whatever it reports.
  bool connection_lost() const;
  // Gives the connection up at once, without a Close frame: a write or read in progress ends with an error.
  void abort();

 private:
  std::shared_ptr<detail::WsHandle> handle_;
};

class WsReceiver {
 public:
  WsReceiver(std::shared_ptr<detail::WsHandle> h, util::Receiver<WsEvent> events)
      : handle_(std::move(h)), events_(std::move(events)) {}

  // The next event, or nullopt at the end of the stream.
  boost::asio::awaitable<std::optional<WsEvent>> receive() { return events_.receive(); }
  // For waiting on several sources: `w` is woken when an event or the end is there, then poll.
  void wake_also(std::shared_ptr<util::Wakeup> w) { events_.wake_also(std::move(w)); }
  util::Receiver<WsEvent>::Poll try_receive(std::optional<WsEvent>& out) { return events_.try_receive(out); }

 private:
  std::shared_ptr<detail::WsHandle> handle_;
  util::Receiver<WsEvent> events_;
};

struct WsConnection {
  WsSender sender;
  WsReceiver receiver;
};

// Opens a connection with the plain handshake (no extra headers). The error text names the failed step.
boost::asio::awaitable<util::Result<WsConnection>> ws_connect(std::string_view url, WsOptions options = {});

}  // namespace net
