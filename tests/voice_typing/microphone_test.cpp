// The dictation microphone: decimation lengths and values, mixing and conversion, 960-sample chunks,
// the level and the opening failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numeric>

#include "platform/sim/audio_sim.hpp"
#include "shell/application.hpp"
#include "voice_typing/microphone.hpp"

namespace {

namespace vt = voice_typing;
namespace sim = platform::audio::sim;

// Each value equals its index, so a sample in a result names the input position it came from. Past
// 32767 the 16-bit value wraps, which leaves longer ramps useful for counting alone.
std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> v(n);
  std::iota(v.begin(), v.end(), std::int16_t{0});
  return v;
}

// Reads the bytes back as 16-bit samples in the machine's own byte order. The chunk must have an
// even length: the copy takes the full byte count, while the vector is sized by half of it,
// rounded down.
std::vector<std::int16_t> samples_of(const vt::AudioChunk& chunk) {
  std::vector<std::int16_t> out(chunk.size() / 2);
  std::memcpy(out.data(), chunk.data(), chunk.size());
  return out;
}

// The length is the frame count divided by source rate over target rate, cut to a whole number.
// 48000 Hz gives a ratio of 3, so 512 frames make 170 samples and 2 frames make none; 8000 Hz
// gives 0.5 and doubles the count.
TEST(Decimation, LengthsFollowTheThirtyTwoBitRatio) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames, expected;
  } cases[] = {
      {48000, 512, 170}, {44100, 512, 185}, {16000, 512, 512}, {8000, 512, 1024},
      {96000, 512, 85},  {22050, 512, 371}, {48000, 2, 0},     {48000, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames");
    EXPECT_EQ(vt::downsample_pcm(ramp(c.frames), c.rate, vt::kTargetRate).size(), c.expected);
  }
}

TEST(Decimation, TakesTheNearestLowerSample) {
  EXPECT_EQ(vt::downsample_pcm(ramp(9), 48000, 16000), (std::vector<std::int16_t>{0, 3, 6}));
  EXPECT_EQ(vt::downsample_pcm(ramp(3), 8000, 16000), (std::vector<std::int16_t>{0, 0, 1, 1, 2, 2}));
  auto at_44k = vt::downsample_pcm(ramp(512), 44100, 16000);
  for (std::size_t j = 0; j < at_44k.size(); ++j) {
    // The ratio is 2.75625, so the last output, 184, takes input 507. The expected index is
    // computed in float too, because a wider type could put a product on the other side of a whole
    // number.
    const float ratio = 44100.0f / 16000.0f;
    ASSERT_EQ(at_44k[j], static_cast<std::int16_t>(ratio * static_cast<float>(j))) << j;
  }
}

// Keeps the chunks it is handed, from whichever thread hands them.
struct Kept {
  std::mutex mutex;
  std::vector<vt::AudioChunk> chunks;
  // The sink holds a bare pointer to this object, which must outlive any capture that still calls
  // it.
  vt::ChunkSink sink() {
    return [this](vt::AudioChunk c) {
      std::lock_guard g(mutex);
      chunks.push_back(std::move(c));
    };
  }
  // Leaves the list empty, so the next call returns just the chunks that arrived in between.
  std::vector<vt::AudioChunk> take() {
    std::lock_guard g(mutex);
    return std::exchange(chunks, {});
  }
};

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.running = std::make_shared<std::atomic<bool>>(true);
    ctx_.buffer = vt::make_sample_buffer();
    ctx_.sink = kept_.sink();
    // The level is kept outside the context. Setting it to a known value lets a test see that it
    // was left alone.
    vt::set_audio_rms(0.5f);
  }
  std::vector<vt::AudioChunk> queued() { return kept_.take(); }
  Kept kept_;
  vt::CaptureContext ctx_;
};

