/*
 * Simulates audio input devices: samples fed to a device by name reach the streams opened on it. A
 * device checks the requested configuration, creates a StreamCore and registers it weakly with the
 * host, while the SimStream given to the caller owns it. Feeding and unplug reports are posted to
 * the host's audio thread, which looks the streams up and calls them. The host's mutex guards the
 * device and stream lists; each stream's own mutex guards its flags and callbacks.
 */
#include "platform/sim/audio_sim.hpp"

#include "platform/sim/audio_thread.hpp"

#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <utility>
#include <variant>

#include "util/echo.hpp"

namespace platform::audio::sim {

namespace {

std::string gone_message(const std::string& name) {
  return fmt::format("device '{}' is no longer available", util::echo(name));
}

// State shared by a stream's owner and the audio thread. The name, format, channels and rate are
// set before the core is registered and do not change after, so they are read without the lock.
// The callbacks run with callback_mutex held, and it is not recursive: a callback must not play,
// pause or release its own stream.
struct StreamCore {
  std::string device_name;
  SampleFormat format;
  std::uint16_t channels;
  std::uint32_t rate;
  // Held while a callback runs, so releasing the stream waits for the callback in progress.
  std::mutex callback_mutex;
  bool alive = true;
  bool playing = false;
  std::variant<DataCallback<std::int16_t>, DataCallback<float>> data;
  ErrorCallback error;
  std::function<void()> in_callback;
};

}  // namespace

class SimDevice;

struct SimHost::Core {
  std::mutex mutex;
  std::vector<std::shared_ptr<SimDevice>> devices;
  std::optional<std::string> enumerate_error;
  std::vector<std::weak_ptr<StreamCore>> streams;
  // Declared last, so it is destroyed first, while the lists and the mutex that its tasks use
  // still exist.
  platform::sim::AudioThread thread;

  std::vector<std::shared_ptr<StreamCore>> streams_of(const std::string& device) {
    std::lock_guard g(mutex);
    std::vector<std::shared_ptr<StreamCore>> out;
    std::erase_if(streams, [](const auto& w) { return w.expired(); });
    for (const auto& w : streams) {
      // A stream can be released between the pruning and this lock, as its owner does not take the
      // host's mutex. The strong pointers returned keep the cores valid after the mutex is let go.
      if (auto s = w.lock(); s && s->device_name == device) out.push_back(std::move(s));
    }
    return out;
  }
};

namespace {

class SimStream : public Stream {
 public:
  SimStream(std::shared_ptr<StreamCore> core, std::shared_ptr<const std::atomic<bool>> gone,
            std::optional<std::string> play_error, std::function<void()> on_play)
      : core_(std::move(core)),
        gone_(std::move(gone)),
        play_error_(std::move(play_error)),
        on_play_(std::move(on_play)) {}

  ~SimStream() override {
    std::lock_guard g(core_->callback_mutex);
    // The audio thread may still hold this core from an earlier lookup, so it is marked dead, and
    // the callbacks are dropped here with whatever they captured.
    core_->alive = false;
    core_->data = DataCallback<float>{};
    core_->error = nullptr;
  }

  util::Result<void> play() override {
    // The hook runs before the checks and outside the lock, so it is called even for a play that
    // then fails.
    if (on_play_) on_play_();
    if (play_error_) return util::err(*play_error_);
    if (gone_->load()) return util::err(gone_message(core_->device_name));
    std::lock_guard g(core_->callback_mutex);
    core_->playing = true;
    return {};
  }

  util::Result<void> pause() override {
    std::lock_guard g(core_->callback_mutex);
    core_->playing = false;
    return {};
  }

 private:
  std::shared_ptr<StreamCore> core_;
  std::shared_ptr<const std::atomic<bool>> gone_;
  std::optional<std::string> play_error_;
  std::function<void()> on_play_;
};

}  // namespace

class SimDevice : public Device {
 public:
  SimDevice(DeviceSpec spec, std::weak_ptr<SimHost::Core> host) : spec_(std::move(spec)), host_(std::move(host)) {}

  const DeviceSpec& spec() const { return spec_; }
  void mark_gone() { gone_->store(true); }

  util::Result<std::string> name() const override {
    if (spec_.name_error) return util::err(*spec_.name_error);
    return spec_.name;
  }
  bool supports_input() const override { return spec_.input; }
  util::Result<SupportedStreamConfig> default_input_config() const override {
    if (spec_.config_error) return util::err(*spec_.config_error);
    if (gone_->load()) return util::err(gone_message(spec_.name));
    return SupportedStreamConfig{spec_.channels, spec_.rate, spec_.format};
  }

