#pragma once
// What the parts of voice typing share beside the switchboard: the level of dictation audio, the capture stream's
// holder, the heads-up text and the durations tests shorten.
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio.hpp"
#include "util/slot.hpp"
#include "voice_typing/switchboard.hpp"

namespace voice_typing {

// The level of dictation audio, 0..1: a 32-bit float kept as its bits.
inline std::atomic<std::uint32_t> VT_AUDIO_RMS{0};

inline float audio_rms() { return std::bit_cast<float>(VT_AUDIO_RMS.load(std::memory_order_relaxed)); }
inline void set_audio_rms(float level) { VT_AUDIO_RMS.store(std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed); }

// A capture stream, released from whichever thread takes it.
struct MicStream {
  std::unique_ptr<platform::audio::Stream> stream;
};

// A capture callback forwards audio only while its dictation's flag is set.
using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// The heads-up display's shared text. Made on first use and never freed.
inline util::Slot<std::string>& vt_hud_text_slot() {
  static auto* slot = new util::Slot<std::string>;
  return *slot;
}

// The switchboard's durations; tests shorten them, the product keeps the defaults. A press takes them up.
SwitchboardTimings vt_timings();
void set_vt_timings(SwitchboardTimings t);

}  // namespace voice_typing
