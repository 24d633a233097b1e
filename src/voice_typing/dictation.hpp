#pragma once
// The one record of the current dictation: its session id, its phase, its own running flag, its
// microphone stream and the session's sender of its audio queue. Every start, stop, watchdog, failure and
// connection task changes the dictation through it, each change one step under its lock, and the
// "vt:state" and "vt:transcript" events are emitted under that lock, so a dictation's events keep the order
// of its changes. `VT_RUNNING` and `VT_SESSION_ID` are views of the record, written only under its lock.
// Capture callbacks never take the lock: each holds its own dictation's running flag, which the record
// clears when the dictation stops.
//
// A dictation's end (its `Finalize`, or none when it never reached a connection) must be queued before a
// newer dictation's `Begin` can be: the record also knows which dictations still owe it, and a start waits
// for the older ones before it chooses a connection.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "voice_typing/messages.hpp"
#include "voice_typing/state.hpp"

namespace voice_typing {

class Dictation {
 public:
  enum class Phase {
    Idle,       // no dictation has been claimed yet
    Starting,   // claimed, "starting" reported; not yet handed to a connection
    Listening,  // its audio belongs to a connection; its stop ends it there
    Stopping,   // taken by its stop or its failure; a newer dictation may be claimed
  };

  struct Claim {
    std::uint64_t session_id;
    RunningFlag running;  // the capture callback's own flag
  };

  // What a start made for the capture; taken back out by a stop or a clean-up and released outside the lock
  // (`release_capture`).
  struct Capture {
    std::optional<MicStream> stream;
    std::optional<util::Sender<AudioChunk>> audio_tx;
  };

  // What a stop took. A dictation that was listening had its `Finalize` offered, without waiting, to its
  // connection while that is still the warm one.
  struct Stopped {
    std::uint64_t session_id;
    Capture capture;
    bool listening = false;
    std::optional<util::SendStatus> finalize;         // none: the connection is gone
    std::optional<util::Sender<ConnCmd>> connection;  // kept when the queue was full, to wait for room
  };

  // One dictation at a time: a new session id and flag, "starting" reported; nullopt while one runs.
  std::optional<Claim> claim(const shell::AppHandle& app);
  // Stores the capture while the dictation still runs; otherwise gives it back to the start to release.
  std::optional<Capture> keep_capture(std::uint64_t session_id, Capture capture);

  struct Handover {
    util::SendStatus sent;
    bool listening;  // false when a stop came first: the start then queues the `Finalize` itself
  };
  // Hands the dictation to connection `conn_id` with `send` (a `Begin` offered without waiting) in one step
  // with the check that it still runs; "listening" is reported when it is.
  Handover hand_over(const shell::AppHandle& app, std::uint64_t session_id, std::uint64_t conn_id,
                     const std::function<util::SendStatus()>& send);
  // The same for a dictation already with its connection (a new one, or a `Begin` that waited for room).
  bool handed(const shell::AppHandle& app, std::uint64_t session_id, std::uint64_t conn_id);

  // Takes the running dictation (only `only`, when given) for its stop: `VT_RUNNING` false, its flag
  // cleared, its capture taken; when it was listening, its `Finalize` is offered at once.
  std::optional<Stopped> stop(std::optional<std::uint64_t> only);
  // Takes the capture of `session_id` if it still runs, without a `Finalize`: its start failed, or its
  // connection did.
  std::optional<Capture> cleanup(std::uint64_t session_id);

  // Until every dictation older than `session_id` has its end queued.
  boost::asio::awaitable<void> older_ends_queued(std::uint64_t session_id);
  // `session_id` owes no end any more.
  void end_queued(std::uint64_t session_id);

  // The dictation whose microphone runs, if any.
  std::optional<std::uint64_t> capturing() const;

  // What the record holds, under the names of the slots it stands for.
  struct Slots {
    bool vt_session_running_slot, vt_stream_slot, vt_audio_tx_slot;
  };
  Slots slots() const;

  void emit_state(const shell::AppHandle& app, std::string_view state, std::optional<std::string_view> message,
                  std::uint64_t session_id);
  void emit_transcript(const shell::AppHandle& app, const VtTranscriptEvent& event);

 private:
  class Signal;

  bool running() const { return phase_ == Phase::Starting || phase_ == Phase::Listening; }
  bool handed_locked(const shell::AppHandle& app, std::uint64_t session_id, std::uint64_t conn_id);
  Capture take_locked();
  void end_queued_locked(std::uint64_t session_id);

  mutable std::mutex mutex_;
  std::uint64_t id_ = 0;  // VT_SESSION_ID
  Phase phase_ = Phase::Idle;
  std::uint64_t conn_id_ = 0;  // while listening
  RunningFlag vt_session_running_slot_;
  std::optional<MicStream> vt_stream_slot_;
  std::optional<util::Sender<AudioChunk>> vt_audio_tx_slot_;
  std::vector<std::uint64_t> ends_owed_;
  std::shared_ptr<Signal> ends_changed_;
};

// The process's record, made on first use and never freed.
Dictation& dictation();

// Emits "vt:state" {state, message, session_id} to every window; a failed or throwing emit is ignored.
void emit_state(const shell::AppHandle& app, std::string_view state, std::optional<std::string_view> message,
                std::uint64_t session_id);

}  // namespace voice_typing
