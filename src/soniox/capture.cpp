/*
 * Turns microphone and system audio into chunks of 16 kHz mono samples. Each start function opens
 * a platform stream whose callback holds the running flag, a batch and the queue's sender. The
 * callbacks mix, convert and resample one buffer at a time, then append_and_flush() adds the
 * result to the batch and flush_batch() passes a full batch on to the recording, the draft and the
 * queue. The batch's mutex guards the samples between these steps, and the running and pause flags
 * are read anew for every buffer.
 */
#include "soniox/capture.hpp"

#include <bit>
#include <cstring>
#include <future>

#include "soniox/conditioning.hpp"
#include "soniox/drafts.hpp"
#include "soniox/gain.hpp"
#include "soniox/recording.hpp"
#include "util/diag.hpp"

namespace soniox {

namespace {

// flush_batch copies the samples into the chunk byte for byte, and the session's configuration
// announces pcm_s16le, so the machine's own byte order has to be little-endian.
static_assert(std::endian::native == std::endian::little, "captured samples are read as little-endian");

// Audio that arrives while paused is dropped, not held back. Samples already in the batch stay
// there and are joined by the first ones after resuming.
bool taking_audio(const std::atomic<bool>& running) {
  return running.load(std::memory_order_acquire) && !PAUSED.load(std::memory_order_seq_cst);
}

// The inner scope releases the mutex before flush_batch locks it again; std::mutex is not
// recursive, so holding it across the call would deadlock. flush_batch checks the size itself
// under its own lock, so the gap between the two does no harm.
void append_and_flush(Batch& batch, std::span<const std::int16_t> samples, std::size_t batch_size,
                      util::Sender<AudioChunk>& sender) {
  {
    std::lock_guard g(batch.mutex);
    batch.samples.insert(batch.samples.end(), samples.begin(), samples.end());
  }
  flush_batch(batch, batch_size, sender);
}

// Both texts are formatted through fmt::runtime with one argument, so the compiler does not check
// them: a second placeholder would throw when the error is reported.
const char* const kScreenPermissionMessage =
    "Screen Recording permission required. Please enable it in System Settings → Privacy & Security → "
    "Screen & System Audio Recording for Orvane. Error: {}";
const char* const kSystemStartMessage =
    "Failed to start system audio capture. Make sure Screen Recording permission is enabled. Error: {}";

}  // namespace

std::shared_ptr<Batch> make_batch() {
  auto batch = std::make_shared<Batch>();
  // Room for two full batches, so that usual appends do not allocate on the capture thread.
  batch->samples.reserve(kBatchRoom);
  return batch;
}

void flush_batch(Batch& batch, std::size_t batch_size, util::Sender<AudioChunk>& sender) {
  std::lock_guard g(batch.mutex);
  // The threshold is a minimum, not a chunk size: with 900 samples waiting, a buffer of 171 makes
  // one chunk of 1,071 samples, or 2,142 bytes. A shorter batch waits for the next buffer.
  if (batch.samples.size() < batch_size) return;
  // Conditioning comes before the copy, so the recording, the draft and the queue all get the same
  // bytes.
  condition_chunk(batch.samples);
  AudioChunk chunk(batch.samples.size() * 2);
  std::memcpy(chunk.data(), batch.samples.data(), chunk.size());
  batch.samples.clear();
  {
    // The recording's lock ends with this block and is not held during the draft write. Without
    // room the chunk is left out of the recording but still goes to the draft and the queue.
    auto recording = audio_buffer_slot().lock();
    if (recording_has_room(recording->size())) recording->insert(recording->end(), chunk.begin(), chunk.end());
  }
  write_draft_chunk(chunk);
  // The queue comes last because the chunk is moved into it.
  if (sender.try_send(std::move(chunk)) == util::SendStatus::Full) {
    DROPPED_CHUNKS.fetch_add(1, std::memory_order_relaxed);
  }
}

void on_mic_data_f32(MicContext& ctx, std::span<const float> interleaved) {
  if (!taking_audio(*ctx.running)) return;
  std::vector<std::int16_t> pcm;
  // A count of 0 is treated as mono, since mono_mix_f32 would return no samples for it.
  if (ctx.channels <= 1) {
    pcm = f32_to_i16(interleaved);
  } else {
    pcm = f32_to_i16(mono_mix_f32(interleaved, ctx.channels));
  }
  // Resampling follows the mix because it interpolates between neighbouring samples, which in
  // interleaved input belong to different channels.
  const auto resampled = downsample_pcm(pcm, ctx.sample_rate, ctx.target_rate);
  append_and_flush(*ctx.batch, resampled, ctx.batch_size, ctx.sender);
}

void on_mic_data_i16(MicContext& ctx, std::span<const std::int16_t> interleaved) {
  if (!taking_audio(*ctx.running)) return;
  std::vector<std::int16_t> resampled;
  if (ctx.channels <= 1) {
    resampled = downsample_pcm(interleaved, ctx.sample_rate, ctx.target_rate);
  } else {
    // A stereo frame of 1000 and 3000 becomes 2000 before resampling.
    resampled = downsample_pcm(mono_mix_i16(interleaved, ctx.channels), ctx.sample_rate, ctx.target_rate);
  }
  append_and_flush(*ctx.batch, resampled, ctx.batch_size, ctx.sender);
}

util::Result<MicCapture> start_mic_capture(util::Sender<AudioChunk> sender, RunningFlag running,
                                           std::optional<std::string> device_name) {
  namespace audio = platform::audio;
  auto host = audio::default_host();
  std::shared_ptr<audio::Device> device;
  if (device_name) {
    auto devices = host->devices();
    if (!devices) return util::err("Failed to enumerate devices: " + devices.error());
    for (const auto& d : *devices) {
      // Output devices are passed over before the name is compared, so one that shares the wanted
      // name is not picked.
      if (!d->supports_input()) continue;
      auto name = d->name();
      if (name && *name == *device_name) {
        device = d;
        break;
      }
    }
    if (!device) util::diagf("[Orvane] Device '{}' not found, falling back to default", *device_name);
  }
  if (!device) device = host->default_input_device();
  if (!device) return util::err("No microphone found. Please connect a microphone and try again.");

  auto config = device->default_input_config();
  if (!config) return util::err("Failed to get audio config: " + config.error());

  // The callback's lambda shares ownership of the context, which keeps the batch and the sender
  // alive after this function returns.
  auto ctx = std::make_shared<MicContext>(MicContext{std::move(running), make_batch(), std::move(sender), config->channels,
                                                     kBatchSize, config->sample_rate, kTargetSampleRate});
  auto on_error = [tag = std::string(host->name())](const std::string& error) {
    util::diagf("[{}] Audio capture error: {}", tag, error);
  };
  const auto format = config->sample_format;
  // Only these two formats have a data callback, so others are refused before a stream is built.
  if (format != audio::SampleFormat::I16 && format != audio::SampleFormat::F32) {
    return util::err(fmt::format("Unsupported sample format: {}", audio::short_name(format)));
  }
  auto stream = format == audio::SampleFormat::I16
                    ? device->build_input_stream_i16(
                          config->config(),
                          [ctx](std::span<const std::int16_t> data) { on_mic_data_i16(*ctx, data); }, on_error)
                    : device->build_input_stream_f32(
                          config->config(), [ctx](std::span<const float> data) { on_mic_data_f32(*ctx, data); },
                          on_error);
  if (!stream) return util::err("Failed to build audio stream: " + stream.error());
  if (auto played = (*stream)->play(); !played) return util::err("Failed to start audio capture: " + played.error());
  return MicCapture{SendStream{std::move(*stream)}, kTargetSampleRate};
}

SystemAudioHandler::SystemAudioHandler(util::Sender<AudioChunk> sender, RunningFlag running,
                                       std::shared_ptr<Batch> batch, std::size_t batch_size,
                                       std::uint32_t source_rate, std::uint32_t target_rate)
    : sender_(std::move(sender)),
      running_(std::move(running)),
      batch_(std::move(batch)),
      batch_size_(batch_size),
      source_rate_(source_rate),
      target_rate_(target_rate) {}

// Runs for each delivered buffer: it brings the samples to float, mixes them to mono where needed,
// and then follows the same path as the microphone.
void SystemAudioHandler::did_output_sample_buffer(const platform::system_audio::SampleBuffer& buffer,
                                                  platform::system_audio::OutputType type) {
  if (type != platform::system_audio::OutputType::Audio) return;
  if (!taking_audio(*running_)) return;
  auto list = buffer.audio_buffer_list();
  if (!list) return;
  for (const auto& b : *list) {
    if (b.data == nullptr || b.data_byte_size == 0) continue;
    const auto* bytes = static_cast<const std::uint8_t*>(b.data);
    std::vector<float> samples;
    if (b.data_byte_size % 4 == 0) {
      samples.resize(b.data_byte_size / 4);
      std::memcpy(samples.data(), bytes, b.data_byte_size);
    } else if (b.data_byte_size % 2 == 0) {
      samples.resize(b.data_byte_size / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes + 2 * i, 2);
        samples[i] = static_cast<float>(s) / 32768.0f;
      }
    } else {
      continue;
    }
    if (b.number_channels >= 2) samples = mono_mix_f32(samples, static_cast<std::uint16_t>(b.number_channels));
    // At 48,000 to 16,000 Hz the ratio is exactly 3, so each output sample is every third input
    // sample and 480 samples give 160.
    const auto resampled = downsample_pcm(f32_to_i16(samples), source_rate_, target_rate_);
    append_and_flush(*batch_, resampled, batch_size_, sender_);
  }
}

