// orvane-peer: substitute servers for tests and the demo. See README.md beside this file.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "http_peer.hpp"
#include "speech_peer.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Flushes after each line because stdout is fully buffered when it is a pipe, and a program
// waiting for the answer would otherwise not see it.
void write_line(const nlohmann::json& j) {
  const std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Owns the socket for the life of the connection. The peer and TLS context are borrowed from main,
// which keeps both until io.run() has returned.
asio::awaitable<void> handle(tcp::socket socket, peers::Peer& peer, asio::ssl::context* tls) {
  switch (peer.admit()) {
    case peers::Admission::Drop:
      // Returning destroys the socket, which closes the TCP connection without a byte written.
      co_return;
    case peers::Admission::Hang: {
      // Keeps the connection open and silent until the client gives up.
      std::array<char, 256> sink;
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        (void)n;
        // The client closing its side arrives here as an end-of-file error, so this also ends the
        // ordinary case.
        if (ec) co_return;
      }
    }
    case peers::Admission::Serve:
      break;
  }
  if (!tls) {
    peers::PlainStream s(std::move(socket));
    co_await peer.serve(s);
    co_return;
  }
  peers::TlsStream s(std::move(socket), *tls);
  // The deadline covers the handshake alone. Left in place, it would later cut a connection that
  // is merely quiet, hence expires_never() before serving.
  boost::beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  boost::beast::get_lowest_layer(s).expires_never();
  co_await peer.serve(s);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, peers::Peer& peer, asio::ssl::context* tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection gets its own coroutine, so one that hangs or is served for a long time does
    // not hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), handle(std::move(socket), peer, tls), asio::detached);
  }
}

// Control commands, one JSON object a line; end of input ends the peer.
asio::awaitable<void> control_loop(peers::Peer& peer, asio::io_context& io) {
  // The descriptor closes what it owns, so it is given a duplicate and standard input itself stays
  // open.
  asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  asio::streambuf buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // n counts up to and including the newline, while the buffer may already hold the start of the
    // next command. Taking and consuming exactly n bytes keeps that remainder for the next round.
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    if (cmd.is_discarded() || !cmd.is_object()) {
      write_line({{"ok", false}, {"error", "a control line is one JSON object"}});
      continue;
    }
    // A field of the wrong JSON type makes the library throw. The exception becomes an error
    // answer, so one bad command does not end the control loop.
    try {
      write_line(peer.control(cmd));
    } catch (const std::exception& e) {
      write_line({{"ok", false}, {"error", e.what()}});
    }
  }
  // Makes io.run() return even while connections are open and the accept loop is still waiting.
  io.stop();
}

int usage() {
  std::fputs(
      "usage: orvane-peer speech|maker|messages|translate [--cert PEM --key PEM] [--demo SCRIPT.json]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string kind = argv[1];
  std::optional<std::string> cert, key, demo;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--cert")
      cert = argv[i + 1];
    else if (flag == "--key")
      key = argv[i + 1];
    else if (flag == "--demo")
      demo = argv[i + 1];
    else
      return usage();
  }
  // The loop above takes whole flag and value pairs, so a lone last flag is caught here: "speech
  // --cert" gives argc 3, and (3 - 2) % 2 is 1. A certificate and its key must come together.
  if ((argc - 2) % 2 != 0 || cert.has_value() != key.has_value()) return usage();

  asio::io_context io;
  std::unique_ptr<peers::Peer> peer;
  try {
    if (kind == "speech")
      peer = peers::make_speech_peer(io, demo);
    else if (kind == "maker" || kind == "messages" || kind == "translate")
      peer = peers::make_http_peer(io, kind);
    else
      return usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-peer: %s\n", e.what());
    return 1;
  }

  std::unique_ptr<asio::ssl::context> tls;
  if (cert) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(*cert, ec);
    if (!ec) tls->use_private_key_file(*key, asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "orvane-peer: cannot load the certificate: %s\n", ec.message().c_str());
      return 1;
    }
  }

  // Port 0 lets the system choose a free port. The acceptor is listening once constructed, so a
  // client may connect as soon as it reads the port, which is the first line on standard output.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  write_line({{"port", acceptor.local_endpoint().port()}});
  asio::co_spawn(io, accept_loop(acceptor, *peer, tls.get()), asio::detached);
  asio::co_spawn(io, control_loop(*peer, io), asio::detached);
  io.run();
  return 0;
}
