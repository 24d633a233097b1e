// The soak: live transcriptions and dictations side by side for a bounded time, with storms of start,
// stop, pause, resume and language switches from concurrent callers and random faults from the substitute
// peers. The commands go through the dispatcher, as the pages call them; one storm races a start and a
// stop on two threads by direct calls, which only the session's record keeps apart. Afterwards nothing may
// be stuck, every session must have ended with "stopped", every captured chunk must be accounted for, 99
// in 100 stops must have been answered within 100 ms and memory must be back at its baseline. Dictations
// come in storms of one kind at a time (presses held and released, quick taps, releases during the
// connect, presses as the warm connection expires, a service that stops reading with presses queued
// behind, a first connect that hangs, the warm connection reset or closed at a press, the late connect of a
// released press while the next dictation is held, a stalled connection given up while a newer dictation's
// connection is the warm one, a service that never answers a dictation's end, long speech behind a stall),
// each reckoned as it ends: every dictation it began ended in an order a dictation can end with, under its
// own id, within the bound on a released dictation's end and a margin; none ended with a bare "stopped" and
// no words (the service answers every end with a word); no microphone was left open. Every press carries a
// key of its own, which the start message of each of its dictation's connections repeats: no dictation may
// have had more than three. 99 in 100 of all releases must have been answered within 100 ms.
//
//   ORVANE_SOAK_SECONDS  how long the storms last (60)
//   ORVANE_SOAK_SEED     repeats the random choices of a run, whose seed is printed at its start; the
//                        threads still interleave as the machine lets them
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// g++ 12 ships its sanitizer runtimes without this header; each runtime has the function.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "audio_audit.hpp"
#include "dictation_audit.hpp"
#include "event_log.hpp"
#include "net/endpoints.hpp"
#include "page_calls.hpp"
#include "peer_process.hpp"
#include "platform/sim/audio_sim.hpp"
#include "progress.hpp"
#include "run_sync.hpp"
#include "shell/application.hpp"
#include "soniox/capture.hpp"
#include "soniox/connection.hpp"
#include "soniox/control.hpp"
#include "soniox/gain.hpp"
#include "soniox/recording.hpp"
#include "soniox/session.hpp"
#include "soniox/state.hpp"
#include "stamped_audio.hpp"
#include "util/base64.hpp"
#include "voice_typing/board.hpp"
#include "voice_typing/session.hpp"
#include "voice_typing/state.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using soak::Domain;
using soak::Progress;

constexpr const char* kLiveMic = "Live Mic";
constexpr const char* kDictationMic = "Dictation Mic";
// Bounds on the counts of the run, whatever its duration.
constexpr std::uint32_t kMaxLiveSessions = 3000;
constexpr std::uint64_t kMaxDictations = 3000;
// Longer than any one call may take: a start whose connect hangs until its handshake time-out.
constexpr auto kStuckLimit = 30s;
// Peer faults that last long (a hanging connect, a stalled connection ended by the idle time-out)
// stop this long before the end, so the run still settles within its budget.
constexpr auto kSlowFaultsEndBefore = 25s;
// Buffers fed before the storms, numbered from 0; the microphones go on from there.
constexpr std::uint32_t kWarmUpBuffers = 4;
// How long one storm of dictations lasts before its reckoning.
constexpr auto kDictationStormLength = 3s;
// How long after its storm a dictation may take to end, past the bound on a released dictation's end.
constexpr auto kDictationEndMargin = 3s;
// What may stay allocated after the run: per-thread caches of the runtime and the libraries.
constexpr std::size_t kMemoryTolerance = 256 << 10;
// A release or a stop takes effect at once, whatever a device or a peer is doing: 99 of 100 are answered
// within this on the simulated devices.
constexpr auto kStopAnswerP99 = 100ms;
// Answers of stops and releases kept for that reckoning, whatever the run's duration.
constexpr std::size_t kMaxAnswers = 20000;
// The start of a dictation press's own key, followed by its number.
constexpr const char* kDictationKey = "dictation-key-";
// Dictations of the storm of long speech, whose audio is reckoned buffer by buffer.
constexpr std::size_t kMaxLongSpeeches = 500;
// A burst of speech: 100 chunks, 6 s, more than the 64 chunks a press behind a stall used to keep.
constexpr std::uint32_t kBurstBuffers = 200;
// How long a released dictation's microphone stream may stay open: the device thread lets it go after the
// answer, behind any microphone open still held by a stalled device.
constexpr auto kStreamReleaseBound = 3000ms;

std::size_t allocated_bytes() { return __sanitizer_get_current_allocated_bytes(); }

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const auto value = std::strtoull(text, &end, 10);
  if (*end != '\0') throw std::invalid_argument(fmt::format("{} is not a number: {}", name, text));
  return value;
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

class Dice {
 public:
  explicit Dice(std::uint64_t seed) : rng_(seed) {}
  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool one_in(int n) { return below(n) == 0; }
  std::chrono::milliseconds ms(int low, int high) { return std::chrono::milliseconds(low + below(high - low + 1)); }
  template <class T, std::size_t N>
  const T& pick(const T (&options)[N]) {
    return options[below(static_cast<int>(N))];
  }

 private:
  std::mt19937_64 rng_;
};

// How often each thing happened, for the report.
struct Tally {
  std::atomic<std::uint64_t> live_started{0}, live_refused{0}, live_failed{0}, stops{0}, pauses{0}, resumes{0},
      switches{0}, switches_refused{0}, dictations_started{0}, dictations_refused{0}, dictations_failed{0}, faults{0},
      stalls{0}, open_stalls{0}, traffic{0}, buffers_fed{0}, start_stop_storms{0}, failed_start_storms{0},
      direct_races{0}, dictation_storms{0};
};

// How long the stops and releases of the run waited for their answers. Room is reserved before the memory
// baseline; answers past it are not kept.
class AnswerTimes {
 public:
  explicit AnswerTimes(std::size_t room) { times_.reserve(room); }

  void add(Clock::duration took) {
    std::lock_guard g(mutex_);
    if (times_.size() < times_.capacity()) times_.push_back(took);
  }
  std::size_t count() const {
    std::lock_guard g(mutex_);
    return times_.size();
  }
  // The `p`th percentile of the answers kept (nearest rank); zero when there is none.
  Clock::duration percentile(std::size_t p) const {
    std::vector<Clock::duration> sorted;
    {
      std::lock_guard g(mutex_);
      sorted = times_;
    }
    if (sorted.empty()) return {};
    std::sort(sorted.begin(), sorted.end());
    const auto rank = (sorted.size() * p + 99) / 100;
    return sorted[rank - 1];
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::duration> times_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The live microphone's opens held for a while, as a stalled sound server holds them: until `until`, each
// open waits `hold_ms` before its stream plays.
struct OpenStall {
  std::atomic<Clock::rep> until{0};
  std::atomic<int> hold_ms{0};

  void hold() const {
    if (Clock::now().time_since_epoch().count() < until.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms.load()));
  }
};

// What the event listener writes: the state events, stamped with the count of stalls asked of the service.
struct Seen {
  soak::EventLog log{kMaxLiveSessions * 4, kMaxDictations};
  std::atomic<std::uint64_t> stalls{0};

