// The stream reader alone: body frames in, events out, no sockets.
#include "llm/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using llm::SseReader;
using llm::StreamEvent;
using Kind = StreamEvent::Kind;

// The text is spliced in raw, without JSON escaping, so callers can pass broken UTF-8 but must not
// pass a bare quote or backslash. The last two bytes are the blank line that ends the event;
// several tests cut them off with size() - 2.
std::string delta(const std::string& text) {
  return R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + "\"}}\n\n";
}
const std::string kStop = "data: {\"type\":\"message_stop\"}\n\n";

StreamEvent chunk(std::string t) { return {Kind::Chunk, std::move(t)}; }
StreamEvent error(std::string t) { return {Kind::Error, std::move(t)}; }
const StreamEvent kDone{Kind::Done, {}};

// How a body ends after its frames.
enum class End { Body, ReadFailure, Open };

// A new reader serves each call, so cases share no state. With End::Open nothing is called after
// the last frame, which shows what the frames gave by themselves, without the end marker that
// end_of_body may add.
std::vector<StreamEvent> read(const std::vector<std::string>& frames, End end = End::Body) {
  SseReader reader;
  std::vector<StreamEvent> out;
  for (const auto& f : frames) reader.feed(f, out);
  if (end == End::Body) reader.end_of_body(out);
  if (end == End::ReadFailure) reader.read_failed("read response body: timed out", out);
  return out;
}

// `rest` must not point at `s`, because `s` is read again after `*rest` has been written.
std::string split_at(const std::string& s, std::size_t at, std::string* rest) {
  *rest = s.substr(at);
  return s.substr(0, at);
}

TEST(SseReader, Cases) {
  std::string tail;
  // Byte 40 falls inside the "index" key, so neither part is a whole line or valid JSON.
  const std::string head = split_at(delta("Hello"), 40, &tail);
  const std::string euro = delta("\xE2\x82\xAC");  // "€" as three bytes
  // One past the first of the three bytes, so each half is invalid UTF-8 alone. Decoding frame by
  // frame would give replacement characters; the bytes have to be joined first.
  const std::size_t euro_at = euro.find('\xE2') + 1;
  struct Case {
    const char* name;
    // An event ends at two adjacent LF bytes. A line ending in CR LF followed by a bare LF
    // therefore closes one, while CR LF CR LF does not, since a CR stands between the two LFs. An
    // event not closed this way is dropped at the end of the body.
    std::vector<std::string> frames;
    End end;
    // At most one kDone may appear, and last. When message_stop or [DONE] has already given it,
    // the later end_of_body adds no second one. After an error event it follows at once.
    std::vector<StreamEvent> expected;
  } cases[] = {
      {"text pieces, then message_stop",
       {delta("Hello"), delta(" there."), kStop},
       End::Body,
       {chunk("Hello"), chunk(" there."), kDone}},
      {"an event split across two frames", {head, tail + kStop}, End::Body, {chunk("Hello"), kDone}},
      {"two events in one frame", {delta("a") + delta("b"), kStop}, End::Body, {chunk("a"), chunk("b"), kDone}},
      {"the blank line split between frames", {"data: {\"type\":\"message_stop\"}\n", "\n"}, End::Open, {kDone}},
      {"a character split between frames is decoded whole",
       {euro.substr(0, euro_at), euro.substr(euro_at)},
       End::Body,
       {chunk("\xE2\x82\xAC"), kDone}},
      {"invalid UTF-8 becomes U+FFFD",
       {delta("a\xFF"
              "b")},
       End::Body,
       {chunk("a\xEF\xBF\xBD"
              "b"),
        kDone}},
      {"a body without an end event ends once", {delta("x")}, End::Body, {chunk("x"), kDone}},
      {"an empty body ends once", {}, End::Body, {kDone}},
      {"pending text without its blank line is dropped", {delta("x").substr(0, 30)}, End::Body, {kDone}},
      {"nothing is read after message_stop", {kStop + delta("late"), delta("later")}, End::Body, {kDone}},
      {"nothing is read after the stopping line within an event",
       {"data: {\"type\":\"message_stop\"}\n" + delta("late")},
       End::Body,
       {kDone}},
      {"[DONE] ends, white space around it allowed", {"data:  [DONE] \t\n\n", delta("late")}, End::Body, {kDone}},
      {"an error event, as received",
       {"data: {\"type\":\"error\",\"error\":{\"message\":\"Overloaded\"}}\n\n"},
       End::Body,
       {error(R"(Claude stream error: {"type":"error","error":{"message":"Overloaded"}})"), kDone}},
      {"CR LF line ends lose the CR",
       {"event: x\r\n" + delta("crlf").substr(0, delta("crlf").size() - 2) + "\r\n\n"},
       End::Open,
       {chunk("crlf")}},
      {"a data line without the space is ignored",
       {"data:{\"type\":\"message_stop\"}\n\n", delta("y")},
       End::Body,
       {chunk("y"), kDone}},
      {"other fields and comments are ignored", {"event: message_stop\nid: 1\n: note\nretry: 5\n\n"}, End::Open, {}},
      {"a non-text delta emits nothing",
       {R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})"
        "\n\n"},
       End::Open,
       {}},
      {"an empty text piece is still a piece", {delta("")}, End::Open, {chunk("")}},
      {"a text delta under another type emits nothing",
       {R"(data: {"type":"content_block_start","delta":{"type":"text_delta","text":"no"}})"
        "\n\n"},
       End::Open,
       {}},
      {"lines that are not valid records are skipped",
       {"data: not json\n"
        "data: {\"type\":5}\n"
        "data: {\"type\":\"message_stop\",\"type\":\"message_stop\"}\n"
        "data: {\"type\":\"content_block_delta\",\"delta\":\"text\"}\n"
        "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":7}}\n"
        "data: [\"message_stop\"]\n"
        "data: {}\n\n",
        delta("ok")},
       End::Open,
       {chunk("ok")}},
      {"a read failure, then nothing more",
       {delta("a")},
       End::ReadFailure,
       {chunk("a"), error("Stream read error: read response body: timed out"), kDone}},
      {"CR LF blank lines do not end an event", {"data: {\"type\":\"message_stop\"}\r\n\r\n"}, End::Open, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.frames, c.end), c.expected);
  }
}

