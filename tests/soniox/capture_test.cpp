/*
 * Drives capture by filling a batch directly, by calling the microphone and system audio handlers
 * with hand-made input, and by feeding simulated devices and streams. The results are read from
 * the batch, the queue, the recording and the draft file. Simulator settings, the pause flag and
 * the drop counter are global, so tests set or restore them around each case. Counts from queued()
 * start again after each call, which lets one test check several feeds in turn.
 */
#include "soniox/capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <iterator>

#include "capture_fixture.hpp"
#include "platform/sim/audio_sim.hpp"
#include "platform/sim/system_audio_sim.hpp"

namespace {

using platform::audio::SampleFormat;
using platform::audio::sim::DeviceSpec;
namespace sim_audio = platform::audio::sim;
namespace sc = platform::system_audio;

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Capture : public CaptureFixture {
 protected:
  // Takes the batch mutex, as the samples are shared state, and appends without flushing, so a
  // test decides when flush_batch runs.
  void fill(soniox::Batch& batch, std::size_t n, std::int16_t value = 100) {
    std::lock_guard g(batch.mutex);
    batch.samples.insert(batch.samples.end(), n, value);
  }
};

TEST_F(Capture, BatchIsTakenWholeOnceItHoldsSixtyMilliseconds) {
  auto batch = soniox::make_batch();
  // One sample short of the 960 that make 60 ms at 16 kHz, so the flush must leave the batch as it
  // was.
  fill(*batch, 959);
  soniox::flush_batch(*batch, soniox::kBatchSize, tx_);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(batch->samples.size(), 959u);

  // 959 + 67 = 1026 samples, and all of them go out as one chunk of 2052 bytes. A flush that cut
  // exactly 960 would leave 66 behind. The value 100 appears as bytes 100 and 0, which fixes
  // little-endian order.
  fill(*batch, 67);
  soniox::flush_batch(*batch, soniox::kBatchSize, tx_);
  const auto chunks = queued();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), 2052u);
  EXPECT_EQ(chunks[0][0], 100);
  EXPECT_EQ(chunks[0][1], 0);
  EXPECT_TRUE(batch->samples.empty());
  // The emptied batch must still have its reserved room, so that refilling it does not begin with
  // a reallocation.
  EXPECT_GE(batch->samples.capacity(), soniox::kBatchRoom);
  EXPECT_EQ(*soniox::audio_buffer_slot().lock(), chunks[0]);
}

// Runs the same 960-sample flush against a queue with room, a full one and a closed one. The
// recording and the draft must get their 1920 bytes in all three cases, so a slow or departed
// receiver costs no saved audio. Only the full queue raises the drop counter.
TEST_F(Capture, QueueOfferNeverWaitsAndRecordingAndDraftComeFirst) {
  enum class Queue { Room, Full, Closed };
  struct Case {
    const char* name;
    Queue queue;
    std::size_t queued;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"room", Queue::Room, 1, 0},
      {"full: dropped and counted", Queue::Full, 0, 1},
      {"closed: dropped silently", Queue::Closed, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter and the recording are global and would otherwise carry over from the previous
    // case.
    soniox::DROPPED_CHUNKS = 0;
    soniox::audio_buffer_slot().put({});
    auto [tx, rx] = util::make_queue<soniox::AudioChunk>(1);
    if (c.queue == Queue::Full) {
      // A two-byte filler takes the single place in the queue, leaving no room for the chunk under
      // test.
      ASSERT_EQ(tx.try_send({1, 2}), util::SendStatus::Sent);
    }
    if (c.queue == Queue::Closed) rx.close();
    // The same draft id is used in each case, and the file must hold exactly 1920 bytes each time,
    // so opening has to start the file afresh rather than append.
    soniox::open_draft_writer(app_->handle(), "d");

    auto batch = soniox::make_batch();
    fill(*batch, 960, 7);
    soniox::flush_batch(*batch, soniox::kBatchSize, tx);

    std::size_t got = 0;
    std::optional<soniox::AudioChunk> item;
    while (rx.try_receive(item) == util::Receiver<soniox::AudioChunk>::Poll::Item) {
      // Counts chunks by size so that the filler of the full case, which is also received here, is
      // not mistaken for the flushed audio.
      if (item->size() == 1920) ++got;
    }
    EXPECT_EQ(got, c.queued);
    EXPECT_EQ(soniox::DROPPED_CHUNKS.load(), c.dropped);
    EXPECT_EQ(soniox::audio_buffer_slot().lock()->size(), 1920u);
    EXPECT_EQ(read_all(data_dir_ / "drafts" / "d.pcm").size(), 1920u);
    soniox::close_draft_writer();
  }
}