  void on_event(std::string_view name, const nlohmann::ordered_json& p) {
    if (name == "transcription_state") {
      // Emitted while the session is held, so the recording is that of the session the event is about.
      std::optional<std::uint32_t> first;
      {
        auto recording = soniox::audio_buffer_slot().lock();
        if (recording->size() >= soak::kChunkBytes)
          first = soak::chunk_number(Domain::Live, std::span(recording->data(), soak::kChunkBytes));
      }
      log.on_live_state(p.at("state").get_ref<const std::string&>(), p.at("dropped_chunks").get<std::uint64_t>(), first,
                        stalls.load());
    } else if (name == "vt:state") {
      log.on_dictation_state(p.at("session_id").get<std::uint64_t>(), p.at("state").get_ref<const std::string&>());
    } else if (name == "vt:transcript") {
      log.on_dictation_text(p.at("session_id").get<std::uint64_t>());
    }
  }
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = env_number("ORVANE_SOAK_SEED", std::random_device{}());
    duration_ = std::chrono::seconds(env_number("ORVANE_SOAK_SECONDS", 60));
    fmt::print("soak: seed {0}, {1} s (ORVANE_SOAK_SEED={0} repeats the seed)\n", seed_, duration_.count());
    std::fflush(stdout);

    auto e = net::endpoints();
    e.speech_url = speech_.url("wss", "/transcribe-websocket");
    e.ca_file = ca_.ca_file();
    net::set_endpoints(e);
    soniox::set_connect_retry_base_wait(50ms);
    soniox::set_key_request_timeout(2s);
    soniox::set_session_timings({.keepalive_period = 200ms, .idle_sleep = 60s, .silence_flush_delay = 800ms});
    // A dictation's end unanswered for 1.5 s is replayed; the watchdog lets a press be held past that, behind a
    // stalled connection, while its replay opens.
    voice_typing::set_vt_timings({.connect_limit = 1500ms,
                                  .write = 3000ms,
                                  .answer = 1500ms,
                                  .close = 1000ms,
                                  .warm_expiry = 1000ms,
                                  .keepalive = 300ms,
                                  .watchdog = 4000ms,
                                  .end_within = 8000ms});
    // Every dictation's finalize is answered with a word, so a dictation that reached the service has words.
    speech({{"cmd", "words"}, {"text", " word"}});
    // Chunks leave capture as they were fed, so they can be traced by their numbers.
    soniox::MIC_GAIN.store(1.0f);
    soniox::AGC_ENABLED = false;

    platform::audio::sim::DeviceSpec live;
    live.name = kLiveMic;
    live.rate = 16000;
    live.format = platform::audio::SampleFormat::I16;
    live.is_default = true;
    live.on_play = [stall = live_open_stall_] { stall->hold(); };
    auto dictation = live;
    dictation.on_play = nullptr;
    dictation.name = kDictationMic;
    dictation.is_default = false;
    platform::audio::sim::host()->set_devices({live, dictation});

    data_dir_ = std::filesystem::temp_directory_path() / fmt::format("orvane-soak-{}", ::getpid());
    std::filesystem::remove_all(data_dir_);
    app_ = std::make_shared<shell::Application>(data_dir_);
    // The listener keeps what it writes to alive: a task that outlives a failed run may still emit.
    app_->add_listener(
        [seen = seen_](std::string_view name, const nlohmann::ordered_json& p) { seen->on_event(name, p); });
    // Up to three releases a press; reserved before the memory baseline.
    capture_windows_.reserve(3 * kMaxDictations);
    long_speeches_.reserve(kMaxLongSpeeches);
    board_ = voice_typing::board(app_->handle());
  }

  void TearDown() override {
    platform::audio::sim::host()->set_devices({});
    soniox::MIC_GAIN.store(4.0f);
    soniox::AGC_ENABLED = true;
    std::filesystem::remove_all(data_dir_);
  }

  bool storming() const { return Clock::now() < deadline_; }

  // ---- commands as the pages invoke them: through the dispatcher, each answer awaited for a bounded time

  testsupport::PageCall call(std::string command, json args = json::object()) {
    return testsupport::invoke(app_->handle(), std::move(command), std::move(args));
  }

  // The answer, or nothing when none came within the stuck limit (which the watchdog reports).
  static std::optional<shell::CommandResult> answer(const testsupport::PageCall& c) { return c.wait(kStuckLimit); }

  static testing::AssertionResult succeeded(const testsupport::PageCall& c) {
    const auto r = answer(c);
    if (!r) return testing::AssertionFailure() << "no answer";
    if (!*r) return testing::AssertionFailure() << r->error();
    return testing::AssertionSuccess();
  }

  // ---- live transcription callers

  void live_caller(int index, Progress& progress) {
    Dice dice(seed_ * 1000003 + static_cast<std::uint64_t>(index));
    while (storming()) {
      const int roll = dice.below(100);
      if (roll < 30) {
        start_live(dice, progress);
      } else if (roll < 42) {
        progress.step("stop_transcription");
        stop_live();
      } else if (roll < 58) {
        progress.step("pause_transcription");
        if (succeeded(call("pause_transcription"))) ++tally_.pauses;
      } else if (roll < 71) {
        progress.step("resume_transcription");
        if (succeeded(call("resume_transcription"))) ++tally_.resumes;
      } else if (roll < 84) {
        switch_languages(dice, progress);
      } else if (roll < 87) {
        progress.step("reset_translation_accumulator");
        (void)answer(call("reset_translation_accumulator"));
      } else if (roll < 91) {
        start_and_stop_together(dice, progress);
      } else if (roll < 94) {
        failed_start_then_start(dice, progress);
      } else if (roll < 96) {
        start_and_stop_racing(dice, progress);
      }
      progress.step("sleep");
      sleep_for(dice.ms(0, 400));
    }
  }

  // The arguments of the next session's start, numbered so its draft and its connections can be traced,
  // and the caller's step `what` for it; nothing once the run has made as many as it may.
  std::optional<json> next_start(Dice& dice, Progress& progress, const char* what) {
    const auto n = next_live_.fetch_add(1);
    if (n >= kMaxLiveSessions) return std::nullopt;
    progress.step(what, n);
    live_stalls_at_start_[n] = seen_->stalls.load();
    const std::string tag = fmt::format("soak-{}", n);
    static const char* const kSpoken[] = {"multi", "en-US", "ja"};
    static const char* const kTargets[] = {"es", "zh-CN"};
    json args{{"apiKey", "live-key"},
              {"contextTerms", json::array({tag})},
              {"draftId", tag},
              {"deviceId", kLiveMic},
              {"speechLang", dice.pick(kSpoken)}};
    if (dice.one_in(3)) args["targetLanguage"] = dice.pick(kTargets);
    if (dice.one_in(6)) args["audioMode"] = "none";
    if (dice.one_in(4)) args["proxyUrl"] = maker_url_;
    return args;
  }

  void count_start(const std::optional<shell::CommandResult>& r) {
    if (!r) return;
    if (*r) {
      ++tally_.live_started;
    } else if (r->error() == "Transcription already running") {
      ++tally_.live_refused;
    } else {
      ++tally_.live_failed;
    }
  }

  void start_live(Dice& dice, Progress& progress) {
    auto args = next_start(dice, progress, "start_transcription");
    if (!args) return;
    count_start(answer(call("start_transcription", std::move(*args))));
  }

  // A start and a stop in one write of the page: the stop stops that start.
  void start_and_stop_together(Dice& dice, Progress& progress) {
    auto args = next_start(dice, progress, "start_transcription and stop_transcription");
    if (!args) return;
    ++tally_.start_stop_storms;
    auto starting = call("start_transcription", std::move(*args));
    auto stopping = call("stop_transcription");
    ++tally_.stops;
    if (answer(stopping)) stop_times_.add(stopping.took());
    count_start(answer(starting));
  }

