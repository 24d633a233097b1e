// Dictations when a peer or the device stops answering, driven through the dispatcher as the pages call:
// a service that stops reading with dictations queued behind, a connect that hangs under an older press, a
// warm connection lost as a press arrives, a connection that closes before the service answered a
// dictation's end, and a microphone whose open hangs. Every dictation ends under its own id, with its
// words or an error, and no release waits for a device.
#include <algorithm>
#include <thread>

#include "dictation_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::wait_until;
using Lines = std::vector<std::string>;
namespace vt = voice_typing;

const std::string kTimeout = "Connection timeout after 6s — check your network";

json partial(const std::string& text) { return {{"tokens", {{{"text", text}, {"is_final", false}}}}}; }

// A service that stops reading in the middle of dictation 1, held for a long while: the connection's writes
// block, and dictation 2, pressed and released meanwhile, waits behind it on the same connection. When the
// blocked write passes its deadline, both go to a new connection with all their audio, in their order, and end
// there with the service's answers: nothing the user said is cut short.
TEST_F(Dictation, DictationsBehindAServiceThatStopsReadingGoWholeToANewConnection) {
  vt::set_vt_timings({.write = 1500ms, .answer = 1500ms});
  auto first = press({{"apiKey", "user-key"}, {"speechLang", "en"}});
  ASSERT_TRUE(answered(first, 10s) && first.get());
  speak(1);
  ASSERT_TRUE(wait_until([&] { return connections()[0]["audio_bytes"] == 1920; }));
  speech_.call({{"cmd", "push"}, {"do", {{{"stall", true}}}}});
  // Far more than the socket buffers hold: the connection ends up blocked in a write.
  constexpr int kBatches = 60, kChunks = 60;
  const std::vector<std::uint8_t> batch(kChunks * 1920, 0x11);
  for (int i = 0; i < kBatches; ++i) {
    platform::audio::sim::host()->feed_and_wait("Mic", batch, 960);
    std::this_thread::sleep_for(3ms);
  }
  auto released = release();
  ASSERT_TRUE(answered(released, 1s));
  auto second = press({{"apiKey", "user-key"}, {"speechLang", "en"}});
  ASSERT_TRUE(answered(second, 1s) && second.get());
  speak(1);
  auto released_again = release();
  ASSERT_TRUE(answered(released_again, 1s));

  ASSERT_TRUE(ended(2, 30s)) << testing::PrintToString(events());
  EXPECT_EQ(of(1), (Lines{"1 starting", "1 listening", "1 stopped"}));
  EXPECT_EQ(of(2), (Lines{"2 starting", "2 listening", "2 stopped"}));
  ASSERT_EQ(connections().size(), 2u) << connections().dump().substr(0, 3000);
  const int said = (1 + kBatches * kChunks) * 1920;
  EXPECT_EQ(connections()[1]["audio_bytes"], said + 6400 + 1920 + 6400);
}

