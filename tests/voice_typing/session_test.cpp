// One dictation at a time against the substitute speech service: warm-connection reuse, the wire
// sequence, attribution across pending dictations, service errors, losses, stops during the connect and
// the limits of the connect, the idle connection and the watchdog.
#include <thread>

#include "dictation_fixture.hpp"
#include "soniox/state.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::wait_until;
namespace vt = voice_typing;

const std::string kStart = "text:{\"api_key\":\"user-key\",\"audio_format\":\"pcm_s16le\","
                           "\"enable_endpoint_detection\":true,\"enable_language_identification\":true,"
                           "\"language_hints\":[\"en\"],\"language_hints_strict\":true,\"max_endpoint_delay_ms\":1200,"
                           "\"model\":\"stt-rt-v5\",\"num_channels\":1,\"sample_rate\":16000}";

json partial(const std::string& text) { return {{"tokens", {{{"text", text}, {"is_final", false}}}}}; }

TEST_F(Dictation, TheWireSequenceOfOneDictation) {
  speech_.call({{"cmd", "script"}, {"rules", {{{"on", "audio"}, {"bytes", 1920}, {"do", {{{"send", partial("Hi")}}}}}}}});
  ASSERT_TRUE(start({{"apiKey", "user-key"}, {"speechLang", "en-US"}}));
  EXPECT_EQ(events(), (std::vector<std::string>{"1 starting", "1 listening"}));
  speak(2);
  ASSERT_TRUE(wait_for("1 partial \"Hi\""));
  stop();
  // The service makes the pending text final and marks the end of the dictation.
  ASSERT_TRUE(wait_for("1 stopped"));
  EXPECT_EQ(events(), (std::vector<std::string>{"1 starting", "1 listening", "1 partial \"Hi\"", "1 final \"Hi\"",
                                                "1 stopped"}));
  EXPECT_EQ(frames(0), (std::vector<std::string>{kStart, "binary:1920", "binary:1920", "binary:6400",
                                                 "text:{\"type\":\"finalize\"}"}));
  EXPECT_FALSE(running());
}

TEST_F(Dictation, APressInTheSameLanguageReusesTheConnectionAndAnotherLanguageReplacesIt) {
  ASSERT_TRUE(start({{"apiKey", "user-key"}, {"speechLang", "en"}}));
  speak(1);
  stop();
  ASSERT_TRUE(wait_for("1 stopped"));
  ASSERT_TRUE(start({{"apiKey", "user-key"}, {"speechLang", "en"}}));
  EXPECT_EQ(events(), (std::vector<std::string>{"1 starting", "1 listening", "1 stopped", "2 starting", "2 listening"}));
  speak(1);
  stop();
  ASSERT_TRUE(wait_for("2 stopped"));
  ASSERT_EQ(connections().size(), 1u);
  EXPECT_EQ(frames(0), (std::vector<std::string>{kStart, "binary:1920", "binary:6400", "text:{\"type\":\"finalize\"}",
                                                 "binary:1920", "binary:6400", "text:{\"type\":\"finalize\"}"}));

  ASSERT_TRUE(start({{"apiKey", "user-key"}, {"speechLang", "ja"}}));
  ASSERT_EQ(connections().size(), 2u);
  EXPECT_NE(frames(1)[0].find("\"language_hints\":[\"ja\"]"), std::string::npos);
  // The old connection is told to shut down: the end of its audio, then the closing handshake.
  ASSERT_TRUE(wait_until([&] { return connections()[0]["closed"] == true; }));
  EXPECT_EQ(frames(0).back(), "text:");
}