// The limit is exclusive: one below it still has room, the limit itself has none. The function is
// given a single size, so the answer does not depend on how large the next chunk is.
TEST_F(Capture, RecordingStopsGrowingAtTheCap) {
  EXPECT_TRUE(soniox::recording_has_room(0));
  EXPECT_TRUE(soniox::recording_has_room(230'399'999));
  EXPECT_FALSE(soniox::recording_has_room(230'400'000));
  EXPECT_FALSE(soniox::recording_has_room(230'401'920));
}

TEST_F(Capture, PausedOrStoppedAudioReachesNothing) {
  soniox::open_draft_writer(app_->handle(), "p");
  soniox::MicContext ctx{running_, soniox::make_batch(), tx_, 1, soniox::kBatchSize, 16000, 16000};
  // 1000 samples exceed the batch size, so one accepted callback is enough to send a chunk and
  // nothing has to build up first.
  const std::vector<float> buffer(1000, 0.25f);

  soniox::PAUSED = true;
  soniox::on_mic_data_f32(ctx, buffer);
  // The pause is lifted before the running flag is cleared, so the second callback is blocked by
  // that flag alone.
  soniox::PAUSED = false;
  *running_ = false;
  soniox::on_mic_data_f32(ctx, buffer);
  EXPECT_TRUE(ctx.batch->samples.empty());
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(soniox::audio_buffer_slot().lock()->empty());
  EXPECT_TRUE(read_all(data_dir_ / "drafts" / "p.pcm").empty());

  *running_ = true;
  soniox::on_mic_data_f32(ctx, buffer);
  EXPECT_EQ(queued().size(), 1u);
  // 2000 bytes are the 1000 samples of the last callback; had either earlier buffer been held back
  // and written later, the file would be longer.
  EXPECT_EQ(read_all(data_dir_ / "drafts" / "p.pcm").size(), 2000u);
}

// Each callback brings 512 stereo frames, which become 171 samples at 16 kHz because 512 / 3 is
// rounded up. Five callbacks give 855 samples, below the 960 needed, and the sixth brings 1026,
// which leave together as 2052 bytes.
TEST_F(Capture, StereoFloatAt48kHzBecomesSixteenKilohertzChunks) {
  soniox::MicContext ctx{running_, soniox::make_batch(), tx_, 2, soniox::kBatchSize, 48000, 16000};
  std::vector<float> buffer(512 * 2);
  for (std::size_t i = 0; i < buffer.size(); i += 2) {
    buffer[i] = 0.5f;
    buffer[i + 1] = 0.0f;
  }
  for (int i = 0; i < 5; ++i) soniox::on_mic_data_f32(ctx, buffer);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(ctx.batch->samples.size(), 5u * 171u);
  soniox::on_mic_data_f32(ctx, buffer);
  const auto chunks = queued();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), 6u * 171u * 2u);
  std::int16_t first;
  std::memcpy(&first, chunks[0].data(), 2);
  // The channels average to 0.25, and 0.25 × 32767 = 8191.75 is cut to 8191, not rounded.
  EXPECT_EQ(first, 8191);
}

// A device spec with the given changes over a default-flagged 16 kHz mono 16-bit input.
DeviceSpec dev(std::string name, const std::function<void(DeviceSpec&)>& change = nullptr) {
  DeviceSpec d;
  d.name = std::move(name);
  d.channels = 1;
  d.rate = 16000;
  d.format = SampleFormat::I16;
  // Runs after the defaults so that a change can override them. The check is needed because
  // calling an empty std::function throws.
  if (change) change(d);
  return d;
}

platform::system_audio::sim::Settings sc_settings(const std::function<void(platform::system_audio::sim::Settings&)>& change) {
  platform::system_audio::sim::Settings s;
  change(s);
  return s;
}