// An older press whose connect hangs: a newer press opens its own connection at once, and a press whose own
// connect hangs too still fails within its own limit.
TEST_F(Dictation, APressNeverWaitsForAnOlderPressWhoseConnectHangs) {
  // Long enough for a connect and handshake on a busy machine; a press that waited for the older one would
  // be answered only after the older press's limit.
  vt::set_vt_timings({.connect_limit = 4000ms});
  struct Case {
    const char* name;
    int hanging;  // connects that hang
    Lines second;
  } cases[] = {
      {"every connect hangs", -1, {"starting", "error: " + kTimeout}},
      {"the newer connect completes", 1, {"starting", "listening", "stopped"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    speech_.call({{"cmd", "accept"}, {"mode", "hang"}, {"count", c.hanging}});
    const auto older = session_id() + 1;
    const int before = admitted();
    auto first = press();
    // Released once its connect has reached the service, so the hanging connection is the older press's.
    ASSERT_TRUE(wait_until([&] { return admitted() > before; }));
    auto released = release();
    ASSERT_TRUE(answered(released, 1s));
    std::this_thread::sleep_for(50ms);
    auto second = press();
    if (c.hanging == 1) {
      ASSERT_TRUE(answered(second, 3000ms)) << testing::PrintToString(events());
      ASSERT_TRUE(second.get());
      speak(2);
      auto released_again = release();
      ASSERT_TRUE(answered(released_again, 1s));
    } else {
      ASSERT_TRUE(answered(second, 5500ms)) << testing::PrintToString(events());
      ASSERT_FALSE(second.get());
    }
    ASSERT_TRUE(ended(older + 1, 5s));
    Lines got;
    for (auto& e : of(older + 1)) got.push_back(e.substr(e.find(' ') + 1));
    EXPECT_EQ(got, c.second);
    ASSERT_TRUE(answered(first, 5s));
    EXPECT_EQ(of(older), (Lines{std::to_string(older) + " starting", std::to_string(older) + " stopped",
                                std::to_string(older) + " error: " + kTimeout}));
    speech_.call({{"cmd", "accept"}, {"mode", "ok"}});
  }
  // The newer press's audio reached its own connection, the second one admitted.
  EXPECT_EQ(connections()[0]["audio_bytes"], 2 * 1920 + 6400);
}

// The warm connection is lost after a press was handed to it and before anything of the press was written:
// the press goes to a new connection with its audio, or, when none can be opened, ends with "error".
TEST_F(Dictation, APressWhoseConnectionIsLostBeforeItsAudioGoesToANewConnection) {
  struct Case {
    const char* name;
    bool reconnects;
  } cases[] = {{"a new connection opens", true}, {"no new connection opens", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto warm_up = press();
    ASSERT_TRUE(answered(warm_up, 10s) && warm_up.get());
    speak(1);
    auto released = release();
    ASSERT_TRUE(answered(released, 1s));
    const auto first = session_id();
    ASSERT_TRUE(ended(first, 10s));
    const auto before = connections().size();

    auto pressed = press();
    ASSERT_TRUE(answered(pressed, 1s) && pressed.get());
    const auto id = first + 1;
    if (!c.reconnects) speech_.call({{"cmd", "accept"}, {"mode", "reject"}, {"status", 503}});
    speech_.call({{"cmd", "push"}, {"do", {{{"close", "tcp"}}}}});
    if (c.reconnects) {
      ASSERT_TRUE(wait_until([&] { return connections().size() == before + 1; })) << testing::PrintToString(events());
      speak(1);
      ASSERT_TRUE(wait_until([&] { return connections()[before]["audio_bytes"] == 1920; }));
      speech_.call({{"cmd", "push"}, {"do", {{{"send", partial("Hi")}}}}});
      ASSERT_TRUE(wait_for(std::to_string(id) + " partial \"Hi\""));
      auto released_again = release();
      ASSERT_TRUE(answered(released_again, 1s));
      ASSERT_TRUE(ended(id, 10s));
      const auto n = std::to_string(id);
      EXPECT_EQ(of(id), (Lines{n + " starting", n + " listening", n + " partial \"Hi\"", n + " final \"Hi\"",
                               n + " stopped"}));
    } else {
      // Three connections tried in all, then the error, and the "stopped" that ends a dictation that was on one.
      ASSERT_TRUE(ended(id, 10s));
      const auto events = of(id);
      ASSERT_EQ(events.size(), 4u) << testing::PrintToString(events);
      const auto& error = events[2];
      EXPECT_EQ(error.rfind(std::to_string(id) + " error: Soniox connection lost: ", 0), 0u) << error;
      EXPECT_NE(error.find("reconnect failed: Soniox WS connect: "), std::string::npos) << error;
      EXPECT_EQ(events[3], std::to_string(id) + " stopped");
      EXPECT_FALSE(running());
      auto released_again = release();
      ASSERT_TRUE(answered(released_again, 1s));
      EXPECT_EQ(of(id).size(), 4u);
      speech_.call({{"cmd", "accept"}, {"mode", "ok"}});
    }
    EXPECT_TRUE(wait_until([] { return platform::audio::sim::host()->open_streams("Mic") == 0; }));
  }
}

// The service answers a dictation's end a little late, and meanwhile its connection closes: a press in another
// language shuts it down, or the idle connection expires. Once our Close frame is out, what the service sends
// is thrown away, so the connection waits for the answer first and the dictation gets its words.
TEST_F(Dictation, ADictationWhoseConnectionClosesBeforeTheServiceAnswersItsEndGetsItsWords) {
  const json late_end = json::array(
      {{{"on", "finalize"},
        {"do", {{{"wait_ms", 300}},
                {{"tokens", {{{"text", " word"}, {"is_final", true}}, {{"text", "<fin>"}, {"is_final", true}}}}}}}}});
  speech_.call({{"cmd", "script"}, {"rules", late_end}});
  struct Case {
    const char* name;
    bool expires;  // otherwise a press in another language shuts it down
  } cases[] = {{"a press in another language", false}, {"the idle connection expires", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::set_vt_timings({.warm_expiry = c.expires ? 100ms : 45000ms});
    const auto id = session_id() + 1;
    auto pressed = press({{"apiKey", "user-key"}, {"speechLang", "en"}});
    ASSERT_TRUE(answered(pressed, 10s) && pressed.get());
    speak(1);
    auto released = release();
    ASSERT_TRUE(answered(released, 1s));
    if (!c.expires) {
      auto other = press({{"apiKey", "user-key"}, {"speechLang", "ja"}});
      ASSERT_TRUE(answered(other, 10s) && other.get());
      auto released_other = release();
      ASSERT_TRUE(answered(released_other, 1s));
      ASSERT_TRUE(ended(id + 1, 10s)) << testing::PrintToString(events());
    }
    ASSERT_TRUE(ended(id, 10s)) << testing::PrintToString(events());
    const auto n = std::to_string(id);
    EXPECT_EQ(of(id), (Lines{n + " starting", n + " listening", n + " final \" word\"", n + " stopped"}));
  }
}

// Two quick taps on a slow network, then a normal dictation: the first tap's connection opens and becomes the warm
// one, the third press reuses it and is held there when the second tap's connection opens late. That one answers
// its own dictation and closes; the held dictation keeps its connection and gets its words.
TEST_F(Dictation, ALateConnectionOfAReleasedTapNeverTakesTheConnectionOfAHeldDictation) {
  testsupport::PeerProcess maker("maker", &ca_);
  maker.call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"body", {{"token", "issued"}}}});
  for (const int delay : {400, 2500})
    maker.call({{"cmd", "route"}, {"path", "/v1/soniox/token"}, {"once", true}, {"delay_ms", delay},
                {"body", {{"token", "issued"}}}});
  speech_.call({{"cmd", "words"}, {"text", "done"}});
  const json args{{"apiKey", "token"}, {"proxyUrl", maker.url("https")}};
  for (int tap = 0; tap < 2; ++tap) {
    auto pressed = press(args);
    ASSERT_TRUE(wait_until([&] { return of(session_id()).size() == 1; }));
    auto released = release();
    ASSERT_TRUE(answered(released, 1s));
  }
  // The first tap's connection has answered it.
  ASSERT_TRUE(wait_until([&] { return of(1).size() == 4; }, 10s)) << testing::PrintToString(events());
  auto held = press(args);
  ASSERT_TRUE(answered(held, 10s) && held.get());
  speak(1);
  // The second tap's connection opens and answers it while the third press is held.
  ASSERT_TRUE(wait_until([&] { return of(2).size() == 4; }, 10s)) << testing::PrintToString(events());
  EXPECT_TRUE(warm());
  speak(1);
  auto released = release();
  ASSERT_TRUE(answered(released, 1s));
  ASSERT_TRUE(ended(3, 10s));
  EXPECT_EQ(of(3), (Lines{"3 starting", "3 listening", "3 final \"done\"", "3 stopped"}));
  // The two taps' key requests race, so either tap's connection may be the warm one the third press is held on.
  const json all = connections();
  const auto carried_the_held_one = [](const json& c) { return c["audio_bytes"] == 6400 + 2 * 1920 + 6400; };
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), carried_the_held_one)) << all.dump().substr(0, 2000);
}

