#pragma once
// The speech service: WebSocket on "/transcribe-websocket", scripted or playing back a demo transcript.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "peer.hpp"

namespace peers {

// With `demo_file`, the peer plays back that transcript paced by the audio it receives.
std::unique_ptr<Peer> make_speech_peer(boost::asio::io_context& io, const std::optional<std::string>& demo_file);

}  // namespace peers
