// The switchboard's decisions without sockets or a microphone: each event is fed with an explicit time and the
// actions it returns are read as short lines ("state 1 starting", "write 1 silence", "log …").
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "switchboard_model.hpp"
#include "voice_typing/switchboard.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace voice_typing;
using Lines = std::vector<std::string>;

// Times in these tests are offsets from this fixed point, so no result depends on the real clock.
const Clock::time_point t0{};

using model::frame_name;

// Turns an action into the line the tests compare. The branches are chosen at compile time by the
// action's type, so a type added to the variant needs a branch of its own here. Texts and
// languages are dumped as JSON, whose quotes make blanks and empty strings visible.
std::string render(const Action& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        const auto n = [](std::uint64_t v) { return std::to_string(v); };
        if constexpr (std::is_same_v<A, act::Reply>) return "reply " + n(a.ticket) + (a.error ? ": " + *a.error : "");
        if constexpr (std::is_same_v<A, act::State>)
          return "state " + n(a.session) + " " + a.state + (a.message ? ": " + *a.message : "");
        if constexpr (std::is_same_v<A, act::Transcript>)
          return "text " + n(a.event.session_id) + (a.event.is_final ? " final " : " partial ") +
                 json(a.event.text).dump() + " " + a.event.language.value_or("null");
        if constexpr (std::is_same_v<A, act::OpenMic>) return "open mic " + n(a.session);
        if constexpr (std::is_same_v<A, act::ReleaseMic>) return "release mic " + n(a.session);
        if constexpr (std::is_same_v<A, act::Open>) return "open conn " + n(a.conn) + " " + json(a.lang).dump();
        // A chunk is named by its first element, which Driver::audio fills with the tag: audio(1,
        // 3) comes out as "write 1 audio#3". Frames without a chunk show just their name.
        if constexpr (std::is_same_v<A, act::Write>)
          return "write " + n(a.conn) + " " + frame_name(a.frame) +
                 (a.chunk && !a.chunk->empty() ? "#" + n(a.chunk->front()) : "");
        if constexpr (std::is_same_v<A, act::Drop>) return "drop " + n(a.conn);
        if constexpr (std::is_same_v<A, act::Log>) return "log " + a.text;
      },
      action);
}

json tok(std::string text, bool is_final = true, std::optional<std::string> language = std::nullopt) {
  json t{{"text", text}, {"is_final", is_final}};
  // Without a language the key is left out altogether, which is how the tests express a token that
  // does not name one.
  if (language) t["language"] = *language;
  return t;
}

json tokens(std::vector<json> list) { return {{"tokens", list}}; }

// What the pages and the press see: the states, the replies and the microphone.
Lines reported(const Lines& lines) {
  Lines out;
  for (const auto& l : lines)
    if (l.rfind("state ", 0) == 0 || l.rfind("reply ", 0) == 0 || l.rfind("release mic ", 0) == 0) out.push_back(l);
  return out;
}

// Drives one switchboard on a made-up clock. Every batch is checked for one write at a time per connection.
struct Driver {
  Switchboard sb;
  // Moves only when a test sets it, through at() or directly; feeding an event takes no time.
  Clock::time_point now = t0;
  // Counts every press, refused ones too, so reply numbers can run ahead of session ids: a refused
  // second press is answered as "reply 2" while session 1 goes on.
  std::uint64_t tickets = 0;
  // True from the moment a write is asked for until written() answers it. A dropped connection is
  // removed, as its write will get no answer.
  std::map<ConnId, bool> writing;

  // Sets the time as an offset from t0; it does not add to the current one. Returning the driver
  // allows d.at(10s).tick().
  Driver& at(Clock::duration t) {
    now = t0 + t;
    return *this;
  }

  // The one way into the switchboard for all helpers, so the write rule and the switchboard's own
  // check() run after every event. Both report without stopping the test, and the rendered lines
  // are still returned for comparison.
  Lines on(const Event& e) {
    Lines out;
    for (const auto& a : sb.on(e, now)) {
      if (const auto* w = std::get_if<act::Write>(&a)) {
        EXPECT_FALSE(writing[w->conn]) << "a second write on conn " << w->conn << " before the first was answered";
        writing[w->conn] = true;
      }
      if (const auto* d = std::get_if<act::Drop>(&a)) writing.erase(d->conn);
      out.push_back(render(a));
    }
    if (auto broken = sb.check()) ADD_FAILURE() << *broken;
    return out;
  }

