/*
 * Exercises the strict JSON readers: what they refuse, the exact error text, and that accepted
 * text gives the same value as nlohmann's own parser. Helpers build deeply nested or very large
 * texts, and each_reader passes a text through both the plain and the ordered reader so that one
 * expectation holds for both. Separate tests cover the mode that keeps the last of several equal
 * names, which relaxes the duplicate rule and nothing else.
 */
#include "util/json_strict.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

struct Case {
  const char* text;
  bool readable;
};

// A record {"text": string, "n": optional unsigned}.
bool read(const char* text) {
  // Text that does not parse, a repeated name included, ends here and never reaches the record
  // check.
  auto j = util::parse_strict(text);
  if (!j) return false;
  // The results of both reads are dropped because the record remembers a failure, and ok() below
  // answers for the two together.
  util::Record r(*j);
  (void)r.required<std::string>("text");
  (void)r.optional<std::uint64_t>("n");
  return r.ok();
}

// A null optional counts as absent and unknown members are ignored, but a repeated name is refused
// even inside an unknown member. For n, a negative or fractional number is a fault.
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
  // Names are compared within one object only, so two array elements may each have an a.
  EXPECT_TRUE(util::parse_strict(R"([{"a":1},{"a":2}])").ok());
}

}  // namespace

namespace {

// Repeats the opening text, puts a single 1 in the middle and closes as often. An opening such as
// [{"k": adds two levels per repetition, so 128 repetitions reach 256 levels and 129 reach 258.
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
    // The text is parsed twice, once for the flag and once for the result. The second is a
    // temporary that lives until check returns, so check must not keep a reference to it.
    check(util::parse_strict(text).ok(), util::parse_strict(text));
  }
  {
    SCOPED_TRACE("ordered_json");
    auto r = util::parse_strict_ordered(text);
    check(r.ok(), r);
  }
}

// The limit counts arrays and objects alike: 256 levels are read and 257 are refused. The rows
// with tens of thousands of levels must give the same plain error as those just over the limit.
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
  // The number token is 1, 400 zeros and e999, which makes 405 bytes, and its value is beyond the
  // range of a double. The error quotes its first 32 bytes, the 1 and 31 zeros.
  const std::string huge_number = "[1" + std::string(400, '0') + "e999]";
  // A token holding the words the parser puts after a token.
  const std::string mimic = "\"" + std::string(100, 'x') + "'; expected '['" + std::string(100, 'y');
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count bytes, not characters: in the row with é and a cut-off four-byte character, the
  // closing quote that breaks the sequence is the eighth byte, hence column 8.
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
      // The token is quoted up to the last whole character before what made the parser stop.
      {"\"\xE2\x82", "parse error at line 1, column 4: syntax error while parsing value - invalid string: "
                    "ill-formed UTF-8 byte; last read: '\"'"},
      {"\"ab\xC3(\"", "parse error at line 1, column 5: syntax error while parsing value - invalid string: "
                     "ill-formed UTF-8 byte; last read: '\"ab'"},
      {"[\"é\xF0\x9F\x98\"]", "parse error at line 1, column 8: syntax error while parsing value - invalid string: "
                             "ill-formed UTF-8 byte; last read: '\"é'"},
      {"\xFF", "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: ''"},
  };
  for (const auto& c : cases) {
    // Some of these texts run to a million bytes, so the trace shows just the first 40.
    SCOPED_TRACE(c.text.substr(0, 40));
    each_reader(c.text, [&](bool ok, const auto& r) {
      // A failed ASSERT returns from this lambda alone: error() is then not read from a successful
      // result, and the other reader still gets its turn.
      ASSERT_FALSE(ok);
      EXPECT_EQ(r.error(), c.error);
    });
  }
}

}  // namespace

