/*
 * Holds the backend-independent part of the audio layer: one table answers the questions about
 * sample formats, stream requests pass a rate check before they reach the backend's make_ methods,
 * and an input device is looked up by name.
 */
#include "platform/audio.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>

namespace platform::audio {

namespace {

struct FormatName {
  SampleFormat format;
  std::string_view name;
  std::size_t size;
};

// Names must be in upper case, because parse_sample_format raises only its input. The first row
// doubles as the fallback of entry.
constexpr std::array<FormatName, 10> kFormats{{
    {SampleFormat::I8, "I8", 1},
    {SampleFormat::I16, "I16", 2},
    {SampleFormat::I32, "I32", 4},
    {SampleFormat::I64, "I64", 8},
    {SampleFormat::U8, "U8", 1},
    {SampleFormat::U16, "U16", 2},
    {SampleFormat::U32, "U32", 4},
    {SampleFormat::U64, "U64", 8},
    {SampleFormat::F32, "F32", 4},
    {SampleFormat::F64, "F64", 8},
}};

// The reference points into the static table, so the view short_name returns stays valid. A value
// with no row gets the I8 entry, size 1.
const FormatName& entry(SampleFormat format) {
  for (const auto& f : kFormats) {
    if (f.format == format) return f;
  }
  return kFormats[0];
}

// Both bounds are accepted: 8000 Hz passes and 7999 Hz is refused. The channel count is not
// checked.
util::Result<void> check_rate(const StreamConfig& config) {
  if (config.sample_rate >= kMinStreamRate && config.sample_rate <= kMaxStreamRate) return {};
  return util::err(fmt::format("a sample rate of {} Hz is outside {} to {} Hz", config.sample_rate, kMinStreamRate,
                               kMaxStreamRate));
}

}  // namespace

std::string_view short_name(SampleFormat format) { return entry(format).name; }

std::size_t sample_size(SampleFormat format) { return entry(format).size; }

std::optional<SampleFormat> parse_sample_format(std::string_view name) {
  for (const auto& f : kFormats) {
    if (f.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      // toupper is undefined for negative values other than EOF, hence the cast for non-ASCII
      // bytes. "f32" matches "F32".
      if (std::toupper(static_cast<unsigned char>(name[i])) != f.name[i]) same = false;
    }
    if (same) return f.format;
  }
  return std::nullopt;
}

util::Result<std::unique_ptr<Stream>> Device::build_input_stream_i16(const StreamConfig& config,
                                                                     DataCallback<std::int16_t> data,
                                                                     ErrorCallback error) {
  // Returning here leaves the callbacks unmoved and the backend uncalled.
  if (auto ok = check_rate(config); !ok) return std::move(ok).take_error();
  return make_input_stream_i16(config, std::move(data), std::move(error));
}

util::Result<std::unique_ptr<Stream>> Device::build_input_stream_f32(const StreamConfig& config,
                                                                     DataCallback<float> data, ErrorCallback error) {
  if (auto ok = check_rate(config); !ok) return std::move(ok).take_error();
  return make_input_stream_f32(config, std::move(data), std::move(error));
}

util::Result<std::shared_ptr<Device>> find_input_device(Host& host, std::string_view name) {
  auto devices = host.devices();
  if (!devices) return std::move(devices).take_error();
  for (const auto& d : *devices) {
    if (!d->supports_input()) continue;
    if (auto n = d->name(); n && *n == name) return d;
  }
  // No match is a success holding nullptr, so callers must test the pointer as well as the result.
  return std::shared_ptr<Device>();
}

}  // namespace platform::audio
