/*
 * Simulates system-audio capture inside the process: streams register a shared core in one global
 * world, and fed buffers travel through the delivery queue to the outputs of the cores that are
 * capturing. The world's mutex guards the settings and the stream list, while each core's mutex
 * guards its flags and outputs. The two are never held together, which rules out a lock-order
 * deadlock between them.
 */
#include "platform/sim/system_audio_sim.hpp"

#include <future>
#include <mutex>
#include <utility>

#include "platform/sim/audio_thread.hpp"

namespace platform::system_audio {

namespace {

// Shared between a stream and a delivery in progress, so it can outlive the stream; `alive` tells
// a delivery that the stream has gone.
struct StreamCore {
  ContentFilter filter;
  StreamConfiguration configuration;
  // Held while outputs run, so releasing the stream waits for a delivery in progress.
  std::mutex mutex;
  bool alive = true;
  bool capturing = false;
  std::vector<std::shared_ptr<StreamOutput>> audio_outputs;
};

struct World {
  std::mutex mutex;
  sim::Settings settings;
  std::vector<std::weak_ptr<StreamCore>> streams;
  // Declared last and so destroyed first, while the mutex and the stream list that its tasks use
  // still exist.
  platform::sim::AudioThread delivery;

  // Drops expired entries, then returns owning pointers in creation order. Callers lock the cores
  // after this returns, when the world's mutex is free again.
  std::vector<std::shared_ptr<StreamCore>> live_streams() {
    std::lock_guard g(mutex);
    std::erase_if(streams, [](const auto& w) { return w.expired(); });
    std::vector<std::shared_ptr<StreamCore>> out;
    for (const auto& w : streams) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

World& world() {
  static World w;
  return w;
}

class SimStream : public Stream {
 public:
  explicit SimStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

  // Taking the mutex waits for a delivery that is calling the outputs; afterwards the cleared
  // flags keep later ones away. An output must therefore not release its own stream from inside
  // the callback, since the mutex is not recursive.
  ~SimStream() override {
    std::lock_guard g(core_->mutex);
    core_->alive = false;
    core_->capturing = false;
    core_->audio_outputs.clear();
  }

  util::Result<void> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) override {
    if (!output) return util::err("no stream output given");
    std::lock_guard g(core_->mutex);
    // Other output types are accepted with success but not kept, so a Screen output is never
    // called.
    if (type == OutputType::Audio) core_->audio_outputs.push_back(std::move(output));
    return {};
  }

  void start_capture(std::function<void(std::optional<std::string>)> completion) override {
    std::optional<std::string> error;
    {
      std::lock_guard g(world().mutex);
      error = world().settings.start_error;
    }
    if (!error) {
      std::lock_guard g(core_->mutex);
      core_->capturing = true;
    }
    // Capturing is switched on before the completion is queued, so a feed already waiting in the
    // queue may reach the stream before its completion runs.
    world().delivery.post([completion = std::move(completion), error = std::move(error)] {
      if (completion) completion(error);
    });
  }

 private:
  std::shared_ptr<StreamCore> core_;
};

// Borrows the bytes of the fed list without copying them, so the list must outlive this object. A
// missing list makes `audio_buffer_list` fail, while an empty list succeeds with an empty span.
class FedSampleBuffer : public SampleBuffer {
 public:
  explicit FedSampleBuffer(const std::optional<std::vector<sim::FedBuffer>>& list) : has_list_(list.has_value()) {
    if (!list) return;
    for (const auto& b : *list) {
      AudioBuffer out;
      out.number_channels = b.channels;
      // Without data the entry keeps its channel count, with size 0 and a null pointer.
      if (b.data) {
        out.data_byte_size = static_cast<std::uint32_t>(b.data->size());
        out.data = b.data->data();
      }
      buffers_.push_back(out);
    }
  }

  util::Result<std::span<const AudioBuffer>> audio_buffer_list() const override {
    if (!has_list_) return util::err("the sample buffer holds no audio buffer list");
    return std::span<const AudioBuffer>(buffers_);
  }

 private:
  bool has_list_;
  std::vector<AudioBuffer> buffers_;
};

}  // namespace

namespace sim {

util::Result<ShareableContent> SimHost::current_shareable_content() {
  std::lock_guard g(world().mutex);
  if (!world().settings.permission) return util::err("the user declined screen and system audio recording");
  ShareableContent content;
  // Display ids start at 1: a setting of 2 gives ids 1 and 2, and 0 gives an empty list, not an
  // error.
  for (std::uint32_t i = 1; i <= world().settings.displays; ++i) content.displays.push_back(Display{i});
  return content;
}

std::unique_ptr<Stream> SimHost::make_stream(const ContentFilter& filter, const StreamConfiguration& configuration) {
  auto core = std::make_shared<StreamCore>();
  core->filter = filter;
  core->configuration = configuration;
  {
    std::lock_guard g(world().mutex);
    // The world holds a weak reference, so registering a stream does not keep it alive.
    world().streams.push_back(core);
  }
  return std::make_unique<SimStream>(std::move(core));
}

std::shared_ptr<SimHost> host() {
  static const auto the_host = std::make_shared<SimHost>();
  return the_host;
}

// Replaces all settings at once. A start error is read when `start_capture` is called, so streams
// already capturing carry on.
void configure(Settings settings) {
  std::lock_guard g(world().mutex);
  world().settings = std::move(settings);
}

void feed(std::optional<std::vector<FedBuffer>> list, std::function<void(std::size_t)> done) {
  world().delivery.post([list = std::move(list), done = std::move(done)] {
    // The buffer's data stays put for the whole delivery.
    const FedSampleBuffer buffer(list);
    std::size_t reached = 0;
    for (const auto& s : world().live_streams()) {
      std::lock_guard g(s->mutex);
      if (!s->alive || !s->capturing || s->audio_outputs.empty()) continue;
      for (const auto& out : s->audio_outputs) out->did_output_sample_buffer(buffer, OutputType::Audio);
      // Counts streams, not outputs: one stream with two outputs adds 1.
      ++reached;
    }
    if (done) done(reached);
  });
}

std::size_t feed_and_wait(std::optional<std::vector<FedBuffer>> list) {
  std::promise<std::size_t> result;
  auto answered = result.get_future();
  // The callback borrows the local promise, so this function must not return before the count has
  // arrived.
  feed(std::move(list), [&result](std::size_t n) { result.set_value(n); });
  return answered.get();
}

std::vector<CapturingStream> capturing_streams() {
  std::vector<CapturingStream> out;
  for (const auto& s : world().live_streams()) {
    std::lock_guard g(s->mutex);
    // `alive` needs no check, because the stream's destructor clears `capturing` under the same
    // mutex.
    if (s->capturing) out.push_back({s->filter, s->configuration});
  }
  return out;
}

}  // namespace sim

}  // namespace platform::system_audio
