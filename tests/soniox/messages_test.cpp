/*
 * Turns literal JSON into typed values through two functions, one for a token's speaker and one
 * for a whole service message, and checks what comes back. Both return a Result, so ok() is tested
 * before the value or the error is read. The speaker decoder is handed a parsed JSON value, while
 * the message reader takes raw text and therefore must also report broken JSON.
 */
#include "soniox/messages.hpp"

#include <gtest/gtest.h>

namespace {

// An unusable speaker is not an error: "2.5" or -2 succeeds and yields no speaker. A number keeps
// its low 32 bits, so 4294967298 - 4294967296 gives 2, whereas a string above 4294967295 is not
// cut down and gives none.
TEST(DeserializeSpeaker, Table) {
  struct Case {
    const char* json;
    std::optional<std::uint32_t> speaker;
  } cases[] = {
      {"null", std::nullopt},
      {"2", 2u},
      {"0", 0u},
      {"4294967298", 2u},  // low 32 bits
      {"\"2\"", 2u},
      {"\"+2\"", 2u},
      {"\"007\"", 7u},
      {"\"4294967295\"", 4294967295u},
      {"\"4294967296\"", std::nullopt},
      {"\"-2\"", std::nullopt},
      {"\"2.5\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"+\"", std::nullopt},
      {"\"++2\"", std::nullopt},
      {"\" 2\"", std::nullopt},
      {"-2", std::nullopt},
      {"2.5", std::nullopt},
      {"2.0", std::nullopt},
      {"2e0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = soniox::deserialize_speaker(nlohmann::json::parse(c.json));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.speaker);
  }
  // Booleans, arrays and objects fail outright, unlike the unusable strings and numbers above.
  for (const char* bad : {"true", "false", "[]", "{}"}) {
    SCOPED_TRACE(bad);
    auto r = soniox::deserialize_speaker(nlohmann::json::parse(bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "expected string or number for speaker");
  }
}

TEST(ReadSonioxResponse, ReadsEveryMember) {
  auto r = soniox::read_soniox_response(
      R"({"tokens":[{"text":" hi","is_final":true,"start_ms":10,"end_ms":20,"language":"en",)"
      R"("translation_status":"original","speaker":"3","confidence":0.9},{"text":"x","is_final":false,)"
      R"("start_ms":null,"speaker":null}],"finished":false,"error_message":"m","extra":{"a":1}})");
  ASSERT_TRUE(r.ok()) << r.error();
  // These assertions end the test early, because the lines below dereference the token list and
  // its elements.
  ASSERT_TRUE(r->tokens);
  ASSERT_EQ(r->tokens->size(), 2u);
  const auto& t = r->tokens->front();
  EXPECT_EQ(t.text, " hi");
  EXPECT_TRUE(t.is_final);
  EXPECT_EQ(t.start_ms, 10u);
  EXPECT_EQ(t.end_ms, 20u);
  EXPECT_EQ(t.language, "en");
  EXPECT_EQ(t.translation_status, "original");
  EXPECT_EQ(t.speaker, 3u);
  // An explicit null leaves the optional empty instead of failing the message.
  EXPECT_FALSE(r->tokens->back().start_ms);
  EXPECT_FALSE(r->tokens->back().speaker);
  EXPECT_EQ(r->finished, false);
  EXPECT_FALSE(r->error_code);
  EXPECT_EQ(r->error_message, "m");
}

TEST(ReadSonioxResponse, AbsentAndNullMembers) {
  auto r = soniox::read_soniox_response(R"({"tokens":null,"error_code":"408","error_message":null})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->tokens);
  EXPECT_FALSE(r->finished);
  EXPECT_EQ(r->error_code, "408");
  EXPECT_FALSE(r->error_message);
}

// The service may send its error code as text or as a whole number; a number is kept as its decimal text.
TEST(ReadSonioxResponse, ErrorCodeAsTextOrWholeNumber) {
  struct Case {
    const char* json;
    const char* code;
  } cases[] = {
      {R"({"error_code":"408"})", "408"},
      {R"({"error_code":"bad_request"})", "bad_request"},
      {R"({"error_code":503})", "503"},
      {R"({"error_code":0})", "0"},
      {R"({"error_code":-1})", "-1"},
      {R"({"error_code":18446744073709551615})", "18446744073709551615"},
  };
  // The last row is 2^64 - 1, too large for a signed 64-bit integer, while -1 needs a sign; both
  // must come out digit for digit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = soniox::read_soniox_response(c.json);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->error_code, c.code);
  }
}

TEST(ReadSonioxResponse, UnreadableMessages) {
  // One bad member fails the whole message, even deep inside a token: a repeated key, a missing or
  // null text, a missing is_final, a negative or fractional time. 5.0 is refused as an error code
  // although its value is whole, because it is written as a float.
  for (const char* text : {
           R"({"finished":true,"finished":false})",
           R"({"tokens":[{"text":"a","text":"b","is_final":true}]})",
           R"({"error_code":5.5})",
           R"({"error_code":5.0})",
           R"({"error_code":true})",
           R"({"finished":"yes"})",
           R"({"tokens":{}})",
           R"({"tokens":[1]})",
           R"({"tokens":[{"text":"a","is_final":true,"start_ms":-1}]})",
           R"({"tokens":[{"text":"a","is_final":true,"end_ms":1.5}]})",
           R"({"tokens":[{"text":5,"is_final":true}]})",
           R"({"tokens":[{"text":null,"is_final":true}]})",
           R"({"tokens":[{"text":"a"}]})",
           R"({"tokens":[{"is_final":true}]})",
           R"({"tokens":[{"text":"a","is_final":true,"speaker":true}]})",
           R"({"tokens":[{"text":"a","is_final":true,"language":1}]})",
           R"([])",
           R"({"tokens":[)",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(soniox::read_soniox_response(text).ok());
  }
}

}  // namespace
