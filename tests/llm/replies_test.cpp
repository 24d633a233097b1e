// Readers of the digest replies and the web translation's walkers and URL, without sockets.
#include "llm/replies.hpp"

#include <gtest/gtest.h>

#include "llm/translation.hpp"

namespace {

using namespace llm;
using nlohmann::json;

// Feeds literal texts to the reply readers and compares the results, with outcome turning a Result
// into one string so that successes and failures fit the same tables. For translations,
// read_translation_reply parses the body, and translation_text and translation_segments then walk
// the parsed value; the encoders supply the parts that translate_url joins. The tests share no
// state and can run in any order.
std::string outcome(const util::Result<std::string>& r) { return r ? "ok: " + *r : "error: " + r.error(); }

// The summary is the first text found among the content blocks, and a block needs no "type" for
// its text to count. Missing or null content gives an empty summary, not an error. All blocks are
// checked before one is chosen: a number as the second block's text fails the reply although the
// first block reads well.
TEST(ClaudeResponseReader, Cases) {
  struct Case {
    const char* body;
    // Parse errors carry the position where reading broke off: "not json" fails at column 2,
    // because "n" could still begin null and "o" cannot follow it.
    const char* expected;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"Sum."}]})", "ok: Sum."},
      {R"({"content":[{"type":"tool_use"},{"type":"text","text":"second"},{"text":"third"}]})", "ok: second"},
      {R"({"content":[]})", "ok: "},
      {R"({"id":"m1"})", "ok: "},
      {R"({"content":null})", "ok: "},
      {R"({"content":[{"text":null},{"text":""}]})", "ok: "},
      {R"({"content":[{"text":"a"},{"text":5}]})", "error: expected a JSON object of the reply's shape"},
      {R"({"content":["text"]})", "error: expected a JSON object of the reply's shape"},
      {R"({"content":{"text":"a"}})", "error: expected a JSON object of the reply's shape"},
      {R"([{"text":"a"}])", "error: expected a JSON object of the reply's shape"},
      // A member given twice reads as its last value, at any depth.
      {R"({"content":[{"text":"first"}],"content":[{"text":"a","text":"last"}]})", "ok: last"},
      {"not json",
       "error: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
      {"",
       "error: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(outcome(read_claude_response(c.body)), c.expected);
  }
}

TEST(ProxyDigestResponseReader, Cases) {
  // Members the reader does not know, such as "tokens", are ignored.
  EXPECT_EQ(outcome(read_proxy_digest_response(R"({"summary":"S","tokens":9})")), "ok: S");
  EXPECT_EQ(outcome(read_proxy_digest_response("{}")), "ok: ");
  EXPECT_EQ(outcome(read_proxy_digest_response(R"({"summary":null})")), "ok: ");
  // Null and a missing summary read as empty, but a value of another type is an error.
  EXPECT_EQ(outcome(read_proxy_digest_response(R"({"summary":1})")),
            "error: expected a JSON object of the reply's shape");
  // Valid JSON that is not an object gets the shape error, not a parse error.
  EXPECT_EQ(outcome(read_proxy_digest_response(R"("summary")")), "error: expected a JSON object of the reply's shape");
  EXPECT_EQ(outcome(read_proxy_digest_response(R"({"summary":"S1","summary":"S2"})")), "ok: S2");
}

TEST(TranslateReply, ReadsAMemberGivenTwiceAsItsLastValue) {
  auto reply = read_translation_reply(R"([[["Hola","Hello",null,{"k":1,"k":2}]],{"src":"en","src":"es"}])");
  // Has to stop the test on failure, because the lines below dereference the reply.
  ASSERT_TRUE(reply.ok()) << reply.error();
  // Compares parsed values, with repeated members at two depths: "k" inside a sentence entry and
  // "src" in the outer array.
  EXPECT_EQ(*reply, json::parse(R"([[["Hola","Hello",null,{"k":2}]],{"src":"es"}])"));
  EXPECT_EQ(translation_text(*reply), "Hola");
  // The body must be one JSON value; a second one after it makes the reading fail.
  EXPECT_FALSE(read_translation_reply("[1]\n[2]").ok());
}

TEST(TranslateQuery, Encoding) {
  struct Case {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"Héllo, world!", "H%C3%A9llo%2C+world%21"},
      {"a b-c", "a+b%2Dc"},
      {"100%", "100%25"},
      {"_.~*+/&=#", "%5F%2E%7E%2A%2B%2F%26%3D%23"},
      {"  ", "++"},
      {"\n\t", "%0A%09"},
      {"中", "%E4%B8%AD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Works on UTF-8 bytes, so "é" becomes %C3%A9. ASCII letters and digits pass, a space becomes
    // "+", and the other marks in the table are escaped, even "-", "_", "." and "~".
    EXPECT_EQ(encode_query_text(c.text), c.encoded);
  }
}

TEST(TranslateQuery, LanguageValuesCannotRewriteTheQuery) {
  EXPECT_EQ(encode_language("auto"), "auto");
  EXPECT_EQ(encode_language("zh-CN"), "zh-CN");
  // Unlike the query text, a language value keeps "-", ".", "_" and "~", and its space becomes
  // %20.
  EXPECT_EQ(encode_language("a.b_c~d"), "a.b_c~d");
  // With "&" and "=" escaped, the whole string stays the value of one parameter and cannot add a
  // second q.
  EXPECT_EQ(encode_language("en&q=x"), "en%26q%3Dx");
  EXPECT_EQ(encode_language("zh#"), "zh%23");
  EXPECT_EQ(encode_language("e n/é"), "e%20n%2F%C3%A9");
  // Shows both encodings side by side: the hyphen survives in zh-CN but turns into %2D in the
  // text.
  EXPECT_EQ(translate_url("https://t.example", "auto", "zh-CN", "a b-c"),
            "https://t.example/translate_a/single?client=gtx&sl=auto&tl=zh-CN&dt=t&q=a+b%2Dc");
}

// The sentences sit in the reply's first element, each an array with the translation at index 0
// and the source at index 1. A value that is not a string counts as empty, and an entry with both
// empty is dropped. Replies of other shapes give empty results instead of errors.
TEST(TranslateReply, Walkers) {
  struct Case {
    const char* name;
    const char* reply;
    const char* text;
    // Source first, then target, the reverse of their order in the reply.
    std::vector<TranslateSegment> segments;
  } cases[] = {
      {"two sentences",
       R"([[["Hola ","Hello ",null],["mundo","world",null]],null,"en"])",
       "Hola mundo",
       {{"Hello ", "Hola "}, {"world", "mundo"}}},
      {"an entry without its source", R"([[["solo"]]])", "solo", {{"", "solo"}}},
      {"entries of nulls or empty strings are skipped", R"([[[null,null],["",""],["x","y"]]])", "x", {{"y", "x"}}},
      {"a source without a target", R"([[[null,"src"],[5,"n"]]])", "", {{"src", ""}, {"n", ""}}},
      {"entries that are not arrays", R"([["a",{"b":1},[]]])", "", {}},
      {"an object", R"({"sentences":[]})", "", {}},
      {"an empty array", "[]", "", {}},
      {"a first element that is not an array", R"(["x",[["a","b"]]])", "", {}},
      {"an empty first element", R"([[]])", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = json::parse(c.reply);
    EXPECT_EQ(translation_text(reply), c.text);
    EXPECT_EQ(translation_segments(reply), c.segments);
  }
  EXPECT_EQ(to_json(TranslateSegment{"s", "t"}).dump(), R"({"source":"s","target":"t"})");
}

}  // namespace