  Lines press(std::string lang = "en") { return on(ev::Press{++tickets, std::move(lang), {}, {}}); }
  Lines release() { return on(ev::Release{}); }
  Lines mic(SessionId s) { return on(ev::MicOpened{s}); }
  Lines audio(SessionId s, std::uint8_t tag) {
    // The whole chunk is filled with the tag, so its first element is enough to tell it from
    // others in the rendered lines.
    return on(ev::Audio{s, std::make_shared<const AudioChunk>(AudioChunk(1920, tag))});
  }
  Lines connected(ConnId c) { return on(ev::Connected{c}); }
  Lines written(ConnId c) {
    // Cleared before the event is fed, because the answer may itself bring the next write on this
    // connection, which on() would otherwise report as a second one in flight.
    writing[c] = false;
    return on(ev::Written{c});
  }
  // A JSON string is sent as its bare text and anything else is serialized, which lets a test pass
  // a body that is not valid JSON.
  Lines message(ConnId c, const json& m) { return on(ev::Message{c, m.is_string() ? m.get<std::string>() : m.dump()}); }
  Lines fin(ConnId c) { return message(c, tokens({tok("<fin>")})); }
  Lines closed(ConnId c, std::optional<std::string> error = std::nullopt) {
    return on(ev::Closed{c, std::move(error)});
  }
  Lines tick(bool live = false) { return on(ev::Tick{live}); }

  // Answers every write as soon as it is asked for, until none is left in flight; all lines in order.
  Lines flow(Lines out) {
    // The list grows while it is walked, so the loop uses an index and reads the size again each
    // time. After a release, "write 1 silence" is answered, which appends "write 1 finalize",
    // which is answered in its turn. New lines go to the end of the list, not behind the write
    // that caused them.
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].rfind("write ", 0) != 0) continue;
      // substr(6) skips "write " and stoull stops at the next blank: "write 12 audio#3" gives 12.
      const ConnId c = std::stoull(out[i].substr(6));
      for (auto& l : written(c)) out.push_back(l);
    }
    return out;
  }

  // A press whose new connection opens and whose start message goes out: the dictation is listening.
  void listening(std::string lang = "en") {
    press(std::move(lang));
    mic(sb.session_id());
    // Read after the microphone event, since that is what opens the connection. With a warm
    // connection of the same language none would be opened, and this helper does not cover that
    // case.
    const ConnId c = sb.conn_id();
    connected(c);
    // Answers the start message, asked for by connected(), and then whatever writes follow from
    // it.
    flow(written(c));
  }
  // Released, its end written on the wire, not yet answered.
  void finalized() { flow(release()); }
  // A whole dictation: the connection it used stays warm and idle.
  void dictation(std::string lang = "en") {
    listening(std::move(lang));
    finalized();
    fin(sb.conn_id());
  }
};

TEST(Switchboard, IdsStartAtOneAndAPressWhileOneIsHeldIsRefusedWithoutAnEvent) {
  Driver d;
  EXPECT_EQ(d.press(), (Lines{"state 1 starting", "open mic 1"}));
  EXPECT_EQ(d.sb.session_id(), 1u);
  // The refusal answers the second press's ticket. Ticket 1 stays open until its dictation listens
  // or fails, and no session id is used up: the id is still 1 below.
  EXPECT_EQ(d.press(), Lines{"reply 2: Voice typing already running"});
  EXPECT_EQ(d.mic(1), Lines{R"(open conn 1 "en")"});
  EXPECT_EQ(d.sb.conn_id(), 1u);
  EXPECT_EQ(d.press(), Lines{"reply 3: Voice typing already running"});
  EXPECT_EQ(d.sb.session_id(), 1u);
  EXPECT_TRUE(d.sb.running());
}

