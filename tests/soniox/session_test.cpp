// Live transcription sessions end to end in-process: the control commands, the session task and the
// substitute speech service over TLS on loopback.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "net/endpoints.hpp"
#include "page_calls.hpp"
#include "peer_process.hpp"
#include "platform/sim/audio_sim.hpp"
#include "platform/sim/system_audio_sim.hpp"
#include "run_sync.hpp"
#include "shell/application.hpp"
#include "soniox/capture.hpp"
#include "soniox/connection.hpp"
#include "soniox/control.hpp"
#include "soniox/recording.hpp"
#include "soniox/session.hpp"
#include "soniox/session_owner.hpp"
#include "soniox/state.hpp"
#include "util/base64.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::wait_until;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

struct Event {
  std::string name;
  json payload;
  Clock::time_point at;
};

class LiveSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = net::endpoints();
    e.speech_url = speech_.url("wss", "/transcribe-websocket");
    e.ca_file = ca_.ca_file();
    net::set_endpoints(e);
    soniox::set_connect_retry_base_wait(10ms);
    soniox::set_key_request_timeout(5s);
    soniox::set_session_timings({.keepalive_period = 100ms, .idle_sleep = 60s, .silence_flush_delay = 800ms});
    // The recorder outlives the fixture: a session task may still report while the next test begins.
    app_->add_listener([rec = recorder_](std::string_view name, const nlohmann::ordered_json& payload) {
      const auto at = Clock::now();
      std::lock_guard g(rec->mutex);
      rec->events.push_back({std::string(name), json::parse(payload.dump()), at});
    });
  }

  void TearDown() override {
    const bool task_ran = count_state("started") > 0;
    stop();
    // The session task reports its own "stopped" once it has let go of the session's state.
    if (task_ran) wait_until([&] { return count_state("stopped") >= 2; });
    soniox::set_key_request_timeout(30s);
  }

  shell::CommandResult start(json args) {
    return testsupport::run_sync(soniox::start_transcription(shell::Args(std::move(args)), app_->handle()));
  }
  void stop() { (void)testsupport::run_sync(soniox::stop_transcription(shell::Args(), app_->handle())); }
  // As the pages call: through the dispatcher, where a start and a stop begin in the order invoked.
  testsupport::PageCall call(std::string command, json args = json::object()) {
    return testsupport::invoke(app_->handle(), std::move(command), std::move(args));
  }
  shell::CommandResult send_chunk(const Bytes& bytes) {
    return testsupport::run_sync(
        soniox::send_audio_chunk(shell::Args(json{{"chunkB64", util::base64_encode(bytes)}}), app_->handle()));
  }

  std::vector<Event> events() {
    std::lock_guard g(recorder_->mutex);
    return recorder_->events;
  }
  void forget_events() {
    std::lock_guard g(recorder_->mutex);
    recorder_->events.clear();
  }
  // The "transcription_state" states in order, with the message of an "error".
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.name == "transcription_state")
        out.push_back(e.payload["state"].get<std::string>() +
                      (e.payload["message"].is_string() ? ": " + e.payload["message"].get<std::string>() : ""));
    return out;
  }
  int count_state(const std::string& s) {
    int n = 0;
    for (auto& st : states()) n += st == s;
    return n;
  }
  std::vector<json> finals() {
    std::vector<json> out;
    for (auto& e : final_events()) out.push_back(e.payload);
    return out;
  }
  std::vector<Event> final_events() {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == "transcript" && e.payload["is_final"] == true) out.push_back(e);
    return out;
  }
  json connections() { return speech_.call({{"cmd", "record"}})["connections"]; }
  std::uint64_t admitted() { return speech_.call({{"cmd", "record"}})["admitted"].get<std::uint64_t>(); }
  void push(json actions, int conn = 0) { speech_.call({{"cmd", "push"}, {"conn", conn}, {"do", std::move(actions)}}); }

  testsupport::TestCa ca_;
  testsupport::PeerProcess speech_{"speech", &ca_};
  std::shared_ptr<shell::Application> app_ =
      std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
  struct Recorder {
    std::mutex mutex;
    std::vector<Event> events;
  };
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

json final_tokens(const std::string& text) {
  return json::array({{{"text", text}, {"is_final", true}, {"start_ms", 0}, {"end_ms", 500}}});
}

// The default input device of the simulated host: 16 kHz mono 16-bit, so 1,920 bytes make one chunk.
constexpr const char* kMic = "Desk Mic";
void plug_mic() {
  platform::audio::sim::DeviceSpec mic;
  mic.name = kMic;
  mic.rate = 16000;
  mic.format = platform::audio::SampleFormat::I16;
  mic.is_default = true;
  platform::audio::sim::host()->set_devices({mic});
}
void feed_mic(const Bytes& pcm) {
  platform::audio::sim::host()->feed_and_wait(kMic, pcm, 480, platform::audio::sim::Pace::Immediate);
}

