// The PulseAudio layer against the server of scripts/desktop_env: a null sink `orvane_null` as default
// sink and a pipe source `orvane_pipe` (fed through the FIFO at ORVANE_PIPE_SOURCE) as default source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/pulse.hpp"
#include "platform/linux/pulse_client.hpp"
#include "util/result.hpp"

namespace {

namespace audio = platform::audio;
namespace sa = platform::system_audio;
using namespace std::chrono_literals;
using platform::pulse::Client;

bool desktop() {
  // Unset, or set to anything but "1", counts as no desktop.
  const char* d = std::getenv("ORVANE_DESKTOP");
  return d && std::string(d) == "1";
}

// Skips without the test desktop; inside it, a server out of reach is a failure.
class PulseServer : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests themselves need not ask
    // for the server.
    if (!desktop()) GTEST_SKIP() << "needs the PulseAudio server of scripts/desktop_env";
    auto client = platform::pulse::shared_client();
    ASSERT_TRUE(client) << client.error();
  }
};

// The tone's power against its neighbours' (Goertzel at each frequency).
double power_at(const std::vector<float>& samples, double rate, double frequency) {
  // The angle the tone advances per sample, in radians: 1000 Hz at 48000 Hz gives about 0.131.
  const double w = 2 * std::numbers::pi * frequency / rate;
  double s1 = 0, s2 = 0;
  for (const float x : samples) {
    // Each step needs only the two results before it, so no table of the whole spectrum is built.
    const double s = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // The squared magnitude, which does not depend on the phase at which the recording met the tone.
  // It grows with the number of samples, so only values from the same samples can be compared.
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

void expect_peak_at(const std::vector<float>& samples, double rate, double frequency) {
  const double tone = power_at(samples, rate, frequency);
  EXPECT_GT(tone, 0);
  // For 440 Hz the neighbours are 220, 240, 640 and 880 Hz. Half and double the frequency would
  // stand out if the rate or the channel count were misread by a factor of two; 20 times the power
  // is about 13 dB.
  for (const double other : {frequency / 2, frequency - 200, frequency + 200, frequency * 2}) {
    EXPECT_GT(tone, 20 * power_at(samples, rate, other)) << "tone " << frequency << " Hz against " << other << " Hz";
  }
}

// Interleaved samples at a fixed 48 kHz, with the same value in every channel: one second in
// stereo is 48000 frames and 96000 values. The peak of 12000 stays well inside the 16-bit range.
std::vector<std::int16_t> tone_s16(double frequency, double seconds, int channels) {
  const int frames = static_cast<int>(48000 * seconds);
  std::vector<std::int16_t> out;
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * frequency * i / 48000));
    for (int c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

// Writes a tone (s16le, 48 kHz, mono) into the pipe source's FIFO from a thread of its own, for at most
// a few seconds.
class PipeTone {
 public:
  PipeTone(double frequency, double seconds) : pcm_(tone_s16(frequency, seconds, 1)) {
    // Started in the constructor's body, when the samples and the stop flag are already set up for
    // the thread to use.
    writer_ = std::thread([this] { write_all(); });
  }
  ~PipeTone() {
    // The flag has to be set before the join. The writer looks at it on each round, and a round
    // waits at most 100 ms for room in the FIFO.
    stop_ = true;
    writer_.join();
  }

 private:
  void write_all() {
    // Without O_NONBLOCK the open would wait until someone reads the FIFO, and a full FIFO would
    // block the write, so the destructor could hang in its join. With it, an open without a reader
    // fails at once and no tone is written.
    const int fd = ::open(std::getenv("ORVANE_PIPE_SOURCE"), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;
    const auto* bytes = reinterpret_cast<const char*>(pcm_.data());
    // Counted in bytes, two for each sample.
    std::size_t left = pcm_.size() * 2;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (left > 0 && !stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const auto n = ::write(fd, bytes, std::min<std::size_t>(left, 4096));
      // A write that takes nothing is tried again, up to the deadline; a partial one moves on by
      // just the bytes taken.
      if (n <= 0) continue;
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  std::vector<std::int16_t> pcm_;
  std::atomic<bool> stop_ = false;
  std::thread writer_;
};

// Plays a tone (48 kHz stereo) into the null sink on a connection of its own, for as long as it lives.
class SinkTone {
 public:
  SinkTone(double frequency, double seconds) {
    auto client = Client::connect();
    if (!client) throw std::runtime_error(client.error());
    client_ = std::move(*client);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    const auto pcm = tone_s16(frequency, seconds, 2);
    // The stream's calls below come from outside the loop's thread, so the loop must be locked
    // while they are made.
    Client::Lock lock(*client_);
    stream_ = pa_stream_new(client_->context(), "tone", &spec, nullptr);
    // Each change of state signals the loop, which wakes the wait below to look at the state
    // again.
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        client_->loop());
    pa_stream_connect_playback(stream_, std::getenv("ORVANE_NULL_SINK"), nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr);
    auto* s = stream_;
    // Waits only until the state has left CREATING, which a failed stream does too; the check
    // after it tells the two apart and also catches the time limit.
    client_->wait([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; }, 5s);
    if (pa_stream_get_state(s) != PA_STREAM_READY) throw std::runtime_error("the tone cannot play");
    // Without a free callback PulseAudio copies the data, so the local buffer may go when the
    // constructor returns. The size is in bytes: one second is 96000 values, or 192000 bytes.
    pa_stream_write(stream_, pcm.data(), pcm.size() * 2, nullptr, 0, PA_SEEK_RELATIVE);
  }
  ~SinkTone() {
    Client::Lock lock(*client_);
    // Cleared first, so that the disconnect does not call back into a stream that is being taken
    // down. The lock is released at the end of this body, before the member that holds the client.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

 private:
  std::shared_ptr<Client> client_;
  pa_stream* stream_ = nullptr;
};

// Samples gathered on PulseAudio's thread.
struct Collected {
  // Guards the samples and the call count while a stream is running. Tests read the samples
  // without it only after they have released the stream.
  std::mutex mutex;
  std::condition_variable more;
  std::vector<float> samples;
  std::size_t calls = 0;

  void add(std::span<const float> s) {
    std::lock_guard g(mutex);
    samples.insert(samples.end(), s.begin(), s.end());
    ++calls;
    more.notify_all();
  }
  // True once at least this many samples have come, possibly more; false after 10 seconds, so a
  // silent stream fails the test instead of hanging it.
  bool wait_for(std::size_t count) {
    std::unique_lock g(mutex);
    return more.wait_for(g, 10s, [&] { return samples.size() >= count; });
  }
  std::size_t call_count() {
    std::lock_guard g(mutex);
    return calls;
  }
};

// One channel of interleaved samples.
std::vector<float> channel_of(const std::vector<float>& interleaved, std::size_t channels, std::size_t channel) {
  // Starts at the channel's own offset and steps over whole frames: channel 1 of 2 takes the
  // samples 1, 3, 5 and so on.
  std::vector<float> out;
  for (std::size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

TEST_F(PulseServer, InputDevicesAreTheSourcesThatAreNotMonitors) {
  auto devices = platform::pulse::audio_host()->devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> names;
  for (const auto& d : *devices) {
    EXPECT_TRUE(d->supports_input());
    names.push_back(*d->name());
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "orvane_pipe"), names.end());
  // A monitor plays back what goes to a sink. The null sink has one, so the list would contain it
  // if monitors were not filtered out.
  for (const auto& n : names) EXPECT_EQ(n.find(".monitor"), std::string::npos) << n;
}

TEST_F(PulseServer, DefaultInputIsTheDefaultSourceWithItsSampleSpec) {
  auto device = platform::pulse::audio_host()->default_input_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(*device->name(), "orvane_pipe");
  const auto config = device->default_input_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->channels, 1);
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(audio::short_name(config->sample_format), "I16");
}

TEST_F(PulseServer, AToneWrittenToThePipeSourceReachesAnInputStream) {
  // The server converts the source's 48 kHz mono 16-bit samples to what the stream asks for.
  struct Case {
    audio::SampleFormat format;
    audio::StreamConfig config;
    double frequency;
  };
  const Case cases[] = {
      {audio::SampleFormat::I16, {1, 48000}, 440},
      {audio::SampleFormat::F32, {2, 16000}, 1000},
  };
  auto device = platform::pulse::audio_host()->default_input_device();
  ASSERT_TRUE(device);
  for (const auto& c : cases) {
    SCOPED_TRACE(audio::short_name(c.format));
    Collected got;
    auto on_error = [](const std::string& e) { ADD_FAILURE() << e; };
    auto stream = c.format == audio::SampleFormat::I16
                      ? device->build_input_stream_i16(
                            c.config,
                            [&got](std::span<const std::int16_t> s) {
                              std::vector<float> f(s.begin(), s.end());
                              // Brings 16-bit samples to the range from -1 to 1, so that both
                              // formats are gathered as floats.
                              for (auto& x : f) x /= 32768.0f;
                              got.add(f);
                            },
                            on_error)
                      : device->build_input_stream_f32(
                            c.config, [&got](std::span<const float> s) { got.add(s); }, on_error);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    PipeTone tone(c.frequency, 1.0);
    // Half a second of samples over all channels: 24000 for the mono case and 16000 for stereo at
    // 16 kHz. The tone lasts twice as long.
    const std::size_t wanted = c.config.sample_rate * c.config.channels / 2;
    ASSERT_TRUE(got.wait_for(wanted)) << got.samples.size() << " samples";
    // The release comes before the samples are read, because no callback may add to them while
    // they are read without the lock.
    stream->reset();
    // Deliveries must consist of whole frames; a stray sample would shift the channels against
    // each other.
    EXPECT_EQ(got.samples.size() % c.config.channels, 0u);
    for (std::size_t ch = 0; ch < c.config.channels; ++ch) {
      // Both channels must carry the tone, since the server spreads the mono source over them.
      expect_peak_at(channel_of(got.samples, c.config.channels, ch), c.config.sample_rate, c.frequency);
    }
  }
}

// Gathers what a system-audio stream delivers, checking each buffer's shape.
class SystemOutput : public sa::StreamOutput {
 public:
  explicit SystemOutput(std::uint32_t channels) : channels_(channels) {}
  // Runs for each delivered buffer while the test waits. A failed assertion leaves only this call,
  // and the buffer's samples are then not gathered.
  void did_output_sample_buffer(const sa::SampleBuffer& buffer, sa::OutputType type) override {
    EXPECT_EQ(type, sa::OutputType::Audio);
    auto list = buffer.audio_buffer_list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    const auto& b = list->front();
    EXPECT_EQ(b.number_channels, channels_);
    // The samples are 4-byte floats, interleaved in a single buffer, so its size must be a
    // multiple of 4 bytes times the channels.
    EXPECT_EQ(b.data_byte_size % (4 * channels_), 0u);
    std::vector<float> f(b.data_byte_size / 4);
    std::memcpy(f.data(), b.data, f.size() * 4);
    got.add(f);
  }
  Collected got;

 private:
  std::uint32_t channels_;
};

// Turns the completion handler into a result the test can check: the handler passes no value when
// the capture has started and the error text when it has not. The wait is limited to 10 seconds.
util::Result<void> start(sa::Stream& stream) {
  std::promise<std::optional<std::string>> done;
  auto answered = done.get_future();
  stream.start_capture([&done](std::optional<std::string> e) { done.set_value(std::move(e)); });
  if (answered.wait_for(10s) != std::future_status::ready) return util::err("no completion");
  if (auto e = answered.get()) return util::err(*e);
  return {};
}

// Builds a stream on the first display with audio capture on and the output attached, but does not
// start it. Without any display it returns null, which callers must check.
std::unique_ptr<sa::Stream> system_stream(std::uint32_t channels, std::shared_ptr<SystemOutput> output) {
  auto host = platform::pulse::system_audio_host();
  auto content = host->current_shareable_content();
  EXPECT_TRUE(content) << content.error();
  if (!content || content->displays.empty()) return nullptr;
  sa::StreamConfiguration configuration;
  configuration.captures_audio = true;
  configuration.sample_rate = 48000;
  configuration.channel_count = channels;
  auto stream = host->make_stream({content->displays.front(), {}}, configuration);
  EXPECT_TRUE(stream->add_stream_output(std::move(output), sa::OutputType::Audio));
  return stream;
}

TEST_F(PulseServer, AToneIntoTheNullSinkReachesTheSystemAudioStream) {
  for (const std::uint32_t channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    auto output = std::make_shared<SystemOutput>(channels);
    auto stream = system_stream(channels, output);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(start(*stream));
    // Begins only once the capture runs, so that the start of the tone is not lost.
    SinkTone tone(1000, 1.0);
    // The monitor also carries the silence before the tone; half a second after it starts is enough.
    ASSERT_TRUE(output->got.wait_for(48000 * channels));
    // Ends the deliveries before the gathered samples are read without their lock.
    stream.reset();
    for (std::size_t ch = 0; ch < channels; ++ch)
      expect_peak_at(channel_of(output->got.samples, channels, ch), 48000, 1000);
  }
}

TEST_F(PulseServer, NoCallbackRunsOnceAStreamIsReleased) {
  std::atomic<bool> released = false;
  std::atomic<int> late = 0;
  auto device = platform::pulse::audio_host()->default_input_device();
  ASSERT_TRUE(device);
  Collected got;
  auto stream = device->build_input_stream_i16(
      {1, 48000},
      [&](std::span<const std::int16_t> s) {
        // A slow callback, so that the release meets one in progress.
        std::this_thread::sleep_for(2ms);
        // Read after the sleep: a callback still in progress when the release returned would find
        // the flag set and be counted.
        if (released) ++late;
        got.add(std::vector<float>(s.begin(), s.end()));
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  PipeTone tone(440, 1.0);
  // A tenth of a second of mono sound, enough to know that callbacks are arriving when the release
  // comes.
  ASSERT_TRUE(got.wait_for(4800));
  stream->reset();
  // Set only once the release has returned, since callbacks that run before that are allowed.
  released = true;
  const auto calls = got.call_count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(late, 0);
  // The count catches a callback that begins after the release, even where the flag alone would
  // miss it.
  EXPECT_EQ(got.call_count(), calls);

  auto output = std::make_shared<SystemOutput>(1);
  auto system = system_stream(1, output);
  ASSERT_TRUE(system);
  ASSERT_TRUE(start(*system));
  ASSERT_TRUE(output->got.wait_for(4800));
  // The same rule for the system-audio stream, judged by the count of deliveries alone.
  system.reset();
  const auto system_calls = output->got.call_count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(output->got.call_count(), system_calls);
}

// Loads a module on the server and unloads it again when asked or at the end.
class Module {
 public:
  Module(std::string name, std::string arguments) {
    auto client = Client::connect();
    if (!client) throw std::runtime_error(client.error());
    client_ = std::move(*client);
    // Shared with the callback on the loop's thread. It lives on this stack, so the constructor
    // waits for the answer before it goes on.
    struct Answer {
      pa_threaded_mainloop* loop;
      std::uint32_t index = PA_INVALID_INDEX;
      bool done = false;
    } answer{client_->loop()};
    Client::Lock lock(*client_);
    auto* op = pa_context_load_module(
        client_->context(), name.c_str(), arguments.c_str(),
        [](pa_context*, std::uint32_t index, void* a) {
          auto* answer = static_cast<Answer*>(a);
          answer->index = index;
          answer->done = true;
          pa_threaded_mainloop_signal(answer->loop, 0);
        },
        &answer);
    // Two failures end here: the operation itself did not finish, or it did and the server
    // reported by an invalid index that the module was not loaded.
    if (auto ok = client_->finish(op, answer.done); !ok || answer.index == PA_INVALID_INDEX) {
      throw std::runtime_error("cannot load " + name);
    }
    index_ = answer.index;
  }
  ~Module() { unload(); }

  void unload() {
    if (index_ == PA_INVALID_INDEX) return;
    bool done = false;
    Client::Lock lock(*client_);
    auto* op = pa_context_unload_module(
        client_->context(), index_, [](pa_context*, int, void* d) { *static_cast<bool*>(d) = true; }, &done);
    // The operation's own state change wakes the wait.
    (void)client_->finish(op, done);
    // Marks the module as gone, so that the destructor does nothing after an explicit unload.
    index_ = PA_INVALID_INDEX;
  }

 private:
  std::shared_ptr<Client> client_;
  std::uint32_t index_ = PA_INVALID_INDEX;
};

TEST_F(PulseServer, ASourceThatGoesAwayReachesTheErrorCallback) {
  // The test loads a source of its own, so that it can take it away without touching the default
  // one.
  Module source("module-null-source", "source_name=orvane_vanishing rate=48000 channels=1");
  auto found = audio::find_input_device(*platform::pulse::audio_host(), "orvane_vanishing");
  ASSERT_TRUE(found) << found.error();
  // The search can succeed without finding a device, so the result and its content are checked
  // separately.
  ASSERT_TRUE(*found);
  auto device = *found;

  std::promise<std::string> error;
  auto reported = error.get_future();
  std::atomic<int> errors = 0;
  auto stream = device->build_input_stream_f32(
      {1, 48000}, [](std::span<const float>) {},
      [&](const std::string& e) {
        // A promise takes a value only once and throws on a second try, so later reports are just
        // counted.
        if (errors++ == 0) error.set_value(e);
      });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());

  source.unload();
  ASSERT_EQ(reported.wait_for(10s), std::future_status::ready);
  const auto text = reported.get();
  // Only the beginning is compared; the reason after the colon is left open.
  EXPECT_EQ(text.rfind("the stream on 'orvane_vanishing' has ended: ", 0), 0u) << text;
  // A stream that has ended cannot be started again.
  EXPECT_FALSE((*stream)->play());
  stream->reset();
  // Counted after the release, so that a second report made up to then would show.
  EXPECT_EQ(errors, 1);

  // The device object outlives its source. Asking it for its configuration must give an error that
  // names the source, not the configuration it had before.
  const auto config = device->default_input_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "the source 'orvane_vanishing' is not available: No such entity");
}

// A server that is not there, and one that takes the connection but never answers: both are error values,
// the second once the limit has passed.
TEST(PulseClient, AServerOutOfReachIsAnErrorValue) {
  // A writable array, because mkdtemp puts the real name in place of the X characters.
  char folder[] = "/tmp/orvane-pulse-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const std::string silent = std::string(folder) + "/native";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, silent.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The socket listens but nothing accepts. The system completes the connection from the backlog,
  // so the client gets through and then waits for an answer that does not come.
  ASSERT_EQ(::listen(listener, 4), 0);

  struct Case {
    std::string server;
    std::string error;
  };
  const Case cases[] = {
      {"unix:" + std::string(folder) + "/absent", "cannot connect to the PulseAudio server: Connection refused"},
      {"unix:" + silent, "the PulseAudio server did not accept the connection within 2 seconds"},
  };
  const char* before = std::getenv("PULSE_SERVER");
  // Copied, because setting the variable may invalidate the pointer from getenv; afterwards the
  // pointer only tells whether there was a value to restore.
  const std::string saved = before ? before : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    ::setenv("PULSE_SERVER", c.server.c_str(), 1);
    // The limit is the one named in the second message, and it keeps the silent server from
    // holding up the test.
    const auto client = Client::connect(2s);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), c.error);
  }
  if (before) {
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  ::close(listener);
  ::unlink(silent.c_str());
  ::rmdir(folder);
}

}  // namespace
