/*
 * Maps PulseAudio sample specs to the audio layer's configurations, and cuts a byte stream of
 * arbitrary fragments into whole frames, carrying the remainder from one call to the next.
 */
#include "platform/linux/pulse_formats.hpp"

#include <fmt/format.h>

namespace platform::pulse {

util::Result<audio::SampleFormat> sample_format_of(pa_sample_format_t format) {
  using audio::SampleFormat;
  // Byte order is dropped, since the result names just the kind and width of a sample.
  switch (format) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    // 24-bit samples, packed or not, are read as 32-bit ones: the nearest the layer has.
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::I32;
    default:
      break;
  }
  // The name is null for a value PulseAudio does not know, and fmt must not be given a null
  // string.
  const char* name = pa_sample_format_to_string(format);
  return util::err(fmt::format("the sample format {} has no counterpart in the audio layer", name ? name : "invalid"));
}

util::Result<audio::SupportedStreamConfig> supported_config(const pa_sample_spec& spec) {
  if (!pa_sample_spec_valid(&spec)) return util::err("the source reports an invalid sample spec");
  auto format = sample_format_of(spec.format);
  if (!format) return std::move(format).take_error();
  return audio::SupportedStreamConfig{spec.channels, spec.rate, *format};
}

std::span<const std::uint8_t> FrameCarry::take(std::span<const std::uint8_t> bytes) {
  // Avoids a division by zero below; the bytes are discarded.
  if (frame_bytes_ == 0) return {};
  // Usually nothing is carried: the fragment's whole frames go on as they are, without a copy.
  std::span<const std::uint8_t> whole = bytes;
  if (!carried_.empty()) {
    joined_.assign(carried_.begin(), carried_.end());
    joined_.insert(joined_.end(), bytes.begin(), bytes.end());
    whole = joined_;
  }
  // With 4-byte frames, 10 bytes yield 8 and carry 2; 6 more are joined to those 2, yield 8 and
  // carry none.
  const std::size_t cut = whole.size() - whole.size() % frame_bytes_;
  // whole views bytes or joined_ but not carried_, so carried_ can be overwritten while the
  // returned view stays valid.
  carried_.assign(whole.begin() + static_cast<std::ptrdiff_t>(cut), whole.end());
  return whole.first(cut);
}

}  // namespace platform::pulse
