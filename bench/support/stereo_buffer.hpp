#pragma once
// One buffer of interleaved 48 kHz stereo float samples, as a microphone delivers it: a 440 Hz tone,
// the right channel at half the left's level.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace benchsupport {

inline std::vector<float> stereo_buffer(std::size_t frames) {
  std::vector<float> b(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    b[2 * i] = v;
    b[2 * i + 1] = 0.5f * v;
  }
  return b;
}

}  // namespace benchsupport
