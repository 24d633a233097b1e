/*
 * Tests the simulated audio host at its native interface. A test sets the device list, opens a
 * stream on the default device and feeds raw bytes, which the host cuts into buffers and passes to
 * the stream's callback on another thread. What arrives is collected in a Seen, which the tests
 * read after the call that waits for delivery. The remaining cases cover device errors, format and
 * sample rate checks, and format names.
 */
#include "platform/sim/audio_sim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using platform::audio::SampleFormat;
using platform::audio::sim::DeviceSpec;
using platform::audio::sim::Pace;
using platform::audio::sim::SimHost;

// Marks the device as the default, which open_i16 depends on because it asks the host for the
// default input device.
DeviceSpec device(std::string name, SampleFormat format, std::uint16_t channels, std::uint32_t rate) {
  DeviceSpec d;
  d.name = std::move(name);
  d.format = format;
  d.channels = channels;
  d.rate = rate;
  d.is_default = true;
  return d;
}

// Sample i has the value i, so a received value tells which position it was fed from. The bytes
// are in the machine's own order.
std::vector<std::uint8_t> i16_bytes(std::size_t samples) {
  std::vector<std::int16_t> s(samples);
  for (std::size_t i = 0; i < samples; ++i) s[i] = static_cast<std::int16_t>(i);
  std::vector<std::uint8_t> out(samples * 2);
  std::memcpy(out.data(), s.data(), out.size());
  return out;
}

// Written by the stream's callbacks under the mutex; thread keeps the id of the latest data
// callback.
struct Seen {
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  std::vector<std::int16_t> samples;
  std::vector<std::string> errors;
  std::thread::id thread;
};

// Both callbacks hold a reference to seen, so it must outlive the stream. The tests declare it
// before the stream, which is therefore destroyed first.
std::unique_ptr<platform::audio::Stream> open_i16(SimHost& host, Seen& seen) {
  auto dev = host.default_input_device();
  auto cfg = dev->default_input_config();
  auto stream = dev->build_input_stream_i16(
      cfg->config(),
      [&seen](std::span<const std::int16_t> data) {
        std::lock_guard g(seen.mutex);
        seen.thread = std::this_thread::get_id();
        seen.sizes.push_back(data.size());
        seen.samples.insert(seen.samples.end(), data.begin(), data.end());
      },
      [&seen](const std::string& e) {
        std::lock_guard g(seen.mutex);
        seen.errors.push_back(e);
      });
  EXPECT_TRUE(stream) << stream.error();
  return std::move(*stream);
}

TEST(SimAudio, FeedsInterleavedBuffersOnItsOwnThread) {
  SimHost host;
  host.set_devices({device("Mic", SampleFormat::I16, 2, 16000)});
  Seen seen;
  auto stream = open_i16(host, seen);

  // Not playing yet: nothing is delivered.
  EXPECT_EQ(host.feed_and_wait("Mic", i16_bytes(2000)), 0u);
  ASSERT_TRUE(stream->play());
  // 1,000 frames of two channels, in buffers of 512 frames; a trailing half frame is dropped.
  EXPECT_EQ(host.feed_and_wait("Mic", i16_bytes(2001), 512), 1000u);
  // Sizes count samples, not frames: 512 frames of two channels are 1024 samples, and the
  // remaining 488 frames are 976. Of the 2001 samples fed, the last would start a frame without
  // completing it.
  EXPECT_EQ(seen.sizes, (std::vector<std::size_t>{1024, 976}));
  EXPECT_EQ(seen.samples[1999], 1999);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(host.feed_and_wait("Other", i16_bytes(20)), 0u);

  ASSERT_TRUE(stream->pause());
  EXPECT_EQ(host.feed_and_wait("Mic", i16_bytes(20)), 0u);
  ASSERT_TRUE(stream->play());
  // The stream is dropped while it is playing, so the next feed finds no stream to deliver to.
  stream.reset();
  EXPECT_EQ(host.feed_and_wait("Mic", i16_bytes(20)), 0u);
  // Still the two buffers from the one feed that was made while playing.
  EXPECT_EQ(seen.sizes.size(), 2u);
}

