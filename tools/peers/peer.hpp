#pragma once
// What every substitute peer offers the program's main loop: admission of a new TCP connection, serving
// it (plain or after the TLS handshake), and the control commands read from standard input.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <nlohmann/json.hpp>

namespace peers {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

enum class Admission { Serve, Drop, Hang };

class Peer {
 public:
  virtual ~Peer() = default;
  virtual Admission admit() { return Admission::Serve; }
  virtual boost::asio::awaitable<void> serve(PlainStream& s) = 0;
  virtual boost::asio::awaitable<void> serve(TlsStream& s) = 0;
  // One control command; the answer is one JSON value with at least "ok".
  virtual nlohmann::json control(const nlohmann::json& cmd) = 0;
};

}  // namespace peers