TEST_F(Capture, StereoSixteenBitFramesAreAveragedTowardZero) {
  ctx_.channels = 2;
  ctx_.chunk_size = 2;
  // The first pair gives -3 / 2 = -1, where rounding down would give -2. The last two pairs add up
  // to -65536 and 65534, so the sum needs more than 16 bits.
  const std::vector<std::int16_t> frames{-3, 0, 3, 0, -32768, -32768, 32767, 32767};
  vt::on_data_i16(ctx_, frames);
  const auto chunks = queued();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(samples_of(chunks[0]), (std::vector<std::int16_t>{-1, 1}));
  EXPECT_EQ(samples_of(chunks[1]), (std::vector<std::int16_t>{-32768, 32767}));
}

TEST_F(Capture, FloatSamplesAreClampedScaledAndTruncated) {
  ctx_.chunk_size = 6;
  // 1.5 is clamped to 1.0 before scaling. Both signs scale by 32767, so -1.0 gives -32767 and not
  // -32768. 0.5 gives 16383.5, cut to 16383, and NaN must come out as 0.
  const std::vector<float> mono{1.5f, -1.5f, -1.0f, 0.5f, -0.00001f, std::nanf("")};
  vt::on_data_f32(ctx_, mono);
  auto chunks = queued();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(samples_of(chunks[0]), (std::vector<std::int16_t>{32767, -32767, -32767, 16383, 0, 0}));
  // Three channels with a shorter last frame: each sum divided by three.
  ctx_.channels = 3;
  ctx_.chunk_size = 2;
  // The second frame has one sample of three. It is still divided by the channel count, 0.6 / 3 *
  // 32767 = 6553, as if the absent channels were silent.
  vt::on_data_f32(ctx_, std::vector<float>{0.3f, 0.3f, 0.3f, 0.6f});
  chunks = queued();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(samples_of(chunks[0]),
            (std::vector<std::int16_t>{static_cast<std::int16_t>((0.3f + 0.3f + 0.3f) / 3.0f * 32767.0f),
                                       static_cast<std::int16_t>(0.6f / 3.0f * 32767.0f)}));
}

TEST_F(Capture, ChunksHoldExactly960SamplesAndTheRestWaits) {
  // 2000 samples are two chunks of 960 and 80 left over, which stay in the buffer.
  vt::flush(*ctx_.buffer, ramp(2000), vt::kChunkSamples, ctx_.sink);
  auto chunks = queued();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 1920u);
  EXPECT_EQ(samples_of(chunks[1]).front(), 960);
  EXPECT_EQ(ctx_.buffer->samples.size(), 80u);
  // The 80 waiting samples and these 880 make exactly one chunk. The older ones go first: the
  // chunk opens with 1920, and the new ramp's 0 sits at index 80.
  vt::flush(*ctx_.buffer, ramp(880), vt::kChunkSamples, ctx_.sink);
  chunks = queued();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(samples_of(chunks[0]).front(), 1920);
  EXPECT_EQ(samples_of(chunks[0])[80], 0);
}

TEST_F(Capture, EveryChunkReachesTheDictationHoweverManyWait) {
  // All 150 chunks are handed over in one call, before the test takes any.
  vt::flush(*ctx_.buffer, ramp(960 * 150), vt::kChunkSamples, ctx_.sink);
  EXPECT_EQ(queued().size(), 150u);
}

TEST_F(Capture, LevelIsTheRmsOfTheDecimatedBuffer) {
  ctx_.sample_rate = 48000;
  std::vector<std::int16_t> square(512);
  // Keeping one sample in three still alternates the sign, and each has the magnitude 16384, so
  // the level is 16384 / 32768 = 0.5.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? -16384 : 16384;
  vt::on_data_i16(ctx_, square);
  EXPECT_FLOAT_EQ(vt::audio_rms(), 0.5f);
  vt::on_data_i16(ctx_, std::vector<std::int16_t>(512, -32768));
  EXPECT_FLOAT_EQ(vt::audio_rms(), 1.0f);
  // Too short to give a sample: the level stays and nothing is queued.
  vt::on_data_i16(ctx_, std::vector<std::int16_t>{5, 5});
  EXPECT_FLOAT_EQ(vt::audio_rms(), 1.0f);
}