TEST_F(Dictation, TextGoesToTheOldestDictationStillWaitingForItsEnd) {
  // The service answers no finalize by itself: an end left unanswered is given up soon after the test.
  vt::set_vt_timings({.answer = 3000ms});
  // The first finalize gets no answer yet, so two dictations wait on the connection.
  speech_.call({{"cmd", "script"}, {"rules", {{{"on", "finalize"}, {"do", json::array()}}}}});
  ASSERT_TRUE(start());
  stop();
  ASSERT_TRUE(start());
  // Once the second dictation's audio arrives, the pump has taken its `Begin`.
  speak(1);
  ASSERT_TRUE(wait_until([&] { return connections()[0]["audio_bytes"] == 6400 + 1920; }));
  speech_.call({{"cmd", "push"},
                {"do", {{{"tokens", {{{"text", "a"}, {"is_final", true}}, {{"text", "<fin>"}, {"is_final", true}},
                                     {{"text", "b"}, {"is_final", true}}}}}}}});
  ASSERT_TRUE(wait_for("2 final \"b\""));
  EXPECT_EQ(events(), (std::vector<std::string>{"1 starting", "1 listening", "2 starting", "2 listening",
                                                "1 final \"a\"", "1 stopped", "2 final \"b\""}));
}

TEST_F(Dictation, AServiceErrorStopsTheMicrophoneAndEveryPendingDictation) {
  ASSERT_TRUE(start());
  speech_.call({{"cmd", "push"}, {"do", {{{"send", {{"error_code", 401}}}}}}});
  ASSERT_TRUE(wait_for("1 stopped"));
  EXPECT_EQ(events(), (std::vector<std::string>{"1 starting", "1 listening", "1 error: Soniox error 401: unknown",
                                                "1 stopped"}));
  EXPECT_FALSE(running());
  stop();
  EXPECT_EQ(events().size(), 4u);
  // The failed connection is not reused.
  ASSERT_TRUE(wait_until([&] { return !warm(); }));
  ASSERT_TRUE(start());
  EXPECT_EQ(connections().size(), 2u);
}

TEST_F(Dictation, AStringErrorCodeIsReportedAsItIs) {
  ASSERT_TRUE(start());
  speech_.call({{"cmd", "push"}, {"do", {{{"send", {{"error_code", "busy"}, {"error_message", "Try later"}}}}}}});
  ASSERT_TRUE(wait_for("1 stopped"));
  EXPECT_TRUE(saw("1 error: Soniox error busy: Try later"));
}

// A connection lost while the key is held: what the dictation said so far goes again, on a new connection, and
// the dictation ends there with its answer.
TEST_F(Dictation, ALostConnectionReplaysTheHeldDictationOnANewConnection) {
  ASSERT_TRUE(start());
  speak(1);
  ASSERT_TRUE(wait_until([&] { return connections()[0]["audio_bytes"] == 1920; }));
  speech_.call({{"cmd", "push"}, {"do", {{{"close", "tcp"}}}}});
  ASSERT_TRUE(wait_until([&] { return connections().size() == 2 && connections()[1]["audio_bytes"] == 1920; }));
  EXPECT_TRUE(running());
  speak(1);
  stop();
  ASSERT_TRUE(ended(1, 10s));
  EXPECT_EQ(events(), (std::vector<std::string>{"1 starting", "1 listening", "1 stopped"}));
  const auto again = frames(1);
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[0].rfind("text:{\"api_key\":\"user-key\"", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(again.begin() + 1, again.end()),
            (std::vector<std::string>{"binary:1920", "binary:1920", "binary:6400", "text:{\"type\":\"finalize\"}"}));
}

TEST_F(Dictation, AStopDuringTheConnectStopsAtOnceAndAgainWhenTheServiceConfirms) {
  testsupport::PeerProcess maker("maker", &ca_);
  maker.call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"delay_ms", 400}, {"body", {{"token", "issued"}}}});
  shell::CommandResult started = shell::null_reply();
  std::jthread starter([&] { started = start({{"apiKey", "token"}, {"proxyUrl", maker.url("https")}}); });
  ASSERT_TRUE(wait_until([&] { return !maker.call({{"cmd", "requests"}})["requests"].empty(); }, 10s));
  stop();
  EXPECT_EQ(events(), (std::vector<std::string>{"1 starting", "1 stopped"}));
  starter.join();
  EXPECT_TRUE(started);
  ASSERT_TRUE(wait_until([&] { return events().size() == 3; }));
  EXPECT_EQ(events(), (std::vector<std::string>{"1 starting", "1 stopped", "1 stopped"}));
  auto sent = frames(0);
  EXPECT_NE(sent[0].find("\"api_key\":\"issued\""), std::string::npos);
  EXPECT_EQ(sent.back(), "text:{\"type\":\"finalize\"}");
  auto request = maker.call({{"cmd", "requests"}})["requests"][0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["target"], "/v1/soniox/token");
  EXPECT_EQ(request["headers"]["authorization"], "Bearer token");
}