// The value is well-formed JSON nested 200,000 deep, which could exhaust the stack of a parser
// that recurses without a limit. At about 400 KB it stays below the event bound, so the size check
// is not what rejects it. The good event behind it in the same frame must still come out.
TEST(SseReader, DeeplyNestedDataIsSkippedSafely) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const std::string frame = "data: {\"type\":\"content_block_delta\",\"delta\":" + deep + "}\n\n" + delta("after");
  EXPECT_EQ(read({frame}), (std::vector<StreamEvent>{chunk("after"), kDone}));
}

TEST(SseReader, AnEventThatNeverEndsIsBounded) {
  SseReader reader;
  std::vector<StreamEvent> out;
  const std::string piece(64 * 1024, 'x');
  std::size_t fed = 0;
  // The second condition keeps the test finite if the reader never stops. At 64 KiB a piece,
  // sixteen pieces make exactly 1,048,576 bytes, so the seventeenth is the first to pass the
  // bound.
  while (!reader.stopped() && fed <= 2 * llm::kMaxEventBytes) {
    reader.feed(piece, out);
    fed += piece.size();
  }
  ASSERT_TRUE(reader.stopped());
  EXPECT_EQ(out, (std::vector<StreamEvent>{error("Stream read error: event longer than 1048576 bytes"), kDone}));
  // Both ways of ending are tried on a reader that has already stopped; neither may add an event.
  reader.end_of_body(out);
  reader.read_failed("later", out);
  EXPECT_EQ(out.size(), 2u);  // at most one end marker
}