TEST_F(Capture, NothingIsTakenOnceTheRunningFlagIsClear) {
  ctx_.running->store(false);
  // With the flag ignored, 4000 samples would show up as queued chunks or in the buffer, and would
  // move the level from its preset 0.5.
  vt::on_data_i16(ctx_, std::vector<std::int16_t>(4000, 100));
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(ctx_.buffer->samples.empty());
  EXPECT_FLOAT_EQ(vt::audio_rms(), 0.5f);
}

class Microphone : public ::testing::Test {
 protected:
  // The simulated host is shared between tests, so its devices are removed for the next one.
  void TearDown() override { sim::host()->set_devices({}); }
  static sim::DeviceSpec device(std::string name, platform::audio::SampleFormat format, bool is_default = false) {
    sim::DeviceSpec d;
    d.name = std::move(name);
    d.format = format;
    d.rate = 16000;
    d.is_default = is_default;
    return d;
  }
  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
};

TEST_F(Microphone, OpeningFailuresHaveTheirOwnTexts) {
  using F = platform::audio::SampleFormat;
  // Starts from a working default device and spoils one thing, so opening gets as far as the step
  // under test.
  auto broken = [](auto change) {
    auto d = device("Mic", F::I16, true);
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<sim::DeviceSpec> devices;
    std::optional<std::string> enumerate_error;
    // The unreadable list is tried with a wanted name; the cases without one go to the default
    // device.
    std::optional<std::string> wanted;
    std::string expected;
  } cases[] = {
      {"no default device", {device("Mic", F::I16)}, std::nullopt, std::nullopt, "No microphone found"},
      {"list unreadable", {}, "busy", "Mic", "enumerate devices: busy"},
      {"configuration unreadable", {broken([](auto& d) { d.config_error = "gone"; })}, std::nullopt, std::nullopt,
       "default_input_config: gone"},
      {"32-bit integers", {device("Mic", F::I32, true)}, std::nullopt, std::nullopt, "Unsupported sample format: I32"},
      {"stream refused", {broken([](auto& d) { d.build_error = "no unit"; })}, std::nullopt, std::nullopt,
       "build_input_stream: no unit"},
      {"play refused", {broken([](auto& d) { d.play_error = "denied"; })}, std::nullopt, std::nullopt,
       "stream.play: denied"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::host()->set_devices(c.devices, c.enumerate_error);
    Kept kept;
    auto started = vt::start_mic(kept.sink(), std::make_shared<std::atomic<bool>>(true), c.wanted);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.expected);
  }
}

TEST_F(Microphone, AnUnknownDeviceNameFallsBackToTheDefaultDevice) {
  using F = platform::audio::SampleFormat;
  sim::host()->set_devices({device("Desk", F::I16, true), device("Headset", F::F32)});
  Kept kept;
  auto running = std::make_shared<std::atomic<bool>>(true);
  for (const char* wanted : {"Nobody", "Headset"}) {
    SCOPED_TRACE(wanted);
    auto started = vt::start_mic(kept.sink(), running, std::string(wanted));
    ASSERT_TRUE(started) << started.error();
    const bool float_device = std::string(wanted) == "Headset";
    // One channel of 960 frames takes four bytes a frame as float and two as 16-bit integers. At
    // 16000 Hz nothing is decimated, so this fills exactly one chunk.
    std::vector<std::uint8_t> pcm(float_device ? 960 * 4 : 960 * 2, 0);
    EXPECT_EQ(sim::host()->feed_and_wait(wanted == std::string("Nobody") ? "Desk" : wanted, pcm, 960), 960u);
    EXPECT_EQ(kept.take().size(), 1u);
  }
}

}  // namespace
