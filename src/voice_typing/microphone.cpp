/*
 * Captures the microphone and delivers its sound as fixed-size chunks of mono 16-bit samples.
 * `start_mic` picks a device and builds a context that the stream's callbacks share. Each callback
 * mixes its block to mono, reduces it to the target rate, publishes its level and appends it to
 * the sample buffer, from which full chunks go to the sink. Samples short of a chunk wait in that
 * buffer for the next block, and a cleared running flag makes callbacks drop their data.
 */
#include "voice_typing/microphone.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/diag.hpp"

namespace voice_typing {
namespace {

// `flush` copies samples into chunks byte for byte, so the machine's byte order becomes the
// chunk's.
static_assert(std::endian::native == std::endian::little, "chunks are written as little-endian samples");

std::int16_t f32_to_i16(float sample) {
  // Clamping lets NaN through, and converting NaN to an integer is undefined. Other input is
  // limited first: 1.5 gives 32767 and -1.0 gives -32767.
  if (std::isnan(sample)) return 0;
  return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

// Frames of `channels` samples, the last one possibly shorter, each reduced by `mix` into one sample.
template <class T, class Mix>
void per_frame(std::span<const T> in, std::uint16_t channels, std::vector<std::int16_t>& out, Mix mix) {
  // Rounds up so that a partial last frame still counts: 5 samples in 2 channels make (5 + 1) / 2
  // = 3 frames, the last with one sample. `channels` must not be 0.
  const std::size_t frames = (in.size() + channels - 1) / channels;
  out.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t first = f * channels;
    out[f] = mix(in.subspan(first, std::min<std::size_t>(channels, in.size() - first)));
  }
}

void mono_mix_i16(std::span<const std::int16_t> in, std::uint16_t channels, std::vector<std::int16_t>& out) {
  per_frame(in, channels, out, [channels](std::span<const std::int16_t> frame) {
    // 32 bits suffice: even 65535 channels at -32768 sum to -2147450880. A short last frame is
    // still divided by the full channel count.
    std::int32_t sum = 0;
    for (const std::int16_t s : frame) sum += s;
    return static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels));
  });
}

void mono_f32_to_i16(std::span<const float> in, std::uint16_t channels, std::vector<std::int16_t>& out) {
  per_frame(in, channels, out, [channels](std::span<const float> frame) {
    float sum = 0.0f;
    for (const float s : frame) sum += s;
    return f32_to_i16(channels == 1 ? sum : sum / static_cast<float>(channels));
  });
}

void update_level(std::span<const std::int16_t> samples) {
  // An empty block leaves the previous level standing and avoids dividing by zero.
  if (samples.empty()) return;
  double sum = 0.0;
  for (const std::int16_t s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  // Root mean square scaled to 0..1: samples that are all 16384 or -16384 give 0.5.
  const double rms = std::sqrt(sum / static_cast<double>(samples.size())) / 32768.0;
  set_audio_rms(static_cast<float>(std::min(1.0, rms)));
}

void decimate_level_flush(CaptureContext& ctx, std::span<const std::int16_t> mono) {
  // Must come first: the level and the chunks are both taken from `ctx.decimated`, so the level
  // describes the sound that is delivered.
  downsample_into(mono, ctx.sample_rate, ctx.target_rate, ctx.decimated);
  update_level(ctx.decimated);
  flush(*ctx.buffer, ctx.decimated, ctx.chunk_size, ctx.sink);
}

}  // namespace

std::shared_ptr<SampleBuffer> make_sample_buffer() {
  auto buffer = std::make_shared<SampleBuffer>();
  buffer->samples.reserve(kSampleRoom);
  return buffer;
}

void on_data_i16(CaptureContext& ctx, std::span<const std::int16_t> interleaved) {
  // A callback already past this check when the flag is cleared still finishes its block.
  if (!ctx.running->load(std::memory_order_relaxed)) return;
  // Mono input needs no mixing copy, and a channel count of 0 is kept away from the division by
  // `channels`.
  if (ctx.channels <= 1) return decimate_level_flush(ctx, interleaved);
  mono_mix_i16(interleaved, ctx.channels, ctx.mono);
  decimate_level_flush(ctx, ctx.mono);
}

void on_data_f32(CaptureContext& ctx, std::span<const float> interleaved) {
  if (!ctx.running->load(std::memory_order_relaxed)) return;
  mono_f32_to_i16(interleaved, std::max<std::uint16_t>(ctx.channels, 1), ctx.mono);
  decimate_level_flush(ctx, ctx.mono);
}

