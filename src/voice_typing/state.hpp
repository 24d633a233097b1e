#pragma once
// The state the parts of voice typing share: flags and counters, the connection's commands, the dictation
// audio queue and the pending dictations of a connection. The current dictation itself, with the "vt:state"
// event, is its record (dictation.hpp).
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/audio.hpp"
#include "util/queue.hpp"
#include "util/slot.hpp"

namespace voice_typing {

// 16-bit little-endian mono PCM at 16 kHz.
using AudioChunk = std::vector<std::uint8_t>;

inline constexpr std::size_t kAudioQueueCapacity = 64;
inline constexpr std::size_t kCommandQueueCapacity = 8;

// Views of the dictation record, written under its lock.
inline std::atomic<bool> VT_RUNNING{false};
inline std::atomic<std::uint64_t> VT_SESSION_ID{0};
inline std::atomic<std::uint64_t> VT_CONN_ID{0};
// The level of dictation audio, 0..1: a 32-bit float kept as its bits.
inline std::atomic<std::uint32_t> VT_AUDIO_RMS{0};

inline float audio_rms() { return std::bit_cast<float>(VT_AUDIO_RMS.load(std::memory_order_relaxed)); }
inline void set_audio_rms(float level) { VT_AUDIO_RMS.store(std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed); }

// The receiving end of one dictation's audio queue. Shared so that a start whose `Begin` was refused
// can take it back.
using AudioSource = std::shared_ptr<util::Receiver<AudioChunk>>;

// Commands to a connection's pump, first in, first out.
struct Begin {
  std::uint64_t session_id;
  AudioSource audio;
};
// Ends the audio of dictation `session_id` when that one is attached; a late one finds another attached
// and is ignored.
struct Finalize {
  std::uint64_t session_id;
};
struct Shutdown {};
using ConnCmd = std::variant<Begin, Finalize, Shutdown>;

// The dictations attached to one connection whose end marker has not arrived yet. Until something of a
// dictation is written to the connection it is "unwired": its audio is all still in its queue, so when the
// connection ends it is handed on rather than reported "stopped".
class PendingSessions {
 public:
  struct Unwired {
    std::uint64_t session_id;
    AudioSource audio;
  };

  void push_back(std::uint64_t session_id, AudioSource audio);
  std::optional<std::uint64_t> front() const;
  void pop_front();
  // Something of `session_id` reached the connection; false once the reader has ended, when it did not.
  bool wire(std::uint64_t session_id);
  // The reader's end: the wired dictations, oldest first; the unwired stay for the pump, which `w` wakes.
  std::deque<std::uint64_t> take_wired();
  bool reader_ended() const;
  void wake_at_reader_end(std::shared_ptr<util::Wakeup> w);
  // The pump's end: the unwired dictations, oldest first.
  std::vector<Unwired> take_unwired();

  // The service answered `session_id` with an error: that is its end, and no "stopped" of its release follows.
  void answered_with_error(std::uint64_t session_id);
  // The pump dropped the `Finalize` of these wired dictations, which stands for their release's own
  // "stopped". It comes after the reader's reports: the ones returned are the pump's to report now, the
  // reader having reported; the others the reader reports when it is done (`take_owed_stops`).
  std::vector<std::uint64_t> finalize_dropped(std::vector<std::uint64_t> session_ids);
  // The reader is done reporting: the stops the pump left to it.
  std::vector<std::uint64_t> take_owed_stops();

 private:
  struct Entry {
    std::uint64_t session_id;
    AudioSource audio;  // kept while unwired
    bool wired = false;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  bool reader_ended_ = false;
  bool reader_reported_ = false;
  std::shared_ptr<util::Wakeup> pump_;
  std::optional<std::uint64_t> failed_;
  std::vector<std::uint64_t> owed_stops_;
};

// A capture stream in a slot, released from whichever thread takes it out.
struct MicStream {
  std::unique_ptr<platform::audio::Stream> stream;
};

using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// Declares `name()`, the one process-wide slot of that type. It is made on first use and never freed, so
// a task or capture thread still running while the process exits never meets a destroyed slot.
#define ORVANE_VT_SLOT(name, ...)              \
  inline __VA_ARGS__& name() {                 \
    static auto* slot = new __VA_ARGS__;       \
    return *slot;                              \
  }

// The dictation's running flag, stream and sender are held by its record (dictation.hpp).
ORVANE_VT_SLOT(vt_hud_text_slot, util::Slot<std::string>)

// Durations that tests shorten; the product keeps these.
struct VtTimings {
  std::chrono::milliseconds connect_limit{6000};
  std::chrono::milliseconds watchdog{180'000};
  std::chrono::milliseconds warm_expiry{45'000};
  std::chrono::milliseconds keepalive{10'000};
  // A connection from which nothing arrives for this long is given up, a write that blocks included.
  std::chrono::milliseconds idle{20'000};
};
// The figures the diagnostic and error texts name, whatever the timings.
inline constexpr int kConnectLimitSeconds = 6;
inline constexpr int kWatchdogSeconds = 180;
inline constexpr int kWarmExpirySeconds = 45;

VtTimings vt_timings();
void set_vt_timings(VtTimings t);

}  // namespace voice_typing
