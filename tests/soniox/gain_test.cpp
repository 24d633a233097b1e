/*
 * Exercises condition_chunk, which applies the microphone gain to a chunk of 16-bit samples in
 * place and updates the global peak, RMS and spectrum. With automatic gain on, it also moves a
 * smoothed peak and, from that, the gain for later chunks. This state lasts from one chunk to the
 * next, so the fixture resets it before each test, and some tests feed several chunks in a row.
 * Many expected values are compared as exact floats, so even a reordered multiplication in the
 * tested code can fail them.
 */
#include "soniox/gain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

using soniox::AGC_ENABLED;
using soniox::AGC_MANUAL_OVERRIDE_TS;
using soniox::AGC_SMOOTHED_PEAK;
using soniox::AUDIO_PEAK;
using soniox::AUDIO_RMS;
using soniox::MIC_GAIN;

class Gain : public ::testing::Test {
 protected:
  // Starts from unit gain with automatic gain off, an empty spectrum and no manual hold, so a test
  // sees just the effects it switches on itself.
  void SetUp() override {
    MIC_GAIN.store(1.0f);
    AGC_ENABLED = false;
    AGC_SMOOTHED_PEAK.store(0.0f);
    AGC_MANUAL_OVERRIDE_TS = 0;
    soniox::audio_spectrum_slot().put({});
  }
  void TearDown() override {
    MIC_GAIN.store(4.0f);
    AGC_ENABLED = true;
  }

  static std::vector<std::int16_t> constant(std::int16_t v, std::size_t n = 960) { return std::vector(n, v); }
};

TEST_F(Gain, ProductRoundsHalfAwayFromZeroAndSaturates) {
  struct Case {
    float gain;
    std::int16_t in, out;
  };
  // 1.005 × 1234 would round to 1240, yet 1234 is expected: gains as close to 1 as 0.99 and 1.005
  // leave samples untouched, while 0.98 is applied. Halves go away from zero, so 4.5 becomes 5 and
  // -4.5 becomes -5; 40000 is cut to 32767.
  const Case cases[] = {
      {1.005f, 1234, 1234},     {1.005f, -32768, -32768}, {4.0f, 10000, 32767}, {4.0f, -10000, -32768},
      {1.5f, 3, 5},             {1.5f, -3, -5},           {0.5f, 3, 2},         {0.5f, -3, -2},
      {0.99f, 100, 100}, {0.98f, 100, 98},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "gain " << c.gain << " sample " << c.in);
    MIC_GAIN.store(c.gain);
    auto chunk = constant(c.in);
    soniox::condition_chunk(chunk);
    EXPECT_EQ(chunk.front(), c.out);
    // Checking the last sample too catches a loop that stops short of the end of the chunk.
    EXPECT_EQ(chunk.back(), c.out);
  }
}

TEST_F(Gain, LevelsCountMinus32768AsFullPeak) {
  auto chunk = constant(0);
  // The magnitude 32768 does not fit in a signed 16-bit sample, so the peak is counted as 32767.
  // The RMS squares the true value: one such sample among 960 gives about 0.032.
  chunk[10] = -32768;
  soniox::condition_chunk(chunk);
  EXPECT_EQ(AUDIO_PEAK.load(), 32767.0f / 32768.0f);
  EXPECT_FLOAT_EQ(AUDIO_RMS.load(), static_cast<float>(std::sqrt(32768.0 * 32768.0 / 960) / 32768.0));

  auto half = constant(16384);
  soniox::condition_chunk(half);
  EXPECT_EQ(AUDIO_PEAK.load(), 0.5f);
  EXPECT_EQ(AUDIO_RMS.load(), 0.5f);
}

TEST_F(Gain, SilenceZeroesLevelsAndDecaysEveryBin) {
  soniox::audio_spectrum_slot().put([] {
    soniox::Spectrum s;
    s.fill(1.0f);
    return s;
  }());
  AUDIO_PEAK.store(0.7f);
  AUDIO_RMS.store(0.7f);
  auto chunk = constant(0);
  soniox::condition_chunk(chunk);
  EXPECT_EQ(AUDIO_PEAK.load(), 0.0f);
  EXPECT_EQ(AUDIO_RMS.load(), 0.0f);
  // Silence adds nothing new, and a bin keeps 0.4 of its old value: 1.0 becomes 0.4.
  for (const float bin : soniox::audio_spectrum_slot().get()) EXPECT_EQ(bin, 0.4f);
}

// 64 samples at 16000 a second put the DFT bins 250 Hz apart, so this tone falls on bin 1. The row
// leaves out bin 0, the constant part, which makes bin 1 index 0.
TEST_F(Gain, SineOf250HzLightsTheFirstBin) {
  std::vector<std::int16_t> chunk(960);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<std::int16_t>(32767.0 * std::sin(2.0 * std::numbers::pi * 250.0 * i / 16000.0));
  }
  soniox::condition_chunk(chunk);
  const auto bins = soniox::audio_spectrum_slot().get();
  EXPECT_EQ(std::max_element(bins.begin(), bins.end()) - bins.begin(), 0);
  EXPECT_GT(bins[0], 0.5f);
  EXPECT_LT(bins[5], bins[0]);
}