// A release that lands while the press's microphone is still opening: the microphone ends up off, the
// press is never reported listening, and the next press's text and end carry its own id.
TEST_F(Dictation, AReleaseWhileTheMicrophoneOpensLeavesNothingCapturing) {
  ASSERT_TRUE(start());
  stop();
  ASSERT_TRUE(wait_for("1 stopped"));
  std::jthread presser;
  auto gate = std::make_shared<Gate>();
  hold_play(gate);
  gate->arm();
  shell::CommandResult started = shell::null_reply();
  presser = std::jthread([&] { started = start(); });
  ASSERT_TRUE(gate->arrived());
  stop();
  gate->open();
  presser.join();
  EXPECT_TRUE(started);
  EXPECT_FALSE(running());
  // The stream it opened is released on the device thread.
  EXPECT_TRUE(wait_until([] { return platform::audio::sim::host()->open_streams("Mic") == 0; }));
  // Stopped at once; what it captured is still handed over, finalized and confirmed under its own id.
  ASSERT_TRUE(wait_until([&] { return of(2).size() == 3; })) << testing::PrintToString(events());
  EXPECT_EQ(of(2), (std::vector<std::string>{"2 starting", "2 stopped", "2 stopped"}));

  ASSERT_TRUE(start());
  const auto heard = connections()[0]["audio_bytes"].get<int>();
  speak(1);
  // Once its audio arrives, the pump has taken its `Begin`.
  ASSERT_TRUE(wait_until([&] { return connections()[0]["audio_bytes"] == heard + 1920; }));
  speech_.call({{"cmd", "push"}, {"do", {{{"send", partial("Hi")}}}}});
  ASSERT_TRUE(wait_for("3 partial \"Hi\""));
  stop();
  ASSERT_TRUE(wait_for("3 stopped"));
  EXPECT_EQ(of(3),
            (std::vector<std::string>{"3 starting", "3 listening", "3 partial \"Hi\"", "3 final \"Hi\"", "3 stopped"}));
}

// A press while the previous release still waits for a capture callback in progress: the earlier dictation's
// end is on the wire already, and the new dictation's audio comes after it. The callback held up began before
// the release and hands its buffer over after it, so that buffer is not the earlier dictation's.
TEST_F(Dictation, APressDuringAReleaseComesAfterTheEarlierDictationsEnd) {
  std::jthread releaser;
  auto gate = std::make_shared<Gate>();
  hold_callback(gate);
  ASSERT_TRUE(start());
  gate->arm();
  platform::audio::sim::host()->feed("Mic", std::vector<std::uint8_t>(1920, 0x11), 960,
                                     platform::audio::sim::Pace::Immediate, nullptr);
  ASSERT_TRUE(gate->arrived());
  releaser = std::jthread([&] { stop(); });
  const std::string finalize = "text:{\"type\":\"finalize\"}";
  ASSERT_TRUE(wait_until([&] {
    const auto sent = frames(0);
    return !sent.empty() && sent.back() == finalize;
  }));
  // The new press's microphone opens on the device thread once the release held up there is done.
  auto second = press();
  gate->open();
  releaser.join();
  ASSERT_TRUE(answered(second, 10s) && second.get());
  speak(1);
  stop();
  ASSERT_TRUE(wait_for("2 stopped"));
  EXPECT_EQ(of(1), (std::vector<std::string>{"1 starting", "1 listening", "1 stopped"}));
  EXPECT_EQ(of(2), (std::vector<std::string>{"2 starting", "2 listening", "2 stopped"}));
  const auto sent = frames(0);
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()),
            (std::vector<std::string>{"binary:6400", finalize, "binary:1920", "binary:6400", finalize}));
}

