#include "util/json_strict.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* text;
  bool readable;
};

// A record {"text": string, "n": optional unsigned}.
bool read(const char* text) {
  auto j = util::parse_strict(text);
  if (!j) return false;
  util::Record r(*j);
  (void)r.required<std::string>("text");
  (void)r.optional<std::uint64_t>("n");
  return r.ok();
}

TEST(StrictJson, Records) {
  const Case cases[] = {
      {R"({"text":"a"})", true},
      {R"({"text":"a","n":null,"extra":[1]})", true},
      {R"({"text":"a","n":3})", true},
      {R"({"text":"a","text":"b"})", false},
      {R"({"text":"a","x":{"k":1,"k":2}})", false},
      {R"({"text":1})", false},
      {R"({"n":1})", false},
      {R"({"text":"a","n":-1})", false},
      {R"({"text":"a","n":1.5})", false},
      {R"(["text"])", false},
      {R"({"text":"a")", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text), c.readable);
  }
}

TEST(StrictJson, SameKeyInSiblingObjectsIsFine) {
  EXPECT_TRUE(util::parse_strict(R"([{"a":1},{"a":2}])").ok());
}

}  // namespace

namespace {

std::string nested(std::size_t levels, std::string_view open, std::string_view close) {
  std::string text;
  text.reserve(levels * (open.size() + close.size()) + 1);
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

// Both readers, so a test covers the ordered one that the stdio protocol uses as well.
template <class F>
void each_reader(std::string_view text, F&& check) {
  {
    SCOPED_TRACE("json");
    check(util::parse_strict(text).ok(), util::parse_strict(text));
  }
  {
    SCOPED_TRACE("ordered_json");
    auto r = util::parse_strict_ordered(text);
    check(r.ok(), r);
  }
}

TEST(StrictJson, NestingStopsAt256Levels) {
  struct Case {
    std::size_t levels;
    std::string_view open, close;
    bool readable;
  };
  const Case cases[] = {
      {256, "[", "]", true},        {257, "[", "]", false},       {256, R"({"a":)", "}", true},
      {257, R"({"a":)", "}", false}, {128, R"([{"k":)", "}]", true}, {129, R"([{"k":)", "}]", false},
      {50'000, "[", "]", false},    {80'000, "[", "]", false},    {50'000, R"({"a":)", "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.levels << " levels of " << c.open);
    each_reader(nested(c.levels, c.open, c.close), [&](bool ok, const auto& r) {
      EXPECT_EQ(ok, c.readable);
      if (!ok) {
        EXPECT_EQ(r.error(), "nested deeper than 256 levels");
      }
    });
  }
  // Refused while reading: the text need not even be complete.
  EXPECT_EQ(util::parse_strict(std::string(300, '[')).error(), "nested deeper than 256 levels");
}

TEST(StrictJson, ErrorsQuoteAShortPrefixOfTheText) {
  const std::string long_key(100'000, 'k');
  const std::string huge_token = "\"" + std::string(1'000'000, 'x');
  const std::string huge_number = "[1" + std::string(400, '0') + "e999]";
  // A token holding the words the parser puts after a token.
  const std::string mimic = "\"" + std::string(100, 'x') + "'; expected '['" + std::string(100, 'y');
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"a" 1})",
       "parse error at line 1, column 6: syntax error while parsing object separator - unexpected number literal; "
       "expected ':'"},
      {"{not json", "parse error at line 1, column 3: syntax error while parsing object key - invalid literal; "
                    "last read: '{no'; expected string literal"},
      {R"({"id":1,"id":2})", R"(duplicate key "id")"},
      {"{\"" + long_key + "\":1,\"" + long_key + "\":2}",
       "duplicate key \"" + std::string(32, 'k') + "… (100000 bytes)\""},
      {huge_token, "parse error at line 1, column 1000002: syntax error while parsing value - invalid string: "
                   "missing closing quote; last read: '\"" + std::string(31, 'x') + "… (1000001 bytes)'"},
      {huge_number, "number overflow parsing '1" + std::string(31, '0') + "… (405 bytes)'"},
      {mimic, "parse error at line 1, column 217: syntax error while parsing value - invalid string: "
              "missing closing quote; last read: '\"" + std::string(31, 'x') + "… (216 bytes)'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    each_reader(c.text, [&](bool ok, const auto& r) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(r.error(), c.error);
    });
  }
}

}  // namespace
