// The substitute peers' faults driven through the three clients that stream: a live transcription, a
// dictation and an assistant request. Each row stages one fault and says how each client reacts: its
// events in order, the connections it opened, and what of the captured audio reaches the service or stays
// kept. Every wait is bounded; a command that gives no answer ends the program.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_recorder.hpp"
#include "llm/ask.hpp"
#include "llm/http.hpp"
#include "net/endpoints.hpp"
#include "net/runtime.hpp"
#include "peer_process.hpp"
#include "platform/sim/audio_sim.hpp"
#include "shell/application.hpp"
#include "soniox/connection.hpp"
#include "soniox/control.hpp"
#include "soniox/recording.hpp"
#include "soniox/session.hpp"
#include "soniox/state.hpp"
#include "voice_typing/board.hpp"
#include "voice_typing/session.hpp"
#include "voice_typing/state.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::PeerProcess;
using testsupport::wait_until;
using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Runs a command on the async runtime and waits for its answer. One that gives none within the bound is
// a hang, and the program ends there: the command still uses what the test would go on to release.
template <class T>
T answer_within(boost::asio::awaitable<T> task, const char* what) {
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto answer = boost::asio::co_spawn(net::runtime(), wrapped(std::move(task)), boost::asio::use_future);
  if (answer.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "%s gave no answer within 10 s\n", what);
    std::abort();
  }
  return *answer.get();
}

// How a streaming client reacts, told by its events: "transcription_state" as the state (with ": " and the
// message of an "error"), "transcript" as "preview" or "final" and the text; "vt:state" as the session (1
// for the row's dictation) and the state, "vt:transcript" as the session, "final" or "partial" and the
// text as JSON.
struct Reaction {
  Lines streaming = {};  // up to the page's stop; a failed start rejects with the message of its last event
  Lines stopping = {};   // what the stop adds
  std::optional<std::size_t> connections = std::nullopt;  // TCP connections the speech service admitted, when certain
  // Audio captured after the fault reaches the service; for a dictation, all it captured reaches its last
  // connection, which a lost connection's replay sends again.
  bool audio_after_fault = false;
  // The client's Close frame on the first connection (null: none), or nullopt when timing decides.
  std::optional<json> client_close = json(nullptr);
};

// An assistant request: "llm_chunk" as "chunk" and the text or as "end", "llm_error" as "error: " and the
// message.
struct AskReaction {
  Lines events;
  std::string result;  // "ok" or the rejection
};

struct Fault {
  const char* name;
  json before = nullptr;  // a control command that sets up the speech service before the client connects
  json midway = nullptr;  // actions of the speech service on the open connection, once text has come back
  json after = nullptr;   // a control command that sets up the speech service's connections after the fault
  json body = nullptr;    // how the maker's service's streamed bodies fail: "cut_after" or "stall_after"
  std::optional<Reaction> live = std::nullopt;
  std::optional<Reaction> dictation = std::nullopt;
  std::optional<AskReaction> ask = std::nullopt;
};

// The 200 ms of silence that end a dictation on its connection.
constexpr std::uint64_t kEndSilence = 6400;

const json kKept = {{"tokens", {{{"text", "Kept"}, {"is_final", true}}}}};
const json kAfter = {{"tokens", {{{"text", " after"}, {"is_final", true}}}}};