TEST(Switchboard, OneDictationOnTheWireIsItsStartMessageItsAudioSilenceAndFinalize) {
  Driver d;
  d.press();
  d.mic(1);
  // Audio captured while the connection opens waits for the start message.
  EXPECT_TRUE(d.audio(1, 1).empty());
  // A connected socket is not yet "listening": the start message goes first, and the answer to its
  // write is what reports the state, answers the press and lets the first waiting chunk out.
  EXPECT_EQ(d.connected(1), Lines{"write 1 config"});
  EXPECT_TRUE(d.audio(1, 2).empty());
  EXPECT_EQ(d.written(1), (Lines{"state 1 listening", "reply 1", "log [VT] conn 1 open (lang=en) for session 1",
                                 "write 1 audio#1"}));
  EXPECT_TRUE(d.audio(1, 3).empty());
  // One write at a time: chunk 3 arrived while chunk 1 was in flight, so it queues behind chunk 2
  // and each answer releases one more.
  EXPECT_EQ(d.written(1), Lines{"write 1 audio#2"});
  EXPECT_EQ(d.written(1), Lines{"write 1 audio#3"});
  EXPECT_TRUE(d.written(1).empty());
  EXPECT_EQ(d.release(), (Lines{"release mic 1", "write 1 silence"}));
  // A second release finds nothing held and does nothing.
  EXPECT_TRUE(d.release().empty());
  // Ending a dictation takes two writes in this order, silence and then finalize, the second
  // waiting for the answer to the first.
  EXPECT_EQ(d.written(1), Lines{"write 1 finalize"});
  EXPECT_EQ(d.written(1), Lines{"log [VT] conn 1 finalize sent"});
  EXPECT_EQ(d.message(1, tokens({tok("Hi", true, "en"), tok("<fin>")})),
            (Lines{R"(text 1 final "Hi" en)", "log [VT] conn 1 <fin> → session 1 complete", "state 1 stopped"}));
  EXPECT_FALSE(d.sb.running());
  // The answered dictation leaves its connection open for the next press.
  EXPECT_EQ(d.sb.warm(), ConnId{1});
}

