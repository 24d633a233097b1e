// UTF-8 text from outside and the shared regular expressions.
#include <gtest/gtest.h>

#include <string>

#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A cut-off sequence that was valid so far gives one replacement, as E2 82 does. Where the second
// byte is not allowed after the lead, as in E0 80 AF, each byte gives its own, three in all.
TEST(LossyUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
  // Some literals are split before the b because a hex escape takes in all hex digits that follow
  // it, and b is one.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII", "plain", "plain"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a lone continuation byte",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"a truncated three-byte character",
       "a\xE2\x82"
       "b",
       "a" + R + "b"},
      {"a truncated four-byte character at the end", "a\xF0\x9F\x98", "a" + R},
      {"an overlong form", "\xC0\xAF", R + R},
      {"an overlong three-byte form", "\xE0\x80\xAF", R + R + R},
      {"a surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"bytes that never start a character", "\xF5\xFF", R + R},
      {"a lead followed by another lead", "\xE2\xC3\xA9", R + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::decode_lossy(c.in), c.out);
    // Text counts as valid exactly when lossy decoding leaves it unchanged.
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(LossyUtf8, AnIncompleteLastCharacterCanBeHeldBack) {
  std::string out;
  // The return value is the number of bytes held back. They are not stored anywhere, so the caller
  // passes them again at the start of the next piece, as the second call does.
  EXPECT_EQ(util::append_lossy(out, "ab\xE2\x82", util::Tail::Keep), 2u);
  EXPECT_EQ(out, "ab");
  EXPECT_EQ(util::append_lossy(out, "\xE2\x82\xAC", util::Tail::Keep), 0u);
  EXPECT_EQ(out, "ab\xE2\x82\xAC");
  // Only a prefix that could still complete is held back.
  EXPECT_EQ(util::append_lossy(out, "\xE2\x28", util::Tail::Keep), 0u);
  // E2 cannot be continued by 28, so waiting for more would not help: the E2 is replaced at once
  // and the parenthesis is kept.
  EXPECT_EQ(out, "ab\xE2\x82\xAC" + R + "(");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(util::trim_white_space(" \t\n\u3000key\u00a0\u2029"), "key");
  EXPECT_EQ(util::trim_white_space("a b"), "a b");
  EXPECT_EQ(util::trim_white_space("\u200b"), "\u200b");  // a zero-width space is not white space
  EXPECT_EQ(util::trim_white_space(" \u2028 "), "");
  EXPECT_EQ(util::trim_white_space(""), "");
}

// constinit makes the compiler insist on constant initialization, so both objects are usable
// before any dynamic initialization runs.
constinit util::LazyRegex RE_WORDS{"model|not found"};
constinit util::LazyRegex RE_SWAP{R"((\w+)-(\w+))"};

TEST(LazyRegex, SearchAndReplace) {
  EXPECT_TRUE(RE_WORDS.search("the model is gone"));
  EXPECT_TRUE(RE_WORDS.search("é not found"));
  EXPECT_FALSE(RE_WORDS.search("MODEL"));
  EXPECT_FALSE(RE_WORDS.search(""));
  std::string s = "ab-cd éf-gh";
  EXPECT_TRUE(RE_SWAP.replace_all(s, "$2-$1"));
  // The second pair shows that \w matches é. If it took ASCII letters only, the match would start
  // at f and the result would be égh-f.
  EXPECT_EQ(s, "cd-ab gh-éf");
  std::string bad = "a-b\xFF";
  // With Check, text that is not valid UTF-8 makes the call return false and stays as it was,
  // although a-b alone would match.
  EXPECT_FALSE(RE_SWAP.replace_all(bad, "$2", util::Utf::Check));
  EXPECT_EQ(bad, "a-b\xFF");
}

}  // namespace
