#pragma once
// The two tasks that own a dictation connection once its start message is sent: `pump_task` writes
// (audio, end-of-dictation sequences, keepalives, the end of the stream) and obeys the connection's
// commands; `reader_task` turns the service's messages into "vt:transcript" and "vt:state" events. Both
// perform the decisions of their cores (pump_core.hpp, reader_core.hpp).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/websocket.hpp"
#include "shell/app.hpp"
#include "voice_typing/state.hpp"

namespace voice_typing {

// What a connection needs to hand the dictations it could not serve on to a new connection.
struct ConnOrigin {
  shell::AppHandle app;
  std::string lang;
  std::string speech_key;
};

// `opening` is the dictation that opened the connection, if any, and `audio` its receiver, attached from the
// start. When the connection ends with dictations whose `Begin` it never took, or of which it wrote nothing,
// they are handed on to a new connection (`hand_on_task`).
boost::asio::awaitable<void> pump_task(net::WsSender sender, std::optional<std::uint64_t> opening, AudioSource audio,
                                       util::Receiver<ConnCmd> commands, std::shared_ptr<PendingSessions> pending,
                                       std::uint64_t conn_id, ConnOrigin origin);

boost::asio::awaitable<void> reader_task(shell::AppHandle app, std::shared_ptr<PendingSessions> pending,
                                         net::WsReceiver receiver, std::uint64_t conn_id);

// Opens a new connection for `commands` (the `Begin` and `Finalize` of dictations a lost connection could not
// serve, in their order) and hands them to it; where that fails, each of those dictations ends with "error"
// naming `cause`, the loss.
boost::asio::awaitable<void> hand_on_task(ConnOrigin origin, std::string cause, std::vector<ConnCmd> commands);

}  // namespace voice_typing
