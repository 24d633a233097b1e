// JSON texts that reach the program from outside other than request lines: a command argument read as
// JSON and the speech service's messages. Deep nesting is refused when read, before any copy or dump.
#include <gtest/gtest.h>

#include "soniox/connection.hpp"
#include "soniox/messages.hpp"

namespace {

std::string brackets(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(DeepJson, GeneralContextBeyond256LevelsIsIgnored) {
  for (std::size_t levels : {80'000u, 50'000u, 257u}) {
    SCOPED_TRACE(levels);
    const auto config = soniox::build_soniox_config("K", {}, std::nullopt, {}, {}, brackets(levels), false);
    EXPECT_FALSE(config.contains("context"));
    EXPECT_LT(config.dump().size(), 300u);
  }
  const auto kept = soniox::build_soniox_config("K", {}, std::nullopt, {}, {}, brackets(256), false);
  EXPECT_EQ(kept["context"]["general"].dump(), brackets(256));
}

TEST(DeepJson, ServiceMessageBeyond256LevelsIsUnreadable) {
  for (std::size_t levels : {80'000u, 50'000u}) {
    SCOPED_TRACE(levels);
    auto msg = soniox::read_soniox_response(R"({"tokens":[],"extra":)" + brackets(levels) + "}");
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error(), "nested deeper than 256 levels");
  }
  EXPECT_TRUE(soniox::read_soniox_response(R"({"tokens":[],"extra":)" + brackets(255) + "}"));
}

}  // namespace
