// The reader's decisions without a connection: attribution of text and "<fin>" to the oldest pending
// dictation, orphan text, service errors, parse errors and the exit sequence.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "voice_typing/reader_core.hpp"

namespace {

using nlohmann::json;
using voice_typing::ReaderAction;
using voice_typing::ReaderActions;
using voice_typing::ReaderCore;
using K = ReaderAction::Kind;

// One line per action, so a whole sequence reads as text.
std::vector<std::string> lines(const ReaderActions& actions) {
  // A kind without a case below adds no line, so a new kind needs a case here before a test can
  // see it.
  std::vector<std::string> out;
  for (auto& a : actions) {
    switch (a.kind) {
      case K::Transcript:
        // The text is printed as JSON, so its quotes show leading and trailing spaces. A missing
        // language prints as null.
        out.push_back("transcript " + std::to_string(a.transcript.session_id) + (a.transcript.is_final ? " final " : " partial ") +
                      json(a.transcript.text).dump() + " " + (a.transcript.language ? *a.transcript.language : "null"));
        break;
      case K::State:
        out.push_back("state " + std::to_string(a.session_id) + " " + a.state + (a.message ? ": " + *a.message : ""));
        break;
      case K::CleanupMic:
        out.push_back("cleanup_mic");
        break;
      case K::Log:
        out.push_back("log " + a.text);
        break;
      case K::ReleaseWarm:
        out.push_back("release");
        break;
      case K::Exit:
        out.push_back("exit");
        break;
    }
  }
  return out;
}

struct Reader {
  // Dictations of which something reached the connection.
  explicit Reader(std::vector<std::uint64_t> ids) {
    // The order of the ids is the order of the queue, with the first one at the front. Each is
    // wired at once, because the end of the stream reports "stopped" for wired dictations alone.
    for (auto id : ids) {
      pending->push_back(id, nullptr);
      (void)pending->wire(id);
    }
  }
  std::vector<std::string> text(const json& message, std::optional<std::uint64_t> capturing = std::nullopt) {
    // A JSON string is sent as its bare content, which lets a test pass a body that is not valid
    // JSON. Any other value is serialised first.
    net::WsEvent e{net::WsEvent::Kind::Text, message.is_string() ? message.get<std::string>() : message.dump()};
    return lines(core.on_event(&e, capturing));
  }
  // Shared with the core, so a test can play the pump's part on the same queue. It must be
  // declared before the core, whose initialiser uses it.
  std::shared_ptr<voice_typing::PendingSessions> pending = std::make_shared<voice_typing::PendingSessions>();
  ReaderCore core{5, pending};
};

json tok(std::string text, bool is_final = true, std::optional<std::string> language = std::nullopt) {
  json t{{"text", text}, {"is_final", is_final}};
  // Without a language the key is left out altogether, not set to null.
  if (language) t["language"] = *language;
  return t;
}

json tokens(std::vector<json> list) { return {{"tokens", list}}; }

TEST(ReaderCore, TokensOfOneMessageGiveAFinalThenAPartialEvent) {
  // The two final tokens are joined into "Hello". The partial one has no language of its own and
  // takes "en" from the first token.
  Reader r({3});
  EXPECT_EQ(r.text(tokens({tok("Hel", true, "en"), tok("lo"), tok(" wor", false)})),
            (std::vector<std::string>{R"(transcript 3 final "Hello" en)", R"(transcript 3 partial " wor" en)"}));
}

TEST(ReaderCore, EndMarkerCompletesTheFrontDictationAndLaterTokensGoToTheNext) {
  // The marker splits the message: "a" is reported for 3 before 3 is completed, and "b" then
  // belongs to 4. The language "en" carries over to the next dictation.
  Reader r({3, 4});
  EXPECT_EQ(r.text(tokens({tok("a", true, "en"), tok("<fin>"), tok("b")})),
            (std::vector<std::string>{R"(transcript 3 final "a" en)", "log [VT] conn 5 <fin> → session 3 complete",
                                      "state 3 stopped", R"(transcript 4 final "b" en)"}));
  EXPECT_EQ(r.pending->front(), 4u);
}

// One event carries one language, the last one seen: "abcd" is reported as "fr" although its first
// two tokens came under "de".
TEST(ReaderCore, MarkersEmptyTokensAndLanguages) {
  struct Case {
    const char* name;
    json message;
    std::vector<std::string> expected;
  } cases[] = {
      {"<fin> with no final text gives only stopped, the partial text is dropped",
       tokens({tok("x", false), tok("<fin>")}),
       {"log [VT] conn 5 <fin> → session 3 complete", "state 3 stopped"}},
      {"<end> and empty tokens give no text", tokens({tok("<end>"), tok(""), tok("", false)}), {}},
      {"no language anywhere gives null", tokens({tok("a")}), {R"(transcript 3 final "a" null)"}},
      {"a token without language keeps the last one", tokens({tok("a", true, "de"), tok("b"), tok("c", true, "fr"), tok("d")}),
       {R"(transcript 3 final "abcd" fr)"}},
      {"no tokens at all", json::object(), {}},
      {"text is not trimmed", tokens({tok(" hi ")}), {R"(transcript 3 final " hi " null)"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reader for each case keeps the language and the queue of one case out of the next.
    Reader r({3});
    EXPECT_EQ(r.text(c.message), c.expected);
  }
}

TEST(ReaderCore, TextWithNoPendingDictationIsDroppedWithItsByteCount) {
  Reader r({});
  // Final and partial text count together, in UTF-8 bytes: "héllo" has 6 and "ab" has 2, which
  // makes 8.
  EXPECT_EQ(r.text(tokens({tok("héllo"), tok("ab", false)})),
            std::vector<std::string>{"log [VT] conn 5 dropped 8 orphan token chars"});
  // An end marker with nothing pending completes nothing, and the text before it goes without a
  // log line.
  EXPECT_TRUE(r.text(tokens({tok("a"), tok("<fin>")})).empty());
}

TEST(ReaderCore, ServiceErrorReportsTheFrontDictationThenStopsEveryPendingOne) {
  struct Case {
    const char* name;
    json message;
    // The microphone is cleaned up only if the failed front dictation is the one capturing. With 9
    // capturing, an error for 3 must leave the newer capture running.
    std::optional<std::uint64_t> capturing;
    std::vector<std::string> expected;
  } cases[] = {
      {"integer code without a message, front still capturing",
       {{"error_code", 401}, {"tokens", {tok("ignored")}}},
       3,
       {"log [VT] conn 5 Soniox error 401: unknown", "cleanup_mic", "state 3 error: Soniox error 401: unknown",
        "state 3 stopped", "state 4 stopped", "release", "log [VT] conn 5 read exit", "exit"}},
      {"string code with a message, another dictation capturing",
       {{"error_code", "quota_exceeded"}, {"error_message", "Too many requests"}},
       9,
       {"log [VT] conn 5 Soniox error quota_exceeded: Too many requests",
        "state 3 error: Soniox error quota_exceeded: Too many requests", "state 3 stopped", "state 4 stopped",
        "release", "log [VT] conn 5 read exit", "exit"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error text goes to 3 alone; 4 is merely stopped. The same message also ends the reading,
    // so the release and the exit follow.
    Reader r({3, 4});
    EXPECT_EQ(r.text(c.message, c.capturing), c.expected);
  }
}

TEST(ReaderCore, UnreadableMessagesAreLoggedAndReadingGoesOn) {
  // Besides broken JSON these cover codes that are negative or fractional, a token without text,
  // values of the wrong type, a repeated key and a body that is not an object.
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
  for (auto body : bodies) {
    SCOPED_TRACE(body);
    Reader r({3});
    // Wrapping the body in a JSON string makes the helper send it unchanged.
    auto out = r.text(json(body));
    ASSERT_EQ(out.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(out[0].rfind("log [VT] parse error: ", 0), 0u) << out[0];
    EXPECT_NE(out[0].find(std::string(" — body: ") + body), std::string::npos) << out[0];
    // With a single log line and 3 still at the front, the bad message has neither ended the
    // reading nor cost the dictation its place.
    EXPECT_EQ(r.pending->front(), 3u);
  }
}

TEST(ReaderCore, TheEndOfTheStreamStopsEveryPendingDictationOldestFirst) {
  const net::WsEvent read_error{net::WsEvent::Kind::Error, "connection reset"};
  const net::WsEvent close{net::WsEvent::Kind::Close, ""};
  struct Case {
    const char* name;
    // A null event stands for the end of the stream. It gives the same actions as a close frame,
    // while a read error adds its log line in front.
    const net::WsEvent* event;
    std::vector<std::string> expected;
  } cases[] = {
      {"end of stream", nullptr, {"state 3 stopped", "state 4 stopped", "release", "log [VT] conn 5 read exit", "exit"}},
      {"read error", &read_error,
       {"log [VT] WS read error: connection reset", "state 3 stopped", "state 4 stopped", "release",
        "log [VT] conn 5 read exit", "exit"}},
      {"close frame", &close, {"state 3 stopped", "state 4 stopped", "release", "log [VT] conn 5 read exit", "exit"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r({3, 4});
    EXPECT_EQ(lines(r.core.on_event(c.event, std::nullopt)), c.expected);
    // Whatever ended the stream, the queue is empty afterwards.
    EXPECT_FALSE(r.pending->front());
  }
  Reader r({3});
  const net::WsEvent binary{net::WsEvent::Kind::Binary, "\x01"};
  // A binary message gives no action at all, not even a log line.
  EXPECT_TRUE(r.core.on_event(&binary, std::nullopt).empty());
}

// A dictation of which nothing was written when the connection ended is not reported "stopped": its audio is
// all still queued, and the pump hands it on with it. Once the reader has ended, nothing is wired any more.
TEST(ReaderCore, TheEndOfTheStreamLeavesUnwiredDictationsToThePump) {
  Reader r({3});
  // Pushed directly, without the wiring the helper does, so 4 counts as a dictation of which
  // nothing was written.
  r.pending->push_back(4, nullptr);
  // Dictation 4 is the one capturing, yet no "cleanup_mic" appears: its capture goes on while it
  // waits to be handed on.
  EXPECT_EQ(lines(r.core.on_event(nullptr, 4)),
            (std::vector<std::string>{"state 3 stopped", "release", "log [VT] conn 5 read exit", "exit"}));
  // The refusal tells the pump that 4 can no longer start here. It stays in the queue until it is
  // taken as unwired, which also empties the front.
  EXPECT_FALSE(r.pending->wire(4));
  auto unwired = r.pending->take_unwired();
  ASSERT_EQ(unwired.size(), 1u);
  EXPECT_EQ(unwired[0].session_id, 4u);
  EXPECT_FALSE(r.pending->front());
}

// The release's own "stopped" that a dropped `Finalize` stands for comes after the reader's reports, whichever
// of the pump and the reader comes first, and never after the service answered that dictation with an error.
TEST(ReaderCore, AStopOfADroppedFinalizeFollowsTheReadersReportsAndNeverAnError) {
  const json error = {{"error_code", 503}, {"error_message", "overloaded"}};
  struct Case {
    const char* name;
    bool error;         // the service answers dictation 3 with an error
    bool pump_first;    // the pump drops the `Finalize` before the reader is done
    // The ids each side has to report as stopped. After a lost connection exactly one side gets 3,
    // and after an error neither does.
    std::vector<std::uint64_t> from_pump, from_reader;
  } cases[] = {
      {"the connection lost, the pump first", false, true, {}, {3}},
      {"the connection lost, the reader first", false, false, {3}, {}},
      {"a service error, the pump first", true, true, {}, {}},
      {"a service error, the reader first", true, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r({3});
    if (c.error) (void)r.text(error);
    else (void)r.core.on_event(nullptr, std::nullopt);
    std::vector<std::uint64_t> from_pump, from_reader;
    // Before the reader has collected its owed stops, a dropped `Finalize` returns nothing here
    // and is kept for the reader to collect.
    if (c.pump_first) from_pump = r.pending->finalize_dropped({3});
    from_reader = r.pending->take_owed_stops();
    // Once the reader has collected, nobody would pick up a kept stop, so the pump gets 3 back at
    // once and reports it itself.
    if (!c.pump_first) from_pump = r.pending->finalize_dropped({3});
    EXPECT_EQ(from_pump, c.from_pump);
    EXPECT_EQ(from_reader, c.from_reader);
  }
}

}  // namespace
