#pragma once
// What the server's sample specs mean to the audio layer, and whole frames cut from the bytes a record
// stream delivers. No I/O.
#include <pulse/sample.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/audio.hpp"
#include "util/result.hpp"

namespace platform::pulse {

// The layer's format of a server sample format; fails for formats it has no counterpart of (a-law,
// µ-law).
util::Result<audio::SampleFormat> sample_format_of(pa_sample_format_t format);

// A source's default input configuration, from its sample spec.
util::Result<audio::SupportedStreamConfig> supported_config(const pa_sample_spec& spec);

// A record stream's fragments need not end on a frame: the part of a frame left at the end of one waits
// for the rest in the next.
class FrameCarry {
 public:
  explicit FrameCarry(std::size_t frame_bytes) : frame_bytes_(frame_bytes) {}

  // The whole frames of what was left over and `bytes`, in order; valid while `bytes` is and until the
  // next call.
  std::span<const std::uint8_t> take(std::span<const std::uint8_t> bytes);

 private:
  std::size_t frame_bytes_;
  std::vector<std::uint8_t> carried_;  // less than one frame
  std::vector<std::uint8_t> joined_;   // the carried part and the next fragment, when there was one
};

}  // namespace platform::pulse