// A simulated 16 kHz mono 16-bit microphone.
platform::audio::sim::DeviceSpec mic_spec(std::string name) {
  platform::audio::sim::DeviceSpec mic;
  mic.name = std::move(name);
  mic.rate = 16000;
  mic.format = platform::audio::SampleFormat::I16;
  return mic;
}

// Installs `held` beside `others`; a stream of `held` starts only when the test lets it go, as a stalled
// sound server holds an open. Let go at the latest when this goes, so no device call outlives the test.
class OpenHeld {
 public:
  OpenHeld(platform::audio::sim::DeviceSpec held, std::vector<platform::audio::sim::DeviceSpec> others) {
    held.on_play = [gate = gate_] {
      std::unique_lock l(gate->mutex);
      gate->entered = true;
      gate->cv.notify_all();
      gate->cv.wait(l, [&] { return gate->open; });
    };
    others.push_back(std::move(held));
    platform::audio::sim::host()->set_devices(std::move(others));
  }
  OpenHeld(const OpenHeld&) = delete;
  OpenHeld& operator=(const OpenHeld&) = delete;
  ~OpenHeld() { let_go(); }

  // Whether an open has come to the hold.
  bool entered() {
    std::unique_lock l(gate_->mutex);
    return gate_->cv.wait_for(l, 5s, [&] { return gate_->entered; });
  }
  void let_go() {
    std::lock_guard g(gate_->mutex);
    gate_->open = true;
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// How a start answers when a stop and a newer start overtook it before it could run.
constexpr const char* kSuperseded = "Transcription start superseded: it was stopped and a newer one started";

// The binary frames a connection received, in order.
std::vector<Bytes> audio_frames(const json& connection) {
  std::vector<Bytes> out;
  for (const auto& f : connection["frames"])
    if (f["type"] == "binary") out.push_back(*util::base64_decode(f["b64"].get<std::string>()));
  return out;
}

TEST_F(LiveSession, AudioFromThePageReachesTheServiceAndTokensComeBack) {
  speech_.call({{"cmd", "script"},
                {"rules", json::array({{{"on", "audio"}, {"bytes", 4}, {"do", {{{"tokens", final_tokens("Hello there.")}}}}}})}});
  ASSERT_TRUE(start({{"apiKey", "user-key"}, {"audioMode", "none"}, {"speechLang", "en-US"}}));
  EXPECT_EQ(states(), std::vector<std::string>{"started"});

  ASSERT_TRUE(testsupport::run_sync(
      soniox::send_audio_chunk(shell::Args(json{{"chunkB64", util::base64_encode(std::string_view("\x01\x02\x03\x04"))}}),
                               app_->handle())));
  ASSERT_TRUE(wait_until([&] { return !finals().empty(); }));
  EXPECT_EQ(finals()[0]["text"], "Hello there.");

  auto frames = connections()[0]["frames"];
  auto start_message = json::parse(frames[0]["text"].get<std::string>());
  EXPECT_EQ(start_message["api_key"], "user-key");
  EXPECT_EQ(start_message["language_hints"], json::array({"en"}));
  EXPECT_EQ(frames[1]["type"], "binary");
  EXPECT_EQ(frames[1]["size"], 4);

  stop();
  ASSERT_TRUE(wait_until([&] { return count_state("stopped") == 2; }));
  EXPECT_EQ(states(), (std::vector<std::string>{"started", "stopped", "stopped"}));
}

TEST_F(LiveSession, MicrophoneAudioIsStreamedInChunks) {
  plug_mic();
  ASSERT_TRUE(start({{"apiKey", "k"}}));
  // 0.3 s of 16 kHz 16-bit audio: five chunks of 60 ms.
  Bytes pcm(9600, 0);
  for (std::size_t i = 0; i < pcm.size(); i += 2) pcm[i] = static_cast<std::uint8_t>(i);
  feed_mic(pcm);
  ASSERT_TRUE(wait_until([&] { return connections()[0]["audio_bytes"] == 9600; }));
  const json frames = connections()[0]["frames"];
  for (auto& f : frames)
    if (f["type"] == "binary") {
      EXPECT_EQ(f["size"], 1920);
    }
}

struct StartFailure {
  const char* name;
  json args;
  json accept;  // how the speech peer admits connections
  const char* message_prefix;
  const char* message_part = "";
};

TEST_F(LiveSession, FailedStartsReportErrorAndReject) {
  platform::audio::sim::host()->set_devices({});
  testsupport::PeerProcess silent_maker("maker", &ca_);
  silent_maker.call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"hang", true}});
  soniox::set_key_request_timeout(300ms);
  const StartFailure cases[] = {
      {"no microphone", {{"apiKey", "k"}}, json(nullptr), "No microphone found. "},
      {"key request refused", {{"apiKey", "k"}, {"audioMode", "none"}, {"proxyUrl", "https://127.0.0.1:1"}},
       json(nullptr), "Failed to fetch Soniox token: "},
      {"key request never answered",
       {{"apiKey", "k"}, {"audioMode", "none"}, {"proxyUrl", silent_maker.url("https")}},
       json(nullptr), "Failed to fetch Soniox token: ", "timed out"},
      {"every connect fails", {{"apiKey", "k"}, {"audioMode", "none"}}, {{"mode", "reject"}},
       "WebSocket connection failed after 3 attempts: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_events();
    if (!c.accept.is_null()) speech_.call({{"cmd", "accept"}, {"mode", c.accept["mode"]}});
    auto r = start(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.message_prefix, 0), 0u) << r.error();
    EXPECT_THAT(r.error(), testing::HasSubstr(c.message_part));
    EXPECT_EQ(states(), std::vector<std::string>{"error: " + r.error()});
    EXPECT_FALSE(soniox::RUNNING);
    stop();
    speech_.call({{"cmd", "accept"}, {"mode", "ok"}});
  }
}

