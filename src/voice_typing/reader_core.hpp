#pragma once
// The decisions of a dictation connection's reader, without I/O: which dictation each service message's
// text and "<fin>" belong to, what to report, and when the reader ends. `reader_task` feeds it the
// items of the receiving half and performs the actions it returns, in order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/websocket.hpp"
#include "voice_typing/messages.hpp"
#include "voice_typing/state.hpp"

namespace voice_typing {

struct ReaderAction {
  enum class Kind {
    Transcript,   // emit "vt:transcript" with `transcript`
    State,        // emit "vt:state" `state` with `message` for `session_id`
    CleanupMic,   // stop the capturing dictation's microphone
    Log,          // `text` on standard error
    ReleaseWarm,  // empty the warm-connection slot if it still holds this connection
    Exit,         // the task ends
  };
  Kind kind;
  VtTranscriptEvent transcript{};
  std::string state{};
  std::optional<std::string> message{};
  std::uint64_t session_id = 0;
  std::string text{};

  bool operator==(const ReaderAction&) const = default;
};
using ReaderActions = std::vector<ReaderAction>;

class ReaderCore {
 public:
  ReaderCore(std::uint64_t conn_id, std::shared_ptr<PendingSessions> pending);

  // One item of the receiving half, or nullptr at the end of its stream. `capturing` is the session id of
  // the dictation whose microphone still runs, if any. Text goes to the oldest pending dictation.
  ReaderActions on_event(const net::WsEvent* event, std::optional<std::uint64_t> capturing);
  // "stopped" for every pending dictation that reached the connection, oldest first, then the end of the task.
  ReaderActions exit_sequence();

 private:
  ReaderActions on_text(const std::string& text, std::optional<std::uint64_t> capturing);

  std::uint64_t conn_id_;
  std::shared_ptr<PendingSessions> pending_;
};

}  // namespace voice_typing
