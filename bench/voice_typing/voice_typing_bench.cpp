// Two costs of voice typing, each beside a baseline measured in the same run.
//
// BM_WarmPress: `start_voice_typing` on a warm connection (a loopback TLS peer), from the command's start
// on the runtime until "listening" is emitted, against a bare hand-over of one message between two
// runtime tasks (a task started on the runtime sends it into a queue another task waits on). Counters:
// medians in microseconds and their ratio (goal: under 1 ms and at most 1.5 times the hand-over).
//
// BM_MicCallback: the dictation microphone's callback for one 512-frame 48 kHz stereo float buffer (mix,
// conversion, decimation, level, chunking), against the same steps with new vectors for every buffer.
// Counters: heap allocations per buffer, and per buffer that does not complete a 960-sample chunk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "allocation_count.hpp"
#include "stereo_buffer.hpp"
#include "loopback_ws_peer.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "platform/platform.hpp"
#include "platform/sim/audio_sim.hpp"
#include "platform/sim/sim_backends.hpp"
#include "shell/application.hpp"
#include "test_ca.hpp"
#include "voice_typing/microphone.hpp"
#include "voice_typing/session.hpp"
#include "voice_typing/state.hpp"


namespace {

namespace asio = boost::asio;
namespace vt = voice_typing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPresses = 300;
constexpr auto kWaitLimit = 5s;
// The runtime's threads are asleep when a press arrives; a pause before each lets them fall asleep here too.
constexpr auto kGap = 1ms;

double median_us(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The moment of the latest "listening".
class ListeningClock {
 public:
  explicit ListeningClock(shell::Application& app) {
    app.add_listener([this](std::string_view name, const nlohmann::ordered_json& payload) {
      if (name != "vt:state" || payload["state"] != "listening") return;
      const auto now = Clock::now();
      std::lock_guard g(mutex_);
      last_ = now;
      ++count_;
      seen_.notify_all();
    });
  }
  std::optional<Clock::time_point> wait_past(std::uint64_t before) {
    std::unique_lock g(mutex_);
    if (!seen_.wait_for(g, kWaitLimit, [&] { return count_ > before; })) return std::nullopt;
    return last_;
  }
  std::uint64_t count() {
    std::lock_guard g(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable seen_;
  std::uint64_t count_ = 0;
  Clock::time_point last_;
};

// A command as the dispatcher runs it: a task of its own on the runtime. The future holds whether it succeeded.
std::future<bool> spawn_command(asio::awaitable<shell::CommandResult> command) {
  auto succeeded = [](asio::awaitable<shell::CommandResult> c) -> asio::awaitable<bool> { co_return (co_await std::move(c)).ok(); };
  return asio::co_spawn(net::runtime(), succeeded(std::move(command)), asio::use_future);
}

bool run_command(asio::awaitable<shell::CommandResult> command) {
  auto done = spawn_command(std::move(command));
  return done.wait_for(kWaitLimit) == std::future_status::ready && done.get();
}

// One message from a task started on the runtime to a task already waiting on the queue.
std::optional<double> bare_hand_over() {
  auto [tx, rx] = util::make_queue<int>(8);
  std::promise<Clock::time_point> received;
  auto arrived = received.get_future();
  auto receiver = [](util::Receiver<int> r, std::promise<Clock::time_point>& p) -> asio::awaitable<void> {
    (void)co_await r.receive();
    p.set_value(Clock::now());
  };
  asio::co_spawn(net::runtime(), receiver(std::move(rx), received), asio::detached);
  std::this_thread::sleep_for(kGap);
  auto sender = [](util::Sender<int> s) -> asio::awaitable<void> { (void)co_await s.send(1); };
  const auto start = Clock::now();
  asio::co_spawn(net::runtime(), sender(std::move(tx)), asio::detached);
  if (arrived.wait_for(kWaitLimit) != std::future_status::ready) return std::nullopt;
  return us(arrived.get() - start);
}

void BM_WarmPress(benchmark::State& state) {
  testsupport::TestCa ca;
  benchsupport::LoopbackWsPeer peer(ca, [] {});
  auto endpoints = net::endpoints();
  endpoints.ca_file = ca.ca_file();
  endpoints.speech_url = peer.url();
  net::set_endpoints(endpoints);
  (void)platform::install(platform::sim::backends());
  platform::audio::sim::DeviceSpec mic;
  mic.name = "Mic";
  mic.is_default = true;
  platform::audio::sim::host()->set_devices({mic});

  auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  ListeningClock listening(*app);
  const nlohmann::json args{{"apiKey", "bench-key"}, {"speechLang", "en"}};
  // The first press opens the connection that every later one reuses.
  if (!run_command(vt::start_voice_typing(shell::Args(args), app->handle())))
    return state.SkipWithError("the first dictation did not start");
  run_command(vt::stop_voice_typing(shell::Args(), app->handle()));

  std::vector<double> presses, hand_overs;
  for (auto _ : state) {
    std::this_thread::sleep_for(kGap);
    const auto before = listening.count();
    const auto start = Clock::now();
    auto done = spawn_command(vt::start_voice_typing(shell::Args(args), app->handle()));
    auto heard = listening.wait_past(before);
    auto bare = bare_hand_over();
    if (!heard || !bare || done.wait_for(kWaitLimit) != std::future_status::ready || !done.get()) {
      state.SkipWithError("a press or a hand-over did not complete");
      break;
    }
    state.SetIterationTime(us(*heard - start) / 1e6);
    presses.push_back(us(*heard - start));
    hand_overs.push_back(*bare);
    state.PauseTiming();
    run_command(vt::stop_voice_typing(shell::Args(), app->handle()));
    state.ResumeTiming();
  }
  if (presses.empty()) return;
  state.counters["press_us"] = median_us(presses);
  state.counters["hand_over_us"] = median_us(hand_overs);
  state.counters["ratio"] = median_us(presses) / median_us(hand_overs);
}

constexpr std::size_t kFrames = 512;

std::vector<float> stereo_buffer() { return benchsupport::stereo_buffer(kFrames); }

// Runs `callback` per buffer, emptying the queue as the connection would, and counts allocations of
// all buffers and of those that complete no chunk.
template <class Callback>
void measure_callback(benchmark::State& state, Callback callback) {
  auto [tx, rx] = util::make_queue<vt::AudioChunk>(vt::kAudioQueueCapacity);
  vt::CaptureContext ctx;
  ctx.running = std::make_shared<std::atomic<bool>>(true);
  ctx.buffer = vt::make_sample_buffer();
  ctx.sender = tx;
  ctx.channels = 2;
  ctx.sample_rate = 48000;
  const auto buffer = stereo_buffer();
  std::optional<vt::AudioChunk> chunk;
  for (int warm = 0; warm < 16; ++warm) callback(ctx, buffer);
  while (rx.try_receive(chunk) == util::Receiver<vt::AudioChunk>::Poll::Item) {
  }
  std::uint64_t all = 0, chunkless = 0, chunkless_buffers = 0;
  for (auto _ : state) {
    const auto before = benchsupport::allocations();
    callback(ctx, buffer);
    const auto spent = benchsupport::allocations() - before;
    all += spent;
    if (rx.try_receive(chunk) == util::Receiver<vt::AudioChunk>::Poll::Empty) {
      chunkless += spent;
      ++chunkless_buffers;
    }
  }
  state.counters["allocs_per_buffer"] = static_cast<double>(all) / static_cast<double>(state.iterations());
  state.counters["allocs_per_chunkless_buffer"] =
      chunkless_buffers ? static_cast<double>(chunkless) / static_cast<double>(chunkless_buffers) : 0.0;
}

void BM_MicCallback(benchmark::State& state) {
  measure_callback(state, [](vt::CaptureContext& ctx, const std::vector<float>& b) { vt::on_data_f32(ctx, b); });
}

// The same steps with new vectors for every buffer: the scratch vectors give their room back each time.
void BM_MicCallbackFreshVectors(benchmark::State& state) {
  measure_callback(state, [](vt::CaptureContext& ctx, const std::vector<float>& b) {
    std::vector<std::int16_t>().swap(ctx.mono);
    std::vector<std::int16_t>().swap(ctx.decimated);
    vt::on_data_f32(ctx, b);
  });
}

BENCHMARK(BM_WarmPress)->UseManualTime()->Iterations(kPresses)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MicCallback);
BENCHMARK(BM_MicCallbackFreshVectors);

}  // namespace

BENCHMARK_MAIN();