TEST_F(LiveSession, SecondStartIsRefusedWithoutEvents) {
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
  auto second = start({{"apiKey", "k"}, {"audioMode", "none"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Transcription already running");
  EXPECT_EQ(states(), std::vector<std::string>{"started"});
}

TEST_F(LiveSession, StopDuringStartStillReportsStartedThenTheTaskStops) {
  testsupport::PeerProcess maker("maker", &ca_);
  maker.call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"delay_ms", 400}, {"body", {{"token", "t"}}}});
  auto starting = call("start_transcription", {{"apiKey", "k"}, {"audioMode", "none"}, {"proxyUrl", maker.url("https")}});
  // Stop while the key is being fetched.
  ASSERT_TRUE(wait_until([&] { return !maker.call({{"cmd", "requests"}})["requests"].empty(); }, 10s));
  auto stopped = call("stop_transcription").wait(5s);
  ASSERT_TRUE(stopped && *stopped);
  auto started = starting.wait(10s);
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(wait_until([&] { return states().size() == 3; }));
  EXPECT_EQ(states(), (std::vector<std::string>{"stopped", "started", "stopped"}));
}

TEST_F(LiveSession, FiveLossesAreSurvivedAndTheSixthEndsTheSession) {
  // Every connection after the first is closed by the service as soon as its start message arrives.
  json close_on_start = json::array({{{"on", "start"}, {"do", {{{"close", "frame"}}}}}});
  speech_.call({{"cmd", "script"}, {"rules", close_on_start}, {"connections", json::array({json::array()})}});
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
  speech_.call({{"cmd", "push"}, {"conn", 0}, {"do", {{{"tokens", json::array({{{"text", "Open"}, {"is_final", true}}})}}, {{"close", "frame"}}}}});
  ASSERT_TRUE(wait_until([&] { return count_state("stopped") == 1; }));
  EXPECT_EQ(states(),
            (std::vector<std::string>{"started", "error: Too many reconnect attempts (6), stopping", "stopped"}));
  EXPECT_EQ(connections().size(), 6u);
  // The open segment is flushed between "error" and "stopped".
  ASSERT_EQ(finals().size(), 1u);
  EXPECT_EQ(finals()[0]["text"], "Open");
  EXPECT_FALSE(soniox::RUNNING);
  // Every reconnect reused the session's key.
  const json conns = connections();
  for (auto& c : conns) EXPECT_EQ(json::parse(c["frames"][0]["text"].get<std::string>())["api_key"], "k");
}

TEST_F(LiveSession, ALanguageSwitchCountsAsTheFirstOfFiveReconnects) {
  json close_on_start = json::array({{{"on", "start"}, {"do", {{{"close", "frame"}}}}}});
  speech_.call({{"cmd", "script"}, {"rules", close_on_start}, {"connections", json::array({json::array()})}});
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}, {"targetLanguage", "es"}}));
  ASSERT_TRUE(testsupport::run_sync(soniox::switch_translation_language(
      shell::Args(json{{"targetLanguage", "zh-CN"}}), app_->handle())));
  ASSERT_TRUE(wait_until([&] { return count_state("stopped") == 1; }));
  EXPECT_EQ(states(),
            (std::vector<std::string>{"started", "error: Too many reconnect attempts (6), stopping", "stopped"}));
  auto conns = connections();
  ASSERT_EQ(conns.size(), 6u);
  // The old connection heard the end of audio (the service closes on it before our Close frame lands);
  // the new ones ask for the new target.
  auto old_frames = conns[0]["frames"];
  EXPECT_EQ(old_frames.back(), (json{{"type", "text"}, {"text", ""}}));
  EXPECT_TRUE(conns[0]["closed"].get<bool>());
  auto next = json::parse(conns[1]["frames"][0]["text"].get<std::string>());
  EXPECT_EQ(next["translation"]["target_language"], "zh");
}

