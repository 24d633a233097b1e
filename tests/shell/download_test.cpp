/*
 * Checks the log line for a refused download, which gives only the kind and size of data: and
 * blob: addresses and quotes others, shortening long ones.
 */
#include "shell/download.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

TEST(DownloadRefusal, QuotesNoContentOfADataOrBlobAddress) {
  // 20 bytes of prefix and 100 letters make the 120 bytes reported below.
  const std::string long_address = "https://example.com/" + std::string(100, 'a');
  // The scheme is matched in any letter case and needs its colon, so "database:x" and "data" count
  // as ordinary addresses. Sizes cover the whole address, scheme included: "Blob:null/6f1c" is 14
  // bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"data:text/plain,the%20user%27s%20words", "[Orvane] refused a download of a data: address (38 bytes)"},
      {"DATA:text/plain;base64,dGhlIHVzZXI=", "[Orvane] refused a download of a data: address (35 bytes)"},
      {"blob:app://localhost/6f1c", "[Orvane] refused a download of a blob: address (25 bytes)"},
      {"Blob:null/6f1c", "[Orvane] refused a download of a blob: address (14 bytes)"},
      // Other addresses are quoted as they are, a long one cut.
      {"https://example.com/report.txt", "[Orvane] refused a download of https://example.com/report.txt"},
      {long_address, "[Orvane] refused a download of https://example.com/aaaaaaaaaaaa… (120 bytes)"},
      {"database:x", "[Orvane] refused a download of database:x"},
      {"data", "[Orvane] refused a download of data"},
      {"", "[Orvane] refused a download of "},
  };
  for (const auto& [address, line] : cases) EXPECT_EQ(shell::download_refusal(address), line) << address;
}

}  // namespace