TEST(SseReader, TheEventBoundIsExact) {
  // An event of `bytes` bytes before its blank line: one text piece of x's.
  const auto event = [](std::size_t bytes) {
    // The size of an event with empty text, less its blank line: 86 bytes. An event of 1,048,576
    // bytes thus holds 1,048,490 x's. `bytes` must not be below this size, or the unsigned
    // subtraction wraps.
    const std::size_t frame = delta("").size() - 2;
    return delta(std::string(bytes - frame, 'x')).substr(0, bytes);
  };
  // The events in short, so that a failure does not print a megabyte.
  const auto shortly = [](const std::vector<StreamEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(e.kind == Kind::Chunk   ? "chunk of " + std::to_string(e.text.size())
                    : e.kind == Kind::Error ? e.text
                                            : "done");
    return out;
  };
  const std::size_t max = llm::kMaxEventBytes;
  const std::string at_max = event(max), over = event(max + 1);
  const std::string text_at_max = "chunk of " + std::to_string(max - (delta("").size() - 2));
  const std::string refused = "Stream read error: event longer than 1048576 bytes";
  struct Case {
    const char* name;
    // Where the blank line is split, the reader holds one byte more than the bound after the first
    // frame, yet must not refuse, because that byte is the first LF of the separator. With one
    // more x before that LF it refuses without waiting for the second.
    std::vector<std::string> frames;
    // Events completed before the oversized one are still delivered, even from the same frame:
    // "chunk of 1" comes ahead of the refusal.
    std::vector<std::string> expected;
  } cases[] = {
      {"the bound, in one frame", {at_max + "\n\n"}, {text_at_max, "done"}},
      {"one byte over, in one frame", {delta("a") + over + "\n\n"}, {"chunk of 1", refused, "done"}},
      {"one byte over, its last byte in the next frame",
       {over.substr(0, max), over.substr(max) + "\n\n"},
       {refused, "done"}},
      {"the bound, with its blank line split between frames", {at_max + "\n", "\n"}, {text_at_max, "done"}},
      {"one byte over, waiting for its blank line", {over + "\n"}, {refused, "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shortly(read(c.frames)), c.expected);
  }
}

TEST(SseReader, TheBodyBoundIsExact) {
  // Sixteen frames of one comment event each, 1 MiB apiece, make a body of exactly the bound; a text piece
  // ends the first and last frames, to show what is read and what is not.
  const std::string piece = delta("a");
  // Shorter by the size of the piece, so that comment and piece together fill exactly 1 MiB. The 3
  // stands for the colon and the two LFs.
  const std::string comment = ":" + std::string(llm::kMaxEventBytes - 3 - piece.size(), 'x') + "\n\n";
  std::vector<std::string> frames(16, ":" + std::string(llm::kMaxEventBytes - 3, 'x') + "\n\n");
  frames.front() = piece + comment;
  // The piece comes last here, so its blank line ends on the last byte allowed: 16 times 1,048,576
  // is 16,777,216.
  frames.back() = comment + piece;
  const std::string refused = "Stream read error: response body larger than 16777216 bytes";
  struct Case {
    const char* name;
    // A frame that passes the bound is refused whole: the "b" event in it is not delivered, and a
    // lone LF, which holds no event at all, is enough to cause the error.
    std::vector<std::string> after;  // frames after the sixteen
    std::vector<StreamEvent> expected;
  } cases[] = {
      {"at the bound", {}, {chunk("a"), chunk("a"), kDone}},
      {"one byte over", {"\n"}, {chunk("a"), chunk("a"), error(refused), kDone}},
      {"a frame over, with a whole event in it", {delta("b")}, {chunk("a"), chunk("a"), error(refused), kDone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since the sixteen frames are shared by the cases.
    auto all = frames;
    all.insert(all.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(read(all), c.expected);
  }
}

TEST(SseReader, FrameByFrameMatchesWhole) {
  // The same body cut into frames of every size from 1 to 40 bytes gives the same events.
  std::string body = delta("Hé") + "event: ping\n\n" + delta("llo ") + "data: [DONE]\n\n";
  const auto whole = read({body});
  for (std::size_t size = 1; size <= 40; ++size) {
    SCOPED_TRACE(size);
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < body.size(); at += size) frames.push_back(body.substr(at, size));
    EXPECT_EQ(read(frames), whole);
  }
  // Checked against fixed values too, as the loop alone would pass if all the cuts were wrong in
  // the same way.
  EXPECT_EQ(whole, (std::vector<StreamEvent>{chunk("Hé"), chunk("llo "), kDone}));
}

}  // namespace