TEST_F(LiveSession, KeepalivesOnlyWhilePaused) {
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
  auto keepalives = [&] {
    int n = 0;
    const json frames = connections()[0]["frames"];
    for (auto& f : frames) n += f["type"] == "text" && f["text"] == R"({"type":"keepalive"})";
    return n;
  };
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(keepalives(), 0);
  ASSERT_TRUE(soniox::pause_transcription(shell::Args(), app_->handle()));
  EXPECT_TRUE(wait_until([&] { return keepalives() >= 2; }));
  ASSERT_TRUE(soniox::resume_transcription(shell::Args(), app_->handle()));
  const int after_resume = keepalives();
  std::this_thread::sleep_for(350ms);
  EXPECT_LE(keepalives(), after_resume + 1);
}

TEST_F(LiveSession, ReconnectPlacesTokenTimesOnTheTimelineWithoutPausedTime) {
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(soniox::pause_transcription(shell::Args(), app_->handle()));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(soniox::resume_transcription(shell::Args(), app_->handle()));
  speech_.call({{"cmd", "script"}, {"rules", json::array({{{"on", "start"}, {"do", {{{"tokens", final_tokens("Back.")}}}}}})}});
  speech_.call({{"cmd", "push"}, {"conn", 0}, {"do", {{{"close", "tcp"}}}}});
  ASSERT_TRUE(wait_until([&] { return !finals().empty(); }));
  const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const double start_ms = finals()[0]["start_sec"].get<double>() * 1000.0;
  EXPECT_GE(start_ms, 0.0);
  EXPECT_LE(start_ms, elapsed_ms - 350.0);
}

TEST_F(LiveSession, TheServiceEndingTheStreamEndsTheSession) {
  speech_.call({{"cmd", "script"},
                {"rules", json::array({{{"on", "start"},
                                        {"do", {{{"send", {{"tokens", final_tokens("Unsaid.")}, {"finished", true}}}}}}}})}});
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
  ASSERT_TRUE(wait_until([&] { return count_state("stopped") == 1; }));
  EXPECT_FALSE(soniox::RUNNING);
  EXPECT_TRUE(finals().empty());
  // The queues are released, so the page's audio finds no channel.
  auto r = testsupport::run_sync(soniox::send_audio_chunk(shell::Args(json{{"chunkB64", "AAA="}}), app_->handle()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Transcription is not running");
}

TEST_F(LiveSession, ServiceErrorsUseTheirMessageOrCode) {
  speech_.call({{"cmd", "script"},
                {"connections", json::array({json::array({{{"on", "start"},
                                                            {"do", {{{"send", {{"error_code", "503"}, {"error_message", "overloaded"}}}}}}}})})}});
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
  ASSERT_TRUE(wait_until([&] { return count_state("stopped") == 1; }));
  EXPECT_EQ(states(), (std::vector<std::string>{"started", "error: Soniox: overloaded", "stopped"}));
}


TEST_F(LiveSession, ASupersededStartLeavesTheNewerSessionAlone) {
  plug_mic();
  testsupport::PeerProcess maker("maker", &ca_);
  struct Case {
    const char* name;
    int status;
    json body;
    std::string own_failure;
  };
  const Case cases[] = {
      {"its key request fails late", 401, "expired", "Soniox token error 401: expired"},
      {"its key arrives late", 200, {{"token", "late"}}, kSuperseded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    maker.call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"status", c.status}, {"body", c.body},
                {"delay_ms", 1000}});
    const auto asked = maker.call({{"cmd", "requests"}})["requests"].size();
    auto starting = call("start_transcription", {{"apiKey", "k"}, {"audioMode", "none"}, {"proxyUrl", maker.url("https")}});
    ASSERT_TRUE(wait_until([&] { return maker.call({{"cmd", "requests"}})["requests"].size() > asked; }));
    // The page stops and starts again while the first start still waits for its key.
    ASSERT_TRUE(call("stop_transcription").wait(5s));
    forget_events();
    auto newer = call("start_transcription", {{"apiKey", "k"}}).wait(10s);
    ASSERT_TRUE(newer && *newer);

    // The older start reports its own outcome, and never that it runs.
    auto older = starting.wait(10s);
    ASSERT_TRUE(older);
    ASSERT_FALSE(*older);
    EXPECT_EQ(older->error(), c.own_failure);
    EXPECT_EQ(states(), std::vector<std::string>{"started"});
    EXPECT_TRUE(soniox::RUNNING);
    EXPECT_TRUE(soniox::mic_stream_slot().lock()->has_value());
    // The newer session's microphone still reaches the service.
    auto heard = [&] {
      std::uint64_t n = 0;
      for (const auto& conn : connections()) n += conn["audio_bytes"].get<std::uint64_t>();
      return n;
    };
    const auto before = heard();
    feed_mic(Bytes(1920, 0));
    EXPECT_TRUE(wait_until([&] { return heard() == before + 1920; }));

    stop();
    ASSERT_TRUE(wait_until([&] { return count_state("stopped") == 2; }));
  }
}

