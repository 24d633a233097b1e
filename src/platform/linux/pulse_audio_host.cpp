/*
 * Presents PulseAudio sources as input devices and record streams as input streams. A device holds
 * just the source's name and asks shared_client for the connection at each request, so it stays
 * usable after a reconnect. Opening a stream hands that connection to a RecordStream, whose bytes
 * are turned into typed samples on the loop's thread before the caller's callback gets them.
 */
#include <fmt/format.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/linux/pulse.hpp"
#include "platform/linux/pulse_client.hpp"
#include "platform/linux/pulse_record_stream.hpp"

namespace platform::pulse {
namespace {

// RecordStream opens corked, so no audio flows until play uncorks it. Both calls wait for the
// server's answer and pass on its failure.
class InputStream : public audio::Stream {
 public:
  explicit InputStream(std::unique_ptr<RecordStream> stream) : stream_(std::move(stream)) {}

  util::Result<void> play() override { return stream_->set_corked(false); }
  util::Result<void> pause() override { return stream_->set_corked(true); }

 private:
  std::unique_ptr<RecordStream> stream_;
};

// The formats are in the machine's own byte order, so the received bytes can be copied straight
// into T. Every type but float maps to 16-bit integers; the class uses it with float and
// std::int16_t.
template <class T>
constexpr pa_sample_format_t kNativeFormat = std::is_same_v<T, float> ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;

class Source : public audio::Device {
 public:
  explicit Source(std::string name) : name_(std::move(name)) {}

  util::Result<std::string> name() const override { return name_; }
  bool supports_input() const override { return true; }

  // Asks the server each time, so it fails if the source has since gone, or if its format has no
  // counterpart in the audio layer.
  util::Result<audio::SupportedStreamConfig> default_input_config() const override {
    auto client = shared_client();
    if (!client) return std::move(client).take_error();
    auto info = (*client)->source(name_);
    if (!info) return std::move(info).take_error();
    return supported_config(info->spec);
  }

 protected:
  util::Result<std::unique_ptr<audio::Stream>> make_input_stream_i16(const audio::StreamConfig& config,
                                                                     audio::DataCallback<std::int16_t> data,
                                                                     audio::ErrorCallback error) override {
    return open<std::int16_t>(config, std::move(data), std::move(error));
  }
  util::Result<std::unique_ptr<audio::Stream>> make_input_stream_f32(const audio::StreamConfig& config,
                                                                     audio::DataCallback<float> data,
                                                                     audio::ErrorCallback error) override {
    return open<float>(config, std::move(data), std::move(error));
  }

 private:
  // The server converts the source's own format, rate and channels to what the stream asks for.
  template <class T>
  util::Result<std::unique_ptr<audio::Stream>> open(const audio::StreamConfig& config, audio::DataCallback<T> data,
                                                    audio::ErrorCallback error) {
    // Checked before the count is narrowed to 8 bits below: 258 channels would otherwise turn into
    // 2 and pass as valid.
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX) {
      return util::err(fmt::format("PulseAudio cannot record {} channels", config.channels));
    }
    const pa_sample_spec spec{kNativeFormat<T>, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    auto client = shared_client();
    if (!client) return std::move(client).take_error();
    // The frames arrive as bytes; they are copied into samples of their type before the callback sees them.
    auto on_data = [data = std::move(data), samples = std::vector<T>()](std::span<const std::uint8_t> frames) mutable {
      // RecordStream delivers whole frames, so the division leaves no remainder: 3840 bytes of
      // float give 960 samples. The vector lives in the callback and is reused, so each delivery
      // overwrites the samples of the last one.
      samples.resize(frames.size() / sizeof(T));
      // Copying also spares the code from assuming that the bytes are aligned for T.
      std::memcpy(samples.data(), frames.data(), samples.size() * sizeof(T));
      if (data) data(samples);
    };
    // The stream takes a share in the connection and keeps it alive even after shared_client has
    // replaced it.
    auto stream = RecordStream::open(std::move(*client), name_, spec, std::move(on_data), std::move(error));
    if (!stream) return std::move(stream).take_error();
    return std::unique_ptr<audio::Stream>(std::make_unique<InputStream>(std::move(*stream)));
  }

  std::string name_;
};

class Host : public audio::Host {
 public:
  std::string_view name() const override { return "pulseaudio"; }

  util::Result<std::vector<std::shared_ptr<audio::Device>>> devices() override {
    auto client = shared_client();
    if (!client) return std::move(client).take_error();
    auto sources = (*client)->sources();
    if (!sources) return std::move(sources).take_error();
    std::vector<std::shared_ptr<audio::Device>> out;
    for (auto& s : *sources) {
      // A monitor carries what a sink plays, so it is left out of the input devices.
      if (!s.is_monitor) out.push_back(std::make_shared<Source>(std::move(s.name)));
    }
    return out;
  }

  // Null covers an unreachable server, a failed request and a server without a default source
  // alike; the reason is not passed on, unlike in devices.
  std::shared_ptr<audio::Device> default_input_device() override {
    auto client = shared_client();
    if (!client) return nullptr;
    auto info = (*client)->server_info();
    if (!info || info->default_source.empty()) return nullptr;
    return std::make_shared<Source>(std::move(info->default_source));
  }
};

}  // namespace

std::shared_ptr<audio::Host> audio_host() {
  // Built on the first call, with initialization that is safe across threads. Making the host
  // contacts no server; its methods connect when they need to.
  static const auto host = std::make_shared<Host>();
  return host;
}

}  // namespace platform::pulse