// The spectrum straight from its definition, in double precision and with nothing shared with the code
// under test: the Hann-windowed last 64 samples, bins 1 to 32 of their DFT, scaled, in decibels.
std::vector<double> reference_spectrum(const std::vector<std::int16_t>& chunk) {
  const std::size_t n = chunk.size();
  std::vector<double> fresh;
  for (int k = 1; k <= 32; ++k) {
    double re = 0.0;
    double im = 0.0;
    for (int i = 0; i < 64; ++i) {
      // Dividing by 63 makes the window symmetric, with zero at both the first and the last
      // sample.
      const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 63.0);
      const double x = chunk[n - 64 + static_cast<std::size_t>(i)] / 32768.0 * hann;
      const double theta = -2.0 * std::numbers::pi * k * i / 64.0;
      re += x * std::cos(theta);
      im += x * std::sin(theta);
    }
    // The window's weights add up to 31.5, and a sine puts half of that into its bin, so dividing
    // by 16 brings a full-scale tone close to 1.
    const double m = std::min(std::hypot(re, im) / 16.0, 1.0);
    // Keep away from the silence threshold, where float and double could fall on different sides.
    EXPECT_TRUE(m > 0.0012 || m < 0.0008) << "bin " << k << " magnitude " << m;
    // Maps -60 dB to 0 and 0 dB to 1. A magnitude of 0.1 is -20 dB and gives 40 / 60 ≈ 0.67; 0.001
    // is exactly -60 dB, where the scale ends.
    fresh.push_back(m <= 0.001 ? 0.0 : std::clamp((20.0 * std::log10(m) + 60.0) / 60.0, 0.0, 1.0));
  }
  return fresh;
}

TEST_F(Gain, SpectrumRowMatchesItsDefinition) {
  // Loud noise before the window, which a wrongly placed window would pick up; then two tones (bins 4 and
  // 12), a small offset and a ramp, so every bin has something in it.
  std::vector<std::int16_t> first(960);
  // Unsigned arithmetic wraps in a defined way, so this seed gives the same noise on each run and
  // machine.
  std::uint32_t seed = 12345;
  for (auto& s : first) {
    seed = seed * 1664525u + 1013904223u;
    // The upper 16 bits, 0 to 65535, shifted down to the full sample range of -32768 to 32767.
    s = static_cast<std::int16_t>(static_cast<std::int32_t>(seed >> 16) - 32768);
  }
  std::vector<std::int16_t> second = first;
  for (std::size_t j = 0; j < 64; ++j) {
    const double t = static_cast<double>(j);
    second[960 - 64 + j] = static_cast<std::int16_t>(12000.0 * std::sin(2.0 * std::numbers::pi * 4.0 * t / 64.0) +
                                                     3000.0 * std::cos(2.0 * std::numbers::pi * 12.0 * t / 64.0) +
                                                     40.0 * t - 500.0);
  }
  const auto fresh1 = reference_spectrum(first);
  const auto fresh2 = reference_spectrum(second);

  // condition_chunk changes its argument, so it is given copies; the references above were
  // computed from the originals.
  auto chunk = first;
  soniox::condition_chunk(chunk);
  chunk = second;
  soniox::condition_chunk(chunk);
  const auto row = soniox::audio_spectrum_slot().get();
  for (std::size_t b = 0; b < 32; ++b) {
    SCOPED_TRACE(::testing::Message() << "bin " << b + 1);
    // Two chunks from an empty spectrum: 0.4 × (0.6 × first) + 0.6 × second.
    EXPECT_NEAR(row[b], 0.4 * 0.6 * fresh1[b] + 0.6 * fresh2[b], 2e-5);
  }
  // Indices are one below the bin numbers: 3 is the strong tone, 11 the weaker one, and 7 lies
  // between them with no tone.
  EXPECT_GT(row[3], row[11]);
  EXPECT_GT(row[11], row[7]);
}

TEST_F(Gain, AutomaticGainThresholds) {
  struct Case {
    float gain, smoothed, expected;
  };
  // Above 0.85 the gain is multiplied by 0.97; strictly between 0.01 and 0.15 by 1.008; elsewhere,
  // limits included, it stays. The result is held within 0.5 to 4: 0.51 × 0.97 = 0.4947 becomes
  // 0.5, and 3.99 × 1.008 ≈ 4.02 becomes 4.
  const Case cases[] = {
      {2.0f, 0.85f, 2.0f},           {2.0f, 0.8500001f, 2.0f * 0.97f}, {2.0f, 0.15f, 2.0f},
      {2.0f, 0.1499999f, 2.0f * 1.008f}, {2.0f, 0.011f, 2.0f * 1.008f}, {2.0f, 0.01f, 2.0f},
      {2.0f, 0.0f, 2.0f},            {0.5f, 0.99f, 0.5f},            {4.0f, 0.1f, 4.0f},
      {0.51f, 0.9f, 0.5f},           {3.99f, 0.1f, 4.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "gain " << c.gain << " smoothed " << c.smoothed);
    EXPECT_EQ(soniox::agc_adjusted_gain(c.gain, c.smoothed), c.expected);
  }
}