TEST_F(LiveSession, AnOldTaskEndingAfterANewerStartLeavesItAlone) {
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
  push({{{"tokens", json::array({{{"text", "Unfinished"}, {"is_final", true}}})}}});
  ASSERT_TRUE(wait_until([&] { return !events().empty() && events().back().name == "transcript"; }));

  // The service goes away and the first attempt to reach it again fails, so the task waits a second
  // inside its reconnect before it tries again.
  soniox::set_connect_retry_base_wait(1000ms);
  speech_.call({{"cmd", "accept"}, {"mode", "drop"}, {"count", 1}});
  const auto attempts = admitted();
  push({{{"close", "tcp"}}});
  ASSERT_TRUE(wait_until([&] { return admitted() > attempts; }));

  // Meanwhile the page stops and starts a session of its own on another service.
  stop();
  testsupport::PeerProcess newer("speech", &ca_);
  auto e = net::endpoints();
  e.speech_url = newer.url("wss", "/transcribe-websocket");
  net::set_endpoints(e);
  plug_mic();
  forget_events();
  ASSERT_TRUE(start({{"apiKey", "k"}}));

  // The old task reconnects to its service, finds its queues closed and ends, dropping its connection.
  ASSERT_TRUE(wait_until([&] {
    const json conns = connections();
    return conns.size() == 2 && conns[1]["closed"].get<bool>();
  }));
  EXPECT_EQ(states(), std::vector<std::string>{"started"});
  EXPECT_TRUE(finals().empty());
  EXPECT_TRUE(soniox::RUNNING);
  EXPECT_TRUE(soniox::mic_stream_slot().lock()->has_value());

  stop();
  ASSERT_TRUE(wait_until([&] { return count_state("stopped") == 2; }));
}

TEST_F(LiveSession, AnExceptionInTheTaskEndsTheSession) {
  plug_mic();
  // A listener that fails once, on the first transcript.
  app_->add_listener([thrown = std::make_shared<std::atomic<bool>>(false)](std::string_view name,
                                                                           const nlohmann::ordered_json&) {
    if (name == "transcript" && !thrown->exchange(true)) throw std::runtime_error("listener failed");
  });
  ASSERT_TRUE(start({{"apiKey", "k"}}));
  push({{{"tokens", json::array({{{"text", "Kept"}, {"is_final", true}}, {{"text", " maybe"}, {"is_final", false}}})}}});
  ASSERT_TRUE(wait_until([&] { return count_state("stopped") == 1; }));

  std::vector<std::string> order;
  for (const auto& ev : events()) {
    if (ev.name == "transcription_state") order.push_back(ev.payload["state"].get<std::string>());
    if (ev.name == "transcript") order.push_back(ev.payload["text"].get<std::string>());
  }
  // The failed preview, the error, the open segment as final, then "stopped".
  EXPECT_EQ(order, (std::vector<std::string>{"started", "Kept maybe", "error", "Kept", "stopped"}));
  EXPECT_EQ(count_state("error: listener failed"), 1);
  EXPECT_FALSE(soniox::RUNNING);
  EXPECT_FALSE(soniox::mic_stream_slot().lock()->has_value());
  auto r = send_chunk(Bytes(2, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Transcription is not running");
}

TEST_F(LiveSession, AStartAgainWithTheSameDraftCarriesOnItsDraftAndRecording) {
  plug_mic();
  const std::string draft = "carry-on-" + std::to_string(::getpid());
  const std::string other = "other-" + std::to_string(::getpid());
  auto draft_of = [&](const std::string& id) {
    std::ifstream in(app_->data_dir() / "drafts" / (id + ".pcm"), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  const Bytes silence(1920, 0);
  const Bytes tone(1920, 0x10);
  auto start_with = [&](const std::string& id) {
    ASSERT_TRUE(start({{"apiKey", "k"}, {"draftId", id}}));
  };

  start_with(draft);
  feed_mic(silence);
  // The service fails; the page starts again with the same draft.
  push({{{"send", {{"error_code", "503"}, {"error_message", "connection lost"}}}}});
  ASSERT_TRUE(wait_until([&] { return count_state("stopped") == 1; }));
  start_with(draft);
  feed_mic(tone);
  stop();

  const Bytes both = draft_of(draft);
  ASSERT_EQ(both.size(), 3840u);
  EXPECT_EQ(Bytes(both.begin(), both.begin() + 1920), silence);
  EXPECT_NE(Bytes(both.begin() + 1920, both.end()), silence);
  EXPECT_EQ(soniox::audio_buffer_slot().get(), both);

  // Any other start begins both afresh: a new draft, and then the first one again after it.
  for (const auto& id : {other, draft}) {
    SCOPED_TRACE(id);
    start_with(id);
    feed_mic(tone);
    stop();
    EXPECT_EQ(draft_of(id).size(), 1920u);
    EXPECT_EQ(soniox::audio_buffer_slot().get(), draft_of(id));
  }
  for (const auto& id : {draft, other}) std::filesystem::remove(app_->data_dir() / "drafts" / (id + ".pcm"));
}

TEST_F(LiveSession, PageChunksOverOneMebibyteAreRefused) {
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
  const std::size_t limit = 1 << 20;
  ASSERT_TRUE(send_chunk(Bytes(limit, 0x11)));
  for (const std::size_t size : {limit + 2, std::size_t{10} << 20}) {
    SCOPED_TRACE(size);
    auto r = send_chunk(Bytes(size, 0x22));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Audio chunk too large: the limit is 1 MiB (1048576 bytes)");
  }
  // Nothing of the refused chunks reached the service: the next chunk follows the first at once.
  ASSERT_TRUE(send_chunk(Bytes(2, 0x33)));
  ASSERT_TRUE(wait_until([&] { return connections()[0]["audio_bytes"] == limit + 2; }));
  const auto frames = audio_frames(connections()[0]);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], Bytes(2, 0x33));
}

TEST_F(LiveSession, SilenceClosesTheSegmentAndALaterMessagePushesTheDeadlineBack) {
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
  push({{{"tokens", json::array({{{"text", "Hello"}, {"is_final", true}}})}}});
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(finals().empty());
  const auto last_message = Clock::now();
  push({{{"tokens", json::array({{{"text", " world"}, {"is_final", true}}})}}});

  ASSERT_TRUE(wait_until([&] { return !finals().empty(); }));
  const auto closed = final_events();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].payload["text"], "Hello world");
  const auto after = closed[0].at - last_message;
  EXPECT_GE(after, 800ms);
  EXPECT_LT(after, 3s);
}

