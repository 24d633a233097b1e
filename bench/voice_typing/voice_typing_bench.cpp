// Two costs of voice typing, each beside a baseline measured in the same run.
//
// The speech peer of every benchmark answers each dictation's finalize with the end marker, as the service does.
//
// BM_WarmPress: `start_voice_typing` on a warm connection (a loopback TLS peer), from the command's start
// on the runtime until "listening" is emitted, against a bare hand-over of one message between two
// runtime tasks (a task started on the runtime sends it into a queue another task waits on). Counters:
// medians in microseconds and their ratio (goal: under 1 ms and at most 1.3 times the hand-over).
//
// BM_ReleaseToFinalize: `stop_voice_typing` on a dictation listening on a warm connection, from the command's
// start on the runtime until the speech peer has received the dictation's finalize message, against a bare
// hand-over whose receiving task then writes that message on an open connection to the same peer. Counters:
// medians in microseconds and their ratio (goal: at most 1.5 times).
//
// BM_PressBehindHangingConnect: a press on a new connection until "listening", just after an older press
// whose key request hangs was released, against the same press with no older one. Counters: medians in
// microseconds and their ratio (goal: at most 1.5 times).
//
// BM_ReleaseWhileOpenStuck: a release through the dispatcher, as the pages send it, until it is answered,
// while the press before it is stuck in the microphone's open, against a release after a press that
// completed. Counters: medians in microseconds (goal: under 1 ms).
//
// BM_MicCallback: the dictation microphone's callback for one 512-frame 48 kHz stereo float buffer (mix,
// conversion, decimation, level, chunking), against the same steps with new vectors for every buffer.
// Counters: heap allocations per buffer, and per buffer that does not complete a 960-sample chunk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "allocation_count.hpp"
#include "app/dispatch.hpp"
#include "stereo_buffer.hpp"
#include "loopback_ws_peer.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "net/websocket.hpp"
#include "platform/platform.hpp"
#include "platform/sim/audio_sim.hpp"
#include "platform/sim/sim_backends.hpp"
#include "shell/application.hpp"
#include "test_ca.hpp"
#include "voice_typing/board.hpp"
#include "voice_typing/commands.hpp"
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

// The moment dictation `session_id` reported `state` ("vt:state"), the latest time it did.
class StatesOf {
 public:
  explicit StatesOf(shell::Application& app) {
    app.add_listener([this](std::string_view name, const nlohmann::ordered_json& payload) {
      if (name != "vt:state") return;
      const auto now = Clock::now();
      std::lock_guard g(mutex_);
      at_[{payload["session_id"].get<std::uint64_t>(), payload["state"].get<std::string>()}] = now;
      seen_.notify_all();
    });
  }
  std::optional<Clock::time_point> wait(std::uint64_t session_id, const std::string& state = "listening") {
    std::unique_lock g(mutex_);
    const std::pair key{session_id, state};
    if (!seen_.wait_for(g, kWaitLimit, [&] { return at_.contains(key); })) return std::nullopt;
    return at_[key];
  }

 private:
  std::mutex mutex_;
  std::condition_variable seen_;
  std::map<std::pair<std::uint64_t, std::string>, Clock::time_point> at_;
};

constexpr std::string_view kFinalize = R"({"type":"finalize"})";

// The moments the speech peer received finalize messages, in order; it answers each with the end marker.
class Finalizes {
 public:
  std::optional<std::string> on_message(std::string_view message) {
    if (message != kFinalize) return std::nullopt;
    const auto now = Clock::now();
    {
      std::lock_guard g(mutex_);
      at_.push_back(now);
    }
    seen_.notify_all();
    return R"({"tokens":[{"text":"<fin>","is_final":true}]})";
  }
  std::size_t count() {
    std::lock_guard g(mutex_);
    return at_.size();
  }
  // When finalize number `n` (from 0) arrived.
  std::optional<Clock::time_point> wait(std::size_t n) {
    std::unique_lock g(mutex_);
    if (!seen_.wait_for(g, kWaitLimit, [&] { return at_.size() > n; })) return std::nullopt;
    return at_[n];
  }