// A release during the connect, held up by a capture callback in progress, and a press right after it: the
// release reports "stopped" for its own dictation, and the press gets only its own events.
TEST_F(Dictation, AReleaseDuringTheConnectReportsItsOwnDictationWhenAPressFollows) {
  // The hanging connect must outlast the steps below on a busy machine.
  vt::set_vt_timings({.connect_limit = 4000ms});
  speech_.call({{"cmd", "accept"}, {"mode", "hang"}, {"count", 1}});
  std::jthread starter, releaser, presser;
  auto gate = std::make_shared<Gate>();
  hold_callback(gate);
  shell::CommandResult first = shell::null_reply(), second = shell::null_reply();
  starter = std::jthread([&] { first = start(); });
  // Once the microphone delivers, the start is connecting.
  const std::vector<std::uint8_t> buffer(1920, 0x11);
  ASSERT_TRUE(wait_until([&] { return platform::audio::sim::host()->feed_and_wait("Mic", buffer, 960) > 0; }));
  // Its connect is the one that hangs only once the service has taken it, before the second press's.
  ASSERT_TRUE(wait_until([&] { return admitted() == 1; }));
  gate->arm();
  platform::audio::sim::host()->feed("Mic", buffer, 960, platform::audio::sim::Pace::Immediate, nullptr);
  ASSERT_TRUE(gate->arrived());
  releaser = std::jthread([&] { stop(); });
  ASSERT_TRUE(wait_until([&] { return !running(); }));
  presser = std::jthread([&] { second = start(); });
  ASSERT_TRUE(wait_for("2 starting"));
  gate->open();
  releaser.join();
  starter.join();
  presser.join();
  const std::string timeout = "Connection timeout after 6s — check your network";
  ASSERT_FALSE(first) << testing::PrintToString(events());
  EXPECT_EQ(first.error(), timeout);
  EXPECT_TRUE(second);
  EXPECT_EQ(of(1), (std::vector<std::string>{"1 starting", "1 stopped", "1 error: " + timeout}));
  EXPECT_EQ(of(2), (std::vector<std::string>{"2 starting", "2 listening"}));
  stop();
  ASSERT_TRUE(wait_for("2 stopped"));
}

// A listener that throws is a failed emit like any other: the dictation goes on and ends as usual.
TEST_F(Dictation, AThrowingListenerLeavesTheDictationItsEnd) {
  app_->add_listener([](std::string_view name, const nlohmann::ordered_json&) {
    if (name == "vt:transcript") throw std::runtime_error("a listener failed");
  });
  ASSERT_TRUE(start());
  speech_.call({{"cmd", "push"}, {"do", {{{"send", partial("Hi")}}}}});
  ASSERT_TRUE(wait_for("1 partial \"Hi\""));
  stop();
  ASSERT_TRUE(wait_for("1 stopped"));
  EXPECT_TRUE(warm());
}

