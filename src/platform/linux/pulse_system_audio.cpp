#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "platform/linux/pulse.hpp"
#include "platform/linux/pulse_client.hpp"
#include "platform/linux/pulse_record_stream.hpp"

namespace platform::pulse {
namespace {

namespace sa = platform::system_audio;

// The monitor has no displays: one stands for the whole output.
constexpr sa::Display kOutput{1};

// One fragment of the monitor as a single interleaved buffer, valid while it is being delivered.
class Fragment : public sa::SampleBuffer {
 public:
  Fragment(std::uint32_t channels, std::span<const std::uint8_t> bytes)
      : buffer_{channels, static_cast<std::uint32_t>(bytes.size()), bytes.data()} {}

  util::Result<std::span<const sa::AudioBuffer>> audio_buffer_list() const override {
    return std::span<const sa::AudioBuffer>(&buffer_, 1);
  }

 private:
  sa::AudioBuffer buffer_;
};

struct MonitorSource {
  std::shared_ptr<Client> client;
  std::string name;
};

util::Result<MonitorSource> monitor_of_default_sink() {
  auto client = shared_client();
  if (!client) return std::move(client).take_error();
  auto info = (*client)->server_info();
  if (!info) return std::move(info).take_error();
  if (info->default_sink.empty()) return util::err("the PulseAudio server has no default sink");
  auto monitor = (*client)->monitor_of_sink(info->default_sink);
  if (!monitor) return std::move(monitor).take_error();
  return MonitorSource{std::move(*client), std::move(*monitor)};
}

// Outputs live in a block of their own so that the stream's callback can reach them while the caller adds
// more.
struct Outputs {
  std::mutex mutex;
  std::vector<std::shared_ptr<sa::StreamOutput>> audio;
};

class MonitorStream : public sa::Stream {
 public:
  explicit MonitorStream(const sa::StreamConfiguration& configuration) : configuration_(configuration) {}

  ~MonitorStream() override {
    // The record stream goes first: once it is gone no delivery runs, and the outputs can go.
    std::lock_guard g(mutex_);
    stream_.reset();
  }

  util::Result<void> add_stream_output(std::shared_ptr<sa::StreamOutput> output, sa::OutputType type) override {
    if (!output) return util::err("no stream output given");
    // There is no picture to deliver: a screen output is accepted and never called.
    if (type != sa::OutputType::Audio) return {};
    std::lock_guard g(outputs_->mutex);
    outputs_->audio.push_back(std::move(output));
    return {};
  }

  void start_capture(std::function<void(std::optional<std::string>)> completion) override {
    std::optional<std::string> error;
    std::shared_ptr<Client> client;
    if (auto started = start(); started) {
      client = std::move(*started);
    } else {
      error = started.error();
    }
    if (!completion) return;
    if (!client) {
      completion(std::move(error));
      return;
    }
    // The completion runs where the buffers are delivered, like every other call of the stream's.
    struct Call {
      std::function<void(std::optional<std::string>)> completion;
    };
    Client::Lock lock(*client);
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(client->loop()),
        [](pa_mainloop_api*, void* c) {
          std::unique_ptr<Call> call(static_cast<Call*>(c));
          call->completion(std::nullopt);
        },
        new Call{std::move(completion)});
  }

 private:
  // The monitor is recorded as 32-bit float samples at the rate and channel count asked for; the server
  // converts from the sink's own.
  util::Result<std::shared_ptr<Client>> start() {
    std::lock_guard g(mutex_);
    if (stream_) return util::err("the capture has already started");
    if (configuration_.channel_count == 0 || configuration_.channel_count > PA_CHANNELS_MAX) {
      return util::err(fmt::format("PulseAudio cannot record {} channels", configuration_.channel_count));
    }
    auto monitor = monitor_of_default_sink();
    if (!monitor) return std::move(monitor).take_error();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, configuration_.sample_rate,
                              static_cast<std::uint8_t>(configuration_.channel_count)};
    auto deliver = [outputs = outputs_, channels = configuration_.channel_count](std::span<const std::uint8_t> frames) {
      const Fragment fragment(channels, frames);
      std::lock_guard g(outputs->mutex);
      for (const auto& out : outputs->audio) out->did_output_sample_buffer(fragment, sa::OutputType::Audio);
    };
    // Capture has no error channel: a monitor that goes away just stops delivering.
    auto stream = RecordStream::open(monitor->client, monitor->name, spec, std::move(deliver), nullptr);
    if (!stream) return std::move(stream).take_error();
    if (auto played = (*stream)->set_corked(false); !played) return std::move(played).take_error();
    stream_ = std::move(*stream);
    return std::move(monitor->client);
  }

  const sa::StreamConfiguration configuration_;
  std::shared_ptr<Outputs> outputs_ = std::make_shared<Outputs>();
  std::mutex mutex_;
  std::unique_ptr<RecordStream> stream_;
};

class SystemAudioHost : public sa::Host {
 public:
  util::Result<sa::ShareableContent> current_shareable_content() override {
    auto monitor = monitor_of_default_sink();
    if (!monitor) return util::err("the monitor of the default sink is not available: " + monitor.error());
    return sa::ShareableContent{{kOutput}};
  }

  std::unique_ptr<sa::Stream> make_stream(const sa::ContentFilter&,
                                          const sa::StreamConfiguration& configuration) override {
    return std::make_unique<MonitorStream>(configuration);
  }
};

}  // namespace

std::shared_ptr<system_audio::Host> system_audio_host() {
  static const auto host = std::make_shared<SystemAudioHost>();
  return host;
}

}  // namespace platform::pulse