std::vector<Fault> faults() {
  const std::string after = kAfter.dump();
  const Lines vt_kept{"1 starting", "1 listening", "1 final \"Kept\""};
  // A dictation whose connection fails before its end is answered is replayed on a new one, at most three in all.
  const auto vt_failed = [](const std::string& error) {
    return Lines{"1 starting", "1 listening", "1 final \"Kept\"", "1 error: " + error, "1 stopped"};
  };
  const Lines vt_after{"1 starting", "1 listening", "1 final \"Kept\"", "1 final \" after\""};
  const Lines live_kept{"started", "preview Kept"};
  const Lines live_after{"started", "preview Kept", "preview Kept after"};
  const Lines live_stop_kept{"stopped", "final Kept", "stopped"};
  const std::string refused = "WebSocket handshake with {host}: declined with HTTP status ";
  const std::string no_switch = "WebSocket handshake with {host}: The WebSocket handshake Connection field is missing";
  return {
      {.name = "a frame cut off midway",
       .midway = {{{"cut_mid_frame", after}}},
       .live = Reaction{live_kept, live_stop_kept, 2, true},
       .dictation = Reaction{vt_kept, {"1 stopped"}, 2, true}},
      {.name = "one message in three frames",
       .midway = {{{"fragments", {after.substr(0, 5), after.substr(5, 20), after.substr(25)}}}},
       .live = Reaction{live_after, {"stopped", "final Kept after", "stopped"}, 1, true},
       .dictation = Reaction{vt_after, {"1 stopped"}, 1, true}},
      {.name = "binary frames and pings between messages",
       .midway = {{{"binary", "\x01\x02"}}, {{"ping", "there?"}}, {{"send", kAfter}}},
       .live = Reaction{live_after, {"stopped", "final Kept after", "stopped"}, 1, true},
       .dictation = Reaction{vt_after, {"1 stopped"}, 1, true}},
      {.name = "a Close frame with a code and reason",
       .midway = {{{"close_code", 1011}, {"reason", "overloaded"}}},
       .live = Reaction{live_kept, live_stop_kept, 2, true, json{{"type", "close"}, {"code", 1011}, {"reason", ""}}},
       .dictation = Reaction{vt_kept, {"1 stopped"}, 2, true, json{{"type", "close"}, {"code", 1011}, {"reason", ""}}}},
      {.name = "the upgrade refused with 401",
       .before = {{"cmd", "accept"}, {"mode", "reject"}, {"status", 401}},
       .live = Reaction{{"error: WebSocket connection failed after 3 attempts: " + refused + "401"}, {"stopped"}, 3},
       .dictation = Reaction{{"1 starting", "1 error: Soniox WS connect: " + refused + "401"}, {}, 1}},
      {.name = "the upgrade answered 101 without switching",
       .before = {{"cmd", "accept"}, {"mode", "reject"}, {"status", 101}},
       .live = Reaction{{"error: WebSocket connection failed after 3 attempts: " + no_switch}, {"stopped"}, 3},
       .dictation = Reaction{{"1 starting", "1 error: Soniox WS connect: " + no_switch}, {}, 1}},
      {.name = "the connection lost and every reconnect refused with 503",
       .midway = {{{"close", "tcp"}}},
       .after = {{"cmd", "accept"}, {"mode", "reject"}, {"status", 503}},
       .live = Reaction{{"started", "preview Kept", "error: WebSocket connection failed after 3 attempts: " + refused + "503",
                         "final Kept", "stopped"},
                        {"stopped"},
                        4},
       .dictation = Reaction{vt_failed("Soniox connection lost: connection closed by the peer without a Close frame; reconnect failed: Soniox WS connect: " +
                                       refused + "503"),
                             {},
                             3}},
      {.name = "every connection cut off midway",
       .midway = {{{"cut_mid_frame", after}}},
       // Each new connection is cut once its start message has surely been sent: a send that the cut
       // overtakes ends the session instead.
       .after = {{"cmd", "script"},
                 {"rules", {{{"on", "start"}, {"do", {{{"wait_ms", 50}}, {{"cut_mid_frame", after}}}}}}}},
       .live = Reaction{{"started", "preview Kept", "error: Too many reconnect attempts (6), stopping", "final Kept",
                         "stopped"},
                        {"stopped"},
                        6},
       .dictation = Reaction{vt_failed("Soniox connection lost: Connection reset by peer"), {}, 3}},
      // The service is still sending when the client closes, so whether it reads the client's Close frame
      // depends on timing.
      {.name = "a message over the size limit",
       .midway = {{{"binary", std::string(std::size_t{1} << 21, 'x')}}},
       .live = Reaction{live_kept, live_stop_kept, 2, true, std::nullopt},
       .dictation = Reaction{vt_kept, {"1 stopped"}, 2, true, std::nullopt}},
      {.name = "a Close frame while the dictation waits for its end",
       .before = {{"cmd", "script"},
                  {"connections",
                   {{{{"on", "finalize"}, {"do", {{{"close_code", 1001}, {"reason", "going away"}}}}}}}}},
       .live = Reaction{live_kept, live_stop_kept, 1, true},
       .dictation = Reaction{vt_kept, {"1 stopped"}, 2, true, json{{"type", "close"}, {"code", 1001}, {"reason", ""}}}},
      // A dictation's end unanswered within its bound: it is replayed on a new connection.
      {.name = "the service stalls",
       .midway = {{{"stall", true}}},
       .live = Reaction{live_kept, live_stop_kept, 1},
       .dictation = Reaction{vt_kept, {"1 stopped"}, 2, true}},
      {.name = "a streamed body cut midway",
       .body = {{"cut_after", 1}},
       .live = Reaction{{"error: Failed to parse Soniox token response: read response body: stream truncated"},
                        {"stopped"}},
       .dictation = Reaction{{"1 starting", "1 error: token parse: read response body: stream truncated"}, {}},
       .ask = AskReaction{{"chunk Kept", "error: Stream read error: read response body: stream truncated", "end"}, "ok"}},
      {.name = "a streamed body stalled after the head",
       .body = {{"stall_after", 0}},
       .live = Reaction{{"error: Failed to parse Soniox token response: read response body: timed out"}, {"stopped"}},
       .dictation = Reaction{{"1 starting", "1 error: Connection timeout after 6s — check your network"}, {}},
       .ask = AskReaction{{"error: Stream read error: read response body: timed out", "end"}, "ok"}},
  };
}