TEST_F(Dictation, FailedStartsReportTheirErrorAndReleaseTheMicrophone) {
  testsupport::PeerProcess maker("maker", &ca_);
  // Long enough for a key request or a refusal to come back on a busy machine.
  vt::set_vt_timings({.connect_limit = 2500ms});
  struct Case {
    const char* name;
    json route;    // of the key request, or null for none
    json accept;   // how the speech service admits the connect
    std::string expected;  // the message, or its beginning when it ends with "…"
  } cases[] = {
      {"a key request that hangs", {{"hang", true}}, "ok", "Connection timeout after 6s — check your network"},
      {"a key failing at once while the connect hangs", {{"status", 500}, {"body", "down"}}, "hang",
       "Connection timeout after 6s — check your network"},
      {"a refused key", {{"status", 401}, {"body", "expired"}}, "ok", "Soniox token error 401: expired"},
      {"a key reply without a token", {{"body", {{"key", "x"}}}}, "ok", "token parse: …"},
      {"a refused connect", nullptr, "reject", "Soniox WS connect: …"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args{{"apiKey", "k"}};
    if (!c.route.is_null()) {
      json route = c.route;
      route["cmd"] = "route";
      route["path"] = "/v1/soniox/token";
      maker.call(route);
      args["proxyUrl"] = maker.url("https");
    }
    speech_.call({{"cmd", "accept"}, {"mode", c.accept}});
    const auto first = events().size();
    auto r = start(args);
    ASSERT_FALSE(r);
    if (c.expected.ends_with("…")) {
      EXPECT_EQ(r.error().rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
    auto all = events();
    const std::string id = std::to_string(session_id());
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end()),
              (std::vector<std::string>{id + " starting", id + " error: " + r.error()}));
    EXPECT_FALSE(running());
    EXPECT_TRUE(wait_until([&] { return !board()->microphone_open(); }));
    EXPECT_EQ(platform::audio::sim::host()->open_streams("Mic"), 0u);
    speech_.call({{"cmd", "accept"}, {"mode", "ok"}});
  }
}

TEST_F(Dictation, AnEmptyOrInvalidServiceBaseFailsTheKeyRequest) {
  for (const char* base : {"", "not a url"}) {
    SCOPED_TRACE(base);
    auto r = start({{"apiKey", "k"}, {"proxyUrl", base}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("token fetch: ", 0), 0u) << r.error();
  }
}

TEST_F(Dictation, ASecondStartIsRefusedWithoutEventsAndAMicrophoneFailureReportsAnError) {
  ASSERT_TRUE(start());
  auto second = start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Voice typing already running");
  EXPECT_EQ(session_id(), 1u);
  EXPECT_EQ(main_command("voice_typing_is_running"), true);
  vt::set_audio_rms(0.4f);
  EXPECT_EQ(main_command("voice_typing_get_level").dump(), "0.4");
  stop();
  ASSERT_TRUE(wait_for("1 stopped"));

  platform::audio::sim::host()->set_devices({});
  auto no_mic = start();
  ASSERT_FALSE(no_mic);
  EXPECT_EQ(no_mic.error(), "No microphone found");
  EXPECT_EQ(events(), (std::vector<std::string>{"1 starting", "1 listening", "1 stopped", "2 starting",
                                                "2 error: No microphone found"}));
  EXPECT_FALSE(running());
  EXPECT_EQ(main_command("voice_typing_get_level"), 0.0);
  // A stop with nothing running emits nothing.
  stop();
  EXPECT_EQ(events().size(), 5u);
}

TEST_F(Dictation, AnIdleConnectionSendsKeepalivesThenExpires) {
  vt::set_vt_timings({.warm_expiry = 600ms, .keepalive = 100ms});
  ASSERT_TRUE(start());
  stop();
  ASSERT_TRUE(wait_for("1 stopped"));
  ASSERT_TRUE(wait_until([&] { return connections()[0]["closed"] == true; }));
  auto sent = frames(0);
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(sent.back(), "text:");
  const auto keepalives = std::count(sent.begin(), sent.end(), "text:{\"type\":\"keepalive\"}");
  EXPECT_GE(keepalives, 1);
  EXPECT_LE(keepalives, 7);
  EXPECT_FALSE(warm());
}

TEST_F(Dictation, AnIdleConnectionYieldsToALiveTranscriptionAtItsNextTick) {
  // A tick long enough that the live transcription is running by the first one, on a busy machine too.
  vt::set_vt_timings({.keepalive = 1000ms});
  ASSERT_TRUE(start());
  stop();
  ASSERT_TRUE(wait_for("1 stopped"));
  soniox::RUNNING = true;
  ASSERT_TRUE(wait_until([&] { return connections()[0]["closed"] == true; }));
  soniox::RUNNING = false;
  auto sent = frames(0);
  EXPECT_EQ(sent.back(), "text:");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "text:{\"type\":\"keepalive\"}"), 0);
  ASSERT_TRUE(start());
  EXPECT_EQ(connections().size(), 2u);
}

TEST_F(Dictation, TheWatchdogStopsADictationHeldTooLong) {
  // Long enough for the press to be listening first, even on a busy machine.
  vt::set_vt_timings({.watchdog = 4000ms});
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_for("1 stopped"));
  EXPECT_EQ(events(), (std::vector<std::string>{"1 starting", "1 listening", "1 stopped"}));
  EXPECT_FALSE(running());
  EXPECT_EQ(frames(0).back(), "text:{\"type\":\"finalize\"}");
}

}  // namespace