 protected:
  util::Result<std::unique_ptr<Stream>> make_input_stream_i16(const StreamConfig& config,
                                                              DataCallback<std::int16_t> data,
                                                              ErrorCallback error) override {
    return build(config, SampleFormat::I16, std::move(data), std::move(error));
  }
  util::Result<std::unique_ptr<Stream>> make_input_stream_f32(const StreamConfig& config, DataCallback<float> data,
                                                              ErrorCallback error) override {
    return build(config, SampleFormat::F32, std::move(data), std::move(error));
  }

 private:
  template <class Callback>
  util::Result<std::unique_ptr<Stream>> build(const StreamConfig& config, SampleFormat format, Callback data,
                                              ErrorCallback error) {
    if (spec_.build_error) return util::err(*spec_.build_error);
    if (gone_->load()) return util::err(gone_message(spec_.name));
    // No conversion takes place: the format, channel count and rate must equal the device's own.
    if (format != spec_.format || config.channels != spec_.channels || config.sample_rate != spec_.rate) {
      return util::err(fmt::format("the stream configuration ({} channels, {} Hz, {}) is not supported by '{}'",
                                   config.channels, config.sample_rate, short_name(format), util::echo(spec_.name)));
    }
    auto host = host_.lock();
    if (!host) return util::err("the audio host is gone");
    auto core = std::make_shared<StreamCore>();
    core->device_name = spec_.name;
    core->format = format;
    core->channels = config.channels;
    core->rate = config.sample_rate;
    // The callback's type picks the variant's alternative, which later decides how deliver()
    // decodes the bytes.
    core->data = std::move(data);
    core->error = std::move(error);
    core->in_callback = spec_.in_callback;
    {
      std::lock_guard g(host->mutex);
      host->streams.push_back(core);
    }
    return std::unique_ptr<Stream>(std::make_unique<SimStream>(core, gone_, spec_.play_error, spec_.on_play));
  }

  DeviceSpec spec_;
  // Weak because the host's core owns its devices: a strong pointer back would keep both alive for
  // good.
  std::weak_ptr<SimHost::Core> host_;
  // Shared with the device's streams, so that play() still sees an unplug after the device itself
  // is gone.
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

namespace {

template <class T>
std::vector<T> decode(std::span<const std::uint8_t> pcm) {
  // Copied into a vector of T because the bytes need not be aligned for it. Bytes short of a whole
  // sample are dropped.
  std::vector<T> out(pcm.size() / sizeof(T));
  std::memcpy(out.data(), pcm.data(), out.size() * sizeof(T));
  return out;
}

// Hands one buffer to a stream; false when the stream is released or not playing.
bool deliver(StreamCore& s, std::span<const std::uint8_t> bytes) {
  std::lock_guard g(s.callback_mutex);
  if (!s.alive || !s.playing) return false;
  // Runs with the stream's lock held, so a hook that blocks also holds up pause() and the stream's
  // release.
  if (s.in_callback) s.in_callback();
  if (auto* cb = std::get_if<DataCallback<std::int16_t>>(&s.data)) {
    auto samples = decode<std::int16_t>(bytes);
    if (*cb) (*cb)(std::span<const std::int16_t>(samples));
  } else if (auto* cbf = std::get_if<DataCallback<float>>(&s.data)) {
    auto samples = decode<float>(bytes);
    if (*cbf) (*cbf)(std::span<const float>(samples));
  }
  return true;
}

}  // namespace

SimHost::SimHost() : core_(std::make_shared<Core>()) {}

SimHost::~SimHost() = default;

util::Result<std::vector<std::shared_ptr<Device>>> SimHost::devices() {
  std::lock_guard g(core_->mutex);
  if (core_->enumerate_error) return util::err(*core_->enumerate_error);
  return std::vector<std::shared_ptr<Device>>(core_->devices.begin(), core_->devices.end());
}

// The first device that is both default and an input, or null. An enumeration error set for
// devices() has no effect here.
std::shared_ptr<Device> SimHost::default_input_device() {
  std::lock_guard g(core_->mutex);
  for (const auto& d : core_->devices) {
    if (d->spec().is_default && d->spec().input) return d;
  }
  return nullptr;
}

void SimHost::set_devices(std::vector<DeviceSpec> devices, std::optional<std::string> enumerate_error) {
  std::vector<std::shared_ptr<SimDevice>> made;
  for (auto& spec : devices) made.push_back(std::make_shared<SimDevice>(std::move(spec), core_));
  std::lock_guard g(core_->mutex);
  // Replaced devices are not marked as gone. Streams opened on them stay registered and are still
  // found by their device's name.
  core_->devices = std::move(made);
  core_->enumerate_error = std::move(enumerate_error);
}

void SimHost::feed(std::string device, std::vector<std::uint8_t> pcm, std::size_t buffer_frames, Pace pace,
                   std::function<void(std::uint64_t)> done) {
  // The task takes a plain pointer: the core owns the thread, so a shared one would let a queued
  // task keep its own thread's owner alive.
  core_->thread.post([core = core_.get(), device = std::move(device), pcm = std::move(pcm), buffer_frames, pace,
               done = std::move(done)] {
    std::uint64_t delivered = 0;
    auto streams = core->streams_of(device);
    if (!streams.empty() && buffer_frames > 0) {
      const auto& first = *streams.front();
      const std::size_t frame_bytes = sample_size(first.format) * first.channels;
      // A device with 0 channels has frames of 0 bytes; it yields no frames instead of a division
      // by zero. An incomplete last frame is dropped.
      const std::size_t frames = frame_bytes ? pcm.size() / frame_bytes : 0;
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t at = 0; at < frames; at += buffer_frames) {
        // The last buffer may be shorter: 1200 frames in buffers of 512 go out as 512, 512 and
        // 176.
        const std::size_t n = std::min(buffer_frames, frames - at);
        if (pace == Pace::RealTime && first.rate > 0) {
          // A buffer is handed over once the device has captured all of it.
          const auto due = std::chrono::duration<double>(static_cast<double>(at + n) / first.rate);
          // Due times count from the start, so delays do not add up. At 48000 Hz those 1200 frames
          // end 25 ms after it.
          core->thread.sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due));
        }
        std::span<const std::uint8_t> bytes(pcm.data() + at * frame_bytes, n * frame_bytes);
        bool reached = false;
        // The streams are looked up again for each buffer, so one opened or released midway is
        // noticed. deliver() stands before the `||`, or the streams after the first one reached
        // would be skipped. Frames count once, however many streams got them.
        for (const auto& s : core->streams_of(device)) reached = deliver(*s, bytes) || reached;
        if (reached) delivered += n;
      }
    }
    if (done) done(delivered);
  });
}

