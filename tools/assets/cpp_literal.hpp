#pragma once
// Bytes as a C++ string literal, for the sources the build-time tools write.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tools {

inline std::string cpp_literal(const std::vector<std::uint8_t>& b) {
  std::string s = "\"";
  char buf[8];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "\\x%02x", b[i]);
    s += buf;
    if (i % 64 == 63) s += "\"\n\"";
  }
  return s + "\"";
}

}  // namespace tools