// A service that answers pings but never the end of a dictation: the dictation is replayed on new connections, at
// most three in all, and ends with "error" and "stopped" well within its bound, its connections closed.
TEST_F(Dictation, AServiceThatNeverAnswersTheEndEndsTheDictationWithAnError) {
  vt::set_vt_timings({.answer = 500ms, .backoff = 50ms});
  speech_.call({{"cmd", "script"}, {"rules", {{{"on", "finalize"}, {"do", json::array()}}}}});
  auto pressed = press();
  ASSERT_TRUE(answered(pressed, 10s) && pressed.get());
  speak(2);
  auto released = release();
  ASSERT_TRUE(answered(released, 1s));
  ASSERT_TRUE(ended(1, 20s)) << testing::PrintToString(events());
  const auto own = of(1);
  ASSERT_EQ(own.size(), 4u) << testing::PrintToString(own);
  EXPECT_EQ(own[2], "1 error: Soniox connection lost: no answer to the end of a dictation within 20s");
  EXPECT_EQ(own[3], "1 stopped");
  EXPECT_EQ(connections().size(), 3u);
  EXPECT_TRUE(wait_until([&] { return board()->idle(); }));
}

// A stalled connection given up while a newer dictation's connection is the warm one: the dictation moved off it
// goes to one new connection and ends there; no connection storm follows.
TEST_F(Dictation, AStalledConnectionGivenUpBesideANewerOneMovesItsDictationOnce) {
  // Long enough that no write or answer of a healthy connection passes it on a busy machine.
  vt::set_vt_timings({.write = 2500ms, .answer = 2500ms});
  auto first = press({{"apiKey", "user-key"}, {"speechLang", "en"}});
  ASSERT_TRUE(answered(first, 10s) && first.get());
  speak(1);
  ASSERT_TRUE(wait_until([&] { return connections()[0]["audio_bytes"] == 1920; }));
  speech_.call({{"cmd", "push"}, {"do", {{{"stall", true}}}}});
  auto released = release();
  ASSERT_TRUE(answered(released, 1s));
  // A press in another language opens the newer connection, which becomes the warm one.
  auto second = press({{"apiKey", "user-key"}, {"speechLang", "ja"}});
  ASSERT_TRUE(answered(second, 10s) && second.get());
  ASSERT_TRUE(ended(1, 15s)) << testing::PrintToString(events());
  EXPECT_EQ(of(1), (Lines{"1 starting", "1 listening", "1 stopped"}));
  EXPECT_EQ(admitted(), 3);
  auto released_again = release();
  ASSERT_TRUE(answered(released_again, 1s));
  ASSERT_TRUE(ended(2, 10s));
  EXPECT_EQ(admitted(), 3);
}

// A microphone whose open hangs: the release is answered at once, the press finds itself stopped when the
// open returns and releases what it opened.
TEST_F(Dictation, AReleaseIsAnsweredWhileTheMicrophoneOpenHangs) {
  auto gate = std::make_shared<Gate>();
  hold_play(gate);
  gate->arm();
  auto pressed = press();
  ASSERT_TRUE(gate->arrived());
  auto released = release();
  const bool prompt = answered(released, 1s);
  EXPECT_EQ(events(), (Lines{"1 starting", "1 stopped"}));
  gate->open();
  EXPECT_TRUE(prompt);
  ASSERT_TRUE(answered(pressed, 10s));
  EXPECT_TRUE(pressed.get());
  EXPECT_FALSE(running());
  EXPECT_TRUE(wait_until([] { return platform::audio::sim::host()->open_streams("Mic") == 0; }));
  // What it captured (nothing) is still finalized on its connection, under its own id.
  ASSERT_TRUE(wait_until([&] { return of(1).size() == 3; })) << testing::PrintToString(events());
  EXPECT_EQ(of(1).back(), "1 stopped");
}

}  // namespace
