/*
 * Serves TLS WebSocket connections from one io_context run by one thread. The accept loop starts a
 * coroutine per connection, which does both handshakes and then alternates between reading a
 * message, calling the callback and writing its answer, if any. Since all connections share that
 * thread, callbacks never overlap, and a slow one delays every connection.
 */
#include "loopback_ws_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <thread>

namespace benchsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using TlsWs = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

struct LoopbackWsPeer::Impl {
  Impl(const testsupport::TestCa& ca, Answer message) : on_message(std::move(message)) {
    tls.use_certificate_chain_file(ca.cert_file());
    tls.use_private_key_file(ca.key_file(), asio::ssl::context::pem);
    // Port 0 lets the system pick a free one. The acceptor is already listening when the
    // constructor returns, so clients can connect at once.
    acceptor.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Queued before the thread starts, because `run` returns immediately when the context has no
    // work.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  // Stopping leaves suspended coroutines unfinished; the join ensures that no callback is running
  // when the members are destroyed.
  ~Impl() {
    io.stop();
    thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    TlsWs ws(std::move(socket), tls);
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                         asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto* data = static_cast<const char*>(buffer.data().data());
      auto answer = on_message(std::string_view(data, n));
      // The view passed to the callback ends here, while the answer owns its text. Emptying the
      // buffer makes the next read start at a new message.
      buffer.consume(n);
      if (!answer) continue;
      ws.text(true);
      auto [wec, written] = co_await ws.async_write(asio::buffer(*answer), asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (wec) co_return;
    }
  }

  Answer on_message;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
};

// Always returning nullopt means that this form never writes back.
LoopbackWsPeer::LoopbackWsPeer(const testsupport::TestCa& ca, std::function<void()> on_message)
    : LoopbackWsPeer(ca, Answer([on_message = std::move(on_message)](std::string_view) -> std::optional<std::string> {
        on_message();
        return std::nullopt;
      })) {}
LoopbackWsPeer::LoopbackWsPeer(const testsupport::TestCa& ca, Answer answer)
    : impl_(std::make_unique<Impl>(ca, std::move(answer))) {}
LoopbackWsPeer::~LoopbackWsPeer() = default;

std::string LoopbackWsPeer::port() const { return std::to_string(impl_->acceptor->local_endpoint().port()); }

}  // namespace benchsupport
