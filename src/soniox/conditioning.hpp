#pragma once
// Turning captured buffers into 16 kHz mono 16-bit samples: mono mix, float conversion and linear
// resampling. Each delivered buffer is handled on its own; nothing carries over between buffers.
#include <cstdint>
#include <span>
#include <vector>

namespace soniox {

// One sample per frame of `channels` samples: the frame's mean, a shorter last frame divided by
// `channels` too. No channels gives no samples.
std::vector<float> mono_mix_f32(std::span<const float> samples, std::uint16_t channels);
// The same with a 32-bit integer sum and a division truncating toward zero.
std::vector<std::int16_t> mono_mix_i16(std::span<const std::int16_t> samples, std::uint16_t channels);

// Clamps to [-1, 1], scales by 32,767 and truncates toward zero (so -1.0 gives -32,767). NaN gives 0.
std::int16_t f32_to_i16(float sample);
std::vector<std::int16_t> f32_to_i16(std::span<const float> samples);

// Linear interpolation without a filter, restarting at the buffer's first sample; the output length
// is rounded up, so a 512-sample buffer at 48 kHz gives 171 samples at 16 kHz.
std::vector<std::int16_t> downsample_pcm(std::span<const std::int16_t> samples, std::uint32_t source_rate,
                                         std::uint32_t target_rate);

}  // namespace soniox
