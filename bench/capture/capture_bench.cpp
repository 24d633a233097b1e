// The capture path for one 512-frame 48 kHz stereo float buffer: mono mix, conversion, resampling,
// the append to the batch and, for every sixth buffer or so, the chunk's conditioning, recording and
// queueing (no draft file). Counters: heap allocations per buffer, and seconds of audio handled per
// second of one core (the goal is above 5,000).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <vector>

#include "allocation_count.hpp"
#include "stereo_buffer.hpp"
#include "soniox/capture.hpp"
#include "soniox/conditioning.hpp"
#include "soniox/gain.hpp"
#include "soniox/recording.hpp"

namespace {

constexpr std::size_t kFrames = 512;
constexpr double kBufferSeconds = static_cast<double>(kFrames) / 48000.0;

std::vector<float> stereo_buffer() { return benchsupport::stereo_buffer(kFrames); }

void report(benchmark::State& state, std::uint64_t allocs, double audio_seconds_per_iteration) {
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["audio_s_per_s"] = benchmark::Counter(
      audio_seconds_per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CaptureBuffer(benchmark::State& state) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [tx, rx] = util::make_queue<soniox::AudioChunk>(soniox::kAudioQueueCapacity);
  soniox::MicContext ctx{running, soniox::make_batch(), tx, 2, soniox::kBatchSize, 48000, soniox::kTargetSampleRate};
  const auto buffer = stereo_buffer();
  soniox::audio_buffer_slot().lock()->reserve(1 << 20);
  std::optional<soniox::AudioChunk> chunk;
  const auto before = benchsupport::allocations();
  for (auto _ : state) {
    soniox::on_mic_data_f32(ctx, buffer);
    while (rx.try_receive(chunk) == util::Receiver<soniox::AudioChunk>::Poll::Item) benchmark::DoNotOptimize(chunk);
    // Keep the recording's room instead of letting it grow toward two hours.
    if (auto recording = soniox::audio_buffer_slot().lock(); recording->size() > (1 << 19)) recording->clear();
  }
  report(state, benchsupport::allocations() - before, kBufferSeconds);
}
BENCHMARK(BM_CaptureBuffer);

// Baseline: the per-buffer conversion alone (three new vectors), without batch or chunk.
void BM_ConvertBuffer(benchmark::State& state) {
  const auto buffer = stereo_buffer();
  const auto before = benchsupport::allocations();
  for (auto _ : state) {
    auto out = soniox::downsample_pcm(soniox::f32_to_i16(soniox::mono_mix_f32(buffer, 2)), 48000, 16000);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, benchsupport::allocations() - before, kBufferSeconds);
}
BENCHMARK(BM_ConvertBuffer);

// One chunk's gain, levels, spectrum and automatic gain.
void BM_ConditionChunk(benchmark::State& state) {
  std::vector<std::int16_t> chunk(soniox::kBatchSize);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
  }
  const auto before = benchsupport::allocations();
  for (auto _ : state) {
    soniox::MIC_GAIN.store(1.5f);
    soniox::condition_chunk(chunk);
    benchmark::DoNotOptimize(chunk.data());
  }
  report(state, benchsupport::allocations() - before, static_cast<double>(soniox::kBatchSize) / 16000.0);
}
BENCHMARK(BM_ConditionChunk);

}  // namespace

BENCHMARK_MAIN();