// Within a message the final texts are joined into one event and the partial ones into another,
// under the last language named: "a" de, "b", "c" fr, "d" come out as "abcd" in fr.
TEST(Switchboard, TokensOfAMessageGoToTheDictationAwaitingItsEnd) {
  struct Case {
    const char* name;
    std::vector<json> messages;
    Lines expected;
  } cases[] = {
      {"final then partial text, one event each",
       {tokens({tok("Hel", true, "en"), tok("lo"), tok(" wor", false)})},
       {R"(text 1 final "Hello" en)", R"(text 1 partial " wor" en)"}},
      {"<fin> with no final text gives only stopped, the partial text is dropped",
       {tokens({tok("x", false), tok("<fin>")})},
       {"log [VT] conn 1 <fin> → session 1 complete", "state 1 stopped"}},
      {"<end> and empty tokens give no text", {tokens({tok("<end>"), tok(""), tok("", false)})}, {}},
      {"no tokens at all", {json::object()}, {}},
      {"no language anywhere gives null", {tokens({tok("a")})}, {R"(text 1 final "a" null)"}},
      {"a token without language keeps the last one",
       {tokens({tok("a", true, "de"), tok("b"), tok("c", true, "fr"), tok("d")})},
       {R"(text 1 final "abcd" fr)"}},
      {"the language does not carry over to the next message",
       {tokens({tok("a", true, "de")}), tokens({tok("b")})},
       {R"(text 1 final "a" de)", R"(text 1 final "b" null)"}},
      {"text is not trimmed", {tokens({tok(" hi ")})}, {R"(text 1 final " hi " null)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.listening();
    // The dictation is released and its end is sent, so the messages reach one that is waiting for
    // its <fin> marker.
    d.finalized();
    Lines out;
    for (const auto& m : c.messages)
      for (auto& l : d.message(1, m)) out.push_back(l);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(Switchboard, TokensAfterAnEndMarkerGoToTheNextDictationOnTheConnection) {
  Driver d;
  d.listening();
  d.finalized();
  // A new press is accepted although dictation 1 still waits for its answer: being released is
  // enough.
  d.press();
  d.mic(2);  // reuses connection 1 behind dictation 1
  // The marker switches the receiver in the middle of the message. The language does not reset
  // with it: "b" names none and is still reported as en, taken from "a".
  EXPECT_EQ(d.message(1, tokens({tok("a", true, "en"), tok("<fin>"), tok("b")})),
            (Lines{R"(text 1 final "a" en)", "log [VT] conn 1 <fin> → session 1 complete", "state 1 stopped",
                   R"(text 2 final "b" en)"}));
}

TEST(Switchboard, TextWithNoDictationAwaitingItsEndIsDroppedWithItsByteCount) {
  Driver d;
  d.dictation();
  // The count is in UTF-8 bytes and takes in final and partial text: "héllo" has 6, since é takes
  // two, and "ab" has 2, which makes 8.
  EXPECT_EQ(d.message(1, tokens({tok("héllo"), tok("ab", false)})),
            Lines{"log [VT] conn 1 dropped 8 orphan token chars"});
  // A message with a stray end marker passes without a line, even for the text in front of the
  // marker.
  EXPECT_TRUE(d.message(1, tokens({tok("a"), tok("<fin>")})).empty());
}

TEST(Switchboard, UnreadableMessagesAreLoggedAndReadingGoesOn) {
  // Besides broken syntax the bodies cover values of the wrong type, a missing field, a repeated
  // key and a top level that is not an object.
  const char* bodies[] = {
      "not json",
      R"({"error_code": -1})",
      R"({"error_code": 1.5})",
      R"({"tokens": [{"is_final": true}]})",
      R"({"tokens": [{"text": "a", "is_final": "yes"}]})",
      R"({"tokens": {}})",
      R"({"error_message": 3})",
      R"({"tokens": [], "tokens": []})",
      R"([1, 2])",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Driver d;
    d.listening();
    // Wrapping the body in a JSON string makes message() send it unchanged.
    const auto out = d.message(1, json(body));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("log [VT] parse error: ", 0), 0u) << out[0];
    EXPECT_NE(out[0].find(std::string(" — body: ") + body), std::string::npos) << out[0];
    // A bad message costs just itself: the connection stays and the next text still reaches the
    // dictation.
    EXPECT_EQ(d.message(1, tokens({tok("a")})), Lines{R"(text 1 final "a" null)"});
  }
}

// The service's error answers the oldest dictation on the connection; the connection is given up, and the
// dictations behind it, which had no answer, go to a new one with their audio.
TEST(Switchboard, AServiceErrorEndsTheFrontDictationAndReplaysTheOthers) {
  struct Case {
    const char* name;
    json message;
    bool front_held;  // else dictation 1 is released and dictation 2 is held behind it
    Lines expected;
  } cases[] = {
      {"integer code without a message, the front dictation held",
       {{"error_code", 401}, {"tokens", {tok("ignored")}}},
       true,
       {"log [VT] conn 1 Soniox error 401: unknown", "release mic 1", "state 1 error: Soniox error 401: unknown",
        "state 1 stopped", "log [VT] conn 1 pump exit", "drop 1"}},
      {"string code with a message, a dictation held behind the front one",
       {{"error_code", "quota_exceeded"}, {"error_message", "Too many requests"}},
       false,
       {"log [VT] conn 1 Soniox error quota_exceeded: Too many requests",
        "state 1 error: Soniox error quota_exceeded: Too many requests", "state 1 stopped",
        "log [VT] conn 1 lost with 1 dictation(s): Soniox error quota_exceeded: Too many requests",
        "log [VT] conn 1 pump exit", "drop 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.listening();
    d.audio(1, 1);
    d.written(1);
    if (!c.front_held) {
      d.finalized();
      d.press();
      // Same language, so dictation 2 joins connection 1 behind dictation 1.
      d.mic(2);
      d.audio(2, 2);
      // Chunk 2 has now been written in full on connection 1. It must still be sent again on
      // connection 2 below, because a written chunk is not an answered one.
      d.written(1);
    }
    EXPECT_EQ(d.message(1, c.message), c.expected);
    // A connection that reported an error is not offered to the next press, whichever dictation
    // was in front.
    EXPECT_FALSE(d.sb.warm());
    if (c.front_held) {
      // The error stopped the dictation: its release finds nothing held, and the next press opens anew.
      EXPECT_FALSE(d.sb.running());
      EXPECT_TRUE(d.release().empty());
      d.press();
      EXPECT_EQ(d.mic(2), Lines{R"(open conn 2 "en")"});
      continue;
    }
    EXPECT_TRUE(d.sb.running());
    // The replacement is not opened along with the error; it waits for a deadline, so the clock is
    // moved there before the tick.
    const auto backoff = d.sb.next_deadline();
    ASSERT_TRUE(backoff);
    d.now = *backoff;
    EXPECT_EQ(d.tick(), Lines{R"(open conn 2 "en")"});
    EXPECT_EQ(d.connected(2), Lines{"write 2 config"});
    // No "state 2 listening" and no reply appear here: dictation 2 got both when it joined
    // connection 1, and the move to connection 2 shows just in the log.
    EXPECT_EQ(d.written(2), (Lines{"log [VT] conn 2 open (lang=en) for session 2", "write 2 audio#2"}));
  }
}

TEST(Switchboard, TheWarmConnectionServesTheNextDictationOfItsLanguageAtOnce) {
  Driver d;
  d.dictation();
  EXPECT_EQ(d.press(), (Lines{"state 2 starting", "open mic 2"}));
  // With a warm connection the microphone event alone is enough: no open and no start message, and
  // the state and the reply come in the same batch.
  EXPECT_EQ(d.mic(2), (Lines{"log [VT] conn reuse for session 2", "state 2 listening", "reply 2"}));
  EXPECT_EQ(d.audio(2, 5), Lines{"write 1 audio#5"});
  // Still the first id, so no connection was opened on the side.
  EXPECT_EQ(d.sb.conn_id(), 1u);
}

// The old connection still finishes the dictation it carries: its end of audio at once, its Close frame only
// after the service answered that dictation.
TEST(Switchboard, AnotherLanguageShutsTheWarmConnectionDownAndOpensANewOne) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
  } cases[] = {
      {"another language", "en", "de"},
      {"an empty language is not multi", "multi", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.listening(c.first);
    d.finalized();
    d.press(c.second);
    // The old connection gets its end of audio before the new one is opened, although dictation 1
    // on it has not been answered.
    EXPECT_EQ(d.mic(2), (Lines{"write 1 end-of-audio", "open conn 2 " + json(c.second).dump()}));
    EXPECT_FALSE(d.sb.warm());
    // The answered end of audio brings no Close yet, because dictation 1 is still waiting for its
    // text.
    EXPECT_TRUE(d.written(1).empty());
    EXPECT_EQ(d.fin(1), (Lines{"log [VT] conn 1 <fin> → session 1 complete", "state 1 stopped", "write 1 close"}));
    // After the Close is written the connection is kept until the service's side closes; the drop
    // comes with that event.
    EXPECT_TRUE(d.written(1).empty());
    EXPECT_EQ(d.closed(1), (Lines{"log [VT] conn 1 read exit", "log [VT] conn 1 pump exit", "drop 1"}));
    d.connected(2);
    d.written(2);
    EXPECT_EQ(d.sb.warm(), ConnId{2});
  }
}

TEST(Switchboard, AnIdleConnectionSendsKeepalivesOnTheGridOfItsOpeningSkippingMissedTicks) {
  Driver d;
  d.press();
  d.mic(1);
  d.at(1s).connected(1);
  d.written(1);  // opened at 1 s
  d.at(2s).finalized();
  d.at(3s).fin(1);
  // The first keepalive is due 10 s after the opening at 1 s; neither the finalize at 2 s nor the
  // answer at 3 s moves it.
  EXPECT_EQ(d.sb.next_deadline(), t0 + 11s);
  EXPECT_EQ(d.at(11s).tick(), Lines{"write 1 keepalive"});
  EXPECT_TRUE(d.written(1).empty());
  EXPECT_EQ(d.sb.next_deadline(), t0 + 21s);
  // Consulted late: one keepalive at once, the next back on the grid.
  EXPECT_EQ(d.at(37s).tick(), Lines{"write 1 keepalive"});
  d.written(1);
  // The grid is 11, 21, 31, 41 s. By 37 s the ticks at 21 and 31 had passed, which gave one
  // keepalive, and the next is at 41 s, not 10 s after the late one at 47 s.
  EXPECT_EQ(d.sb.next_deadline(), t0 + 41s);
}

// While a dictation is attached the clocks are not consulted; a tick that fell due meanwhile comes right after
// its end-of-dictation sequence.
TEST(Switchboard, ATickThatFellDueWhileADictationWasHeldFollowsItsEnd) {
  struct Case {
    const char* name;
    bool live;
    Lines expected;
  } cases[] = {
      {"a keepalive", false, {"write 1 keepalive"}},
      {"the yield to a live transcription", true,
       {"log [VT] conn 1 yields to main recording", "write 1 end-of-audio"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.listening();
    EXPECT_EQ(d.sb.next_deadline(), t0 + 180s);  // only the watchdog
    // The grid ticks at 10 s and 20 s have passed by now, yet nothing is written while the
    // dictation is held.
    EXPECT_TRUE(d.at(25s).tick(c.live).empty());
    EXPECT_EQ(d.flow(d.release()), (Lines{"release mic 1", "write 1 silence", "write 1 finalize",
                                          "log [VT] conn 1 finalize sent"}));
    const auto due = d.sb.next_deadline();
    ASSERT_TRUE(due);
    // The missed tick is still owed, so the deadline lies at or before the present and the caller
    // should tick right away.
    EXPECT_LE(*due, d.now);
    // Several missed ticks give one action, and with a live transcription the yield takes the
    // place of the keepalive.
    EXPECT_EQ(d.tick(c.live), c.expected);
  }
}

TEST(Switchboard, AnIdleConnectionYieldsAtItsFirstTickWhileLiveTranscriptionRuns) {
  Driver d;
  d.dictation();
  EXPECT_EQ(d.at(10s).tick(true), (Lines{"log [VT] conn 1 yields to main recording", "write 1 end-of-audio"}));
  EXPECT_FALSE(d.sb.warm());
  // No dictation is waiting on this connection, so the Close follows its end of audio at once.
  EXPECT_EQ(d.written(1), Lines{"write 1 close"});
}

TEST(Switchboard, AnIdleConnectionExpires45sAfterItsLastFinalizeWhateverTheKeepalives) {
  Driver d;
  d.listening();
  d.at(30s).finalized();
  d.fin(1);
  Lines seen;
  // Steps from deadline to deadline, as a caller's timer would. The bound at 75 s ends the loop if
  // the expiry does not come in time, and the comparison below then shows the lines that are
  // absent.
  while (auto due = d.sb.next_deadline()) {
    if (*due > t0 + 75s) break;
    // The first deadline is a tick missed while the dictation was held, before 30 s. Taking the
    // later of the two keeps the clock from running backwards, which is why the first keepalive is
    // noted at 30 s.
    d.now = std::max(d.now, *due);
    const auto when = std::to_string((d.now - t0) / 1s) + "s ";
    for (auto& l : d.flow(d.tick())) seen.push_back(when + l);
    if (!d.sb.warm()) break;
  }
  // The keepalives at 40 to 70 s do not extend the life of the connection: 30 s for the finalize
  // plus 45 s is 75 s.
  EXPECT_EQ(seen, (Lines{"30s write 1 keepalive", "40s write 1 keepalive", "50s write 1 keepalive",
                         "60s write 1 keepalive", "70s write 1 keepalive",
                         "75s log [VT] conn 1 warm-expire after 45s idle", "75s write 1 end-of-audio",
                         "75s write 1 close"}));
  EXPECT_EQ(d.closed(1), (Lines{"log [VT] conn 1 read exit", "log [VT] conn 1 pump exit", "drop 1"}));
  EXPECT_TRUE(d.sb.idle());
}

TEST(Switchboard, TheWatchdogReleasesADictationHeldFor180s) {
  Driver d;
  d.listening();
  EXPECT_TRUE(d.at(179s).tick().empty());
  // The forced stop takes the same path as a release, with silence and then finalize, so the words
  // spoken so far are still answered.
  EXPECT_EQ(d.at(180s).tick(), (Lines{"log [VT] watchdog: session 1 held past 180s — forcing stop",
                                      "release mic 1", "write 1 silence"}));
  EXPECT_FALSE(d.sb.running());
  // When the user lets go after the forced stop, nothing is held any more and the release has no
  // effect.
  EXPECT_TRUE(d.release().empty());
  // The silence was asked for by the tick, outside flow(), so it is answered by hand before flow()
  // takes over.
  EXPECT_EQ(d.flow(d.written(1)), (Lines{"write 1 finalize", "log [VT] conn 1 finalize sent"}));
  EXPECT_EQ(d.fin(1), (Lines{"log [VT] conn 1 <fin> → session 1 complete", "state 1 stopped"}));
}

// Released while its connection opens: "stopped" at once and never "listening"; the press is answered once the
// connection opened (or with its error), and what was captured is still sent and answered with "stopped" again.
TEST(Switchboard, AReleaseDuringTheConnectStopsAtOnce) {
  Driver d;
  d.press();
  d.mic(1);
  d.audio(1, 1);
  // The page hears "stopped" right away, but the press itself has no reply yet: whether the
  // connection opens is still unknown.
  EXPECT_EQ(d.release(), (Lines{"release mic 1", "state 1 stopped"}));
  EXPECT_EQ(d.connected(1), Lines{"write 1 config"});
  // The reply comes here without a "listening" state. The chunk captured before the release is
  // sent first and the end of the dictation follows it.
  EXPECT_EQ(d.flow(d.written(1)), (Lines{"reply 1", "log [VT] conn 1 open (lang=en) for session 1", "write 1 audio#1",
                                         "write 1 silence", "write 1 finalize", "log [VT] conn 1 finalize sent"}));
  EXPECT_EQ(d.message(1, tokens({tok("a"), tok("<fin>")})),
            (Lines{R"(text 1 final "a" null)", "log [VT] conn 1 <fin> → session 1 complete", "state 1 stopped"}));

  Driver failed;
  failed.press();
  failed.mic(1);
  failed.release();
  // The "stopped" was already reported at the release, so the late failure adds the error and
  // rejects the press without stopping a second time.
  EXPECT_EQ(failed.on(ev::ConnectFailed{1, "Soniox WS connect: refused"}),
            (Lines{"drop 1", "state 1 error: Soniox WS connect: refused",
                   "reply 1: Soniox WS connect: refused"}));
  EXPECT_TRUE(failed.sb.idle());
}

TEST(Switchboard, AFailedStartReportsStartingThenErrorAndRejectsWithTheSameText) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each takes the
    // driver right after the press and returns the lines of the failing event.
    Lines (*fail)(Driver&);
    std::string message;
    bool mic_opened;
  } cases[] = {
      {"the microphone", [](Driver& d) { return d.on(ev::MicFailed{1, "No input device available"}); },
       "No input device available", false},
      {"no connection within the limit",
       [](Driver& d) {
         d.mic(1);
         // While the connection is opening, the next deadline is its connect limit, and a tick at
         // exactly that time already counts as too late.
         EXPECT_EQ(d.sb.next_deadline(), t0 + 6s);
         return d.at(6s).tick();
       },
       "Connection timeout after 6s — check your network", true},
      {"the key request",
       [](Driver& d) {
         d.mic(1);
         return d.on(ev::ConnectFailed{1, "Soniox token error 401: expired"});
       },
       "Soniox token error 401: expired", true},
      {"the connect",
       [](Driver& d) {
         d.mic(1);
         return d.on(ev::ConnectFailed{1, "Soniox WS connect: Connection refused"});
       },
       "Soniox WS connect: Connection refused", true},
      {"the start message",
       [](Driver& d) {
         d.mic(1);
         d.connected(1);
         // The text is prefixed here because the write event carries the bare system error; the
         // messages of ConnectFailed are reported as they come.
         return d.on(ev::WriteFailed{1, "Broken pipe"});
       },
       "Soniox config send: Broken pipe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    Lines seen = d.press();
    for (auto& l : c.fail(d)) seen.push_back(l);
    Lines expected{"state 1 starting", "state 1 error: " + c.message, "reply 1: " + c.message};
    // Where the microphone had opened, its release comes between "starting" and the error. Where
    // opening it failed there is nothing to release.
    if (c.mic_opened) expected.insert(expected.begin() + 1, "release mic 1");
    EXPECT_EQ(reported(seen), expected);
    EXPECT_FALSE(d.sb.running());
    // A failed start leaves nothing behind: no held press, and no connection or timer that would
    // need another event.
    EXPECT_TRUE(d.sb.idle());
  }
}

// A connection that ends before its start message went out failed to take the start message. Disabled until the
// switchboard words this failure as the start message's own.
TEST(Switchboard, AClosedConnectionBeforeItsStartMessageWentOutFailsTheStartAsItsSend) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    std::string message;
  } cases[] = {
      {"closed", std::nullopt, "Soniox config send: the connection closed"},
      {"read error", "Connection reset by peer", "Soniox config send: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    d.press();
    d.mic(1);
    // The start message is asked for here and its write is not answered, so the connection closes
    // with it still in flight.
    d.connected(1);
    EXPECT_EQ(reported(d.closed(1, c.error)),
              (Lines{"release mic 1", "state 1 error: " + c.message, "reply 1: " + c.message}));
  }
}

// Two quick taps on a slow network, then a dictation held on the warm connection: the connection opened late
// for the second tap answers its own dictation and closes, and the held one keeps its connection.
TEST(Switchboard, ALateConnectionForAReleasedPressNeverDisplacesTheHeldDictation) {
  Driver d;
  d.press();
  d.mic(1);
  d.release();
  d.press();
  // Connection 1 is still connecting and does not serve a second press, even in the same language,
  // so a second one is opened.
  EXPECT_EQ(d.mic(2), Lines{R"(open conn 2 "en")"});
  d.release();
  d.at(400ms).connected(1);
  // Answers the start message and the writes behind it. The tap caught no audio, so they are just
  // the silence and the finalize.
  d.flow(d.written(1));
  d.fin(1);
  EXPECT_EQ(d.sb.warm(), ConnId{1});
  d.at(1s).press();
  EXPECT_EQ(d.mic(3), (Lines{"log [VT] conn reuse for session 3", "state 3 listening", "reply 3"}));
  // This write is left unanswered on purpose: it stays in flight on connection 1 while connection
  // 2 opens, finishes its dictation and closes.
  EXPECT_EQ(d.audio(3, 1), Lines{"write 1 audio#1"});

  EXPECT_EQ(d.at(2500ms).connected(2), Lines{"write 2 config"});
  // The late connection answers press 2 and goes straight to the end of that dictation, while
  // connection 1 remains the warm one.
  EXPECT_EQ(d.written(2), (Lines{"reply 2", "log [VT] conn 2 open (lang=en) for session 2", "write 2 silence"}));
  EXPECT_EQ(d.sb.warm(), ConnId{1});
  // Not being the warm connection, it is shut down as soon as its finalize is out: end of audio
  // now, Close after the answer.
  EXPECT_EQ(d.flow(d.written(2)), (Lines{"write 2 finalize", "log [VT] conn 2 finalize sent", "write 2 end-of-audio"}));
  EXPECT_EQ(d.fin(2), (Lines{"log [VT] conn 2 <fin> → session 2 complete", "state 2 stopped", "write 2 close"}));

  // The answer to the chunk sent before connection 2 opened. Nothing was queued behind it, so no
  // write follows.
  EXPECT_TRUE(d.written(1).empty());
  EXPECT_EQ(d.audio(3, 2), Lines{"write 1 audio#2"});
  // Chunk 2 is still being written, so the release gives back the microphone and the silence waits
  // for that write's answer.
  EXPECT_EQ(d.at(4s).release(), Lines{"release mic 3"});
  EXPECT_EQ(d.flow(d.written(1)), (Lines{"write 1 silence", "write 1 finalize", "log [VT] conn 1 finalize sent"}));
  EXPECT_EQ(d.message(1, tokens({tok("every word"), tok("<fin>")})),
            (Lines{R"(text 3 final "every word" null)", "log [VT] conn 1 <fin> → session 3 complete",
                   "state 3 stopped"}));
  EXPECT_EQ(d.sb.warm(), ConnId{1});
}

}  // namespace
