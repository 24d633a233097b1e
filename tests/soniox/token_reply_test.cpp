// The speech-key reply read alone: text in, the key or the reason out.
#include "soniox/token_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TokenReply, OnlyTheTokenIsReadAndOnlyARepeatedTokenIsRefused) {
  const std::string shape = "error: expected a JSON object with a string member \"token\"";
  struct Case {
    const char* body;
    std::string expected;
  } cases[] = {
      {R"({"token":"k"})", "k"},
      {R"({"token":"k","expires_in":60})", "k"},
      // What the reader ignores may be given twice, the last value counting as for any ignored member.
      {R"({"expires_in":60,"token":"k","expires_in":61})", "k"},
      {R"({"meta":{"id":1,"id":2},"token":"k"})", "k"},
      {R"({"meta":{"token":1,"token":2},"token":"k"})", "k"},
      {R"({"token":"a","token":"b"})", "error: duplicate key \"token\""},
      {R"({"token":"a","x":1,"x":2,"token":"a"})", "error: duplicate key \"token\""},
      {R"({"token":5})", shape},
      {R"({"key":"x"})", shape},
      {R"(["token"])", shape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = soniox::read_token_reply(c.body);
    EXPECT_EQ(r ? *r : "error: " + r.error(), c.expected);
  }
}

}  // namespace
