#pragma once
// The audio-device layer: a host lists devices; a device reports its name and default input
// configuration and builds input streams; a stream delivers buffers of interleaved frames to its data
// callback on the layer's own capture thread. Releasing a stream ends capture: once its destructor has
// returned, none of its callbacks runs again. A device that goes away stops its streams and reports
// through their error callbacks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace platform::audio {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// The layer's short name of a format: "I16", "F32", "I32", …
std::string_view short_name(SampleFormat format);
// Reads a short name in either letter case.
std::optional<SampleFormat> parse_sample_format(std::string_view name);
std::size_t sample_size(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
};

struct SupportedStreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat sample_format = SampleFormat::F32;

  StreamConfig config() const { return {channels, sample_rate}; }
};

template <class T>
using DataCallback = std::function<void(std::span<const T> interleaved)>;
using ErrorCallback = std::function<void(const std::string& error)>;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual util::Result<void> play() = 0;
  virtual util::Result<void> pause() = 0;
};

// The sample rates a stream is built for: what real devices use. A device that reports a rate outside
// them is not trusted with a stream, since every buffer is resampled by the ratio of the rates.
inline constexpr std::uint32_t kMinStreamRate = 8'000;
inline constexpr std::uint32_t kMaxStreamRate = 384'000;

class Device {
 public:
  virtual ~Device() = default;
  virtual util::Result<std::string> name() const = 0;
  virtual bool supports_input() const = 0;
  virtual util::Result<SupportedStreamConfig> default_input_config() const = 0;
  // The layer's default buffer size and no time-out. A sample rate outside kMinStreamRate to
  // kMaxStreamRate is refused before the backend sees it.
  util::Result<std::unique_ptr<Stream>> build_input_stream_i16(const StreamConfig& config,
                                                               DataCallback<std::int16_t> data, ErrorCallback error);
  util::Result<std::unique_ptr<Stream>> build_input_stream_f32(const StreamConfig& config, DataCallback<float> data,
                                                               ErrorCallback error);

 protected:
  // What a backend builds, for a configuration already checked.
  virtual util::Result<std::unique_ptr<Stream>> make_input_stream_i16(const StreamConfig& config,
                                                                      DataCallback<std::int16_t> data,
                                                                      ErrorCallback error) = 0;
  virtual util::Result<std::unique_ptr<Stream>> make_input_stream_f32(const StreamConfig& config,
                                                                      DataCallback<float> data,
                                                                      ErrorCallback error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Names the layer in diagnostic tags.
  virtual std::string_view name() const = 0;
  virtual util::Result<std::vector<std::shared_ptr<Device>>> devices() = 0;
  virtual std::shared_ptr<Device> default_input_device() = 0;
};

// The first input device, in enumeration order, whose name reads exactly `name`; nullptr when none does
// (a device whose name cannot be read is passed over). Fails with the layer's text when the list cannot
// be read.
util::Result<std::shared_ptr<Device>> find_input_device(Host& host, std::string_view name);

// The host of the installed platform backends (platform/platform.hpp).
std::shared_ptr<Host> default_host();

}  // namespace platform::audio