util::Result<SendSCStream> start_system_capture(util::Sender<AudioChunk> sender, RunningFlag running) {
  namespace sc = platform::system_audio;
  util::diag("[Orvane] Starting system audio capture via ScreenCaptureKit");
  auto host = sc::default_host();
  auto content = host->current_shareable_content();
  // Whatever the cause, a failure to list the shareable content is reported as a missing
  // permission, with the platform's own text at the end.
  if (!content) return util::err(fmt::format(fmt::runtime(kScreenPermissionMessage), content.error()));
  if (content->displays.empty()) return util::err("No display found for system audio capture");

  const sc::ContentFilter filter{content->displays.front(), {}};
  sc::StreamConfiguration configuration;
  configuration.width = 2;
  configuration.height = 2;
  configuration.captures_audio = true;
  configuration.excludes_current_process_audio = true;
  // Must equal the source rate given to the handler below, or the resampling ratio would be wrong
  // and the audio would change speed.
  configuration.sample_rate = kSystemAudioRate;
  configuration.channel_count = 1;

  auto handler = std::make_shared<SystemAudioHandler>(std::move(sender), std::move(running), make_batch(), kBatchSize,
                                                      kSystemAudioRate, kTargetSampleRate);
  auto stream = host->make_stream(filter, configuration);
  if (auto added = stream->add_stream_output(handler, sc::OutputType::Audio); !added) {
    return util::err(fmt::format(fmt::runtime(kSystemStartMessage), added.error()));
  }
  // Shared ownership keeps the promise alive until the completion callback has returned, even if
  // the waiting thread wakes and leaves this function first.
  auto started = std::make_shared<std::promise<std::optional<std::string>>>();
  auto completion = started->get_future();
  stream->start_capture([started](std::optional<std::string> error) { started->set_value(std::move(error)); });
  // Blocks until the platform reports the outcome, so this must not run on a thread that the
  // completion itself needs.
  if (auto error = completion.get()) return util::err(fmt::format(fmt::runtime(kSystemStartMessage), *error));

  util::diagf("[Orvane] System audio capture started ({}Hz → {}Hz)", kSystemAudioRate, kTargetSampleRate);
  return SendSCStream{std::move(stream)};
}

// The name doubles as the id because start_mic_capture finds a device by name. The default is also
// matched by name, so inputs sharing that name are all marked, and none is when there is no
// default.
util::Result<nlohmann::ordered_json> list_audio_devices() {
  auto host = platform::audio::default_host();
  std::optional<std::string> default_name;
  if (auto device = host->default_input_device()) {
    if (auto name = device->name()) default_name = std::move(*name);
  }
  auto devices = host->devices();
  if (!devices) return util::err("Failed to enumerate devices: " + devices.error());
  auto out = nlohmann::ordered_json::array();
  for (const auto& d : *devices) {
    if (!d->supports_input()) continue;
    auto name = d->name();
    // A device without a readable name could not be selected later, so it is left out.
    if (!name) continue;
    nlohmann::ordered_json info;
    info["id"] = *name;
    info["isDefault"] = default_name.has_value() && *default_name == *name;
    info["name"] = *name;
    out.push_back(std::move(info));
  }
  return out;
}

bool has_system_audio_support() { return true; }

}  // namespace soniox