class MicStart : public CaptureFixture {
 protected:
  static std::vector<std::uint8_t> i16_pcm(std::size_t frames) {
    return bytes_of(std::vector<std::int16_t>(frames, 1000));
  }
};

// Walks through the stages at which a start can fail, from listing devices to playing the stream,
// and checks that the error names the stage and keeps the device's own text.
TEST_F(MicStart, FailuresCarryTheirMessages) {
  struct Case {
    const char* name;
    std::vector<DeviceSpec> devices;
    std::optional<std::string> enumerate_error;
    std::optional<std::string> device;
    const char* error;
  };
  // Marks the device as default before applying the change, so a case can still take the flag
  // away.
  auto mic = [](const std::function<void(DeviceSpec&)>& change) {
    return dev("Mic", [&](DeviceSpec& d) {
      d.is_default = true;
      change(d);
    });
  };
  // Only the enumeration case passes a device name; without one the list is not consulted and that
  // error would not show. The others go straight to the default device.
  const Case cases[] = {
      {"enumeration fails with a name", {mic([](DeviceSpec&) {})}, "no host", "Mic",
       "Failed to enumerate devices: no host"},
      {"no default device", {mic([](DeviceSpec& d) { d.is_default = false; })}, {}, {},
       "No microphone found. Please connect a microphone and try again."},
      {"default is not an input", {mic([](DeviceSpec& d) { d.input = false; })}, {}, {},
       "No microphone found. Please connect a microphone and try again."},
      {"config unreadable", {mic([](DeviceSpec& d) { d.config_error = "busy"; })}, {}, {},
       "Failed to get audio config: busy"},
      {"32-bit integer samples", {mic([](DeviceSpec& d) { d.format = SampleFormat::I32; })}, {}, {},
       "Unsupported sample format: I32"},
      {"build fails", {mic([](DeviceSpec& d) { d.build_error = "no unit"; })}, {}, {},
       "Failed to build audio stream: no unit"},
      {"play fails", {mic([](DeviceSpec& d) { d.play_error = "denied"; })}, {}, {}, "Failed to start audio capture: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_audio::host()->set_devices(c.devices, c.enumerate_error);
    auto r = soniox::start_mic_capture(tx_, running_, c.device);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(MicStart, WithoutANameEnumerationIsNotNeeded) {
  // The device list carries the same error that fails a start by name, yet a start without a name
  // must succeed.
  sim_audio::host()->set_devices(
      {dev("Mic", [](DeviceSpec& d) { d.is_default = true; })}, "no host");
  auto r = soniox::start_mic_capture(tx_, running_, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sample_rate, 16000u);
}

TEST_F(MicStart, NamedDeviceFirstMatchElseDefaultWithALine) {
  // The first "Twin" is 16 kHz mono 16-bit, the second 48 kHz float: only the first turns 960 16-bit
  // frames into one chunk.
  sim_audio::host()->set_devices({
      dev("Speaker", [](DeviceSpec& d) { d.input = false; }),
      dev("Broken", [](DeviceSpec& d) { d.name_error = "unreadable"; }),
      dev("Twin"),
      dev("Twin", [](DeviceSpec& d) {
        d.rate = 48000;
        d.format = SampleFormat::F32;
      }),
      dev("Builtin", [](DeviceSpec& d) { d.is_default = true; }),
  });
  {
    // The capture lives until the end of this block, so it has ended before the fallback cases
    // start theirs.
    auto r = soniox::start_mic_capture(tx_, running_, "Twin");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sim_audio::host()->feed_and_wait("Twin", i16_pcm(960), 960), 960u);
    EXPECT_EQ(queued().size(), 1u);
  }
  // Each name misses for a different reason: absent, output only, unreadable, and differing only
  // in case. All must fall back to the default device with a line on stderr.
  for (const char* name : {"Missing", "Speaker", "Broken", "twin"}) {
    SCOPED_TRACE(name);
    ::testing::internal::CaptureStderr();
    auto r = soniox::start_mic_capture(tx_, running_, std::string(name));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("[Orvane] Device '{}' not found, falling back to default\n", name));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sim_audio::host()->feed_and_wait("Builtin", i16_pcm(960), 960), 960u);
    EXPECT_EQ(queued().size(), 1u);
  }
}

