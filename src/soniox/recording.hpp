#pragma once
// The session recording: every chunk of the running transcription as 16 kHz mono 16-bit little-endian
// PCM, up to two hours. Emptied when a transcription starts, kept after the stop for `get_recorded_audio`.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/slot.hpp"

namespace soniox {

// Two hours at 32,000 bytes per second.
inline constexpr std::size_t kRecordingCap = 230'400'000;

ORVANE_SLOT(audio_buffer_slot, std::vector<std::uint8_t>)

// A chunk that starts below the cap is recorded whole, so the recording may end up to one chunk past it.
constexpr bool recording_has_room(std::size_t recorded_bytes) { return recorded_bytes < kRecordingCap; }

}  // namespace soniox
