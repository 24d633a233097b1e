#pragma once
// Shared plumbing of the HTTP and WebSocket clients: URL reading, TCP connect under a deadline and the
// TLS set-up. Beast-heavy; included only by the net module's own .cpp files.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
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

// Text for an error code. An operation cut short by its deadline reads "timed out" (through TLS it
// surfaces as cancelled).
std::string describe(const boost::system::error_code& ec, const Deadline& deadline = std::nullopt);

// Arms the stream's timer for the next operation: the deadline, or none.
void arm(boost::beast::tcp_stream& s, const Deadline& d);

// Resolves and connects; the error text names the step that failed.
boost::asio::awaitable<util::Result<void>> connect_tcp(boost::beast::tcp_stream& s, const Target& t,
                                                      Deadline deadline);

// SNI, host-name verification and the handshake.
boost::asio::awaitable<util::Result<void>> handshake_tls(boost::beast::ssl_stream<boost::beast::tcp_stream>& s,
                                                        const Target& t, Deadline deadline);

}  // namespace net::detail
