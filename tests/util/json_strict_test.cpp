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
