#include "soniox/gain.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace soniox {

namespace {

constexpr std::size_t kWindow = 64;
constexpr float kFullScale = 32768.0f;

// The Hann window and the transform's cosines and sines, computed once with the same single-precision
// expressions a direct evaluation would use, so the table changes no result. The tables run over the
// sample index first, so the 32 bins' sums advance side by side, each in its own order.
struct SpectrumTables {
  std::array<float, kWindow> hann{};
  std::array<std::array<float, kSpectrumBins>, kWindow> cos{};
  std::array<std::array<float, kSpectrumBins>, kWindow> sin{};

  SpectrumTables() {
    constexpr float pi = std::numbers::pi_v<float>;
    for (std::size_t i = 0; i < kWindow; ++i) {
      hann[i] = 0.5f - 0.5f * std::cos(2.0f * pi * static_cast<float>(i) / 63.0f);
    }
    for (std::size_t k = 1; k <= kSpectrumBins; ++k) {
      const float step = static_cast<float>(k) * (-2.0f * pi) / 64.0f;
      for (std::size_t i = 0; i < kWindow; ++i) {
        const float theta = step * static_cast<float>(i);
        cos[i][k - 1] = std::cos(theta);
        sin[i][k - 1] = std::sin(theta);
      }
    }
  }
};

const SpectrumTables& tables() {
  static const SpectrumTables t;
  return t;
}

// The float product rounded half away from zero. Its magnitude stays below 2^18, where adding ±0.5 in
// double precision is exact, so truncating the sum rounds exactly as std::round would, only cheaper.
std::int16_t apply_gain(std::int16_t s, float g) {
  const auto v = static_cast<double>(static_cast<float>(s) * g);
  const auto rounded = static_cast<std::int64_t>(v < 0.0 ? v - 0.5 : v + 0.5);
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(rounded, -32768, 32767));
}

Spectrum fresh_spectrum(std::span<const std::int16_t> last64) {
  const auto& t = tables();
  std::array<float, kWindow> x{};
  for (std::size_t i = 0; i < kWindow; ++i) x[i] = (static_cast<float>(last64[i]) / kFullScale) * t.hann[i];
  std::array<float, kSpectrumBins> re{};
  std::array<float, kSpectrumBins> im{};
  for (std::size_t i = 0; i < kWindow; ++i) {
    for (std::size_t b = 0; b < kSpectrumBins; ++b) {
      re[b] += x[i] * t.cos[i][b];
      im[b] += x[i] * t.sin[i][b];
    }
  }
  Spectrum fresh{};
  for (std::size_t b = 0; b < kSpectrumBins; ++b) {
    const float m = std::min(std::sqrt(re[b] * re[b] + im[b] * im[b]) * 0.0625f, 1.0f);
    fresh[b] = m <= 0.001f ? 0.0f : std::clamp((20.0f * std::log10(m) + 60.0f) / 60.0f, 0.0f, 1.0f);
  }
  return fresh;
}

}  // namespace

std::optional<std::uint64_t> wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

float agc_adjusted_gain(float gain, float smoothed_peak) {
  if (smoothed_peak > 0.85f) return std::clamp(gain * 0.97f, kMinGain, kMaxGain);
  if (smoothed_peak < 0.15f && smoothed_peak > 0.01f) return std::clamp(gain * 1.008f, kMinGain, kMaxGain);
  return gain;
}

void condition_chunk(std::span<std::int16_t> samples) {
  const float g = MIC_GAIN.load();
  if (std::fabs(g - 1.0f) >= 0.01f) {
    for (auto& s : samples) s = apply_gain(s, g);
  }

  int peak = 0;
  double sum_sq = 0.0;
  for (const auto s : samples) {
    // -32768 counts as 32767, the largest magnitude a sample can carry back.
    peak = std::max(peak, std::min(std::abs(static_cast<int>(s)), 32767));
    sum_sq += static_cast<double>(s) * static_cast<double>(s);
  }
  const float peak_fraction = static_cast<float>(peak) / kFullScale;
  AUDIO_PEAK.store(std::min(peak_fraction, 1.0f));
  const double rms = samples.empty() ? 0.0 : std::sqrt(sum_sq / static_cast<double>(samples.size()));
  AUDIO_RMS.store(static_cast<float>(std::min(rms / 32768.0, 1.0)));

  if (samples.size() >= kWindow) {
    const auto fresh = fresh_spectrum(samples.last(kWindow));
    auto spectrum = audio_spectrum_slot().lock();
    for (std::size_t b = 0; b < kSpectrumBins; ++b) (*spectrum)[b] = 0.4f * (*spectrum)[b] + 0.6f * fresh[b];
  }

  if (!AGC_ENABLED.load(std::memory_order_relaxed)) return;
  const auto now = wall_clock_ms();
  if (!now) return;
  if (*now <= AGC_MANUAL_OVERRIDE_TS.load(std::memory_order_relaxed) + kManualGainHoldMs) return;
  const float smoothed = 0.15f * peak_fraction + 0.85f * AGC_SMOOTHED_PEAK.load();
  AGC_SMOOTHED_PEAK.store(smoothed);
  const float adjusted = agc_adjusted_gain(g, smoothed);
  if (adjusted != g) MIC_GAIN.store(adjusted);
}

void set_mic_gain(float gain) {
  MIC_GAIN.store(std::clamp(gain, kMinGain, kMaxGain));
  AGC_MANUAL_OVERRIDE_TS.store(wall_clock_ms().value_or(0), std::memory_order_relaxed);
}

void set_auto_gain(bool enabled) { AGC_ENABLED.store(enabled, std::memory_order_relaxed); }

}  // namespace soniox
