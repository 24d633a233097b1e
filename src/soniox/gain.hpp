#pragma once
// Gain, level metering and spectrum of live-transcription audio. Every chunk taken from a capture batch
// passes through `condition_chunk` on the capture thread; the pages poll the levels and the spectrum.
// None of this is reset between sessions.
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>

#include "util/slot.hpp"

namespace soniox {

inline constexpr float kMinGain = 0.5f;
inline constexpr float kMaxGain = 4.0f;
inline constexpr std::uint64_t kManualGainHoldMs = 5000;
inline constexpr std::size_t kSpectrumBins = 32;

// A 32-bit float kept in an atomic word, read and written with plain loads and stores.
class AtomicF32 {
 public:
  explicit AtomicF32(float v) : bits_(std::bit_cast<std::uint32_t>(v)) {}
  float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
  void store(float v) { bits_.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> bits_;
};

inline AtomicF32 MIC_GAIN{4.0f};
inline std::atomic<bool> AGC_ENABLED{true};
inline AtomicF32 AGC_SMOOTHED_PEAK{0.0f};
inline std::atomic<std::uint64_t> AGC_MANUAL_OVERRIDE_TS{0};  // wall clock, ms since the Unix epoch
inline AtomicF32 AUDIO_PEAK{0.0f};
inline AtomicF32 AUDIO_RMS{0.0f};

using Spectrum = std::array<float, kSpectrumBins>;
ORVANE_SLOT(audio_spectrum_slot, Spectrum)

// Applies the gain to the chunk in place, then updates the levels, the spectrum of its last 64 samples
// and the automatic gain for the next chunk.
void condition_chunk(std::span<std::int16_t> samples);

// The automatic gain's step for a smoothed peak: lower when loud, raise when quiet but not silent.
float agc_adjusted_gain(float gain, float smoothed_peak);

// Milliseconds since the Unix epoch, or nothing when the clock reads earlier than the epoch.
std::optional<std::uint64_t> wall_clock_ms();

void set_mic_gain(float gain);
void set_auto_gain(bool enabled);

}  // namespace soniox
