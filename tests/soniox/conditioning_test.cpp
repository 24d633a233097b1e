/*
 * Pins the arithmetic that turns device audio into 16-bit mono at the target rate: mixing, float
 * conversion, resampling and rounding. Mixing and float conversion truncate toward zero, whereas
 * resampling rounds halves away from zero, so the expected values differ by one where the two are
 * confused. Each function is called directly with small tables of input.
 */
#include "soniox/conditioning.hpp"
#include "soniox/rounding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace {

using Samples = std::vector<std::int16_t>;

TEST(MonoMix, FloatFramesToConvertedSamples) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::uint16_t channels;
    Samples out;
  };
  const Case cases[] = {
      {"opposites cancel", {0.5f, -0.5f}, 2, {0}},
      {"full scale", {1.0f, 1.0f}, 2, {32767}},
      {"short last frame divides by the channel count", {0.25f, 0.75f, 0.5f}, 2, {16383, 8191}},
      {"no channels", {0.5f}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two frames come from {0.25, 0.75, 0.5}: the first averages 0.5 and gives 16383, and the lone
    // 0.5 is still divided by 2, giving 8191.
    EXPECT_EQ(soniox::f32_to_i16(soniox::mono_mix_f32(c.in, c.channels)), c.out);
  }
}

TEST(MonoMix, IntegerMeanTruncatesTowardZero) {
  struct Case {
    const char* name;
    Samples in;
    std::uint16_t channels;
    Samples out;
  };
  // The sums need more than 16 bits: -32768 + -32767 = -65535, whose half, -32767.5, truncates to
  // -32767.
  const Case cases[] = {
      {"most negative pair", {-32768, -32767}, 2, {-32767}},
      {"negative odd sum", {-3, 0}, 2, {-1}},
      {"positive odd sum", {3, 0}, 2, {1}},
      {"short last frame", {10, 20, 7}, 2, {15, 3}},
      {"three channels", {32767, 32767, 32767}, 3, {32767}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(soniox::mono_mix_i16(c.in, c.channels), c.out);
  }
}

TEST(FloatConversion, ClampsScalesAndTruncates) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // Scaling by 32767 on both sides means -1.0 gives -32767, not -32768. NaN needs its own rule, as
  // converting it to an integer is undefined in C++.
  const Case cases[] = {
      {1.5f, 32767},  {-1.5f, -32767}, {1.0f, 32767}, {-1.0f, -32767},
      {0.5f, 16383},  {-0.5f, -16383}, {0.0f, 0},     {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(soniox::f32_to_i16(c.in), c.out);
  }
}

TEST(Downsample, OutputLengths) {
  struct Case {
    std::size_t in;
    std::uint32_t from, to;
    std::size_t out;
  };
  // Lengths round up: 512 × 16000 / 44100 = 185.8 gives 186, and 441 gives exactly 160.
  const Case cases[] = {
      {480, 48000, 16000, 160}, {512, 48000, 16000, 171}, {0, 48000, 16000, 0},   {441, 44100, 16000, 160},
      {512, 44100, 16000, 186}, {160, 8000, 16000, 320},  {7, 16000, 16000, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in << " samples " << c.from << " -> " << c.to);
    Samples in(c.in);
    std::iota(in.begin(), in.end(), 0);
    EXPECT_EQ(soniox::downsample_pcm(in, c.from, c.to).size(), c.out);
  }
}

TEST(Downsample, InterpolatesAndRoundsHalvesAwayFromZero) {
  struct Case {
    const char* name;
    Samples in;
    std::uint32_t from, to;
    Samples out;
  };
  // Doubling the rate of {0, 1} reads positions 0, 0.5, 1 and 1.5. The half becomes 1, and the
  // position past the end repeats the last sample.
  const Case cases[] = {
      {"equal rates copy", {5, -7, 32767}, 16000, 16000, {5, -7, 32767}},
      {"every third sample", {0, 1, 2, 3, 4, 5, 6}, 48000, 16000, {0, 3, 6}},
      {"halves up", {0, 1}, 8000, 16000, {0, 1, 1, 1}},
      {"halves down", {0, -1}, 8000, 16000, {0, -1, -1, -1}},
      {"restarts from the first sample", {100, 200, 300}, 32000, 16000, {100, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(soniox::downsample_pcm(c.in, c.from, c.to), c.out);
  }
}

}  // namespace

namespace {

TEST(Rounding, MatchesStdRoundIncludingNearHalves) {
  // The largest double below 0.5: adding 0.5 to it rounds to 1.0, so an add-and-truncate version
  // would return 1 where std::round returns 0.
  const double near_half = std::nextafter(0.5, 0.0);
  const double cases[] = {0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, near_half, -near_half, 32766.5, -32767.5,
                          std::nextafter(2.5, 3.0), std::nextafter(-2.5, -3.0), 0.49, 131071.99};
  for (const double v : cases) {
    SCOPED_TRACE(v);
    EXPECT_EQ(soniox::round_half_away(v), static_cast<std::int64_t>(std::round(v)));
    // Narrowing can change the value, near_half becoming exactly 0.5, so the float overload is
    // compared with std::round of the narrowed number.
    const auto f = static_cast<float>(v);
    EXPECT_EQ(soniox::round_half_away(f), static_cast<std::int64_t>(std::round(f)));
  }
  // Steps through quarter fractions on both sides of zero, including exact halves such as 4.5 at i
  // = 3. ASSERT stops at the first mismatch instead of reporting thousands.
  for (int i = -70000; i <= 70000; ++i) {
    const float f = static_cast<float>(i) * 1.5f + 0.25f * static_cast<float>(i % 3);
    ASSERT_EQ(soniox::round_half_away(f), static_cast<std::int64_t>(std::round(f))) << f;
  }
}

}  // namespace
