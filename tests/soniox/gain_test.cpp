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
    EXPECT_EQ(chunk.back(), c.out);
  }
}

TEST_F(Gain, LevelsCountMinus32768AsFullPeak) {
  auto chunk = constant(0);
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
  for (const float bin : soniox::audio_spectrum_slot().get()) EXPECT_EQ(bin, 0.4f);
}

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

TEST_F(Gain, AutomaticGainThresholds) {
  struct Case {
    float gain, smoothed, expected;
  };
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

  AGC_SMOOTHED_PEAK.store(0.5f);
  auto loud = constant(32767);
  soniox::condition_chunk(loud);
  EXPECT_EQ(AGC_SMOOTHED_PEAK.load(), 0.5f);
  EXPECT_EQ(MIC_GAIN.load(), 0.5f);
}

TEST_F(Gain, DisabledAutomaticGainKeepsSmoothedPeak) {
  soniox::set_auto_gain(false);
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
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int16_t>(static_cast<int>(i) - 32768);
  for (const float g : {0.5f, 0.97f, 1.02f, 1.5f, 2.0f * 1.008f * 1.008f, 3.88f, 4.0f}) {
    SCOPED_TRACE(g);
    MIC_GAIN.store(g);
    auto chunk = all;
    soniox::condition_chunk(chunk);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const float expected = std::clamp(std::round(static_cast<float>(all[i]) * g), -32768.0f, 32767.0f);
      ASSERT_EQ(chunk[i], static_cast<std::int16_t>(expected)) << all[i];
    }
  }
}

}  // namespace
