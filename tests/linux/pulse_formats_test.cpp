/*
 * Checks, without a server, how PulseAudio's descriptions and data are turned into those of the
 * audio layer. Sample formats and sample specs are mapped one by one, with errors for what has no
 * counterpart or is invalid. FrameCarry is fed a row of fragments on one instance, since its
 * result depends on the bytes kept from earlier calls.
 */
#include "platform/linux/pulse_formats.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using platform::audio::SampleFormat;
using platform::pulse::FrameCarry;

TEST(PulseFormats, ServerFormatsMapToTheLayersFormats) {
  struct Case {
    pa_sample_format_t format;
    // nullopt stands for an expected error.
    std::optional<SampleFormat> expected;
  };
  // Both byte orders give the same format, and both 24-bit layouts, packed and in 32 bits, become
  // I32. A-law and mu-law are refused.
  const Case cases[] = {
      {PA_SAMPLE_S16LE, SampleFormat::I16},     {PA_SAMPLE_S16BE, SampleFormat::I16},
      {PA_SAMPLE_FLOAT32LE, SampleFormat::F32}, {PA_SAMPLE_FLOAT32BE, SampleFormat::F32},
      {PA_SAMPLE_S32LE, SampleFormat::I32},     {PA_SAMPLE_S24LE, SampleFormat::I32},
      {PA_SAMPLE_S24_32LE, SampleFormat::I32},  {PA_SAMPLE_U8, SampleFormat::U8},
      {PA_SAMPLE_ALAW, std::nullopt},           {PA_SAMPLE_ULAW, std::nullopt},
      {PA_SAMPLE_INVALID, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const auto got = platform::pulse::sample_format_of(c.format);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find("has no counterpart in the audio layer"), std::string::npos) << got.error();
    }
  }
}

TEST(PulseFormats, SupportedConfigIsTheSampleSpec) {
  const auto config = platform::pulse::supported_config(pa_sample_spec{PA_SAMPLE_S16LE, 44100, 2});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->channels, 2);
  EXPECT_EQ(config->sample_rate, 44100u);
  EXPECT_EQ(config->sample_format, SampleFormat::I16);

  // A rate of 0 makes the spec invalid and must give an error, not a configuration that divides by
  // zero later on.
  const auto invalid = platform::pulse::supported_config(pa_sample_spec{PA_SAMPLE_S16LE, 0, 2});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "the source reports an invalid sample spec");
}

TEST(PulseFormats, FramesSplitAcrossFragmentsAreJoined) {
  // Frames of 4 bytes (16-bit stereo); each row is one fragment and the bytes handed on after it.
  struct Step {
    std::vector<std::uint8_t> fragment;
    std::vector<std::uint8_t> handed_on;
  };
  // The first fragment has 6 bytes: one frame goes out and 5, 6 are kept. Adding 7 makes three,
  // still no frame. The next five bytes complete 5 to 8 and bring 9 to 12, so nothing is kept and
  // the last fragment passes through unchanged.
  const Step steps[] = {
      {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4}},
      {{7}, {}},
      {{8, 9, 10, 11, 12}, {5, 6, 7, 8, 9, 10, 11, 12}},
      {{}, {}},
      {{13, 14, 15, 16}, {13, 14, 15, 16}},
  };
  FrameCarry carry(4);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto out = carry.take(steps[i].fragment);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), steps[i].handed_on);
  }
}

}  // namespace
