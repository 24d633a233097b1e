// BM_StopWhileOpenHeld: `stop_transcription` through the dispatcher, as the pages call it, right after a
// `start_transcription` that is held in its microphone's open (a simulated device whose stream starts
// only when let go, as a stalled sound server holds it): from the invocation to the answer. Counter: the
// median in microseconds (goal: under 1 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "net/endpoints.hpp"
#include "page_calls.hpp"
#include "platform/platform.hpp"
#include "platform/sim/audio_sim.hpp"
#include "platform/sim/sim_backends.hpp"
#include "shell/application.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWaitLimit = 5s;
// The runtime's threads are asleep when the user stops; a pause before each stop lets them fall asleep here too.
constexpr auto kGap = 1ms;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median_us(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The held device's stream starts once let go; `enter` waits for an open to arrive there.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  void hold() {
    std::unique_lock l(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool enter() {
    std::unique_lock l(mutex);
    return cv.wait_for(l, kWaitLimit, [&] { return entered; });
  }
  void let_go() {
    std::lock_guard g(mutex);
    open = true;
    cv.notify_all();
  }
  void close() {
    std::lock_guard g(mutex);
    entered = open = false;
  }
};

void BM_StopWhileOpenHeld(benchmark::State& state) {
  (void)platform::install(platform::sim::backends());
  auto gate = std::make_shared<Gate>();
  platform::audio::sim::DeviceSpec mic;
  mic.name = "Held Mic";
  mic.rate = 16000;
  mic.format = platform::audio::SampleFormat::I16;
  mic.is_default = true;
  mic.on_play = [gate] { gate->hold(); };
  platform::audio::sim::host()->set_devices({mic});
  // The start's key request fails at once after the open, and its connect goes to a closed loopback port.
  auto endpoints = net::endpoints();
  endpoints.speech_url = "wss://127.0.0.1:1/transcribe-websocket";
  net::set_endpoints(endpoints);
  auto app = std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  const nlohmann::json args{{"apiKey", "bench-key"}, {"proxyUrl", "x"}};

  std::vector<double> stops;
  for (auto _ : state) {
    gate->close();
    auto starting = testsupport::invoke(app->handle(), "start_transcription", args);
    const bool held = gate->enter();
    std::this_thread::sleep_for(kGap);
    auto stopping = testsupport::invoke(app->handle(), "stop_transcription");
    const bool answered = stopping.wait(kWaitLimit).has_value();
    gate->let_go();
    if (!held || !answered || !starting.wait(kWaitLimit)) {
      state.SkipWithError(!held ? "a start was not held" : !answered ? "a stop was not answered" : "a start was not answered");
      break;
    }
    state.SetIterationTime(us(stopping.took()) / 1e6);
    stops.push_back(us(stopping.took()));
  }
  gate->let_go();
  platform::audio::sim::host()->set_devices({});
  if (!stops.empty()) state.counters["stop_us"] = median_us(stops);
}
BENCHMARK(BM_StopWhileOpenHeld)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