TEST_F(LiveSession, TranslationsNameTheirSegmentsAcrossSeveralSentences) {
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}, {"targetLanguage", "es"}}));
  json actions = json::array();
  const std::pair<const char*, const char*> sentences[] = {{"One.", "Uno."}, {" Two.", "Dos."}, {" Three.", "Tres."}};
  for (const auto& [said, translated] : sentences) {
    actions.push_back({{"tokens", json::array({{{"text", said}, {"is_final", true}, {"translation_status", "original"}},
                                               {{"text", "<end>"}, {"is_final", true}}})}});
    actions.push_back({{"tokens", json::array({{{"text", translated}, {"is_final", true},
                                                {"translation_status", "translation"}}})}});
  }
  push(actions);
  ASSERT_TRUE(wait_until([&] {
    int n = 0;
    for (const auto& e : events()) n += e.name == "translation-segment";
    return n == 3;
  }));

  std::vector<std::string> seen;
  for (const auto& e : events()) {
    if (e.name == "transcript" && e.payload["is_final"] == true) seen.push_back("final " + e.payload["text"].get<std::string>());
    if (e.name == "translation-segment")
      seen.push_back("segment " + e.payload["segment_index"].dump() + " " + e.payload["text"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"final One.", "segment 0 Uno.", "final Two.", "segment 1 Dos.",
                                            "final Three.", "segment 2 Tres."}));
}

TEST_F(LiveSession, ChunksQueuedDuringAReconnectArriveInOrderAndOnce) {
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
  auto numbered = [](std::uint32_t i) {
    Bytes b(4);
    std::memcpy(b.data(), &i, 4);
    return b;
  };
  auto numbers_of = [](const json& conn) {
    std::vector<std::uint32_t> out;
    for (const auto& f : audio_frames(conn)) {
      std::uint32_t i = 0;
      if (f.size() == 4) std::memcpy(&i, f.data(), 4);
      out.push_back(f.size() == 4 ? i : 0xFFFFFFFF);
    }
    return out;
  };
  std::vector<std::uint32_t> first, queued;
  for (std::uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(send_chunk(numbered(i)));
    first.push_back(i);
  }
  ASSERT_TRUE(wait_until([&] { return connections()[0]["audio_bytes"] == 20; }));

  // The connection is lost and the first attempt to reach the service again fails; the chunks sent
  // meanwhile wait in the queue.
  soniox::set_connect_retry_base_wait(1000ms);
  speech_.call({{"cmd", "accept"}, {"mode", "drop"}, {"count", 1}});
  const auto attempts = admitted();
  push({{{"close", "tcp"}}});
  ASSERT_TRUE(wait_until([&] { return admitted() > attempts; }));
  for (std::uint32_t i = 5; i < 25; ++i) {
    ASSERT_TRUE(send_chunk(numbered(i)));
    queued.push_back(i);
  }

  ASSERT_TRUE(wait_until([&] {
    const json conns = connections();
    return conns.size() == 2 && conns[1]["audio_bytes"] == 80;
  }));
  const json conns = connections();
  EXPECT_EQ(numbers_of(conns[0]), first);
  EXPECT_EQ(numbers_of(conns[1]), queued);
}

}  // namespace

