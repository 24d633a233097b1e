/*
 * Checks that util::echo returns short text whole and cuts longer text to a prefix followed by its
 * full byte length.
 */
#include "util/echo.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Echo, LongTextBecomesPrefixAndLength) {
  // 31 + 2 + 67 makes 100 bytes. A cut at 32 would split the two-byte character, so the prefix
  // ends at 31.
  const std::string accented = std::string(31, 'a') + "\xC3\xA9" + std::string(67, 'b');  // "é" at bytes 31-32
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::string(32, 'a') + "… (65 bytes)"},
      {std::string(52'428'800, 'c'), std::string(32, 'c') + "… (52428800 bytes)"},
      {accented, std::string(31, 'a') + "… (100 bytes)"},
  };
  for (const auto& [text, echoed] : cases) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(util::echo(text), echoed);
  }
}

}  // namespace
