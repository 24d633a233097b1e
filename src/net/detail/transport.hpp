#pragma once
// Shared plumbing of the HTTP and WebSocket clients: URL reading, the strand a connection lives on, TCP
// connect under a deadline and the TLS set-up. Beast-heavy; included only by the net module's own .cpp files.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace net::detail {

struct Target {
  bool tls = false;
  bool websocket = false;
  std::string host;     // without brackets for IPv6 literals
  std::string port;     // explicit or the scheme's default
  std::string host_header;  // host, with ":port" when the URL names one
  std::string path;     // path and query, "/" when empty
};

// Reads an absolute http, https, ws or wss URL.
util::Result<Target> parse_target(std::string_view url);

// The TLS client context: system roots plus the extra CA of the endpoint settings, peer verification on.
// Contexts are made once per CA file and shared.
util::Result<std::shared_ptr<boost::asio::ssl::context>> client_context();

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Every connection lives on a strand of the runtime, named by its concrete type: work tracking on a
// type-erased strand would allocate on every operation.
using RuntimeStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
using StrandTcp = boost::beast::basic_stream<boost::asio::ip::tcp, RuntimeStrand>;

// Runs `op` on `strand` and resumes the caller with its result. A stream's time-out and completion
// handlers run on the executor of the coroutine that starts the operation, not on the stream's own, so
// every operation on a stream must start from a coroutine on its strand. A cancellation of the caller
// reaches `op` on the strand, as long as `op` has not ended.
template <class T>
boost::asio::awaitable<T> on_strand(RuntimeStrand strand, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  // NOTE: co_spawn alone would forward the caller's cancellation to the strand as a bare pointer into the
  // caller's slot, which dangles once `op` has ended and the caller has moved on (a use after free that a
  // failure ending a parallel group hit). The strand is handed a shared signal instead, emitted only while
  // `op` runs: a spawned coroutine cancelled before it has begun throws outside any handler, so a
  // cancellation that comes first waits for the start. `started`, `pending` and `ended` are read and
  // written on the strand alone.
  struct Forward {
    asio::cancellation_signal signal;
    bool started = false;
    std::optional<asio::cancellation_type_t> pending;
    bool ended = false;
  };
  struct Ends {
    std::shared_ptr<Forward> forward;
    ~Ends() {
      if (forward) forward->ended = true;
    }
  };
  // co_spawn needs a default value for its result, which util::Result does not have.
  auto wrapped = [](asio::awaitable<T> inner, std::shared_ptr<Forward> forward) -> asio::awaitable<std::optional<T>> {
    if (forward) {
      forward->started = true;
      if (forward->pending) forward->signal.emit(*forward->pending);
    }
    Ends ends{std::move(forward)};
    co_return co_await std::move(inner);
  };
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto caller = state.slot();
  if (!caller.is_connected())
    co_return *co_await asio::co_spawn(strand, wrapped(std::move(op), nullptr), asio::use_awaitable);
  auto forward = std::make_shared<Forward>();
  caller.assign([strand, forward](asio::cancellation_type_t type) {
    asio::dispatch(strand, [forward, type] {
      if (forward->ended) return;
      if (forward->started)
        forward->signal.emit(type);
      else
        forward->pending = type;
    });
  });
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() { slot.clear(); }
  } unhook{caller};
  co_return *co_await asio::co_spawn(strand, wrapped(std::move(op), forward),
                                     asio::bind_cancellation_slot(forward->signal.slot(), asio::use_awaitable));
}

// Text for an error code. An operation cut short by its deadline reads "timed out" (through TLS it
// surfaces as cancelled).
std::string describe(const boost::system::error_code& ec, const Deadline& deadline = std::nullopt);

// Arms the stream's timer for the next operation: the deadline, or none.
inline void arm(StrandTcp& s, const Deadline& d) {
  if (d)
    s.expires_at(*d);
  else
    s.expires_never();
}

// Resolves and connects; the error text names the step that failed.
boost::asio::awaitable<util::Result<void>> connect_tcp(StrandTcp& s, const Target& t, Deadline deadline);

// SNI, host-name verification and the handshake.
boost::asio::awaitable<util::Result<void>> handshake_tls(boost::beast::ssl_stream<StrandTcp>& s, const Target& t,
                                                        Deadline deadline);

}  // namespace net::detail
