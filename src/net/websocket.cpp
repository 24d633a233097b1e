#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <atomic>
#include <functional>
#include <mutex>

#include "net/detail/transport.hpp"
#include "net/runtime.hpp"
#include "util/async_mutex.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Strand = detail::RuntimeStrand;

namespace {

std::string read_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "connection closed by the peer without a Close frame";
  if (ec == beast::error::timeout) return "no data from the peer within the idle time-out";
  return ec.message();
}

// The stream-type-specific operations; every call runs on the connection's strand.
struct WsIo {
  virtual ~WsIo() = default;
  virtual asio::awaitable<boost::system::error_code> write(Strand& strand, bool text, asio::const_buffer data) = 0;
  virtual asio::awaitable<std::pair<boost::system::error_code, bool>> read(beast::flat_buffer& buffer) = 0;
  virtual asio::awaitable<void> close() = 0;
  virtual void control(std::function<void(websocket::frame_type, beast::string_view)> f) = 0;
  virtual void abort() = 0;

  // Set once our own Close frame is on its way: the peer's answer is then read by the closing
  // handshake, and the pending read ends as aborted.
  bool closing = false;
};

template <class Next>
struct WsIoOf final : WsIo {
  template <class... Args>
  explicit WsIoOf(Args&&... args) : ws(std::forward<Args>(args)...) {}

  // Starts the write inside the strand, inline when the strand is idle, and keeps its handlers there; the
  // caller resumes from the strand without a hop through a task of its own.
  asio::awaitable<boost::system::error_code> write(Strand& strand, bool text, asio::const_buffer data) override {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [this, &strand, text, data](auto handler) {
          asio::dispatch(strand, [this, text, data, h = asio::bind_executor(strand, std::move(handler))]() mutable {
            ws.text(text);
            ws.async_write(data, std::move(h));
          });
        },
        token);
    (void)n;
    co_return ec;
  }
  asio::awaitable<std::pair<boost::system::error_code, bool>> read(beast::flat_buffer& buffer) override {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return std::pair{ec, ws.got_text()};
  }
  asio::awaitable<void> close() override {
    closing = true;
    auto [ec] = co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  void control(std::function<void(websocket::frame_type, beast::string_view)> f) override {
    if (f)
      ws.control_callback(std::move(f));
    else
      ws.control_callback();
  }
  void abort() override { beast::get_lowest_layer(ws).close(); }

  websocket::stream<Next> ws;
};

}  // namespace

namespace detail {

struct WsShared {
  Strand strand;
  std::unique_ptr<WsIo> io;
  util::AsyncMutex write_lock;
  std::atomic<bool> lost{false};
};

// Held by both halves; the last one released drops the connection.
struct WsHandle {
  std::shared_ptr<WsShared> shared;
  ~WsHandle() {
    asio::post(shared->strand, [s = shared] { s->io->abort(); });
  }
};

}  // namespace detail

namespace {

asio::awaitable<void> read_loop(std::shared_ptr<detail::WsShared> s, util::Sender<WsEvent> out) {
  s->io->control([&out](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    // Control frames are informative only; with a full queue they are dropped rather than waited for.
    (void)out.try_send(WsEvent{kind == websocket::frame_type::ping ? WsEvent::Kind::Ping : WsEvent::Kind::Pong,
                               std::string(payload)});
  });
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, text] = co_await s->io->read(buffer);
    // NOTE: events are named locals: g++ 12 destroys a braced temporary inside a co_await expression twice.
    if (ec == asio::error::operation_aborted && s->io->closing) ec = websocket::error::closed;
    WsEvent event{WsEvent::Kind::Close, {}};
    if (ec && ec != websocket::error::closed) event = WsEvent{WsEvent::Kind::Error, read_error_text(ec)};
    if (!ec) event = WsEvent{text ? WsEvent::Kind::Text : WsEvent::Kind::Binary, beast::buffers_to_string(buffer.data())};
    buffer.consume(buffer.size());
    if (ec) s->lost.store(true, std::memory_order_release);
    // With the receiving half gone, reading goes on so control frames are still answered.
    co_await out.send(std::move(event));
    if (ec) break;
  }
  s->io->control(nullptr);
}

asio::awaitable<util::Result<void>> send_frame(detail::WsHandle& h, bool text, asio::const_buffer data) {
  auto& s = *h.shared;
  if (!s.write_lock.try_lock()) co_await s.write_lock.lock();
  // Released however the write ends: a cancelled or throwing one must not leave later sends waiting.
  std::lock_guard held(s.write_lock, std::adopt_lock);
  auto ec = co_await s.io->write(s.strand, text, data);
  // Nothing of ours cancels a write: an aborted one was given up by the stream when the connection ended
  // underneath it, possibly after the peer had read the whole frame.
  if (ec == asio::error::operation_aborted && !s.io->closing) s.lost.store(true, std::memory_order_release);
  if (ec) co_return util::err(fmt::format("WebSocket send: {}", read_error_text(ec)));
  co_return util::Result<void>{};
}

