#pragma once
// Faults the speech service can stage on one connection beside its ordinary messages, so tests can see
// how a client copes with what a real service or network may do: a frame cut off midway, one message in
// several frames, binary frames, pings and a Close frame with a code and reason. Also how a client's own
// Close frame is recorded.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace peers {

// Whether `action` is one of the faults below:
//   {"fragments": [text, …]}               one text message, each element in a frame of its own
//   {"binary": text}                       a binary frame holding those bytes
//   {"ping": text}                         a ping with that payload
//   {"close_code": n, "reason": text}      a Close frame with that code and reason
//   {"cut_mid_frame": text}                a text frame's header and half its payload, then the TCP
//                                          connection drops
bool is_fault(const nlohmann::json& action);

// How a Close frame from the client is recorded: its code and reason only when it carried a code.
nlohmann::json close_record(const boost::beast::websocket::close_reason& reason);

// The head of an unmasked text frame of `size` bytes, as the service sends it.
std::string text_frame_head(std::uint64_t size);

// Stages `action` on `ws`; the caller holds the connection's write lock. Answers the client's Close frame
// when the fault was a Close frame the client answered, null otherwise.
template <class Ws>
boost::asio::awaitable<nlohmann::json> stage_fault(Ws& ws, const nlohmann::json& action) {
  namespace asio = boost::asio;
  auto token = asio::as_tuple(asio::use_awaitable);
  if (action.contains("fragments")) {
    const auto pieces = action["fragments"].get<std::vector<std::string>>();
    ws.text(true);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto [ec, n] = co_await ws.async_write_some(i + 1 == pieces.size(), asio::buffer(pieces[i]), token);
      (void)n;
      if (ec) co_return nullptr;
    }
  }
  if (action.contains("binary")) {
    const auto bytes = action["binary"].get<std::string>();
    ws.binary(true);
    (void)co_await ws.async_write(asio::buffer(bytes), token);
  }
  if (action.contains("ping")) {
    const auto payload = action["ping"].get<std::string>();
    (void)co_await ws.async_ping(boost::beast::websocket::ping_data(payload), token);
  }
  if (action.contains("close_code")) {
    const auto reason = action.value("reason", std::string());
    auto [ec] = co_await ws.async_close(
        boost::beast::websocket::close_reason(
            static_cast<boost::beast::websocket::close_code>(action["close_code"].get<std::uint16_t>()), reason),
        token);
    if (!ec) co_return close_record(ws.reason());
  }
  if (action.contains("cut_mid_frame")) {
    const auto text = action["cut_mid_frame"].get<std::string>();
    // Written below the WebSocket layer: the frame announces the whole text and stops halfway.
    const std::string partial = text_frame_head(text.size()) + text.substr(0, text.size() / 2);
    (void)co_await asio::async_write(ws.next_layer(), asio::buffer(partial), token);
    boost::beast::get_lowest_layer(ws).close();
  }
  co_return nullptr;
}

}  // namespace peers