TEST_F(Gain, AutomaticGainFollowsSmoothedPeak) {
  AGC_ENABLED = true;
  MIC_GAIN.store(2.0f);

  // 0.85 × 1.0 is exactly 0.85: not above the threshold.
  AGC_SMOOTHED_PEAK.store(1.0f);
  auto silent = constant(0);
  soniox::condition_chunk(silent);
  EXPECT_EQ(AGC_SMOOTHED_PEAK.load(), 0.85f);
  EXPECT_EQ(MIC_GAIN.load(), 2.0f);

  // Quiet but not silent: each chunk raises the gain by 0.8 percent.
  AGC_SMOOTHED_PEAK.store(0.1f);
  // The smoothed peak falls from 0.1 to 0.085, which is still inside the range that raises the
  // gain.
  soniox::condition_chunk(silent);
  EXPECT_EQ(MIC_GAIN.load(), 2.0f * 1.008f);

  // From a smoothed peak of 0, silence never moves the gain.
  AGC_SMOOTHED_PEAK.store(0.0f);
  MIC_GAIN.store(2.0f);
  for (int i = 0; i < 20; ++i) soniox::condition_chunk(silent);
  EXPECT_EQ(MIC_GAIN.load(), 2.0f);

  // Clipping chunks lower it by 3 percent a chunk, until the gain no longer clips.
  MIC_GAIN.store(4.0f);
  AGC_SMOOTHED_PEAK.store(1.0f);
  float expected = 4.0f;
  for (int i = 0; i < 3; ++i) {
    auto loud = constant(32767);
    soniox::condition_chunk(loud);
    expected *= 0.97f;
    EXPECT_EQ(MIC_GAIN.load(), expected);
  }
  // The peak is measured after the gain, so lowering the gain lowers the peak as well. Full-scale
  // input at gain g peaks near g, and the steps stop once that is no longer above 0.85, well
  // before the lower limit of 0.5.
  for (int i = 0; i < 200; ++i) {
    auto loud = constant(32767);
    soniox::condition_chunk(loud);
  }
  EXPECT_GT(MIC_GAIN.load(), 0.5f);
  EXPECT_LT(MIC_GAIN.load(), 0.9f);
}

TEST_F(Gain, ManualGainIsClampedAndHoldsTheAutomaticGain) {
  AGC_ENABLED = true;
  soniox::set_mic_gain(10.0f);
  EXPECT_EQ(MIC_GAIN.load(), 4.0f);
  soniox::set_mic_gain(0.1f);
  EXPECT_EQ(MIC_GAIN.load(), 0.5f);
  EXPECT_GT(AGC_MANUAL_OVERRIDE_TS.load(), 0u);

  // A recent manual change holds back the smoothed peak as well as the gain. The full-scale chunk
  // would otherwise have moved the stored 0.5.
  AGC_SMOOTHED_PEAK.store(0.5f);
  auto loud = constant(32767);
  soniox::condition_chunk(loud);
  EXPECT_EQ(AGC_SMOOTHED_PEAK.load(), 0.5f);
  EXPECT_EQ(MIC_GAIN.load(), 0.5f);
}

TEST_F(Gain, DisabledAutomaticGainKeepsSmoothedPeak) {
  soniox::set_auto_gain(false);
  // Switching automatic gain off freezes the smoothed peak too: a loud chunk leaves it at 0.3.
  AGC_SMOOTHED_PEAK.store(0.3f);
  auto loud = constant(32767);
  soniox::condition_chunk(loud);
  EXPECT_EQ(AGC_SMOOTHED_PEAK.load(), 0.3f);
  EXPECT_EQ(MIC_GAIN.load(), 1.0f);
}

}  // namespace

namespace {

TEST_F(Gain, GainMatchesStdRoundForEverySample) {
  std::vector<std::int16_t> all(65536);
  // Covers each possible sample value once, from -32768 at index 0 to 32767 at index 65535.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int16_t>(static_cast<int>(i) - 32768);
  for (const float g : {0.5f, 0.97f, 1.02f, 1.5f, 2.0f * 1.008f * 1.008f, 3.88f, 4.0f}) {
    SCOPED_TRACE(g);
    MIC_GAIN.store(g);
    auto chunk = all;
    soniox::condition_chunk(chunk);
    for (std::size_t i = 0; i < all.size(); ++i) {
      // The product is formed in float, as a double could round differently near a half. Clamping
      // comes before the cast, because converting an out-of-range float to a 16-bit integer is
      // undefined.
      const float expected = std::clamp(std::round(static_cast<float>(all[i]) * g), -32768.0f, 32767.0f);
      ASSERT_EQ(chunk[i], static_cast<std::int16_t>(expected)) << all[i];
    }
  }
}

}  // namespace