TEST_F(MicStart, ReleasingTheStreamEndsCaptureAndUnplugReportsALine) {
  sim_audio::host()->set_devices(
      {dev("Usb", [](DeviceSpec& d) {
        d.channels = 2;
        d.is_default = true;
      })});
  auto r = soniox::start_mic_capture(tx_, running_, "Usb");
  ASSERT_TRUE(r) << r.error();
  // Hands ownership of the stream to the slot, so emptying the slot later is what ends the
  // capture.
  soniox::mic_stream_slot().put(std::move(r->stream));
  // Two interleaved channels need 1920 values for 960 frames, which mix down to 960 samples and so
  // one chunk.
  EXPECT_EQ(sim_audio::host()->feed_and_wait("Usb", i16_pcm(2 * 960), 960), 960u);
  EXPECT_EQ(queued().size(), 1u);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sim_audio::host()->unplug("Usb"), 1u);
  // The error line is expected once the simulator has been drained, so this must stay ahead of
  // reading stderr.
  sim_audio::host()->drain();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sim-audio] Audio capture error: device 'Usb' is no longer available\n");
  EXPECT_EQ(sim_audio::host()->feed_and_wait("Usb", i16_pcm(2 * 960), 960), 0u);

  soniox::mic_stream_slot().put(std::nullopt);
  // A device of the same name returns after the stream was released; feeding it reaches 0 frames,
  // so the old capture must not pick it up again.
  sim_audio::host()->set_devices(
      {dev("Usb", [](DeviceSpec& d) {
        d.channels = 2;
        d.is_default = true;
      })});
  EXPECT_EQ(sim_audio::host()->feed_and_wait("Usb", i16_pcm(2 * 960), 960), 0u);
}

TEST_F(MicStart, ListsInputDevicesWithKeysInOrder) {
  sim_audio::host()->set_devices({});
  EXPECT_EQ(soniox::list_audio_devices()->dump(), "[]");

  // Output devices and devices with unreadable names are left out without failing the listing, and
  // the rest keep the host's order.
  sim_audio::host()->set_devices({
      dev("A"),
      dev("Out", [](DeviceSpec& d) { d.input = false; }),
      dev("Hidden", [](DeviceSpec& d) { d.name_error = "no name"; }),
      dev("B", [](DeviceSpec& d) { d.is_default = true; }),
  });
  EXPECT_EQ(soniox::list_audio_devices()->dump(),
            R"([{"id":"A","isDefault":false,"name":"A"},{"id":"B","isDefault":true,"name":"B"}])");

  // When the default device has no readable name, no other entry is marked default in its place.
  sim_audio::host()->set_devices({dev("A",
                                      [](DeviceSpec& d) {
                                        d.is_default = true;
                                        d.name_error = "no name";
                                      }),
                                  dev("B")});
  EXPECT_EQ(soniox::list_audio_devices()->dump(), R"([{"id":"B","isDefault":false,"name":"B"}])");

  sim_audio::host()->set_devices({dev("A")}, "gone");
  EXPECT_EQ(soniox::list_audio_devices().error(), "Failed to enumerate devices: gone");
  EXPECT_TRUE(soniox::has_system_audio_support());
}

// A sample buffer made in the test, for the handler's decoding rules.
class FakeSampleBuffer : public sc::SampleBuffer {
 public:
  explicit FakeSampleBuffer(std::vector<sc::AudioBuffer> list) : list_(std::move(list)) {}
  // Returns a view into the object's own list, valid only while the object lives; the sample bytes
  // behind it belong to the test.
  util::Result<std::span<const sc::AudioBuffer>> audio_buffer_list() const override {
    return std::span<const sc::AudioBuffer>(list_);
  }

 private:
  std::vector<sc::AudioBuffer> list_;
};