 private:
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<Clock::time_point> at_;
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

// The same hand-over, whose receiving task then writes a finalize message on `link`: until the peer has it.
std::optional<double> hand_over_and_write(const net::WsSender& link, Finalizes& finalizes) {
  auto [tx, rx] = util::make_queue<int>(8);
  auto writer = [](util::Receiver<int> r, net::WsSender s) -> asio::awaitable<void> {
    if (co_await r.receive()) (void)co_await s.send_text(kFinalize);
  };
  asio::co_spawn(net::runtime(), writer(std::move(rx), link), asio::detached);
  std::this_thread::sleep_for(kGap);
  const auto seen = finalizes.count();
  auto sender = [](util::Sender<int> s) -> asio::awaitable<void> { (void)co_await s.send(1); };
  const auto start = Clock::now();
  asio::co_spawn(net::runtime(), sender(std::move(tx)), asio::detached);
  const auto arrived = finalizes.wait(seen);
  if (!arrived) return std::nullopt;
  return us(*arrived - start);
}

// The speech peer on loopback, which every dictation connection reaches, and the simulated audio.
struct Speech {
  Speech() : peer(ca, [this](std::string_view m) { return finalizes.on_message(m); }) {
    auto endpoints = net::endpoints();
    endpoints.ca_file = ca.ca_file();
    endpoints.speech_url = peer.url();
    net::set_endpoints(endpoints);
    (void)platform::install(platform::sim::backends());
  }
  testsupport::TestCa ca;
  Finalizes finalizes;
  benchsupport::LoopbackWsPeer peer;
};

void set_mic(std::function<void()> on_play = nullptr) {
  platform::audio::sim::DeviceSpec mic;
  mic.name = "Mic";
  mic.is_default = true;
  mic.on_play = std::move(on_play);
  platform::audio::sim::host()->set_devices({mic});
}

void BM_WarmPress(benchmark::State& state) {
  Speech speech;
  set_mic();
  auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  const auto board = vt::board(app->handle());
  StatesOf states(*app);
  const nlohmann::json args{{"apiKey", "bench-key"}, {"speechLang", "en"}};
  // The first press opens the connection that every later one reuses.
  if (!run_command(vt::start_voice_typing(shell::Args(args), app->handle())))
    return state.SkipWithError("the first dictation did not start");
  run_command(vt::stop_voice_typing(shell::Args(), app->handle()));

  std::vector<double> presses, hand_overs;
  for (auto _ : state) {
    std::this_thread::sleep_for(kGap);
    const auto id = board->session_id() + 1;
    const auto start = Clock::now();
    auto done = spawn_command(vt::start_voice_typing(shell::Args(args), app->handle()));
    auto heard = states.wait(id);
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

// A connection of its own to the speech peer, whose answers nobody needs.
std::optional<net::WsSender> open_link(std::string url) {
  auto connect = [](std::string to) -> asio::awaitable<std::optional<net::WsConnection>> {
    auto opened = co_await net::ws_connect(to);
    if (!opened) co_return std::nullopt;
    co_return std::move(*opened);
  };
  auto opening = asio::co_spawn(net::runtime(), connect(std::move(url)), asio::use_future);
  if (opening.wait_for(kWaitLimit) != std::future_status::ready) return std::nullopt;
  auto opened = opening.get();
  if (!opened) return std::nullopt;
  auto drain = [](net::WsReceiver r) -> asio::awaitable<void> {
    while (co_await r.receive()) {
    }
  };
  asio::co_spawn(net::runtime(), drain(std::move(opened->receiver)), asio::detached);
  return std::move(opened->sender);
}

void BM_ReleaseToFinalize(benchmark::State& state) {
  Speech speech;
  set_mic();
  const auto link = open_link(speech.peer.url());
  if (!link) return state.SkipWithError("no connection of the baseline's own");
  auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  const auto board = vt::board(app->handle());
  StatesOf states(*app);
  const nlohmann::json args{{"apiKey", "bench-key"}, {"speechLang", "en"}};
  std::vector<double> releases, baselines;
  for (auto _ : state) {
    const auto id = board->session_id() + 1;
    // The first press opens the connection; every later one finds it warm.
    const bool pressed = run_command(vt::start_voice_typing(shell::Args(args), app->handle())) && states.wait(id);
    if (!pressed) {
      state.SkipWithError("a press did not complete");
      break;
    }
    std::this_thread::sleep_for(kGap);
    const auto seen = speech.finalizes.count();
    const auto start = Clock::now();
    auto released = spawn_command(vt::stop_voice_typing(shell::Args(), app->handle()));
    const auto written = speech.finalizes.wait(seen);
    // Its end answered, so that the next press finds the warm connection free.
    const bool ended = states.wait(id, "stopped").has_value();
    const auto bare = hand_over_and_write(*link, speech.finalizes);
    if (!written || !ended || !bare || released.wait_for(kWaitLimit) != std::future_status::ready) {
      state.SkipWithError("a release or a hand-over did not complete");
      break;
    }
    state.SetIterationTime(us(*written - start) / 1e6);
    releases.push_back(us(*written - start));
    baselines.push_back(*bare);
  }
  if (releases.empty()) return;
  state.counters["release_us"] = median_us(releases);
  state.counters["hand_over_write_us"] = median_us(baselines);
  state.counters["ratio"] = median_us(releases) / median_us(baselines);
}

// A loopback server that accepts connections and never answers: a key request to it hangs.
class SilentServer {
 public:
  SilentServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      held_.push_back(std::move(socket));
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
  std::thread thread_;
};

void BM_PressBehindHangingConnect(benchmark::State& state) {
  Speech speech;
  SilentServer silent;
  set_mic();
  // The older presses give up within a second, and the benchmark waits for them at the end. A connection
  // expires as soon as its dictation has ended, so that every press opens one of its own.
  vt::set_vt_timings({.connect_limit = 1000ms, .warm_expiry = 1ms});
  auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  const auto board = vt::board(app->handle());
  StatesOf states(*app);
  std::vector<double> behind, alone;
  const auto press = [&](bool after_hanging) -> std::optional<double> {
    const auto limit = Clock::now() + kWaitLimit;
    while (board->has_warm_connection() && Clock::now() < limit) std::this_thread::sleep_for(100us);
    if (after_hanging) {
      const nlohmann::json older{{"apiKey", "token"}, {"proxyUrl", silent.url()}, {"speechLang", "en"}};
      const auto claimed = board->session_id() + 1;
      (void)spawn_command(vt::start_voice_typing(shell::Args(older), app->handle()));
      // Released once it has claimed the dictation, as a release the pages send after a press finds it.
      while (board->session_id() < claimed && Clock::now() < limit) std::this_thread::yield();
      run_command(vt::stop_voice_typing(shell::Args(), app->handle()));
    }
    const nlohmann::json args{{"apiKey", "bench-key"}, {"speechLang", "en"}};
    const auto id = board->session_id() + 1;
    const auto start = Clock::now();
    auto done = spawn_command(vt::start_voice_typing(shell::Args(args), app->handle()));
    auto heard = states.wait(id);
    const bool ok = done.wait_for(kWaitLimit) == std::future_status::ready && done.get();
    run_command(vt::stop_voice_typing(shell::Args(), app->handle()));
    if (!heard || !ok) return std::nullopt;
    return us(*heard - start);
  };
  for (auto _ : state) {
    std::this_thread::sleep_for(kGap);
    auto measured = press(true);
    std::this_thread::sleep_for(kGap);
    auto base = press(false);
    if (!measured || !base) {
      state.SkipWithError(measured ? "a press alone did not complete" : "a press behind another did not complete");
      break;
    }
    state.SetIterationTime(*measured / 1e6);
    behind.push_back(*measured);
    alone.push_back(*base);
  }
  std::this_thread::sleep_for(2500ms);
  vt::set_vt_timings({});
  if (behind.empty()) return;
  state.counters["behind_us"] = median_us(behind);
  state.counters["alone_us"] = median_us(alone);
  state.counters["ratio"] = median_us(behind) / median_us(alone);
}

// The two commands as the pages call them, through the dispatcher.
std::future<bool> invoke(shell::Application& app, std::string command, nlohmann::json args) {
  static const auto* rows = new std::vector<shell::CommandRow>(vt::command_rows());
  static const auto* index = new app::CommandIndex(*rows);
  auto answer = std::make_shared<std::promise<bool>>();
  auto answered = answer->get_future();
  shell::Invocation invocation{std::move(command), shell::InvokeBody(std::move(args)), app.handle(), "main",
                               [answer](shell::CommandResult r) { answer->set_value(r.ok()); }};
  app::dispatch(*index, invocation);
  return answered;
}

void BM_ReleaseWhileOpenStuck(benchmark::State& state) {
  Speech speech;
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false, held = false;
  set_mic([&] {
    std::unique_lock g(mutex);
    if (!hold) return;
    held = true;
    changed.notify_all();
    changed.wait_for(g, kWaitLimit, [&] { return !hold; });
  });
  auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  const nlohmann::json args{{"apiKey", "bench-key"}, {"speechLang", "en"}};
  const auto release = [&](bool stuck) -> std::optional<double> {
    {
      std::lock_guard g(mutex);
      hold = stuck;
      held = false;
    }
    auto pressed = invoke(*app, "start_voice_typing", args);
    if (stuck) {
      std::unique_lock g(mutex);
      if (!changed.wait_for(g, kWaitLimit, [&] { return held; })) return std::nullopt;
    } else if (pressed.wait_for(kWaitLimit) != std::future_status::ready) {
      return std::nullopt;
    }
    const auto start = Clock::now();
    auto released = invoke(*app, "stop_voice_typing", nlohmann::json::object());
    const bool answered = released.wait_for(kWaitLimit) == std::future_status::ready;
    const auto end = Clock::now();
    {
      std::lock_guard g(mutex);
      hold = false;
      changed.notify_all();
    }
    if (!answered || pressed.wait_for(kWaitLimit) != std::future_status::ready) return std::nullopt;
    return us(end - start);
  };
  std::vector<double> stuck, plain;
  for (auto _ : state) {
    std::this_thread::sleep_for(kGap);
    auto measured = release(true);
    std::this_thread::sleep_for(kGap);
    auto base = release(false);
    if (!measured || !base) {
      state.SkipWithError("a press or a release did not complete");
      break;
    }
    state.SetIterationTime(*measured / 1e6);
    stuck.push_back(*measured);
    plain.push_back(*base);
  }
  if (stuck.empty()) return;
  state.counters["stuck_us"] = median_us(stuck);
  state.counters["plain_us"] = median_us(plain);
  state.counters["ratio"] = median_us(stuck) / median_us(plain);
}

constexpr std::size_t kFrames = 512;

std::vector<float> stereo_buffer() { return benchsupport::stereo_buffer(kFrames); }

// Runs `callback` per buffer, its chunks let go as the dictation's sink takes them, and counts allocations of
// all buffers and of those that complete no chunk.
template <class Callback>
void measure_callback(benchmark::State& state, Callback callback) {
  std::uint64_t chunks = 0;
  vt::CaptureContext ctx;
  ctx.running = std::make_shared<std::atomic<bool>>(true);
  ctx.buffer = vt::make_sample_buffer();
  ctx.sink = [&chunks](vt::AudioChunk) { ++chunks; };
  ctx.channels = 2;
  ctx.sample_rate = 48000;
  const auto buffer = stereo_buffer();
  for (int warm = 0; warm < 16; ++warm) callback(ctx, buffer);
  std::uint64_t all = 0, chunkless = 0, chunkless_buffers = 0;
  for (auto _ : state) {
    const auto before = benchsupport::allocations();
    const auto had = chunks;
    callback(ctx, buffer);
    const auto spent = benchsupport::allocations() - before;
    all += spent;
    if (chunks == had) {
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
BENCHMARK(BM_ReleaseToFinalize)->UseManualTime()->Iterations(kPresses)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PressBehindHangingConnect)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReleaseWhileOpenStuck)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MicCallback);
BENCHMARK(BM_MicCallbackFreshVectors);

}  // namespace

BENCHMARK_MAIN();
