#pragma once
// The decisions of a dictation connection's pump, without I/O: which source to take next, what to write
// for each command, chunk and tick, when the idle connection expires and when it yields to a running
// live transcription. `pump_task` feeds it events and performs the actions it returns, in order.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voice_typing {

using Clock = std::chrono::steady_clock;

struct PumpAction {
  enum class Kind {
    AppendPending,        // `session_id` joins the pending dictations, with the audio receiver of its `Begin`
    Attach,               // attach the audio receiver that came with the `Begin`
    WriteChunk,           // the chunk just taken, as one binary frame
    DrainAudio,           // every chunk already queued, each as one binary frame, without waiting for more
    Detach,               // release the attached audio receiver
    WriteSilence,         // 6,400 zero bytes in one binary frame
    WriteFinalize,        // the finalize text frame
    WriteKeepalive,       // the keepalive text frame
    CloseCommands,        // refuse further commands: a `Begin` sent now finds the connection gone; the
                          // dictations still queued or unwired are handed on
    CloseCommandsIfIdle,  // the same, but only while no command is waiting; when one is, the rest of the
                          // batch is dropped and the command is taken next
    WriteEndOfAudio,      // an empty text frame
    AwaitAnswers,         // while a dictation still waits for its end marker, until the reader has ended: the
                          // service answers the end of audio with what is pending and closes, and once our
                          // Close frame is out, whatever the service sends is discarded
    CloseSending,         // a Close frame without code or reason
    ReleaseWarm,          // empty the warm-connection slot if it still holds this connection
    Log,                  // `text` on standard error
    RestartExpiry,        // the expiry deadline becomes now plus the warm expiry
    Exit,                 // the task ends
  };
  Kind kind;
  // For `AppendPending`, and for the writes of a dictation's audio and end: whose they are.
  std::uint64_t session_id = 0;
  std::string text;
  // Performed even after a write of the same batch failed; every other action of the batch is skipped then.
  bool always = false;

  bool operator==(const PumpAction&) const = default;
};
using PumpActions = std::vector<PumpAction>;

class PumpCore {
 public:
  enum class Source { Command, Audio, Keepalive, Expiry, None };

  // `opening`, the dictation that opened the connection, is attached from the start.
  PumpCore(std::uint64_t conn_id, std::optional<std::uint64_t> opening, Clock::time_point start,
           std::chrono::milliseconds keepalive, std::chrono::milliseconds expiry);

  // The first ready source in the fixed order: commands, then the attached audio, then (with no dictation
  // attached) the keepalive clock and the expiry deadline.
  Source pick(bool command_ready, bool audio_ready, Clock::time_point now) const;
  // When a clock falls due with no dictation attached; nullopt while one is attached.
  std::optional<Clock::time_point> wake_at() const;

  // A dictation still attached is ended first, so its end marker comes before the new one's audio.
  PumpActions on_begin(std::uint64_t session_id);
  // Only the attached dictation's own `Finalize` ends it.
  PumpActions on_finalize(std::uint64_t session_id);
  // `Shutdown`, or the command queue closed.
  PumpActions on_shutdown();
  PumpActions on_chunk();
  PumpActions on_audio_closed();
  PumpActions on_tick(Clock::time_point now, bool live_transcription_running);
  PumpActions on_expiry();
  PumpActions exit_sequence() const;

  void restart_expiry(Clock::time_point now) { deadline_ = now + expiry_; }
  void write_failed() { failed_ = true; }
  bool failed() const { return failed_; }
  bool attached() const { return attached_; }

 private:
  PumpActions end_of_dictation(std::string line, bool line_always);
  PumpActions finalize_attached();
  // The exit of an idle connection: it closes only if no command came meanwhile.
  PumpActions idle_exit(std::string line) const;
  PumpActions closing(PumpAction::Kind close, std::optional<std::string> line) const;

  std::uint64_t conn_id_;
  Clock::time_point start_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds expiry_;
  Clock::time_point next_tick_;
  Clock::time_point deadline_;
  bool attached_ = true;
  std::uint64_t attached_session_ = 0;
  bool failed_ = false;
};

}  // namespace voice_typing