std::string describe(std::string_view name, const nlohmann::ordered_json& p, std::uint64_t first_session) {
  if (name == "transcription_state")
    return p["state"].get<std::string>() + (p["message"].is_string() ? ": " + p["message"].get<std::string>() : "");
  if (name == "transcript")
    return (p["is_final"] == true ? "final " : "preview ") + p["text"].get<std::string>();
  if (name == "vt:state" || name == "vt:transcript") {
    std::string line = std::to_string(p["session_id"].get<std::uint64_t>() - first_session + 1);
    if (name == "vt:state")
      return line + " " + p["state"].get<std::string>() +
             (p["message"].is_string() ? ": " + p["message"].get<std::string>() : "");
    return line + (p["is_final"] == true ? " final " : " partial ") + p["text"].dump();
  }
  if (name == "llm_chunk") return p["done"] == true ? "end" : "chunk " + p["delta"].get<std::string>();
  if (name == "llm_error") return "error: " + p["error"].get<std::string>();
  return std::string(name);
}

std::string with_host(std::string line, const std::string& host) {
  if (auto at = line.find("{host}"); at != std::string::npos) line.replace(at, 6, host);
  return line;
}

Lines joined(const Lines& a, const Lines& b) {
  Lines out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

class FaultTable : public ::testing::Test {
 protected:
  // The peers and the recorded events of one row.
  struct Row {
    explicit Row(testsupport::TestCa& ca) : speech("speech", &ca), maker("maker", &ca) {
      auto e = net::endpoints();
      e.speech_url = speech.url("wss", "/transcribe-websocket");
      e.ca_file = ca.ca_file();
      net::set_endpoints(e);
    }
    void record(std::uint64_t first_session = 1) {
      recorder.attach(*app, [first_session](std::string_view name, const nlohmann::ordered_json& p) {
        return describe(name, p, first_session);
      });
    }
    Lines events() const { return recorder.events(); }
    bool reached(const Lines& expected) const {
      return wait_until([&] { return events().size() >= expected.size(); }, 10s) && events() == expected;
    }
    json record_of_speech() { return speech.call({{"cmd", "record"}}); }
    std::uint64_t audio_heard() {
      std::uint64_t n = 0;
      const json conns = record_of_speech()["connections"];
      for (const auto& c : conns) n += c["audio_bytes"].get<std::uint64_t>();
      return n;
    }
    std::uint64_t audio_heard_last() {
      const json conns = record_of_speech()["connections"];
      return conns.empty() ? 0 : conns.back()["audio_bytes"].get<std::uint64_t>();
    }
    json client_close() {
      const json conns = record_of_speech()["connections"];
      return conns.empty() ? json(nullptr) : conns[0]["client_close"];
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(speech.port()); }
    Lines expected(const Lines& lines) const {
      Lines out;
      for (const auto& l : lines) out.push_back(with_host(l, host()));
      return out;
    }
    // The reply on `path` as a streamed body of `pieces` that fails as the row says.
    void break_bodies(const json& body, const std::string& path, std::vector<std::string> pieces) {
      json route = body;
      route["cmd"] = "route";
      route["path"] = path;
      route["events"] = std::move(pieces);
      if (path == "/v1/soniox/token") route["content_type"] = "application/json";
      maker.call(route);
    }
    void stage_start(const Fault& f) {
      if (!f.before.is_null()) speech.call(f.before);
      if (!f.body.is_null()) break_bodies(f.body, "/v1/soniox/token", {R"({"token":)", R"("speech-key-1"})"});
    }
    void stage_midway(const Fault& f) {
      if (!f.after.is_null()) speech.call(f.after);
      if (!f.midway.is_null()) speech.call({{"cmd", "push"}, {"conn", 0}, {"do", f.midway}});
    }

    PeerProcess speech;
    PeerProcess maker;
    std::shared_ptr<shell::Application> app =
        std::make_shared<shell::Application>(std::filesystem::temp_directory_path());
    testsupport::EventRecorder recorder;
  };

  void SetUp() override {
    soniox::set_connect_retry_base_wait(10ms);
    // Bounds short enough for the stalling rows and long enough for a TLS handshake on a busy machine.
    soniox::set_key_request_timeout(5s);
    // No silence closes a segment by itself: finals come only from the end of the session.
    soniox::set_session_timings({.keepalive_period = 5s, .idle_sleep = 60s, .silence_flush_delay = 60s});
    // A stalled service is given up 3 s after a dictation's end, well inside a row's wait for its events.
    voice_typing::set_vt_timings(
        {.connect_limit = 5s, .write = 3s, .answer = 3s, .warm_expiry = 5s, .keepalive = 300ms});
    llm::set_response_bounds({2s, 2s});
    platform::audio::sim::DeviceSpec mic;
    mic.name = kMic;
    mic.rate = 16000;
    mic.format = platform::audio::SampleFormat::I16;
    mic.is_default = true;
    platform::audio::sim::host()->set_devices({mic});
  }

  void TearDown() override {
    platform::audio::sim::host()->set_devices({});
    soniox::set_key_request_timeout(30s);
    soniox::set_session_timings({});
    voice_typing::set_vt_timings({});
    llm::set_response_bounds({});
  }

  // One chunk of 60 ms from the microphone; the bytes it delivered to an open stream.
  static std::uint64_t speak() {
    return 2 * platform::audio::sim::host()->feed_and_wait(kMic, Bytes(1920, 0x11), 960,
                                                           platform::audio::sim::Pace::Immediate);
  }

  static constexpr const char* kMic = "Desk Mic";
  testsupport::TestCa ca_;
};

TEST_F(FaultTable, LiveTranscription) {
  for (const auto& f : faults()) {
    if (!f.live) continue;
    SCOPED_TRACE(f.name);
    const Reaction& want = *f.live;
    Row row(ca_);
    row.record();
    row.stage_start(f);
    auto started = answer_within(
        soniox::start_transcription(
            shell::Args(json{{"apiKey", "tok"}, {"proxyUrl", row.maker.url("https")}, {"speechLang", "en"}}),
            row.app->handle()),
        "start_transcription");
    std::uint64_t captured = 0;
    if (started) {
      captured += speak();
      EXPECT_TRUE(wait_until([&] { return row.audio_heard() == captured; }));
      row.speech.call({{"cmd", "push"}, {"conn", 0}, {"do", {{{"send", kKept}}}}});
      EXPECT_TRUE(wait_until([&] { return row.events().size() == 2; }));
      row.stage_midway(f);
      EXPECT_TRUE(row.reached(row.expected(want.streaming))) << testing::PrintToString(row.events());
      if (want.connections) {
        EXPECT_TRUE(wait_until([&] { return row.record_of_speech()["admitted"] == *want.connections; }));
      }
      const std::uint64_t before = row.audio_heard();
      const std::uint64_t later = speak();
      captured += later;
      if (want.audio_after_fault) {
        EXPECT_GT(later, 0u);
        EXPECT_TRUE(wait_until([&] { return row.audio_heard() == before + later; }));
      }
    } else {
      EXPECT_EQ(row.events(), row.expected(want.streaming));
      EXPECT_EQ("error: " + started.error(), row.expected(want.streaming).back());
    }
    (void)answer_within(soniox::stop_transcription(shell::Args(), row.app->handle()), "stop_transcription");
    const Lines all = row.expected(joined(want.streaming, want.stopping));
    EXPECT_TRUE(row.reached(all)) << testing::PrintToString(row.events());
    EXPECT_FALSE(soniox::RUNNING);
    if (want.connections) {
      EXPECT_EQ(row.record_of_speech()["admitted"], *want.connections);
    }
    // Whatever the service heard, the session's recording holds every chunk captured.
    EXPECT_EQ(soniox::audio_buffer_slot().get().size(), captured);
    if (want.client_close) {
      EXPECT_TRUE(wait_until([&] { return row.client_close() == *want.client_close; })) << row.client_close();
    }
  }
}

TEST_F(FaultTable, Dictation) {
  for (const auto& f : faults()) {
    if (!f.dictation) continue;
    SCOPED_TRACE(f.name);
    const Reaction& want = *f.dictation;
    std::shared_ptr<voice_typing::Board> board;
    {
      Row row(ca_);
      board = voice_typing::board(row.app->handle());
      row.record();
      row.stage_start(f);
      auto started = answer_within(
          voice_typing::start_voice_typing(
              shell::Args(json{{"apiKey", "tok"}, {"proxyUrl", row.maker.url("https")}, {"speechLang", "en"}}),
              row.app->handle()),
          "start_voice_typing");
      std::uint64_t captured = 0;
      if (started) {
        captured += speak();
        EXPECT_TRUE(wait_until([&] { return row.audio_heard() == captured; }));
        row.speech.call({{"cmd", "push"}, {"conn", 0}, {"do", {{{"send", kKept}}}}});
        EXPECT_TRUE(wait_until([&] { return row.events().size() == 3; }));
        row.stage_midway(f);
        EXPECT_TRUE(row.reached(row.expected(want.streaming))) << testing::PrintToString(row.events());
        const std::uint64_t later = speak();
        captured += later;
        if (want.audio_after_fault) {
          EXPECT_GT(later, 0u);
        }
      } else {
        EXPECT_EQ(row.events(), row.expected(want.streaming));
        EXPECT_EQ("1 error: " + started.error(), row.expected(want.streaming).back());
      }
      (void)answer_within(voice_typing::stop_voice_typing(shell::Args(), row.app->handle()), "stop_voice_typing");
      EXPECT_TRUE(row.reached(row.expected(joined(want.streaming, want.stopping))))
          << testing::PrintToString(row.events());
      EXPECT_FALSE(board->running());
      if (want.connections) {
        EXPECT_EQ(row.record_of_speech()["admitted"], *want.connections);
      }
      if (want.audio_after_fault) {
        EXPECT_EQ(row.audio_heard_last(), captured + kEndSilence);
      }
      if (want.client_close) {
        EXPECT_TRUE(wait_until([&] { return row.client_close() == *want.client_close; })) << row.client_close();
      }
    }
    // The row's service is gone; its application's board lets go of every connection.
    EXPECT_TRUE(wait_until([&] { return board->idle(); }));
  }
}

// The key request fails at moments spread over the connect, several times each, so that some connect is
// abandoned just as it completes: the start fails with the key's message every time, and nothing freed
// is touched (AddressSanitizer found a cancellation that arrived after its signal was gone).
TEST_F(FaultTable, AKeyRequestFailingWhileTheConnectCompletes) {
  Row row(ca_);
  for (int attempt = 0; attempt < 60; ++attempt) {
    const int delay_ms = attempt % 15;
    SCOPED_TRACE(delay_ms);
    row.maker.call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"status", 401}, {"body", "expired"},
                    {"delay_ms", delay_ms}});
    auto started = answer_within(
        soniox::start_transcription(shell::Args(json{{"apiKey", "tok"}, {"proxyUrl", row.maker.url("https")}}),
                                    row.app->handle()),
        "start_transcription");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Soniox token error 401: expired");
    (void)answer_within(soniox::stop_transcription(shell::Args(), row.app->handle()), "stop_transcription");
  }
}

std::string sse_delta(const std::string& text) {
  return "data: " + json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}.dump() +
         "\n\n";
}

TEST_F(FaultTable, AssistantRequest) {
  for (const auto& f : faults()) {
    if (!f.ask) continue;
    SCOPED_TRACE(f.name);
    Row row(ca_);
    row.record();
    row.break_bodies(f.body, "/v1/llm/ask",
                     {sse_delta("Kept"), sse_delta(" after"), "data: {\"type\":\"message_stop\"}\n\n"});
    llm::AskArgs args{"tok", "You help.", "answer", "Why?", "Earlier.", "", row.maker.url("https"), std::nullopt};
    auto result = answer_within(llm::ask_claude(std::move(args), row.app->handle()), "ask_claude");
    EXPECT_EQ(result ? "ok" : result.error(), f.ask->result);
    EXPECT_EQ(row.events(), f.ask->events);
  }
}

}  // namespace