// A start whose key request fails before any I/O used to cancel its connect before the connect had begun,
// which threw outside any handler and ended the program. Repeated, since it depended on thread timing.
TEST_F(LiveSession, AKeyRequestFailingAtOnceFailsTheStartAndTheProgramGoesOn) {
  struct Case {
    const char* name;
    json args;
  };
  const Case cases[] = {
      {"empty service address", {{"apiKey", "k"}, {"audioMode", "none"}, {"proxyUrl", ""}}},
      {"no scheme", {{"apiKey", "k"}, {"audioMode", "none"}, {"proxyUrl", "x"}}},
      {"host and port only", {{"apiKey", "k"}, {"audioMode", "none"}, {"proxyUrl", "localhost:8080"}}},
      {"key with a line feed", {{"apiKey", "k\n"}, {"audioMode", "none"}, {"proxyUrl", "https://127.0.0.1:1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 25; ++i) {
      auto r = start(c.args);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind("Failed to fetch Soniox token: ", 0), 0u) << r.error();
      stop();
    }
  }
  forget_events();
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
  EXPECT_EQ(states(), std::vector<std::string>{"started"});
}

// Holds the session's owner from the test thread: nothing of a session can change until it is let go.
std::optional<soniox::SessionOwner::Hold> hold_session() {
  auto take = []() -> boost::asio::awaitable<std::optional<soniox::SessionOwner::Hold>> {
    co_return co_await soniox::session_owner().hold();
  };
  return testsupport::run_sync(take());
}

TEST_F(LiveSession, AStartOvertakenByAStopAndANewerStartRecordsNothingIntoTheNewerSession) {
  // "Slow Mic" answers its start only when the test lets it; "Desk Mic" is the default.
  auto slow = mic_spec("Slow Mic");
  auto mic = mic_spec(kMic);
  mic.is_default = true;

  OpenHeld held(slow, {mic});

  auto older = call("start_transcription", {{"apiKey", "k"}, {"deviceId", "Slow Mic"}});
  ASSERT_TRUE(held.entered());
  ASSERT_TRUE(call("stop_transcription").wait(5s));
  // The newer start claims the session; its own microphone opens once the older open has returned.
  auto newer = call("start_transcription", {{"apiKey", "k"}});
  ASSERT_TRUE(wait_until([] { return soniox::RUNNING.load(); }));
  {
    // The overtaken start's stream plays while that start cannot yet see that it was overtaken.
    auto hold = hold_session();
    held.let_go();
    const Bytes loud(1920, 0x7f);
    EXPECT_TRUE(wait_until([&] { return platform::audio::sim::host()->feed_and_wait("Slow Mic", loud, 480) > 0; }));
  }
  auto newer_answer = newer.wait(10s);
  ASSERT_TRUE(newer_answer && *newer_answer);
  auto older_answer = older.wait(10s);
  ASSERT_TRUE(older_answer);
  ASSERT_FALSE(*older_answer);
  EXPECT_EQ(older_answer->error(), kSuperseded);
  // What the overtaken start opened, it released.
  EXPECT_TRUE(wait_until([] { return platform::audio::sim::host()->open_streams("Slow Mic") == 0; }));
  EXPECT_TRUE(soniox::audio_buffer_slot().lock()->empty());
  EXPECT_TRUE(soniox::RUNNING);
  for (const auto& conn : connections()) EXPECT_EQ(conn["audio_bytes"], 0) << conn.dump();
}

TEST_F(LiveSession, AStopIsAnsweredWhileTheStartStillOpensTheMicrophone) {
  OpenHeld held(mic_spec("Slow Mic"), {});
  auto starting = call("start_transcription", {{"apiKey", "k"}, {"deviceId", "Slow Mic"}});
  ASSERT_TRUE(held.entered());

  // The stop takes effect while the device still holds the start's open.
  auto stopped = call("stop_transcription").wait(5s);
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_FALSE(soniox::RUNNING);
  EXPECT_EQ(states(), std::vector<std::string>{"stopped"});

  // When the open returns, the start finds itself stopped: it releases the stream, goes on and reports.
  held.let_go();
  auto started = starting.wait(10s);
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(wait_until([&] { return states().size() == 3; }));
  EXPECT_EQ(states(), (std::vector<std::string>{"stopped", "started", "stopped"}));
  EXPECT_TRUE(wait_until([] { return platform::audio::sim::host()->open_streams("Slow Mic") == 0; }));
  EXPECT_FALSE(soniox::mic_stream_slot().lock()->has_value());
  EXPECT_FALSE(soniox::RUNNING);
}

// A start, a stop and a start written together: the first start's key request cannot succeed, so it
// rejects with that failure, or, when the newer start owned the session before it could go on, with
// its own message and no event. Repeated, since which of the two happens depends on thread timing.
TEST_F(LiveSession, AStartOvertakenByAStopAndAStartRejectsAndNeverAnswersThatItRuns) {
  plug_mic();
  int superseded = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    forget_events();
    auto older = call("start_transcription", {{"apiKey", "k"}, {"proxyUrl", "x"}});
    auto stopping = call("stop_transcription");
    auto newer = call("start_transcription", {{"apiKey", "k"}, {"audioMode", "none"}});
    auto o = older.wait(10s);
    ASSERT_TRUE(o);
    ASSERT_FALSE(*o) << "the overtaken start answered that it runs";
    ASSERT_TRUE(stopping.wait(5s));
    auto n = newer.wait(10s);
    ASSERT_TRUE(n && *n) << (n ? n->error() : "no answer");
    // An "error" is the older start's own, reported while the session was still its own: before the
    // newer start's "started", which is the last event.
    const auto seen = states();
    int errors = 0;
    for (const auto& st : seen) errors += st.rfind("error", 0) == 0;
    if (o->error() == kSuperseded) {
      ++superseded;
      EXPECT_EQ(errors, 0) << testing::PrintToString(seen);
    } else {
      EXPECT_EQ(o->error().rfind("Failed to fetch Soniox token: ", 0), 0u) << o->error();
      EXPECT_EQ(errors, count_state("error: " + o->error())) << testing::PrintToString(seen);
      EXPECT_LE(errors, 1) << testing::PrintToString(seen);
    }
    EXPECT_EQ(seen.back(), "started");
    ASSERT_TRUE(call("stop_transcription").wait(5s));
    ASSERT_TRUE(wait_until([&] { return count_state("stopped") == 3; }));
  }
  std::printf("overtaken starts superseded: %d of 30\n", superseded);
}