template <class Next>
asio::awaitable<util::Result<void>> upgrade(websocket::stream<Next>& ws, const detail::Target& t,
                                            const WsOptions& options) {
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{options.handshake_timeout, options.idle_timeout, true});
  // Every message leaves as one frame, whatever its size.
  ws.auto_fragment(false);
  ws.read_message_max(options.max_message);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.host_header, t.path, asio::as_tuple(asio::use_awaitable));
  if (ec == websocket::error::upgrade_declined)
    co_return util::err(fmt::format("WebSocket handshake with {}: declined with HTTP status {}", t.host_header,
                                    res.result_int()));
  if (ec) co_return util::err(fmt::format("WebSocket handshake with {}: {}", t.host_header, detail::describe(ec)));
  co_return util::Result<void>{};
}

asio::awaitable<util::Result<std::unique_ptr<WsIo>>> open(Strand strand, const detail::Target& t,
                                                          const WsOptions& options) {
  const auto now = std::chrono::steady_clock::now();
  if (t.tls) {
    auto ctx = detail::client_context();
    if (!ctx) co_return std::move(ctx).take_error();
    using Tls = beast::ssl_stream<detail::StrandTcp>;
    auto io = std::make_unique<WsIoOf<Tls>>(strand, **ctx);
    if (auto r = co_await detail::connect_tcp(beast::get_lowest_layer(io->ws), t, now + options.connect_timeout); !r)
      co_return std::move(r).take_error();
    if (auto r = co_await detail::handshake_tls(io->ws.next_layer(), t,
                                                std::chrono::steady_clock::now() + options.handshake_timeout);
        !r)
      co_return std::move(r).take_error();
    if (auto r = co_await upgrade(io->ws, t, options); !r) co_return std::move(r).take_error();
    co_return std::unique_ptr<WsIo>(std::move(io));
  }
  auto io = std::make_unique<WsIoOf<detail::StrandTcp>>(strand);
  if (auto r = co_await detail::connect_tcp(io->ws.next_layer(), t, now + options.connect_timeout); !r)
    co_return std::move(r).take_error();
  if (auto r = co_await upgrade(io->ws, t, options); !r) co_return std::move(r).take_error();
  co_return std::unique_ptr<WsIo>(std::move(io));
}

}  // namespace

asio::awaitable<util::Result<void>> WsSender::send_text(std::string_view text) {
  return send_frame(*handle_, true, asio::buffer(text.data(), text.size()));
}

asio::awaitable<util::Result<void>> WsSender::send_binary(std::span<const std::uint8_t> bytes) {
  return send_frame(*handle_, false, asio::buffer(bytes.data(), bytes.size()));
}

asio::awaitable<util::Result<void>> WsSender::send_close() {
  auto s = handle_->shared;
  co_await s->write_lock.lock();
  std::lock_guard held(s->write_lock, std::adopt_lock);
  asio::co_spawn(
      s->strand, [s]() -> asio::awaitable<void> { co_await s->io->close(); }, asio::detached);
  co_return util::Result<void>{};
}

void WsSender::abort() {
  auto s = handle_->shared;
  s->lost.store(true, std::memory_order_release);
  asio::post(s->strand, [s] { s->io->abort(); });
}

bool WsSender::connection_lost() const { return handle_->shared->lost.load(std::memory_order_acquire); }

asio::awaitable<util::Result<WsConnection>> ws_connect(std::string_view url, WsOptions options) {
  auto target = detail::parse_target(url);
  if (!target) co_return std::move(target).take_error();
  if (!target->websocket) co_return util::err(fmt::format("unsupported URL scheme in \"{}\"", url));
  Strand strand = asio::make_strand(runtime().get_executor());
  auto io = co_await detail::on_strand(strand, open(strand, *target, options));
  if (!io) co_return std::move(io).take_error();

  auto shared = std::make_shared<detail::WsShared>(strand, std::move(*io));
  auto [events_tx, events_rx] = util::make_queue<WsEvent>(options.queue_capacity);
  asio::co_spawn(strand, read_loop(shared, std::move(events_tx)), asio::detached);
  auto handle = std::make_shared<detail::WsHandle>(std::move(shared));
  co_return WsConnection{WsSender(handle), WsReceiver(handle, std::move(events_rx))};
}

}  // namespace net