  // A start and a stop from two threads at once, calling the commands directly: the one storm that skips
  // the dispatcher's order, so the session's record alone must keep the two apart.
  void start_and_stop_racing(Dice& dice, Progress& progress) {
    auto args = next_start(dice, progress, "start_transcription racing stop_transcription (direct)");
    if (!args) return;
    ++tally_.direct_races;
    std::thread stopper([this] {
      ++tally_.stops;
      (void)testsupport::run_sync(soniox::stop_transcription(shell::Args(), app_->handle()));
    });
    count_start(testsupport::run_sync(soniox::start_transcription(shell::Args(std::move(*args)), app_->handle())));
    stopper.join();
  }

  // A start that fails before any I/O, followed at once by one that may run.
  void failed_start_then_start(Dice& dice, Progress& progress) {
    ++tally_.failed_start_storms;
    progress.step("start_transcription (fails)");
    auto failing = call("start_transcription", json{{"apiKey", "live-key"}, {"audioMode", "none"}, {"proxyUrl", ""}});
    auto args = next_start(dice, progress, "start_transcription after a failing one");
    if (!args) return count_start(answer(failing));
    auto starting = call("start_transcription", std::move(*args));
    count_start(answer(failing));
    count_start(answer(starting));
  }

  void stop_live() {
    ++tally_.stops;
    auto stopping = call("stop_transcription");
    if (answer(stopping)) stop_times_.add(stopping.took());
  }

  void switch_languages(Dice& dice, Progress& progress) {
    static const char* const kTargets[] = {"", "es", "de-DE"};
    static const char* const kSpoken[] = {"multi", "en", "fr-FR"};
    json args = json::object();
    if (!dice.one_in(3)) args["targetLanguage"] = dice.pick(kTargets);
    if (dice.one_in(2)) args["speechLang"] = dice.pick(kSpoken);
    progress.step("switch_translation_language");
    ++(succeeded(call("switch_translation_language", std::move(args))) ? tally_.switches : tally_.switches_refused);
  }

  // ---- voice typing storms: one kind at a time, each followed by the reckoning of every dictation it began

  using DictationStorm = void (Soak::*)(Dice&, const std::array<Progress*, 3>&);

  void dictation_storms(const std::array<Progress*, 3>& callers) {
    struct Kind {
      const char* name;
      DictationStorm run;
    };
    static constexpr Kind kStorms[] = {
        {"presses, holds and releases", &Soak::presses_holds_releases},
        {"quick taps, a press and a release in one write", &Soak::quick_taps},
        {"releases during the connect", &Soak::releases_during_connect},
        {"presses during the warm connection's expiry", &Soak::presses_during_expiry},
        {"a service that stops reading, presses queued behind", &Soak::service_stops_reading},
        {"a first connect that hangs", &Soak::first_connect_hangs},
        {"the warm connection lost at a press", &Soak::warm_connection_lost_at_a_press},
        {"the late connect of a released press while the next dictation is held", &Soak::late_connect_while_held},
        {"a stalled connection given up while a newer dictation's connection is the warm one",
         &Soak::stall_given_up_behind_newer},
        {"a service that never answers a dictation's end", &Soak::end_never_answered},
        {"long speech behind a stall", &Soak::long_speech_behind_stall},
    };
    Dice dice(seed_ * 1000033);
    for (std::size_t round = 0; storming() && dictations_left(); ++round) {
      const auto& storm = kStorms[round % std::size(kStorms)];
      // Each storm begins with a service that answers every dictation's end.
      speech({{"cmd", "script"}, {"rules", json::array()}});
      const std::uint64_t first = board_->session_id() + 1;
      storm_end_ = std::min(Clock::now() + kDictationStormLength, deadline_);
      (this->*storm.run)(dice, callers);
      ++tally_.dictation_storms;
      reckon_dictation_storm(storm.name, first, *callers[0]);
      // A caller that a storm left idle is not stuck.
      for (auto* caller : callers) caller->step("next storm");
    }
  }

  bool dictations_left() const { return board_->session_id() < kMaxDictations; }
  bool in_storm() const { return Clock::now() < storm_end_ && dictations_left(); }

  // A key of its own for the next press, or for the maker's service to issue.
  std::string next_key() { return fmt::format("{}{}", kDictationKey, next_key_++); }

  // A press as the pages make it, not yet answered, with `key` (or a key of its own). The dictation's capture
  // window opens here (`from`) and closes when its release has been answered.
  testsupport::PageCall press(Progress& progress, const char* lang, bool via_maker, std::string key = {}) {
    json args{{"apiKey", key.empty() ? next_key() : std::move(key)}, {"deviceId", kDictationMic}, {"speechLang", lang}};
    if (via_maker) args["proxyUrl"] = maker_url_;
    progress.step("start_voice_typing", board_->session_id() + 1);
    return call("start_voice_typing", std::move(args));
  }

  // Whether the press started its dictation.
  bool count_press(const testsupport::PageCall& pressing) {
    const auto r = answer(pressing);
    if (!r) return false;
    if (*r) {
      ++tally_.dictations_started;
      return true;
    } else if (r->error() == "Voice typing already running") {
      ++tally_.dictations_refused;
    } else {
      ++tally_.dictations_failed;
    }
    return false;
  }

  void release(Progress& progress, std::uint32_t window_from) {
    progress.step("stop_voice_typing", board_->session_id());
    auto releasing = call("stop_voice_typing");
    if (answer(releasing)) release_times_.add(releasing.took());
    std::lock_guard g(windows_mutex_);
    if (capture_windows_.size() < capture_windows_.capacity())
      capture_windows_.push_back({window_from, dictation_begun_below_.load()});
  }

