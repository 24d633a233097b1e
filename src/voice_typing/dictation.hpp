#pragma once
// The one record of the current dictation: its session id, its phase, its own running flag, its
// microphone stream and the session's sender of its audio queue. Every start, stop, watchdog, failure and
// connection task changes the dictation through it, each change one step under its lock, and the
// "vt:state" and "vt:transcript" events are emitted under that lock, so a dictation's events keep the order
// of its changes. `VT_RUNNING` and `VT_SESSION_ID` are views of the record, written only under its lock.
// Capture callbacks never take the lock: each holds its own dictation's running flag, which the record
// clears when the dictation stops.
//
// A dictation's `Finalize` names it, and a connection ends an attached dictation before it takes the next
// `Begin`, so a press never waits for an older dictation's end to be queued.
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
#include "voice_typing/warm_conn.hpp"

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
  // connection; one on its way to a new connection owes none.
  struct Stopped {
    std::uint64_t session_id;
    Capture capture;
    bool listening = false;
    bool in_transit = false;
    std::optional<util::SendStatus> finalize;
  };

  // One dictation at a time: a new session id and flag, "starting" reported; nullopt while one runs.
  std::optional<Claim> claim(const shell::AppHandle& app);
  // Stores the capture while the dictation still runs; otherwise gives it back to the start to release.
  std::optional<Capture> keep_capture(std::uint64_t session_id, Capture capture);

  // Hands the dictation to the warm connection `warm` (its `Begin` offered without waiting) in one step with
  // the check that it still runs: "listening" is reported when it does, its `Finalize` queued after the
  // `Begin` when a stop came first.
  util::SendStatus hand_over(const shell::AppHandle& app, std::uint64_t session_id, WarmConn& warm,
                             const AudioSource& audio);
  // A new connection `conn` opened by the dictation (attached from the start): "listening" when it still
  // runs, otherwise its `Finalize` is queued first; then the connection becomes the warm one.
  bool opened(const shell::AppHandle& app, std::uint64_t session_id, WarmConn conn);
  // Runs `collect`, which gathers the dictations a lost connection `conn_id` still owed and returns their
  // ids, in one step with marking the running one, when it is among them, as on its way to a new
  // connection: its stop then owes nothing.
  void hand_on(std::uint64_t conn_id, const std::function<std::vector<std::uint64_t>()>& collect);
  // The dictations handed on arrived at connection `conn`, which becomes the warm one unless a newer
  // dictation's connection is there.
  void arrived(WarmConn conn);

  // Takes the running dictation (only `only`, when given) for its stop: `VT_RUNNING` false, its flag
  // cleared, its capture taken; when it was listening, its `Finalize` is offered at once.
  std::optional<Stopped> stop(std::optional<std::uint64_t> only);
  // Takes the capture of `session_id` if it still runs, without a `Finalize`: its start failed, or its
  // connection did.
  std::optional<Capture> cleanup(std::uint64_t session_id);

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
  bool running() const { return phase_ == Phase::Starting || phase_ == Phase::Listening; }
  bool handed_locked(const shell::AppHandle& app, std::uint64_t session_id, const WarmConn& conn);
  Capture take_locked();

  mutable std::mutex mutex_;
  std::uint64_t id_ = 0;  // VT_SESSION_ID
  Phase phase_ = Phase::Idle;
  std::uint64_t conn_id_ = 0;  // while listening; 0 while on its way to a new connection
  std::optional<util::Sender<ConnCmd>> connection_;  // its connection's commands, while listening
  RunningFlag vt_session_running_slot_;
  std::optional<MicStream> vt_stream_slot_;
  std::optional<util::Sender<AudioChunk>> vt_audio_tx_slot_;
};

// The process's record, made on first use and never freed.
Dictation& dictation();

// Emits "vt:state" {state, message, session_id} to every window; a failed or throwing emit is ignored.
void emit_state(const shell::AppHandle& app, std::string_view state, std::optional<std::string_view> message,
                std::uint64_t session_id);

}  // namespace voice_typing
