#include "soniox/text_tidy.hpp"

#include <gtest/gtest.h>

namespace {

using soniox::Fillers;

TEST(CleanFillers, Cases) {
  struct Case {
    const char* in;
    Fillers fillers;
    const char* out;
  } cases[] = {
      {"Um, so I think", Fillers::Remove, "so I think"},
      {"Um, so I think", Fillers::Keep, "Um, so I think"},
      {"I, uh, like it", Fillers::Remove, "I,, like it"},  // the two commas stay
      {"uh huh", Fillers::Remove, "huh"},
      {"ERM yes, HMM", Fillers::Remove, "yes"},
      {"umbrella and hum", Fillers::Remove, "umbrella and hum"},
      {"éum", Fillers::Remove, "éum"},  // no word boundary inside a non-ASCII word
      {"hello , world", Fillers::Keep, "hello, world"},
      {" ,, a \u3000\u3000 b ,", Fillers::Keep, "a b"},
      {"\u3000text\u00a0", Fillers::Keep, "text"},
      {"um", Fillers::Remove, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(soniox::clean_fillers(c.in, c.fillers), c.out);
  }
}

TEST(TidyTranslation, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"你好。 世界。", "你好，世界。"},
      {"第一。第二", "第一，第二"},
      {"结束。。。", "结束。"},
      {"中 文 and English  words", "中文 and English words"},
      {"カタ　カナ", "カタカナ"},
      {"한 국", "한 국"},  // Hangul keeps its spaces
      {"好，，，坏", "好，坏"},
      {"a,,,b", "a,b"},
      {"Plain text.", "Plain text."},
      {"记号，TEMP_PERIOD_MARKER。", "记号，TEMP_PERIOD_MARKER。"},  // no marker text of ours leaks into the result
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(soniox::tidy_translation(c.in), c.out);
  }
}

// The tidy expressions and the trim agree on what white space is: Unicode White_Space, which leaves out
// U+180E (MONGOLIAN VOWEL SEPARATOR, a format character).
TEST(TidyText, WhiteSpaceIsUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* cleaned;
    const char* tidied;
  } cases[] = {
      {"a\u180e\u180eb", "a\u180e\u180eb", "a\u180e\u180eb"},
      {"\u180e\u180ex", "\u180e\u180ex", "\u180e\u180ex"},
      {"\u4e2d\u180e\u6587", "\u4e2d\u180e\u6587", "\u4e2d\u180e\u6587"},
      {"a\u2003\u2003b", "a b", "a b"},
      {"\u4e2d\u2028\u6587", "\u4e2d\u2028\u6587", "\u4e2d\u6587"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(soniox::clean_fillers(c.in, Fillers::Keep), c.cleaned);
    EXPECT_EQ(soniox::tidy_translation(c.in), c.tidied);
  }
}

TEST(TidyText, InvalidUtf8IsLeftAlone) {
  const std::string bad = "a  \xff  b";
  EXPECT_EQ(soniox::tidy_translation(bad), bad);
  EXPECT_EQ(soniox::clean_fillers(bad, Fillers::Remove), bad);
}

}  // namespace