namespace {

// Builds {"k0":0,"k1":1,...} with n members and appends last as it stands after a comma. With a
// non-empty last, n must be at least 1, or the text would start with a stray comma.
std::string members(std::size_t n, std::string_view last = "") {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  if (!last.empty()) text += fmt::format(",{}", last);
  return text + "}";
}

// The later value replaces the earlier one outright, without merging: {"x":1} followed by {"y":2}
// leaves only y. This holds at inner levels too.
TEST(StrictJson, KeepingTheLastValueOfARepeatedName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
      {R"({"a":[1,2],"b":0,"a":"s"})", R"({"a":"s","b":0})"},
      {R"([{"k":1,"k":{"k":2,"k":3}}])", R"([{"k":{"k":3}}])"},
  };
  for (const auto& [text, read] : cases) {
    SCOPED_TRACE(text);
    auto r = util::parse_strict(text, util::Duplicates::keep_last);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, nlohmann::json::parse(read));
    // The same text without keep_last must still fail; 14 is the length of the words compared, so
    // the name after them is left open.
    EXPECT_EQ(util::parse_strict(text).error().substr(0, 14), "duplicate key ");
  }
  // Everything else stays refused.
  EXPECT_EQ(util::parse_strict(std::string(300, '['), util::Duplicates::keep_last).error(),
            "nested deeper than 256 levels");
  EXPECT_FALSE(util::parse_strict(R"({"a":1,"a":2)", util::Duplicates::keep_last).ok());
}

// The s suffix keeps the bytes after each NUL, which a plain C string would lose. A NUL is refused
// after a complete value, before one, inside a string and in trailing white space. {"id":7} is 8
// bytes long, so the NUL after it is at column 9.
TEST(StrictJson, ANulByteIsNeverPartOfJsonText) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"{\"id\":7}\0garbage"s, "parse error at line 1, column 9: unexpected NUL byte"},
      {"{\"id\":7}\0"s, "parse error at line 1, column 9: unexpected NUL byte"},
      {"\0{}"s, "parse error at line 1, column 1: unexpected NUL byte"},
      {"[\"a\0b\"]"s, "parse error at line 1, column 4: unexpected NUL byte"},
      {"{\n  \"a\": 1\n}  \0"s, "parse error at line 3, column 4: unexpected NUL byte"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    each_reader(text, [&](bool ok, const auto& r) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(r.error(), error);
    });
    EXPECT_EQ(util::parse_strict(text, util::Duplicates::keep_last).error(), error);
  }
}

TEST(StrictJson, LargeObjectsKeepTheirOrderAndTheirNamesChecked) {
  const std::size_t n = 20'000;
  each_reader(members(n), [&](bool ok, const auto& r) {
    ASSERT_TRUE(ok) << r.error();
    ASSERT_EQ(r->size(), n);
    EXPECT_EQ((*r)["k19999"], 19'999);
  });
  // Forty members are enough to tell insertion order from sorted order, where k10 would come
  // before k2.
  auto ordered = util::parse_strict_ordered(members(40));
  ASSERT_TRUE(ordered.ok());
  std::size_t i = 0;
  for (const auto& [name, value] : ordered->items()) {
    EXPECT_EQ(name, fmt::format("k{}", i));
    // EXPECT_EQ evaluates each argument once, so i moves on by one per member, after the name was
    // checked against the same i.
    EXPECT_EQ(value, i++);
  }
  // A name repeated among the first members, past them, and far past them.
  for (std::string_view repeated : {"k3", "k16", "k17", "k19998"}) {
    SCOPED_TRACE(repeated);
    // The repeated name comes last with the value null, which no other member has, so the checks
    // below can tell which of the two values was kept.
    const auto text = members(n, fmt::format(R"("{}":null)", repeated));
    each_reader(text, [&](bool ok, const auto& r) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(r.error(), fmt::format("duplicate key \"{}\"", repeated));
    });
    auto kept = util::parse_strict(text, util::Duplicates::keep_last);
    ASSERT_TRUE(kept.ok());
    // The size stays n because the repeat overwrites a member and adds none.
    EXPECT_EQ(kept->size(), n);
    EXPECT_TRUE((*kept)[std::string(repeated)].is_null());
  }
}

// The reader builds what nlohmann's own parse builds from the same text.
TEST(StrictJson, ReadsWhatTheLibraryReads) {
  // The numbers include the smallest signed and the largest unsigned 64-bit integer, which a
  // detour through double could not keep exact. The string has a surrogate pair, two escapes that
  // form one character.
  const char* texts[] = {
      R"({"s":"a\"b\\u00e9\ud83d\ude00","i":-9223372036854775808,"u":18446744073709551615,"f":1.5e-300})",
      R"([true,false,null,[],{},[[{}]],"",0,-0,1E2])",
      R"("just a string")",
      " \t\r\n 42 \n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(*util::parse_strict(text), nlohmann::json::parse(text));
    EXPECT_EQ(*util::parse_strict_ordered(text), nlohmann::ordered_json::parse(text));
  }
}

}  // namespace
