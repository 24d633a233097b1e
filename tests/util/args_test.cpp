/*
 * Feeds request bodies to shell::read_args against a fixed list of argument specs and checks which
 * are accepted, which argument a refusal names and what the accessors return afterwards. The table
 * test covers acceptance and the wording of refusals. The tests after it read values back through
 * the result and cover a command that declares no arguments.
 */
#include <gtest/gtest.h>

#include "shell/command.hpp"

namespace {

using shell::ArgType;
using shell::Need;
using nlohmann::json;

// Order matters here: when prompt and gain are both wrong, the table expects the refusal to name
// gain, because its spec comes first, whatever the order of the keys in the body.
const std::vector<shell::ArgSpec> kSpecs = {
    {"apiKey", ArgType::String},
    {"proxyUrl", ArgType::String, Need::Optional},
    {"gain", ArgType::F32, Need::Optional},
    {"prompt", ArgType::Bool, Need::Optional},
    {"contextTerms", ArgType::StringArray, Need::Optional},
    {"translationTerms", ArgType::StringPairArray, Need::Optional},
};

struct Case {
  const char* name;
  shell::InvokeBody body;
  const char* refused_key;  // nullptr: accepted
};

TEST(ReadArgs, Table) {
  const Case cases[] = {
      {"all present", json{{"apiKey", "k"}, {"proxyUrl", "u"}, {"gain", 1.5}}, nullptr},
      {"missing required", json::object(), "apiKey"},
      {"snake_case key counts as missing", json{{"api_key", "k"}}, "apiKey"},
      {"wrong type", json{{"apiKey", 3}}, "apiKey"},
      {"null for optional is absent", json{{"apiKey", "k"}, {"proxyUrl", nullptr}}, nullptr},
      {"null for required", json{{"apiKey", nullptr}}, "apiKey"},
      {"integer for float", json{{"apiKey", "k"}, {"gain", 2}}, nullptr},
      {"string for float", json{{"apiKey", "k"}, {"gain", "2"}}, "gain"},
      {"number for boolean", json{{"apiKey", "k"}, {"prompt", 1}}, "prompt"},
      {"string for boolean", json{{"apiKey", "k"}, {"prompt", "true"}}, "prompt"},
      {"first fault in table order", json{{"apiKey", "k"}, {"prompt", 1}, {"gain", "x"}}, "gain"},
      {"bad pair", json{{"apiKey", "k"}, {"translationTerms", json::array({json::array({"a"})})}}, "translationTerms"},
      {"mixed array", json{{"apiKey", "k"}, {"contextTerms", json::array({"a", 1})}}, "contextTerms"},
      {"raw bytes", shell::Bytes{1, 2}, "apiKey"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shell::read_args("start_transcription", kSpecs, c.body);
    if (!c.refused_key) {
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r.ok());
    // The backquotes are part of the search, so an argument name has to appear quoted in full. A
    // refusal must name both the argument and the command.
    EXPECT_NE(r.error().find(std::string("`") + c.refused_key + "`"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("`start_transcription`"), std::string::npos) << r.error();
  }
}

TEST(ReadArgs, ValuesReachTheBody) {
  // An empty string satisfies a required argument, the integer 2 reads back as the float 2.0, and
  // an explicit null for an optional argument reads back as empty.
  auto r = shell::read_args("x", kSpecs,
                            json{{"apiKey", ""}, {"gain", 2}, {"proxyUrl", nullptr},
                                 {"translationTerms", json::array({json::array({"a", "b"})})}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->str("apiKey"), "");
  EXPECT_FLOAT_EQ(r->f32("gain"), 2.0f);
  EXPECT_FALSE(r->opt_str("proxyUrl"));
  EXPECT_EQ(r->opt_pairs("translationTerms")->at(0), (std::pair<std::string, std::string>{"a", "b"}));
}

TEST(ReadArgs, CommandWithoutArgumentsTakesAnything) {
  // With an empty spec list the kind of body makes no difference: raw bytes, refused in the table
  // above for lack of apiKey, pass here, and so does a bare number.
  EXPECT_TRUE(shell::read_args("stop_transcription", {}, shell::Bytes{9}).ok());
  EXPECT_TRUE(shell::read_args("stop_transcription", {}, json(5)).ok());
}

}  // namespace