TEST(SimAudio, RealTimePaceTakesTheAudiosDuration) {
  SimHost host;
  host.set_devices({device("Mic", SampleFormat::I16, 1, 16000)});
  Seen seen;
  auto stream = open_i16(host, seen);
  ASSERT_TRUE(stream->play());
  const auto start = std::chrono::steady_clock::now();
  // 1600 frames in buffers of 160 are ten buffers of 10 ms each at 16 kHz, 100 ms in all. Only a
  // lower bound is checked, as a busy machine may take longer.
  EXPECT_EQ(host.feed_and_wait("Mic", i16_bytes(1600), 160, Pace::RealTime), 1600u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(SimAudio, UnplugStopsTheStreamAndReportsTheError) {
  SimHost host;
  host.set_devices({device("Usb", SampleFormat::I16, 1, 16000)});
  Seen seen;
  auto stream = open_i16(host, seen);
  ASSERT_TRUE(stream->play());
  EXPECT_EQ(host.unplug("Usb"), 1u);
  // The error callback need not have run when unplug returns, so the host is drained before errors
  // is read.
  host.drain();
  EXPECT_EQ(seen.errors, (std::vector<std::string>{"device 'Usb' is no longer available"}));
  EXPECT_EQ(host.feed_and_wait("Usb", i16_bytes(20)), 0u);
  // An unplugged stream cannot be started again. The device list is empty afterwards, but asking
  // for it still succeeds.
  EXPECT_FALSE(stream->play());
  EXPECT_EQ(host.default_input_device(), nullptr);
  EXPECT_TRUE(host.devices()->empty());
}

TEST(SimAudio, DeviceQueriesAndBuildChecks) {
  SimHost host;
  auto odd = device("Odd", SampleFormat::I32, 1, 16000);
  odd.is_default = false;
  odd.name_error = "no name";
  odd.config_error = "no config";
  host.set_devices({odd, device("Mic", SampleFormat::F32, 1, 48000)}, std::nullopt);
  auto devices = host.devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  // A device's own errors fail just the query they belong to; listing the devices still works.
  // "Mic" is the default although it comes second, because the flag was cleared on "Odd".
  EXPECT_EQ((*devices)[0]->name().error(), "no name");
  EXPECT_EQ((*devices)[0]->default_input_config().error(), "no config");
  EXPECT_EQ(*host.default_input_device()->name(), "Mic");

  // A float device builds float streams only.
  auto mic = host.default_input_device();
  EXPECT_FALSE(mic->build_input_stream_i16({1, 48000}, nullptr, nullptr));
  EXPECT_TRUE(mic->build_input_stream_f32({1, 48000}, nullptr, nullptr));

  host.set_devices({}, "host failed");
  EXPECT_EQ(host.devices().error(), "host failed");
}

TEST(SimAudio, StreamsAreBuiltOnlyForTheRatesOfRealDevices) {
  struct Case {
    std::uint32_t rate;
    bool builds;
  };
  // Takes both sides of each limit, 7,999 and 8,000 as well as 384,000 and 384,001, along with the
  // extremes of the type.
  const Case cases[] = {{0, false},       {1, false},       {7'999, false}, {8'000, true},
                        {384'000, true}, {384'001, false}, {UINT32_MAX, false}};
  SimHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // set_devices replaces the list, so the device with the matching format is the default for
    // each build.
    host.set_devices({device("I", SampleFormat::I16, 2, c.rate)}, std::nullopt);
    auto i16 = host.default_input_device()->build_input_stream_i16({2, c.rate}, nullptr, nullptr);
    host.set_devices({device("F", SampleFormat::F32, 1, c.rate)}, std::nullopt);
    auto f32 = host.default_input_device()->build_input_stream_f32({1, c.rate}, nullptr, nullptr);
    EXPECT_EQ(i16.ok(), c.builds);
    EXPECT_EQ(f32.ok(), c.builds);
    if (!c.builds) {
      const auto expected = "a sample rate of " + std::to_string(c.rate) + " Hz is outside 8000 to 384000 Hz";
      EXPECT_EQ(i16.error(), expected);
      EXPECT_EQ(f32.error(), expected);
    }
  }
}

TEST(SampleFormats, ShortNames) {
  EXPECT_EQ(platform::audio::short_name(SampleFormat::I16), "I16");
  EXPECT_EQ(platform::audio::short_name(SampleFormat::F32), "F32");
  EXPECT_EQ(platform::audio::short_name(SampleFormat::I32), "I32");
  EXPECT_EQ(platform::audio::parse_sample_format("f32"), SampleFormat::F32);
  EXPECT_EQ(platform::audio::parse_sample_format("u8"), SampleFormat::U8);
  // A name must match in full; the beginning of a valid one is not enough.
  EXPECT_EQ(platform::audio::parse_sample_format("f3"), std::nullopt);
}

}  // namespace