  // Three callers pressing, holding and releasing, each one's release ending whichever dictation runs.
  void presses_holds_releases(Dice&, const std::array<Progress*, 3>& callers) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([this, i, &progress = *callers[static_cast<std::size_t>(i)]] {
        Dice dice(seed_ * 1000033 + static_cast<std::uint64_t>(i) + 1 + tally_.dictation_storms.load() * 7);
        static const char* const kSpoken[] = {"en", "en", "multi", "ja"};
        while (in_storm()) {
          const auto from = dictation_fed_below_.load();
          count_press(press(progress, dice.pick(kSpoken), dice.one_in(4)));
          progress.step("hold");
          // Now and then a press outlasts the dictation watchdog.
          sleep_for(dice.one_in(25) ? voice_typing::vt_timings().watchdog + 500ms : dice.ms(0, 900));
          release(progress, from);
          progress.step("sleep");
          sleep_for(dice.ms(0, 300));
        }
      });
    }
  }

  // A press and, `gap` after it, a release that does not wait for the press to be answered; the press,
  // to be answered later.
  testsupport::PageCall press_and_release(Progress& progress, const char* lang, bool via_maker,
                                          std::chrono::milliseconds gap, std::uint32_t window_from) {
    auto pressing = press(progress, lang, via_maker);
    if (gap > 0ms) sleep_for(gap);
    release(progress, window_from);
    return pressing;
  }

  // Fn tapped: the release comes 0 to 10 ms after the press, often in the same write, before the press
  // has been answered. The release ends that press's dictation: the pages send no second one.
  void quick_taps(Dice& dice, const std::array<Progress*, 3>& callers) {
    while (in_storm()) {
      const auto from = dictation_fed_below_.load();
      const bool via_maker = dice.one_in(6);
      const auto gap = dice.one_in(3) ? 0ms : dice.ms(0, 10);
      count_press(press_and_release(*callers[0], "en", via_maker, gap, from));
      callers[0]->step("sleep");
      sleep_for(dice.ms(0, 60));
    }
  }

  // Releases while a new connection opens: each press asks for another language than the one before, so no
  // warm connection serves it, and its release comes 0 to 60 ms later; now and then the next press follows
  // that release at once, while the first dictation's connection is still opening.
  void releases_during_connect(Dice& dice, const std::array<Progress*, 3>& callers) {
    static const char* const kSpoken[] = {"en", "ja", "multi", "de"};
    std::size_t lang = 0;
    while (in_storm()) {
      const auto from = dictation_fed_below_.load();
      const int presses = dice.one_in(3) ? 2 : 1;
      std::vector<testsupport::PageCall> pressing;
      for (int n = 0; n < presses; ++n) {
        const char* spoken = kSpoken[lang++ % std::size(kSpoken)];
        const bool via_maker = dice.one_in(2);
        pressing.push_back(press_and_release(*callers[0], spoken, via_maker, dice.ms(0, 60), from));
      }
      for (const auto& p : pressing) count_press(p);
      callers[0]->step("sleep");
      sleep_for(dice.ms(0, 100));
    }
  }

  // A dictation in English held `held`, which leaves its connection warm once its end is confirmed.
  void short_dictation(Progress& progress, std::chrono::milliseconds held) {
    const auto from = dictation_fed_below_.load();
    auto pressing = press(progress, "en", false);
    sleep_for(held);
    release(progress, from);
    count_press(pressing);
    progress.step("until the end is confirmed");
    const auto id = board_->session_id();
    (void)testsupport::wait_until([&] { return seen_->log.dictations_finished(id); });
  }

  // Presses that land as the idle warm connection gives up: a short dictation, and the next press about one
  // idle lifetime after its end was confirmed.
  void presses_during_expiry(Dice& dice, const std::array<Progress*, 3>& callers) {
    auto& progress = *callers[0];
    while (in_storm()) {
      short_dictation(progress, dice.ms(0, 100));
      progress.step("sleep");
      sleep_for(voice_typing::vt_timings().warm_expiry + dice.ms(0, 40) - 30ms);
    }
  }

  // Actions on the latest dictation connection (its start message carries a dictation key).
  static json dictation_push(json actions) {
    return {{"cmd", "push"}, {"latest_with", kDictationKey}, {"do", std::move(actions)}};
  }
  // Actions on the latest connection whose start message carries `key`.
  static json key_push(const std::string& key, json actions) {
    return {{"cmd", "push"}, {"latest_with", fmt::format("\"{}\"", key)}, {"do", std::move(actions)}};
  }
  // The service stops reading the connection that `push` names.
  void stall(json push) {
    if (speech(std::move(push))["ok"] == true) ++tally_.stalls;
  }

  // The service stops reading in the middle of a dictation, and one to three more presses in the same
  // language queue behind it on that connection, which is given up at its idle time-out.
  void service_stops_reading(Dice& dice, const std::array<Progress*, 3>& callers) {
    static const char* const kSpoken[] = {"en", "ja", "multi", "de"};
    auto& progress = *callers[0];
    while (in_storm()) {
      const char* spoken = dice.pick(kSpoken);
      const auto from = dictation_fed_below_.load();
      count_press(press(progress, spoken, false));
      sleep_for(dice.ms(100, 300));
      progress.step("the service stops reading");
      stall(dictation_push({{{"stall", true}}}));
      sleep_for(dice.ms(50, 200));
      release(progress, from);
      for (int n = 1 + dice.below(3); n > 0; --n) {
        sleep_for(dice.ms(0, 300));
        const auto at = dictation_fed_below_.load();
        auto pressing = press(progress, spoken, false);
        sleep_for(dice.ms(50, 300));
        release(progress, at);
        count_press(pressing);
      }
    }
  }

  // A press whose connect hangs, released after 100 ms, and 50 ms later a press in the same language: the
  // newer one must not wait for the older's connect. The languages are the storm's own and change each time,
  // so the older press finds no warm connection and opens one (a live start may take the hanging connect
  // instead).
  void first_connect_hangs(Dice& dice, const std::array<Progress*, 3>& callers) {
    static const char* const kSpoken[] = {"fr", "it", "es", "pt"};
    auto& progress = *callers[0];
    std::size_t lang = 0;
    while (in_storm()) {
      const char* spoken = kSpoken[lang++ % std::size(kSpoken)];
      speech({{"cmd", "accept"}, {"mode", "hang"}, {"count", 1}});
      const auto from = dictation_fed_below_.load();
      auto older = press(progress, spoken, false);
      sleep_for(100ms);
      release(progress, from);
      sleep_for(50ms);
      const auto at = dictation_fed_below_.load();
      auto newer = press(progress, spoken, false);
      sleep_for(dice.ms(200, 600));
      release(progress, at);
      count_press(older);
      count_press(newer);
    }
  }

  // A dictation leaves its connection warm; the next press finds it reset or closed within 10 ms either side.
  void warm_connection_lost_at_a_press(Dice& dice, const std::array<Progress*, 3>& callers) {
    auto& progress = *callers[0];
    while (in_storm()) {
      short_dictation(progress, dice.ms(100, 200));
      const json loss = json::array({dice.one_in(2) ? json{{"close", "tcp"}} : json{{"close", "frame"}}});
      const auto offset = dice.ms(0, 10);
      const bool lost_first = dice.one_in(2);
      const auto at = dictation_fed_below_.load();
      if (lost_first) {
        speech(dictation_push(loss));
        sleep_for(offset);
      }
      auto pressing = press(progress, "en", false);
      if (!lost_first) {
        sleep_for(offset);
        speech(dictation_push(loss));
      }
      sleep_for(dice.ms(200, 400));
      release(progress, at);
      count_press(pressing);
    }
  }

  // Two taps whose key requests the maker's service answers late, the first after 200 ms and the second after
  // 1 s, then a press held while the second tap's connection opens: the held dictation keeps the first tap's
  // connection, the warm one, and its words; the late connection serves its tap's end and closes.
  void late_connect_while_held(Dice& dice, const std::array<Progress*, 3>& callers) {
    static const char* const kSpoken[] = {"nl", "sv"};
    auto& progress = *callers[0];
    std::size_t lang = 0;
    while (in_storm()) {
      const char* spoken = kSpoken[lang++ % std::size(kSpoken)];
      std::vector<testsupport::PageCall> taps;
      for (const int delay_ms : {200, 1000}) {
        maker({{"cmd", "route"},
               {"path", "/v1/soniox/token"},
               {"once", true},
               {"delay_ms", delay_ms},
               {"body", {{"token", next_key()}}}});
        const auto from = dictation_fed_below_.load();
        taps.push_back(press_and_release(progress, spoken, true, dice.ms(0, 30), from));
      }
      progress.step("the first tap's connection opens");
      count_press(taps[0]);
      const auto from = dictation_fed_below_.load();
      auto held = press(progress, spoken, false);
      progress.step("hold");
      sleep_for(dice.ms(1200, 1600));
      release(progress, from);
      count_press(held);
      count_press(taps[1]);
    }
  }

  // A dictation's connection stops reading before its release; a press in another language is held on a
  // connection of its own, the warm one, while the stalled connection is given up and the first dictation
  // replayed on a new one, which serves it and closes instead of taking the warm one's place.
  void stall_given_up_behind_newer(Dice& dice, const std::array<Progress*, 3>& callers) {
    static const char* const kSpoken[][2] = {{"da", "fi"}, {"fi", "da"}};
    auto& progress = *callers[0];
    std::size_t round = 0;
    while (in_storm()) {
      const auto& spoken = kSpoken[round++ % std::size(kSpoken)];
      const auto key = next_key();
      const auto from = dictation_fed_below_.load();
      auto older = press(progress, spoken[0], false, key);
      count_press(older);
      sleep_for(dice.ms(100, 300));
      progress.step("the service stops reading");
      stall(key_push(key, {{{"stall", true}}}));
      release(progress, from);
      const auto at = dictation_fed_below_.load();
      auto newer = press(progress, spoken[1], false);
      // Held past the bound on the stalled dictation's end, while its replay's connection opens.
      progress.step("hold");
      sleep_for(voice_typing::vt_timings().answer + dice.ms(800, 1500));
      release(progress, at);
      count_press(newer);
    }
  }

  // The service reads everything and answers pings but never a dictation's end: each dictation is replayed on
  // new connections, three in all, then ends with "error", within its bound.
  void end_never_answered(Dice& dice, const std::array<Progress*, 3>& callers) {
    speech({{"cmd", "script"}, {"rules", json::array({{{"on", "finalize"}, {"do", json::array()}}})}});
    auto& progress = *callers[0];
    while (in_storm()) {
      const auto from = dictation_fed_below_.load();
      auto pressing = press(progress, "pl", false);
      sleep_for(dice.ms(0, 300));
      release(progress, from);
      count_press(pressing);
      progress.step("sleep");
      sleep_for(dice.ms(200, 800));
    }
  }

  // A press held on a connection that stops reading while a burst of 6 s of speech arrives: the dictation
  // keeps all of it, which its last connection receives (reckoned at the end of the run).
  void long_speech_behind_stall(Dice& dice, const std::array<Progress*, 3>& callers) {
    static const char* const kSpoken[] = {"cs", "hu", "ro"};
    auto& progress = *callers[0];
    std::size_t lang = 0;
    while (in_storm()) {
      const auto key = next_key();
      const auto from = dictation_fed_below_.load();
      const bool started = count_press(press(progress, kSpoken[lang++ % std::size(kSpoken)], false, key));
      // Every buffer begun from now on reaches the open stream whole.
      const auto captured_from = dictation_begun_below_.load();
      const auto id = board_->session_id();
      progress.step("the service stops reading");
      stall(key_push(key, {{{"stall", true}}}));
      progress.step("a burst of speech");
      const auto bursts = bursts_fed_.load();
      burst_asked_ = true;
      (void)testsupport::wait_until([&] { return bursts_fed_.load() > bursts; });
      sleep_for(dice.ms(0, 200));
      const auto captured_to = dictation_fed_below_.load();
      release(progress, from);
      if (started && long_speeches_.size() < long_speeches_.capacity())
        long_speeches_.push_back({key, id, captured_from, captured_to});
    }
  }

  // The end of a storm: every dictation it began must have ended in an order a dictation can end with,
  // with its words or an error, and nothing may be left capturing.
  void reckon_dictation_storm(const char* storm, std::uint64_t first, Progress& progress) {
    progress.step("storm's dictations begun", first);
    const auto last = board_->session_id();
    progress.step("storm's dictations end", last);
    std::vector<std::string> problems;
    const auto bound = voice_typing::vt_timings().end_within + kDictationEndMargin;
    const auto ended = [&] { return !board_->running() && seen_->log.dictations_finished(last); };
    // One released before it was listening reads "bs" from its release until the service answers its end with
    // its words and a second "stopped", and one that failed reads "ble" until its end follows: each is judged
    // once it has them, or once the wait is over.
    const auto settled = [&] {
      return ended() && seen_->log.audit_dictations(first, last).empty() &&
             seen_->log.audit_words(first, last).problems.empty();
    };
    if (!testsupport::wait_until(settled, bound) && !ended())
      problems.push_back(fmt::format("its dictations did not all end within {} ms", bound.count()));
    // A stream is let go by the device thread after its release has been answered.
    (void)testsupport::wait_until([&] { return dictation_leftovers().empty(); }, kStreamReleaseBound);
    for (auto& p : dictation_leftovers()) problems.push_back(p);
    for (auto& p : seen_->log.audit_dictations(first, last)) problems.push_back(p);
    auto words = seen_->log.audit_words(first, last);
    for (auto& p : words.problems) problems.push_back(std::move(p));
    std::lock_guard g(windows_mutex_);
    auto& counts = words_[storm];
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += words.counts[i];
    for (auto& p : problems)
      storm_problems_.push_back(fmt::format("storm \"{}\" (dictations {} to {}): {}", storm, first, last, p));
  }

  // What a dictation holds while it runs: nothing may be left once none runs.
  std::vector<std::string> dictation_leftovers() const {
    std::vector<std::string> out;
    if (board_->running()) out.push_back("a dictation is still held");
    if (board_->microphone_open()) out.push_back("the board still holds a microphone stream");
    if (const auto open = platform::audio::sim::host()->open_streams(kDictationMic); open != 0)
      out.push_back(fmt::format("{} dictation microphone streams are open", open));
    return out;
  }

  // ---- the microphones: about real time, with an occasional burst that overfills the audio queues, and one
  // on the dictation microphone whenever a storm asks for it

  void feeder(Domain domain, const char* device, Progress& progress) {
    Dice dice(seed_ * 1000037 + static_cast<std::uint64_t>(domain));
    std::uint32_t next = kWarmUpBuffers;
    while (storming()) {
      const bool asked = domain == Domain::Dictation && burst_asked_.exchange(false);
      const std::size_t count = dice.one_in(50) || asked ? kBurstBuffers : 2;
      progress.step("feed", next);
      if (domain == Domain::Dictation) dictation_begun_below_.store(next + static_cast<std::uint32_t>(count));
      platform::audio::sim::host()->feed_and_wait(device, soak::stamped_buffers(domain, next, count),
                                                  soak::kBufferFrames);
      next += static_cast<std::uint32_t>(count);
      if (domain == Domain::Dictation) dictation_fed_below_.store(next);
      if (asked) ++bursts_fed_;
      tally_.buffers_fed += count;
      progress.step("sleep");
      sleep_for(60ms);
    }
  }

  // ---- the peers: traffic and faults on the latest connection, refused or hanging connects, key requests
  // that fail or hang

  void fault_injector(Progress& progress) {
    Dice dice(seed_ * 1000039);
    while (storming()) {
      progress.step("sleep");
      sleep_for(dice.ms(300, 1500));
      const bool slow = Clock::now() + kSlowFaultsEndBefore < deadline_;
      const int roll = dice.below(100);
      if (roll < 25) {
        progress.step("tokens");
        ++tally_.traffic;
        push(traffic(dice));
        continue;
      }
      progress.step("fault", static_cast<std::uint64_t>(roll));
      if (fault(dice, roll, slow)) ++tally_.faults;
    }
  }

  // One fault by the roll of the dice, if that roll names one; slow ones only while `slow` is allowed.
  bool fault(Dice& dice, int roll, bool slow) {
    if (roll < 37) {
      push({{{"close", "tcp"}}});
    } else if (roll < 47) {
      push({{{"close", "frame"}}});
    } else if (roll < 55) {
      // Live transcription reads a string code, dictation a number: either one breaks the other's reading.
      json code = dice.one_in(2) ? json(503) : json("503");
      push({{{"send", {{"error_code", code}, {"error_message", "overloaded"}}}}});
    } else if (roll < 60) {
      push({{{"send", {{"tokens", json::array()}, {"finished", true}}}}});
    } else if (roll < 68) {
      speech({{"cmd", "accept"}, {"mode", dice.one_in(2) ? "drop" : "reject"}, {"count", 1}});
    } else if (roll < 72 && slow) {
      speech({{"cmd", "accept"}, {"mode", "hang"}, {"count", 1}});
    } else if (roll < 76 && slow) {
      // Counted before it is made, so an event that can see its effect sees it counted.
      ++seen_->stalls;
      stall(push_command({{{"stall", true}}}));
    } else if (roll < 88) {
      token_fault(dice, slow);
    } else if (roll < 94) {
      // For two seconds the live microphone's opens take 200 to 1,000 ms; the stops must not wait for them.
      live_open_stall_->hold_ms = 200 + dice.below(801);
      live_open_stall_->until = (Clock::now() + 2s).time_since_epoch().count();
      ++tally_.open_stalls;
    } else {
      return false;
    }
    return true;
  }

  // The next key request fails, comes late or, while slow faults are allowed, hangs.
  void token_fault(Dice& dice, bool slow) {
    json route{{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"once", true}};
    switch (dice.below(slow ? 5 : 4)) {
      case 0:
        route.update(json{{"status", 500}, {"body", "down"}});
        break;
      case 1:
        route.update(json{{"status", 401}, {"body", "expired"}});
        break;
      case 2:
        route.update(json{{"status", 429}, {"body", "quota"}});
        break;
      case 3:
        route.update(json{{"delay_ms", 300}, {"body", {{"token", "late-key"}}}});
        break;
      default:
        route["hang"] = true;
        break;
    }
    maker(std::move(route));
  }

  // Tokens, and now and then an end marker after a final word: it answers the end of the dictation that the
  // connection serves first, if that end went out, by the service's say-so whatever it has heard, and the
  // service answers no end without words.
  static json traffic(Dice& dice) {
    static const char* const kWords[] = {"Hello", " there", ".", " again", "<end>"};
    json tokens = json::array();
    const int n = 1 + dice.below(4);
    for (int i = 0; i < n; ++i) {
      json token{
          {"text", dice.pick(kWords)}, {"is_final", !dice.one_in(3)}, {"start_ms", 100 * i}, {"end_ms", 100 * i + 90}};
      if (dice.one_in(4)) token["translation_status"] = "translation";
      tokens.push_back(std::move(token));
    }
    if (dice.one_in(5)) {
      tokens.push_back({{"text", " over"}, {"is_final", true}});
      tokens.push_back({{"text", "<fin>"}, {"is_final", true}});
    }
    return json::array({{{"tokens", tokens}}});
  }

  // The speech service's control, asked by the fault injector and the dictation storms alike.
  json speech(json command) {
    std::lock_guard g(speech_mutex_);
    return speech_.call(std::move(command));
  }

  // The maker's service's control, asked by the fault injector and the dictation storms alike.
  json maker(json command) {
    std::lock_guard g(maker_mutex_);
    return maker_.call(std::move(command));
  }

  // Actions on the latest connection.
  static json push_command(json actions) { return {{"cmd", "push"}, {"do", std::move(actions)}}; }
  json push(json actions) { return speech(push_command(std::move(actions))); }

  // ---- phases

  // One live session and one dictation before the baseline, so the lazily made parts of the runtime, the
  // TLS contexts and the HTTP client exist before memory is measured. Making them can outlast the run's short
  // bounds on a busy machine under the thread checker, so each start gets a few tries.
  void warm_up() {
    constexpr int kTries = 3;
    testing::AssertionResult started = testing::AssertionFailure();
    for (int i = 0; i < kTries && !started; ++i) {
      const std::string tag = fmt::format("soak-{}", next_live_.fetch_add(1));
      started = succeeded(call("start_transcription", json{{"apiKey", "k"},
                                                           {"proxyUrl", maker_url_},
                                                           {"contextTerms", json::array({tag})},
                                                           {"draftId", tag},
                                                           {"deviceId", kLiveMic}}));
    }
    ASSERT_TRUE(started);
    platform::audio::sim::host()->feed_and_wait(kLiveMic, soak::stamped_buffers(Domain::Live, 0, kWarmUpBuffers),
                                                soak::kBufferFrames);
    (void)answer(call("stop_transcription"));
    started = testing::AssertionFailure();
    for (int i = 0; i < kTries && !started; ++i) {
      started = succeeded(
          call("start_voice_typing", json{{"apiKey", "k"}, {"proxyUrl", maker_url_}, {"deviceId", kDictationMic}}));
    }
    ASSERT_TRUE(started);
    (void)answer(call("stop_voice_typing"));
    settle("warm-up");
    if (!HasFatalFailure()) (void)connections_closed();
  }

  // Until every session and dictation has ended and the board holds no connection: the warm one has expired.
  // The wait is bounded.
  void settle(const char* phase) {
    Progress progress(phase);
    soak::Watchdog watchdog({&progress}, kStuckLimit, [this] { return shared_state(); });
    progress.step("final stops");
    (void)answer(call("stop_transcription"));
    (void)answer(call("stop_voice_typing"));
    progress.step("sessions and dictations end");
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          return !soniox::RUNNING && !board_->running() && board_->idle() &&
                 seen_->log.dictations_finished(board_->session_id());
        },
        kStuckLimit))
        << shared_state();
    platform::audio::sim::host()->drain();
  }

  // Until the service holds no open connection: no task kept one. A stalled connection never reads again,
  // so the service cannot see it close; one stays open for each stall. Gives everything the service received.
  json connections_closed() {
    // Polled slowly: the record holds every frame of the run.
    const auto limit = Clock::now() + kStuckLimit;
    for (;;) {
      json everything = record();
      const auto& conns = everything["connections"];
      const auto open =
          std::count_if(conns.begin(), conns.end(), [](const json& c) { return !c["closed"].get<bool>(); });
      if (static_cast<std::uint64_t>(open) <= tally_.stalls.load()) return everything;
      if (Clock::now() > limit) {
        ADD_FAILURE() << "a connection to the speech service stayed open";
        return everything;
      }
      sleep_for(500ms);
    }
  }

  // Everything the speech service received. Large, and the peer's reader keeps the room of the longest
  // answer, so it is asked for only before the baseline and after the final measurement.
  json record() { return speech({{"cmd", "record"}}); }

  std::string shared_state() const {
    return fmt::format(
        "RUNNING {} PAUSED {} DROPPED_CHUNKS {}; dictation board: running {} session {} connection {} warm {} idle {} "
        "microphone open {}",
        soniox::RUNNING.load(), soniox::PAUSED.load(), soniox::DROPPED_CHUNKS.load(), board_->running(),
        board_->session_id(), board_->conn_id(), board_->has_warm_connection(), board_->idle(),
        board_->microphone_open());
  }

  // What this process holds, with the last session's recording let go: it is kept on purpose until the
  // next start.
  std::size_t held_bytes() {
    soniox::audio_buffer_slot().take();
    return allocated_bytes();
  }

  // ---- the reckoning

  // Whatever a session or dictation keeps in a process-wide slot while it runs; all of it must be gone.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    auto empty = [&out](auto locked, const char* name) {
      if (!locked) {
        out.push_back(fmt::format("{} is still locked", name));
      } else if (**locked) {
        out.push_back(fmt::format("{} still holds a value", name));
      }
    };
    empty(soniox::audio_sender_slot().try_lock(), "audio_sender_slot");
    empty(soniox::reconnect_signal_slot().try_lock(), "reconnect_signal_slot");
    empty(soniox::mic_stream_slot().try_lock(), "mic_stream_slot");
    empty(soniox::sc_stream_slot().try_lock(), "sc_stream_slot");
    for (auto& p : dictation_leftovers()) out.push_back(p);
    if (!board_->idle()) out.push_back("the dictation board still holds a dictation or a connection");
    return out;
  }

  std::vector<std::uint32_t> draft_chunks(std::uint32_t n, std::vector<std::string>& problems) {
    std::ifstream in(data_dir_ / "drafts" / fmt::format("soak-{}.pcm", n), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::uint32_t> out;
    for (std::size_t at = 0; at < bytes.size(); at += soak::kChunkBytes) {
      const auto chunk = std::span(bytes).subspan(at, std::min(soak::kChunkBytes, bytes.size() - at));
      if (auto number = soak::chunk_number(Domain::Live, chunk)) {
        out.push_back(*number);
      } else {
        problems.push_back(
            fmt::format("draft soak-{}: bytes {} to {} are not one whole chunk", n, at, at + chunk.size()));
        break;
      }
    }
    return out;
  }

  struct Received {
    std::map<std::string, std::vector<soak::Connection>> live;  // by session tag
    std::vector<std::uint32_t> dictation_numbers;               // of every connection
    std::vector<std::string> dictation_keys;                    // of every dictation connection's start message
    std::map<std::string, std::vector<std::uint32_t>> last_of_key;  // the chunks of each key's last connection
  };

  static Received read_record(const json& record, std::vector<std::string>& problems) {
    Received out;
    std::map<std::string, std::vector<std::pair<int, soak::Connection>>> live_by_tag;  // with the accept order
    std::vector<int> live_order;                                                       // every live connection
    std::vector<int> unread;  // connections lost before the service read their start message
    int index = -1;
    for (const auto& c : record["connections"]) {
      ++index;
      const auto& frames = c["frames"];
      if (frames.empty() || frames[0]["type"] != "text") {
        unread.push_back(index);
        continue;
      }
      const auto start = json::parse(frames[0]["text"].get<std::string>(), nullptr, false);
      const bool live = start.is_object() && start.contains("context");
      const std::string tag = live ? start["context"]["terms"][0].get<std::string>() : "";
      std::vector<std::uint32_t> numbers;
      bool ended_audio = false;
      bool after_silence = false;
      for (const auto& f : frames) {
        // A dictation ends with 200 ms of silence and the finalize message right after it, whatever else
        // the connection is doing.
        if (after_silence && !(f["type"] == "text" && f["text"] == R"({"type":"finalize"})"))
          problems.push_back(
              fmt::format("connection {}: the silence that ends a dictation is followed by {} instead of "
                          "its finalize message",
                          index, f.contains("b64") ? fmt::format("{} bytes of audio", f["size"].dump()) : f.dump()));
        after_silence = false;
        if (f["type"] == "text" && f["text"] == "") ended_audio = true;
        if (f["type"] != "binary") continue;
        const auto bytes = *util::base64_decode(f["b64"].get<std::string>());
        if (!live && bytes.size() == 6400 && std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; })) {
          after_silence = true;
          continue;
        }
        const auto number = soak::chunk_number(live ? Domain::Live : Domain::Dictation, bytes);
        if (!number) {
          problems.push_back(
              fmt::format("connection {}: a binary frame of {} bytes is not one whole chunk", index, bytes.size()));
          continue;
        }
        numbers.push_back(*number);
      }
      if (live) {
        live_by_tag[tag].emplace_back(index, soak::Connection{std::move(numbers), ended_audio});
        live_order.push_back(index);
      } else {
        const auto order = soak::audit_order(numbers, "dictation connection");
        problems.insert(problems.end(), order.begin(), order.end());
        out.dictation_numbers.insert(out.dictation_numbers.end(), numbers.begin(), numbers.end());
        const auto key = start.is_object() ? start.value("api_key", std::string()) : std::string();
        out.dictation_keys.push_back(key);
        out.last_of_key[key] = std::move(numbers);
      }
    }
    // A connection lost before its start message was read names no session. Each session counts one that
    // was accepted between two of its own connections, or since the live connection before its first, as a
    // lost connection of its own.
    for (auto& [tag, conns] : live_by_tag) {
      auto& list = out.live[tag];
      const auto earlier = std::lower_bound(live_order.begin(), live_order.end(), conns.front().first);
      int after = earlier == live_order.begin() ? -1 : *std::prev(earlier);
      for (auto& [at, conn] : conns) {
        if (std::any_of(unread.begin(), unread.end(), [&](int u) { return u > after && u < at; }))
          list.push_back(soak::Connection{});
        list.push_back(std::move(conn));
        after = at;
      }
    }
    return out;
  }

  // The last "transcription_state" is "stopped". ("started" may follow "started": a start that a stop
  // overtook still reports "started", and its task stays silent once a newer session has begun.)
  static std::vector<std::string> audit_live_states(const std::vector<soak::LiveState>& states) {
    if (!states.empty() && states.back().state != 's') return {"the last \"transcription_state\" is not \"stopped\""};
    return {};
  }

  std::uint64_t seed_ = 0;
  std::chrono::seconds duration_{60};
  Clock::time_point deadline_;
  testsupport::TestCa ca_;
  testsupport::PeerProcess speech_{"speech", &ca_};
  std::mutex speech_mutex_;
  std::mutex maker_mutex_;
  testsupport::PeerProcess maker_{"maker", &ca_};
  const std::string maker_url_ = maker_.url("https");
  std::filesystem::path data_dir_;
  std::shared_ptr<shell::Application> app_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  Tally tally_;
  std::atomic<std::uint32_t> next_live_{0};
  std::vector<std::atomic<std::uint64_t>> live_stalls_at_start_ =
      std::vector<std::atomic<std::uint64_t>>(kMaxLiveSessions);
  std::shared_ptr<voice_typing::Board> board_;
  std::atomic<std::uint64_t> next_key_{1};
  Clock::time_point storm_end_;
  // The dictation microphone's buffers: every one below `fed` has been delivered, none from `begun` on has.
  std::atomic<std::uint32_t> dictation_fed_below_{kWarmUpBuffers};
  std::atomic<std::uint32_t> dictation_begun_below_{kWarmUpBuffers};
  std::mutex windows_mutex_;
  std::vector<soak::CaptureWindow> capture_windows_;
  std::vector<std::string> storm_problems_;
  // By storm, how its dictations' words came out, counted by `soak::Words`.
  std::map<std::string, std::array<std::size_t, 3>> words_;
  // A dictation of the storm of long speech: its press's key, its id and the buffers it surely captured.
  struct LongSpeech {
    std::string key;
    std::uint64_t id;
    std::uint32_t from, to;
  };
  std::vector<LongSpeech> long_speeches_;
  std::atomic<bool> burst_asked_{false};
  std::atomic<std::uint64_t> bursts_fed_{0};
  std::shared_ptr<OpenStall> live_open_stall_ = std::make_shared<OpenStall>();
  AnswerTimes stop_times_{kMaxAnswers};
  AnswerTimes release_times_{kMaxAnswers};
};

