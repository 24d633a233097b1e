#include "soniox/conditioning.hpp"

#include <algorithm>
#include <cmath>

#include "soniox/rounding.hpp"

namespace soniox {

std::vector<float> mono_mix_f32(std::span<const float> samples, std::uint16_t channels) {
  std::vector<float> out;
  if (channels == 0) return out;
  const float n = static_cast<float>(channels);
  // Dividing by a power of two and multiplying by its reciprocal give the same float, and the
  // multiplication is several times cheaper.
  const bool power_of_two = (channels & (channels - 1)) == 0;
  const float reciprocal = 1.0f / n;
  const auto mean = [&](float sum) { return power_of_two ? sum * reciprocal : sum / n; };
  const std::size_t whole = samples.size() / channels;
  out.resize((samples.size() + channels - 1) / channels);
  if (channels == 2) {
    // Stereo, the common case, without the inner loop.
    for (std::size_t f = 0; f < whole; ++f) out[f] = (0.0f + samples[2 * f] + samples[2 * f + 1]) * 0.5f;
  } else {
    for (std::size_t f = 0; f < whole; ++f) {
      float sum = 0.0f;
      for (std::size_t i = f * channels; i < (f + 1) * channels; ++i) sum += samples[i];
      out[f] = mean(sum);
    }
  }
  if (whole < out.size()) {
    float sum = 0.0f;
    for (std::size_t i = whole * channels; i < samples.size(); ++i) sum += samples[i];
    out[whole] = mean(sum);
  }
  return out;
}

std::vector<std::int16_t> mono_mix_i16(std::span<const std::int16_t> samples, std::uint16_t channels) {
  std::vector<std::int16_t> out;
  if (channels == 0) return out;
  const std::int32_t n = channels;
  out.resize((samples.size() + channels - 1) / channels);
  for (std::size_t f = 0; f < out.size(); ++f) {
    const std::size_t at = f * channels;
    const std::size_t end = std::min(samples.size(), at + channels);
    std::int32_t sum = 0;
    for (std::size_t i = at; i < end; ++i) sum += samples[i];
    out[f] = static_cast<std::int16_t>(sum / n);
  }
  return out;
}

std::int16_t f32_to_i16(float sample) {
  // A NaN would make the conversion undefined; a device that sends one gets silence for it.
  if (std::isnan(sample)) return 0;
  return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

std::vector<std::int16_t> f32_to_i16(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), [](float s) { return f32_to_i16(s); });
  return out;
}

std::vector<std::int16_t> downsample_pcm(std::span<const std::int16_t> samples, std::uint32_t source_rate,
                                         std::uint32_t target_rate) {
  if (source_rate == target_rate) return {samples.begin(), samples.end()};
  if (samples.empty() || source_rate == 0 || target_rate == 0) return {};
  const double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
  const auto length = static_cast<std::size_t>(std::ceil(static_cast<double>(samples.size()) / ratio));
  // Signed indices convert to and from double in one instruction.
  const auto last = static_cast<std::int64_t>(samples.size()) - 1;
  std::vector<std::int16_t> out(length);
  // The index also counts in double, exactly, so no conversion waits on the previous iteration.
  double position_index = 0.0;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(length); ++i, position_index += 1.0) {
    const double p = ratio * position_index;
    // p is never negative, so truncation is its floor. Rounding may put the last position on the
    // input's end; it reads the last sample then.
    const std::int64_t j = std::min(static_cast<std::int64_t>(p), last);
    const std::int64_t k = std::min(j + 1, last);
    const double f = p - static_cast<double>(j);
    const double v = (1.0 - f) * samples[static_cast<std::size_t>(j)] + f * samples[static_cast<std::size_t>(k)];
    out[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::clamp<std::int64_t>(round_half_away(v), -32768, 32767));
  }
  return out;
}

}  // namespace soniox
