#pragma once
// The dictation microphone: captures the input device while a dictation runs, mixes to mono, converts
// float samples, decimates to 16 kHz (nearest lower sample, no filter), keeps the level and cuts chunks
// of exactly 960 samples, each handed to the dictation's sink. All of that runs on the capture thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "voice_typing/state.hpp"

namespace voice_typing {

inline constexpr std::uint32_t kTargetRate = 16000;
inline constexpr std::size_t kChunkSamples = 960;  // 60 ms at 16 kHz
inline constexpr std::size_t kSampleRoom = 1920;   // reserved when a stream opens

// Samples at 16 kHz waiting to fill a chunk; one per opened stream.
// Where a dictation's chunks go; it never waits (the switchboard keeps them in the dictation's own buffer).
using ChunkSink = std::function<void(AudioChunk)>;

struct SampleBuffer {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
};
std::shared_ptr<SampleBuffer> make_sample_buffer();

// What a stream's data callback owns. The two scratch vectors keep their room between buffers, so a
// warm callback allocates nothing but the chunks it queues.
struct CaptureContext {
  RunningFlag running;
  std::shared_ptr<SampleBuffer> buffer;
  ChunkSink sink;
  std::uint16_t channels = 1;
  std::size_t chunk_size = kChunkSamples;
  std::uint32_t sample_rate = kTargetRate;
  std::uint32_t target_rate = kTargetRate;
  std::vector<std::int16_t> mono;
  std::vector<std::int16_t> decimated;
};
void on_data_i16(CaptureContext& ctx, std::span<const std::int16_t> interleaved);
void on_data_f32(CaptureContext& ctx, std::span<const float> interleaved);

// Opens and plays the named input device (the default one when no name is given or none matches). The
// stream keeps `sink` and `running`; the caller stores the stream.
util::Result<MicStream> start_mic(ChunkSink sink, RunningFlag running, std::optional<std::string> device_name);
// Pauses the stream and says so on standard error; the caller releases it.
void stop_stream_loudly(platform::audio::Stream& stream);

// Decimation: the input sample at ⌊ratio × j⌋ for j below ⌊length ÷ ratio⌋, in 32-bit float as the
// rates' ratio is. Rates below the target repeat samples.
std::vector<std::int16_t> downsample_pcm(std::span<const std::int16_t> samples, std::uint32_t source_rate,
                                         std::uint32_t target_rate);
// The same into `out`, reusing its room.
void downsample_into(std::span<const std::int16_t> samples, std::uint32_t source_rate, std::uint32_t target_rate,
                     std::vector<std::int16_t>& out);

// Appends `samples` and hands every whole chunk of `chunk_size` to `sink`.
void flush(SampleBuffer& buffer, std::span<const std::int16_t> samples, std::size_t chunk_size, const ChunkSink& sink);

}  // namespace voice_typing
