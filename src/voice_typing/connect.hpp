#pragma once
// Opening a dictation connection: the speech-key request and the WebSocket connect, side by side.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "net/websocket.hpp"
#include "util/result.hpp"
#include "voice_typing/switchboard.hpp"

namespace voice_typing {

struct Link {
  std::string speech_key;
  net::WsConnection connection;
};

// Both to the end, each within `bound` by itself, so that one its caller stopped waiting for still ends. The
// error is the start's message: the key request's failure first ("token fetch: …" and the like), then "Soniox WS
// connect: …". `idle` is the connection's own time-out for a peer that sends nothing at all.
boost::asio::awaitable<util::Result<Link>> key_and_connect(Credentials credentials, std::chrono::milliseconds bound,
                                                           std::chrono::milliseconds idle);

}  // namespace voice_typing