std::uint64_t SimHost::feed_and_wait(std::string device, std::vector<std::uint8_t> pcm, std::size_t buffer_frames,
                                     Pace pace) {
  // The callback refers to this local promise, so the call has to block until the value is set. Do
  // not call it on the audio thread, which has to run the feed.
  std::promise<std::uint64_t> result;
  auto answered = result.get_future();
  feed(std::move(device), std::move(pcm), buffer_frames, pace,
       [&result](std::uint64_t delivered) { result.set_value(delivered); });
  return answered.get();
}

std::size_t SimHost::unplug(const std::string& device) {
  {
    std::lock_guard g(core_->mutex);
    std::erase_if(core_->devices, [&](const auto& d) {
      if (d->spec().name != device) return false;
      d->mark_gone();
      return true;
    });
  }
  // streams_of() takes the host's mutex itself, so the block above must have released it.
  auto streams = core_->streams_of(device);
  for (const auto& s : streams) {
    {
      std::lock_guard g(s->callback_mutex);
      // Taking the lock waits for a buffer in delivery; none follows it. The error is posted
      // instead of called here, so it arrives on the audio thread, and a stream released before
      // then gets none.
      s->playing = false;
    }
    core_->thread.post([weak = std::weak_ptr<StreamCore>(s), message = gone_message(device)] {
      auto stream = weak.lock();
      if (!stream) return;
      std::lock_guard g(stream->callback_mutex);
      if (stream->alive && stream->error) stream->error(message);
    });
  }
  return streams.size();
}

void SimHost::drain() { core_->thread.drain(); }

std::size_t SimHost::open_streams(const std::string& device) {
  std::size_t open = 0;
  for (const auto& s : core_->streams_of(device)) {
    std::lock_guard g(s->callback_mutex);
    // A released core can still be held for a moment by a running feed, so being registered is not
    // enough to count as open.
    open += s->alive ? 1 : 0;
  }
  return open;
}

std::shared_ptr<SimHost> host() {
  static const auto the_host = std::make_shared<SimHost>();
  return the_host;
}

}  // namespace platform::audio::sim
