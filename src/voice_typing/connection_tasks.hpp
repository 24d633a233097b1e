#pragma once
// The two tasks that own a dictation connection once its start message is sent: `pump_task` writes
// (audio, end-of-dictation sequences, keepalives, the end of the stream) and obeys the connection's
// commands; `reader_task` turns the service's messages into "vt:transcript" and "vt:state" events. Both
// perform the decisions of their cores (pump_core.hpp, reader_core.hpp).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "net/websocket.hpp"
#include "shell/app.hpp"
#include "voice_typing/state.hpp"

namespace voice_typing {

// `audio` is the receiver of the dictation that opened the connection, attached from the start.
boost::asio::awaitable<void> pump_task(net::WsSender sender, AudioSource audio, util::Receiver<ConnCmd> commands,
                                       std::shared_ptr<PendingSessions> pending, std::uint64_t conn_id);

boost::asio::awaitable<void> reader_task(shell::AppHandle app, std::shared_ptr<PendingSessions> pending,
                                         net::WsReceiver receiver, std::uint64_t conn_id);

}  // namespace voice_typing