// The format is inferred from the byte count. 8 bytes could be four 16-bit samples but are read as
// two floats; 6 bytes do not divide into floats, so they become three 16-bit samples; 7 fit
// neither and add nothing.
TEST_F(Capture, SystemAudioBuffersAreReadBySize) {
  const std::uint8_t data[8] = {};
  struct Case {
    const char* name;
    std::uint32_t channels, size;
    const void* data;
    std::size_t samples;
  };
  const Case cases[] = {
      {"8 bytes: two floats", 1, 8, data, 2},   {"6 bytes: three 16-bit samples", 1, 6, data, 3},
      {"7 bytes: nothing", 1, 7, data, 0},      {"empty", 1, 0, data, 0},
      {"no data", 1, 8, nullptr, 0},            {"stereo floats mix to one", 2, 8, data, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = soniox::make_batch();
    soniox::SystemAudioHandler handler(tx_, running_, batch, soniox::kBatchSize, 16000, 16000);
    handler.did_output_sample_buffer(FakeSampleBuffer({{c.channels, c.size, c.data}}), sc::OutputType::Audio);
    // These few samples stay far below the batch size, so they can be counted in the batch before
    // any flush.
    EXPECT_EQ(batch->samples.size(), c.samples);
  }
}

TEST_F(Capture, SystemAudioStartFailures) {
  struct Case {
    const char* name;
    platform::system_audio::sim::Settings settings;
    const char* error;
  };
  const Case cases[] = {
      {"no permission", sc_settings([](auto& s) { s.permission = false; }),
       "Screen Recording permission required. Please enable it in System Settings → Privacy & Security → "
       "Screen & System Audio Recording for Orvane. Error: the user declined screen and system audio recording"},
      {"no display", sc_settings([](auto& s) { s.displays = 0; }), "No display found for system audio capture"},
      {"start fails", sc_settings([](auto& s) { s.start_error = "stream failed"; }),
       "Failed to start system audio capture. Make sure Screen Recording permission is enabled. Error: stream failed"},
  };
  // The starting line is printed before anything can fail, so it is expected in each case. A
  // failed start must also leave no stream capturing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sc::sim::configure(c.settings);
    ::testing::internal::CaptureStderr();
    auto r = soniox::start_system_capture(tx_, running_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Orvane] Starting system audio capture via ScreenCaptureKit\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(sc::sim::capturing_streams().empty());
  }
  // The simulator configuration is global; defaults are restored for the tests that follow.
  sc::sim::configure({});
}

TEST_F(Capture, SystemAudioCapturesTheFirstDisplayAtFortyEightKilohertzMono) {
  sc::sim::configure(sc_settings([](auto& s) { s.displays = 2; }));
  ::testing::internal::CaptureStderr();
  auto r = soniox::start_system_capture(tx_, running_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Orvane] Starting system audio capture via ScreenCaptureKit\n"
            "[Orvane] System audio capture started (48000Hz → 16000Hz)\n");
  ASSERT_TRUE(r) << r.error();
  const auto streams = sc::sim::capturing_streams();
  ASSERT_EQ(streams.size(), 1u);
  const auto& cfg = streams[0].configuration;
  // With two displays present, the first one, id 1, has to be chosen.
  EXPECT_EQ(streams[0].filter.display.display_id, 1u);
  EXPECT_TRUE(streams[0].filter.excluding_windows.empty());
  EXPECT_EQ(std::tie(cfg.width, cfg.height, cfg.captures_audio, cfg.excludes_current_process_audio, cfg.sample_rate,
                     cfg.channel_count),
            std::make_tuple(2u, 2u, true, true, 48000u, 1u));

  // 2,880 floats at 48 kHz are 960 samples at 16 kHz: one chunk; while paused, none.
  const auto floats = bytes_of(std::vector<float>(2880, 0.5f));
  soniox::PAUSED = true;
  // The stream still takes delivery while paused, hence 1, but the handler discards the audio.
  EXPECT_EQ(sc::sim::feed_and_wait(std::vector<sc::sim::FedBuffer>{{1, floats}}), 1u);
  EXPECT_TRUE(queued().empty());
  soniox::PAUSED = false;
  // A sample without a buffer list is delivered and ignored; the single chunk counted below comes
  // from the feed after it.
  EXPECT_EQ(sc::sim::feed_and_wait(std::nullopt), 1u);
  EXPECT_EQ(sc::sim::feed_and_wait(std::vector<sc::sim::FedBuffer>{{1, floats}}), 1u);
  EXPECT_EQ(queued().size(), 1u);

  // Dropping the stream ends the capture, so the next feed finds no receiver and returns 0.
  r->stream.reset();
  EXPECT_EQ(sc::sim::feed_and_wait(std::vector<sc::sim::FedBuffer>{{1, floats}}), 0u);
  sc::sim::configure({});
}

}  // namespace
