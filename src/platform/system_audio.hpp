#pragma once
// System-audio capture: a host gives the shareable content with its displays and makes streams from a
// content filter for one display and a stream configuration; a stream hands sample buffers to its outputs
// on the layer's own delivery queue. Releasing a stream ends capture: once its destructor has returned, no
// output of it is called again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform::system_audio {

struct Display {
  std::uint32_t display_id = 0;
};

struct ShareableContent {
  std::vector<Display> displays;
};

struct ContentFilter {
  Display display;
  std::vector<std::uint32_t> excluding_windows;
};

struct StreamConfiguration {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool captures_audio = false;
  bool excludes_current_process_audio = false;
  std::uint32_t sample_rate = 48000;
  std::uint32_t channel_count = 2;
};

enum class OutputType { Screen, Audio };

// One buffer of an audio buffer list; `data` is null when the buffer carries none.
struct AudioBuffer {
  std::uint32_t number_channels = 0;
  std::uint32_t data_byte_size = 0;
  const void* data = nullptr;
};

class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;
  // The buffer's audio buffer list; fails when the sample buffer holds none.
  virtual util::Result<std::span<const AudioBuffer>> audio_buffer_list() const = 0;
};

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void did_output_sample_buffer(const SampleBuffer& buffer, OutputType type) = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Without a sample-handler queue of the caller's, outputs run on the layer's delivery queue.
  virtual util::Result<void> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) = 0;
  // `completion` runs once, on the delivery queue, with the error text when capture could not start.
  virtual void start_capture(std::function<void(std::optional<std::string> error)> completion) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Fails when the user has not allowed screen and system-audio recording.
  virtual util::Result<ShareableContent> current_shareable_content() = 0;
  virtual std::unique_ptr<Stream> make_stream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration) = 0;
};

// The host of the installed platform backends (platform/platform.hpp).
std::shared_ptr<Host> default_host();

}  // namespace platform::system_audio