void downsample_into(std::span<const std::int16_t> samples, std::uint32_t source_rate, std::uint32_t target_rate,
                     std::vector<std::int16_t>& out) {
  out.clear();
  if (source_rate == target_rate) {
    out.assign(samples.begin(), samples.end());
    return;
  }
  // `out` was cleared above, so an unknown rate yields no samples.
  if (source_rate == 0 || target_rate == 0) return;
  // Picks single samples without averaging: 48000 to 16000 gives a ratio of 3, so 480 samples
  // become 160, taken from indexes 0, 3, 6 up to 477. Each call starts again at its own first
  // sample.
  const float ratio = static_cast<float>(source_rate) / static_cast<float>(target_rate);
  const auto n = static_cast<std::size_t>(static_cast<float>(samples.size()) / ratio);
  out.resize(n);
  std::size_t kept = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const auto index = static_cast<std::size_t>(ratio * static_cast<float>(j));
    // The index comes from float arithmetic, so it is checked against the input's end, and `kept`
    // trims `out` to what was really written.
    if (index < samples.size()) out[kept++] = samples[index];
  }
  out.resize(kept);
}

std::vector<std::int16_t> downsample_pcm(std::span<const std::int16_t> samples, std::uint32_t source_rate,
                                         std::uint32_t target_rate) {
  std::vector<std::int16_t> out;
  downsample_into(samples, source_rate, target_rate, out);
  return out;
}

void flush(SampleBuffer& buffer, std::span<const std::int16_t> samples, std::size_t chunk_size, const ChunkSink& sink) {
  // The sink runs under this lock, which keeps chunks in order; it must not call `flush` on the
  // same buffer.
  std::lock_guard g(buffer.mutex);
  auto& held = buffer.samples;
  held.insert(held.end(), samples.begin(), samples.end());
  std::size_t taken = 0;
  // With a `chunk_size` of 100, 30 samples held and 190 new ones make 220: two chunks leave and 20
  // stay. A `chunk_size` of 0 would never end the loop.
  while (held.size() - taken >= chunk_size) {
    AudioChunk chunk(chunk_size * 2);
    std::memcpy(chunk.data(), held.data() + taken, chunk.size());
    taken += chunk_size;
    sink(std::move(chunk));
  }
  // Erasing once after the loop moves the remainder a single time, however many chunks left.
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(taken));
}

util::Result<MicStream> start_mic(ChunkSink sink, RunningFlag running, std::optional<std::string> device_name) {
  namespace audio = platform::audio;
  auto host = audio::default_host();
  std::shared_ptr<audio::Device> device;
  if (device_name) {
    auto named = audio::find_input_device(*host, *device_name);
    if (!named) return util::err(fmt::format("enumerate devices: {}", named.error()));
    device = std::move(*named);
  }
  // A named device that is not found falls back to the default one; only a failed search is an
  // error.
  if (!device) device = host->default_input_device();
  if (!device) return util::err("No microphone found");

  auto config = device->default_input_config();
  if (!config) return util::err(fmt::format("default_input_config: {}", config.error()));
  const auto format = config->sample_format;
  if (format != audio::SampleFormat::I16 && format != audio::SampleFormat::F32)
    return util::err(fmt::format("Unsupported sample format: {}", audio::short_name(format)));

  // Both data callbacks hold this pointer, so the context lives as long as they do. It is filled
  // in before the stream is built because they read it without a lock.
  auto ctx = std::make_shared<CaptureContext>();
  ctx->running = std::move(running);
  ctx->buffer = make_sample_buffer();
  ctx->sink = std::move(sink);
  ctx->channels = config->channels;
  ctx->sample_rate = config->sample_rate;
  // The layer's name is copied because the callback can run after `host` has gone out of scope.
  auto on_error = [layer = std::string(host->name())](const std::string& error) {
    util::diagf("[VT] {} error: {}", layer, error);
  };
  auto stream = format == audio::SampleFormat::I16
                    ? device->build_input_stream_i16(
                          config->config(), [ctx](std::span<const std::int16_t> data) { on_data_i16(*ctx, data); },
                          on_error)
                    : device->build_input_stream_f32(
                          config->config(), [ctx](std::span<const float> data) { on_data_f32(*ctx, data); }, on_error);
  if (!stream) return util::err(fmt::format("build_input_stream: {}", stream.error()));
  if (auto played = (*stream)->play(); !played) return util::err(fmt::format("stream.play: {}", played.error()));
  return MicStream{std::move(*stream)};
}

// Pauses and logs the outcome only: a failure is not returned, and dropping the stream is left to
// the caller.
void stop_stream_loudly(platform::audio::Stream& stream) {
  if (auto paused = stream.pause(); paused) {
    util::diag("[VT] mic AudioUnit stopped, dropping stream");
  } else {
    util::diagf("[VT] mic AudioUnit stop FAILED: {} — orange indicator may stay lit", paused.error());
  }
}

}  // namespace voice_typing