TEST_F(Soak, SessionsAndDictationsSurviveStormsAndPeerFaults) {
  warm_up();
  if (HasFatalFailure()) return;
  const std::size_t baseline = held_bytes();

  deadline_ = Clock::now() + duration_;
  std::vector<std::unique_ptr<Progress>> callers;
  for (const char* who : {"live caller 1", "live caller 2", "live caller 3", "dictation caller 1", "dictation caller 2",
                          "dictation caller 3", "live microphone", "dictation microphone", "peer faults"})
    callers.push_back(std::make_unique<Progress>(who));
  {
    std::vector<const Progress*> watched;
    for (const auto& c : callers) watched.push_back(c.get());
    soak::Watchdog watchdog(std::move(watched), kStuckLimit, [this] { return shared_state(); });
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { live_caller(i, *callers[static_cast<std::size_t>(i)]); });
    threads.emplace_back([&] { dictation_storms({callers[3].get(), callers[4].get(), callers[5].get()}); });
    threads.emplace_back([&] { feeder(Domain::Live, kLiveMic, *callers[6]); });
    threads.emplace_back([&] { feeder(Domain::Dictation, kDictationMic, *callers[7]); });
    threads.emplace_back([&] { fault_injector(*callers[8]); });
    for (auto& t : threads) t.join();
  }
  speech({{"cmd", "accept"}, {"mode", "ok"}});
  settle("settling");
  if (HasFatalFailure()) return;

  // Tasks that have just ended may still be letting go of their frames.
  std::size_t after = held_bytes();
  for (int i = 0; i < 20 && after > baseline + kMemoryTolerance; ++i) {
    sleep_for(250ms);
    after = held_bytes();
  }
  fmt::print("soak: memory {} bytes before, {} after\n", baseline, after);
  EXPECT_LE(after, baseline + kMemoryTolerance) << "memory did not return to its baseline";

  const auto states = seen_->log.live_states();
  std::vector<std::string> problems = audit_live_states(states);
  for (auto& p : leftovers()) problems.push_back(p);
  const auto dictations = seen_->log.audit_dictations(1, board_->session_id());
  problems.insert(problems.end(), dictations.begin(), dictations.end());
  problems.insert(problems.end(), storm_problems_.begin(), storm_problems_.end());
  // Over the whole run: a storm has too few releases for its own percentile to be more than its slowest.
  for (const auto& [what, times] : {std::pair{"stops", &stop_times_}, std::pair{"releases", &release_times_}})
    if (const auto p99 = times->percentile(99); p99 > kStopAnswerP99)
      problems.push_back(fmt::format("99 in 100 {} were answered within {:.1f} ms, not {} ms", what, ms(p99),
                                     kStopAnswerP99.count()));
  if (seen_->log.dropped_events() != 0)
    problems.push_back(fmt::format("{} events found no room", seen_->log.dropped_events()));
  EXPECT_FALSE(soniox::RUNNING);
  EXPECT_FALSE(board_->running());

  const json everything = connections_closed();
  const auto received = read_record(everything, problems);
  for (auto& p : soak::audit_dictation_audio(received.dictation_numbers, capture_windows_)) problems.push_back(p);
  const auto per_dictation = soak::count_connections(received.dictation_keys, kDictationKey);
  if (const auto more = per_dictation.dictations[3]; more != 0)
    problems.push_back(fmt::format("{} dictations had more than {} connections", more,
                                   voice_typing::kMaxConnectionsPerDictation));
  // A long speech that ended without an error reached its last connection whole.
  for (const auto& l : long_speeches_) {
    if (seen_->log.failed(l.id)) continue;
    const auto it = received.last_of_key.find(l.key);
    const auto missing =
        soak::missing_buffers(it == received.last_of_key.end() ? std::vector<std::uint32_t>{} : it->second, l.from, l.to);
    if (!missing.empty())
      problems.push_back(fmt::format("dictation {}: {} of the buffers {} to {} it captured never reached the service, "
                                     "the first {}",
                                     l.id, missing.size(), l.from, l.to, missing.front()));
  }
  std::uint64_t captured = 0, sent = 0, dropped = 0, strict = 0;
  const auto sessions = std::min(next_live_.load(), kMaxLiveSessions);
  for (std::uint32_t n = 0; n < sessions; ++n) {
    const std::string tag = fmt::format("soak-{}", n);
    soak::LiveAudio audio;
    audio.captured = draft_chunks(n, problems);
    if (auto it = received.live.find(tag); it != received.live.end()) audio.received = it->second;
    // The session's events are those whose recording begins with its first chunk.
    bool attributed = false;
    bool stopped = false;
    bool failed = false;
    std::uint64_t stalls_seen = 0;
    for (const auto& s : states) {
      if (audio.captured.empty() || s.first_chunk != audio.captured.front()) continue;
      attributed = true;
      stopped = stopped || s.state == 's';
      failed = failed || s.state == 'e';
      audio.dropped = std::max(audio.dropped, s.dropped);
      stalls_seen = std::max(stalls_seen, s.stalls);
    }
    // A session that captured audio reports "stopped" with its own recording: the stop comes, or the
    // session ends, while it is the current one. Only a failed start ends with "error" alone, and a capture
    // callback already under way when a session ends may still add one chunk after its "stopped".
    if (audio.captured.size() > 1 && !stopped && !failed)
      problems.push_back(tag + ": captured audio but never reported \"stopped\"");
    // Every other fault makes the session reconnect or end, which the reckoning allows for by itself.
    audio.stalled = !attributed || stalls_seen > live_stalls_at_start_[n].load();
    for (auto& p : soak::audit_live(audio)) problems.push_back(tag + ": " + p);
    captured += audio.captured.size();
    for (const auto& c : audio.received) sent += c.chunks.size();
    dropped += audio.dropped;
    strict += !audio.stalled && !audio.captured.empty();
  }

  fmt::print(
      "soak: live {} started, {} refused, {} failed, {} stops, {} pauses, {} resumes, {} switches ({} refused), "
      "{} starts with a stop, {} failed starts followed by a start, {} direct races of a start and a stop; "
      "chunks {} captured, {} sent, {} dropped, {} sessions reckoned strictly\n",
      tally_.live_started.load(), tally_.live_refused.load(), tally_.live_failed.load(), tally_.stops.load(),
      tally_.pauses.load(), tally_.resumes.load(), tally_.switches.load(), tally_.switches_refused.load(),
      tally_.start_stop_storms.load(), tally_.failed_start_storms.load(), tally_.direct_races.load(), captured, sent,
      dropped, strict);
  for (const auto& [storm, n] : words_)
    fmt::print("soak: storm \"{}\": {} dictations with their words, {} ended with \"error\", {} lost\n", storm, n[0],
               n[1], n[2]);
  fmt::print(
      "soak: connections per dictation with a key of its own: {} with one, {} with two, {} with three, {} with more; "
      "{} connections on a shared key; {} long speeches reckoned\n",
      per_dictation.dictations[0], per_dictation.dictations[1], per_dictation.dictations[2],
      per_dictation.dictations[3], per_dictation.shared, long_speeches_.size());
  fmt::print("soak: answered at the 50th and 99th percentiles: {} stops {:.2f} and {:.2f} ms, {} releases {:.2f} and "
             "{:.2f} ms\n",
             stop_times_.count(), ms(stop_times_.percentile(50)), ms(stop_times_.percentile(99)),
             release_times_.count(), ms(release_times_.percentile(50)), ms(release_times_.percentile(99)));
  fmt::print(
      "soak: {} dictation storms, dictations {} started, {} refused, {} failed, {} chunks sent; {} faults ({} "
      "stalls, {} stalled microphone opens), {} token pushes, {} buffers fed, {} connections\n",
      tally_.dictation_storms.load(), tally_.dictations_started.load(), tally_.dictations_refused.load(),
      tally_.dictations_failed.load(), received.dictation_numbers.size(), tally_.faults.load(), tally_.stalls.load(),
      tally_.open_stalls.load(),
      tally_.traffic.load(), tally_.buffers_fed.load(), everything["connections"].size());
  for (const auto& p : problems) ADD_FAILURE() << p;
  // A run that moved no audio checked nothing.
  EXPECT_GT(sent, 0u);
  EXPECT_GT(received.dictation_numbers.size(), 0u);
}

}  // namespace
