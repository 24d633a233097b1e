// Live transcription sessions end to end in-process: the control commands, the session task and the
// substitute speech service over TLS on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "net/endpoints.hpp"
#include "peer_process.hpp"
#include "platform/sim/audio_sim.hpp"
#include "run_sync.hpp"
#include "shell/application.hpp"
#include "soniox/capture.hpp"
#include "soniox/connection.hpp"
#include "soniox/control.hpp"
#include "soniox/session.hpp"
#include "soniox/state.hpp"
#include "util/base64.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::wait_until;

struct Event {
  std::string name;
  json payload;
};

class LiveSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = net::endpoints();
    e.speech_url = speech_.url("wss", "/transcribe-websocket");
    e.ca_file = ca_.ca_file();
    net::set_endpoints(e);
    soniox::set_connect_retry_base_wait(10ms);
    soniox::set_session_timings({.keepalive_period = 100ms, .idle_sleep = 60s, .silence_flush_delay = 800ms});
    // The recorder outlives the fixture: a session task may still report while the next test begins.
    app_->add_listener([rec = recorder_](std::string_view name, const nlohmann::ordered_json& payload) {
      std::lock_guard g(rec->mutex);
      rec->events.push_back({std::string(name), json::parse(payload.dump())});
    });
  }

  void TearDown() override {
    const bool task_ran = count_state("started") > 0;
    stop();
    // The session task reports its own "stopped" once it has let go of the session's state.
    if (task_ran) wait_until([&] { return count_state("stopped") >= 2; });
  }

  shell::CommandResult start(json args) {
    return testsupport::run_sync(soniox::start_transcription(shell::Args(std::move(args)), app_->handle()));
  }
  void stop() { (void)testsupport::run_sync(soniox::stop_transcription(shell::Args(), app_->handle())); }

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
    for (auto& e : events())
      if (e.name == "transcript" && e.payload["is_final"] == true) out.push_back(e.payload);
    return out;
  }
  json connections() { return speech_.call({{"cmd", "record"}})["connections"]; }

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
  platform::audio::sim::DeviceSpec mic;
  mic.name = "Desk Mic";
  mic.rate = 16000;
  mic.format = platform::audio::SampleFormat::I16;
  mic.is_default = true;
  platform::audio::sim::host()->set_devices({mic});
  ASSERT_TRUE(start({{"apiKey", "k"}}));
  // 0.3 s of 16 kHz 16-bit audio: five chunks of 60 ms.
  std::vector<std::uint8_t> pcm(9600, 0);
  for (std::size_t i = 0; i < pcm.size(); i += 2) pcm[i] = static_cast<std::uint8_t>(i);
  platform::audio::sim::host()->feed_and_wait("Desk Mic", pcm, 480, platform::audio::sim::Pace::Immediate);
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
};

TEST_F(LiveSession, FailedStartsReportErrorAndReject) {
  platform::audio::sim::host()->set_devices({});
  const StartFailure cases[] = {
      {"no microphone", {{"apiKey", "k"}}, json(nullptr), "No microphone found. "},
      {"key request refused", {{"apiKey", "k"}, {"audioMode", "none"}, {"proxyUrl", "https://127.0.0.1:1"}},
       json(nullptr), "Failed to fetch Soniox token: "},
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
  std::thread starter([&] {
    (void)start({{"apiKey", "k"}, {"audioMode", "none"}, {"proxyUrl", maker.url("https")}});
  });
  // Stop while the key is being fetched.
  ASSERT_TRUE(wait_until([&] { return !maker.call({{"cmd", "requests"}})["requests"].empty(); }));
  stop();
  starter.join();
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

}  // namespace