TEST_F(LiveSession, AFailedSystemAudioStartLeavesNoCaptureBehind) {
  platform::system_audio::sim::configure({});
  auto r = start({{"apiKey", "k"}, {"audioMode", "system"}, {"proxyUrl", "https://127.0.0.1:1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to fetch Soniox token: ", 0), 0u) << r.error();
  EXPECT_TRUE(platform::system_audio::sim::capturing_streams().empty());

  // The next session records only what its own microphone hears.
  plug_mic();
  ASSERT_TRUE(start({{"apiKey", "k"}}));
  platform::system_audio::sim::feed_and_wait(
      std::vector<platform::system_audio::sim::FedBuffer>{{1, Bytes(19200, 0x11)}});
  EXPECT_TRUE(soniox::audio_buffer_slot().lock()->empty());
}

// A capture stream whose release is seen: releasing a real one waits for its callback in progress, which
// may still add a chunk to the recording.
class ObservedStream : public platform::audio::Stream {
 public:
  explicit ObservedStream(std::shared_ptr<std::atomic<bool>> released) : released_(std::move(released)) {}
  ~ObservedStream() override { released_->store(true); }
  util::Result<void> play() override { return {}; }
  util::Result<void> pause() override { return {}; }

 private:
  std::shared_ptr<std::atomic<bool>> released_;
};

TEST_F(LiveSession, TheTaskReportsStoppedOnlyOnceItsCaptureIsReleased) {
  ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
  auto released = std::make_shared<std::atomic<bool>>(false);
  soniox::mic_stream_slot().put(soniox::SendStream{std::make_unique<ObservedStream>(released)});
  auto released_at_stop = std::make_shared<std::atomic<int>>(-1);
  app_->add_listener([released, released_at_stop](std::string_view name, const nlohmann::ordered_json& payload) {
    if (name == "transcription_state" && payload["state"] == "stopped") released_at_stop->store(released->load());
  });
  push({{{"send", {{"finished", true}}}}});
  // This listener hears "stopped" after the fixture's own.
  ASSERT_TRUE(wait_until([&] { return released_at_stop->load() != -1; }));
  EXPECT_EQ(released_at_stop->load(), 1);
  EXPECT_EQ(count_state("stopped"), 1);
}

TEST_F(LiveSession, AConnectionLostRightAfterTheStartMessageIsReconnected) {
  // The service reads the start message of the session's first connection and drops it at once; the
  // stream may give up our write of that message when it sees the end. Repeated, since that depends on timing.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    forget_events();
    const auto before = connections().size();
    json scripts = json::array();
    for (std::size_t k = 0; k < before; ++k) scripts.push_back(json::array());
    scripts.push_back(json::array({{{"on", "start"}, {"do", {{{"close", "tcp"}}}}}}));
    speech_.call({{"cmd", "script"}, {"connections", scripts}});
    ASSERT_TRUE(start({{"apiKey", "k"}, {"audioMode", "none"}}));
    ASSERT_TRUE(wait_until([&] { return connections().size() == before + 2; }));
    EXPECT_EQ(states(), std::vector<std::string>{"started"});
    stop();
    ASSERT_TRUE(wait_until([&] { return count_state("stopped") == 2; }));
  }
}
