/*
 * Checks the JSON interface of the simulated audio hosts, with answers compared as compact JSON or
 * as error text. Settings and unplug requests return their answer, while feeds pass it to a
 * callback. The requests act on the same hosts that sim::host() hands out, so a test can configure
 * through JSON and then open streams through the native interface.
 */
#include "platform/sim/audio_protocol.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/sim/audio_sim.hpp"
#include "platform/sim/system_audio_sim.hpp"
#include "util/base64.hpp"

namespace {

using nlohmann::json;

std::string answer_of(const platform::sim::Answer& a) { return a ? a->dump() : "error: " + a.error(); }

// Blocks until the callback has delivered the answer, which keeps the promise it refers to alive
// until then. There is no time-out: an action that never answers hangs the test.
template <class F>
std::string await_answer(F&& action, const json& request) {
  std::promise<std::string> answered;
  auto got = answered.get_future();
  action(request, [&answered](platform::sim::Answer a) { answered.set_value(answer_of(a)); });
  return got.get();
}

TEST(AudioProtocol, DevicesFeedAndUnplug) {
  // The second device leaves out channels, rate and default, and both error fields are null:
  // omitted and null fields are accepted.
  EXPECT_EQ(answer_of(platform::sim::audio_devices(json::parse(R"({"devices":[
      {"name":"Mic","channels":1,"rate":16000,"format":"i16","default":true},
      {"name":"Line","format":"i32","input":false,"name_error":null}],"enumerate_error":null})"))),
            "{}");
  auto host = platform::audio::sim::host();
  auto mic = host->default_input_device();
  ASSERT_TRUE(mic);
  auto stream = mic->build_input_stream_i16({1, 16000}, [](std::span<const std::int16_t>) {}, [](const std::string&) {});
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());

  // 2000 bytes are 1000 samples of 16 bits, which is 1000 frames on this one-channel device.
  const auto pcm = util::base64_encode(std::vector<std::uint8_t>(2000, 0));
  EXPECT_EQ(await_answer(platform::sim::audio_feed, json{{"device", "Mic"}, {"pcm_b64", pcm}, {"pace", 0}}),
            R"({"delivered_frames":1000})");
  // Feeding an unknown device is not an error; it reaches no stream and counts zero frames.
  EXPECT_EQ(await_answer(platform::sim::audio_feed, json{{"device", "Nope"}, {"pcm_b64", pcm}, {"pace", 0}}),
            R"({"delivered_frames":0})");
  EXPECT_EQ(answer_of(platform::sim::audio_unplug(json{{"device", "Mic"}})), R"({"stopped_streams":1})");
}

TEST(AudioProtocol, MalformedRequestsAreRefused) {
  struct Case {
    json request;
    const char* error;
  };
  // Each request has one fault, and the message names the place by its index in the array. A
  // channel count of -1 falls just below the accepted range.
  const Case devices[] = {
      {json::object(), "error: audio.devices: devices must be an array"},
      {json::parse(R"({"devices":[{"channels":1}]})"), "error: audio.devices: devices[0].name is required"},
      {json::parse(R"({"devices":[{"name":"A","format":"x"}]})"), "error: audio.devices: devices[0].format 'x' is unknown"},
      {json::parse(R"({"devices":[{"name":"A","channels":-1}]})"),
       "error: audio.devices: devices[0].channels must be a whole number from 0 to 65535"},
  };
  for (const auto& c : devices) EXPECT_EQ(answer_of(platform::sim::audio_devices(c.request)), c.error);

  EXPECT_EQ(await_answer(platform::sim::audio_feed, json{{"device", "Mic"}, {"pcm_b64", "%%"}}),
            "error: audio.feed: pcm_b64 is not valid Base64");
  EXPECT_EQ(await_answer(platform::sim::audio_feed, json{{"device", "Mic"}, {"pcm_b64", ""}, {"pace", 2}}),
            "error: audio.feed: pace must be a whole number from 0 to 1");
  EXPECT_EQ(await_answer(platform::sim::system_audio_feed, json{{"buffers", 3}}),
            "error: system_audio.feed: buffers must be an array");
}

TEST(AudioProtocol, SystemAudioSettingsAndFeed) {
  EXPECT_EQ(answer_of(platform::sim::system_audio(json{{"permission", false}, {"displays", 2}})), "{}");
  EXPECT_FALSE(platform::system_audio::sim::host()->current_shareable_content());
  // This request leaves out permission and the content is available again, so a request replaces
  // the earlier settings instead of merging with them. The null start_error means that starting
  // succeeds, as the capture below shows.
  EXPECT_EQ(answer_of(platform::sim::system_audio(json{{"displays", 2}, {"start_error", nullptr}})), "{}");
  EXPECT_EQ(platform::system_audio::sim::host()->current_shareable_content()->displays.size(), 2u);

  struct Output : platform::system_audio::StreamOutput {
    std::vector<std::uint32_t> sizes;
    void did_output_sample_buffer(const platform::system_audio::SampleBuffer& b,
                                  platform::system_audio::OutputType) override {
      auto list = b.audio_buffer_list();
      // 99 marks a sample buffer without a buffer list, which keeps it apart from the sizes 8 and
      // 0 that the fed buffers give.
      if (!list) return sizes.push_back(99);
      for (const auto& buffer : *list) sizes.push_back(buffer.data_byte_size);
    }
  };
  auto output = std::make_shared<Output>();
  auto stream = platform::system_audio::sim::host()->make_stream({}, {});
  ASSERT_TRUE(stream->add_stream_output(output, platform::system_audio::OutputType::Audio));
  std::promise<std::optional<std::string>> started;
  stream->start_capture([&](std::optional<std::string> e) { started.set_value(e); });
  EXPECT_EQ(started.get_future().get(), std::nullopt);

  EXPECT_EQ(await_answer(platform::sim::system_audio_feed,
                         json::parse(R"({"buffers":[{"channels":2,"data_b64":"AAAAAAAAAAA="},{"channels":1,"data_b64":null}]})")),
            R"({"delivered_streams":1})");
  EXPECT_EQ(await_answer(platform::sim::system_audio_feed, json{{"no_buffer_list", true}}), R"({"delivered_streams":1})");
  // The first feed gives 8 for the buffer with data and 0 for the one whose data is null; the
  // second gives the 99.
  EXPECT_EQ(output->sizes, (std::vector<std::uint32_t>{8, 0, 99}));
  // Puts the defaults back, since the host is shared with whatever runs next in this process.
  platform::system_audio::sim::configure({});
}

}  // namespace
