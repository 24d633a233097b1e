/*
 * Captures what util::diag writes to standard error and compares it byte for byte, so that a
 * message with control characters still gives one line.
 */
#include "util/diag.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Diag, ControlCharactersAreEscapedSoOneCallIsOneLine) {
  struct Case {
    std::string line;
    std::string written;
  };
  // The explicit length 23 keeps the NUL and the four characters after it; built from the bare
  // literal, the string would end at a.rs.
  const Case cases[] = {
      {"[Orvane] Reading repo: /home/user/a b", "[Orvane] Reading repo: /home/user/a b\n"},
      {"[Orvane] draft a\nb", "[Orvane] draft a\\nb\n"},
      {std::string("[Orvane] path a.rs\0.zzz", 23), "[Orvane] path a.rs\\x00.zzz\n"},
      {"[VT] \r\t\x1b[2J\x7f", "[VT] \\r\\t\\x1b[2J\\x7f\n"},
      {"[Orvane] 中文 — ok", "[Orvane] 中文 — ok\n"},
      // A literal backslash and n differ from an escaped line feed.
      {"[Orvane] C:\\new\nline", "[Orvane] C:\\\\new\\nline\n"},
      {"\\x00 \\", "\\\\x00 \\\\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    testing::internal::CaptureStderr();
    util::diag(c.line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);
  }
}

}  // namespace
