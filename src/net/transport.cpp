/*
 * Takes a URL to a connected stream, plain or TLS, in steps the caller runs in order. parse_target
 * splits the URL into a Target, connect_tcp resolves and connects it, and for a TLS target
 * handshake_tls then runs over that connection, on a stream built from client_context. Failures
 * come back as text naming the step, and describe words those a deadline may have caused. The TLS
 * contexts, cached per CA file behind a mutex, are the state kept between calls.
 */
#include "net/detail/transport.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>

#include "net/endpoints.hpp"
#include "util/echo.hpp"

namespace net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// The scheme decides TLS and the default port: wss with no port and no path gives tls and
// websocket true, port "443" and path "/". Path and query stay percent-encoded, and a fragment is
// dropped.
util::Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return util::err(fmt::format("invalid URL \"{}\": {}", util::echo(url), parsed.error().message()));
  const auto& u = *parsed;
  Target t;
  const auto scheme = u.scheme();
  std::string_view default_port;
  if (scheme == "https" || scheme == "wss") {
    t.tls = true;
    default_port = "443";
  } else if (scheme == "http" || scheme == "ws") {
    default_port = "80";
  } else {
    return util::err(fmt::format("unsupported URL scheme \"{}\"", util::echo(scheme)));
  }
  t.websocket = scheme == "ws" || scheme == "wss";
  // An IPv6 literal loses its brackets here, as the resolver and make_address need, but keeps them
  // in host_header.
  t.host = u.host_address();
  if (t.host.empty()) return util::err(fmt::format("invalid URL \"{}\": no host", util::echo(url)));
  t.port = u.has_port() ? std::string(u.port()) : std::string(default_port);
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

util::Result<std::shared_ptr<asio::ssl::context>> client_context() {
  // Never freed: a connect that a task starts while the process exits still finds them.
  static auto* mutex = new std::mutex;
  static auto* contexts = new std::map<std::string, std::shared_ptr<asio::ssl::context>>;
  const std::string ca_file = endpoints().ca_file;
  std::lock_guard lock(*mutex);
  if (auto it = contexts->find(ca_file); it != contexts->end()) return it->second;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return util::err(fmt::format("TLS set-up: {}", ec.message()));
  if (!ca_file.empty()) {
    ctx->load_verify_file(ca_file, ec);
    if (ec) return util::err(fmt::format("TLS set-up: cannot load CA file {}: {}", ca_file, ec.message()));
  }
  // Without this an OpenSSL client completes the handshake even when the certificate fails
  // verification.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // Only a fully set-up context is cached, so after a failure the next call tries again.
  contexts->emplace(ca_file, ctx);
  return ctx;
}

// A cancelled operation counts as a time-out only once the deadline has passed, which is how the
// resolver's timer shows up; an earlier abort keeps its own message.
std::string describe(const boost::system::error_code& ec, const Deadline& deadline) {
  if (ec == beast::error::timeout) return "timed out";
  if (ec == asio::error::operation_aborted && deadline && std::chrono::steady_clock::now() >= *deadline)
    return "timed out";
  return ec.message();
}

asio::awaitable<util::Result<void>> connect_tcp(StrandTcp& s, const Target& t, Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Name resolution counts against the deadline too: a resolver that never answers is given up at it. The timer
  // may fire after the resolver has answered, so it holds the resolver.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer limit(ex);
  if (deadline) {
    limit.expires_at(*deadline);
    limit.async_wait([resolver](boost::system::error_code ec) {
      if (!ec) resolver->cancel();
    });
  }
  auto [rec, results] = co_await resolver->async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  limit.cancel();
  if (rec) co_return util::err(fmt::format("resolve {}: {}", t.host, describe(rec, deadline)));
  // The deadline is a point in time, so if resolving used 4 s of 10 s, connecting has 6 s left.
  arm(s, deadline);
  auto [cec, ep] = co_await s.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return util::err(fmt::format("connect to {}:{}: {}", t.host, t.port, describe(cec, deadline)));
  // Small writes go out at once instead of waiting for earlier ones to be acknowledged. A failure
  // lands in cec and is ignored, since the connection works without the option.
  s.socket().set_option(tcp::no_delay(true), cec);
  co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> handshake_tls(beast::ssl_stream<StrandTcp>& s, const Target& t, Deadline deadline) {
  boost::system::error_code ec;
  // Parsing serves only as a test: ec is set when the host is a name, not an address.
  asio::ip::make_address(t.host, ec);
  // Server names go out for host names only; an address literal is checked against the certificate's IPs.
  if (ec && !SSL_set_tlsext_host_name(s.native_handle(), t.host.c_str()))
    co_return util::err(fmt::format("TLS set-up for {}: cannot set the server name", t.host));
  // Must be set before the handshake: a valid chain alone would also accept another host's
  // certificate.
  s.set_verify_callback(asio::ssl::host_name_verification(t.host));
  arm(beast::get_lowest_layer(s), deadline);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return util::err(fmt::format("TLS handshake with {}: {}", t.host, describe(hec, deadline)));
  co_return util::Result<void>{};
}

}  // namespace net::detail
