#pragma once
// Live-transcription capture: opens the microphone or the system's audio, turns every captured buffer
// into 16 kHz mono 16-bit samples and gathers them in a batch; each batch of at least 60 ms becomes one
// chunk that is conditioned, recorded, written to the open draft and offered to the session's audio
// queue. All of that runs on the platform's capture threads; releasing the stream ends it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio.hpp"
#include "platform/system_audio.hpp"
#include "soniox/state.hpp"
#include "util/queue.hpp"
#include "util/result.hpp"
#include "util/slot.hpp"

namespace soniox {

inline constexpr std::uint32_t kTargetSampleRate = 16000;
inline constexpr std::size_t kBatchSize = 960;   // 60 ms at 16 kHz
inline constexpr std::size_t kBatchRoom = 1920;  // reserved once, when a stream opens
inline constexpr std::uint32_t kSystemAudioRate = 48000;

// Samples at 16 kHz waiting to become a chunk; one per open capture stream.
struct Batch {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
};
std::shared_ptr<Batch> make_batch();

// Capture streams kept in the process-wide slots below; releasing one, from any thread, ends capture.
// NOTE: releasing waits for a callback in progress, which may be waiting for `audio_buffer_slot`,
// `draft_writer_slot` or `audio_spectrum_slot`: never release a stream while holding one of those.
struct SendStream {
  std::unique_ptr<platform::audio::Stream> stream;
};
struct SendSCStream {
  std::unique_ptr<platform::system_audio::Stream> stream;
};
ORVANE_SLOT(mic_stream_slot, std::optional<SendStream>)
ORVANE_SLOT(sc_stream_slot, std::optional<SendSCStream>)

struct MicCapture {
  SendStream stream;
  std::uint32_t sample_rate;  // of the chunks: always 16,000
};

// Opens and plays the named input device (the default one when no name is given or none matches).
// The stream's callback keeps `sender` and takes audio only while its session's `running` flag is set.
util::Result<MicCapture> start_mic_capture(util::Sender<AudioChunk> sender, RunningFlag running,
                                           std::optional<std::string> device_name);
// Starts capturing the system's audio output of the first display, without the application's own sound.
util::Result<SendSCStream> start_system_capture(util::Sender<AudioChunk> sender, RunningFlag running);

// What the microphone's data callback owns.
struct MicContext {
  RunningFlag running;
  std::shared_ptr<Batch> batch;
  util::Sender<AudioChunk> sender;
  std::uint16_t channels;
  std::size_t batch_size;
  std::uint32_t sample_rate;
  std::uint32_t target_rate;
};
void on_mic_data_f32(MicContext& ctx, std::span<const float> interleaved);
void on_mic_data_i16(MicContext& ctx, std::span<const std::int16_t> interleaved);

// The output of the system-audio stream.
class SystemAudioHandler : public platform::system_audio::StreamOutput {
 public:
  SystemAudioHandler(util::Sender<AudioChunk> sender, RunningFlag running, std::shared_ptr<Batch> batch,
                     std::size_t batch_size, std::uint32_t source_rate, std::uint32_t target_rate);
  void did_output_sample_buffer(const platform::system_audio::SampleBuffer& buffer,
                                platform::system_audio::OutputType type) override;

 private:
  util::Sender<AudioChunk> sender_;
  RunningFlag running_;
  std::shared_ptr<Batch> batch_;
  std::size_t batch_size_;
  std::uint32_t source_rate_;
  std::uint32_t target_rate_;
};

// Takes the whole batch as one chunk once it holds `batch_size` samples: gain and metering, then the
// session recording, the draft and the audio queue, in that order, all under the batch's lock. The
// queue is offered the chunk without waiting; a full queue drops it and counts it.
void flush_batch(Batch& batch, std::size_t batch_size, util::Sender<AudioChunk>& sender);

// The input devices as [{"id", "isDefault", "name"}].
util::Result<nlohmann::ordered_json> list_audio_devices();
bool has_system_audio_support();

}  // namespace soniox
