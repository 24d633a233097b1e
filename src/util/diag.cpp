#include "util/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace util {

namespace {

// Values in a line come from outside (paths, ids, replies): a line feed would split the line and other
// control characters would reach the terminal raw, so each is written as an escape. A backslash is
// escaped too, so an escape always means the character it stands for.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xf]);
    }
  }
}

}  // namespace

void diag(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  append_escaped(whole, line);
  whole.push_back('\n');
  // The mutex keeps a line whole even when the kernel splits a large write.
  static std::mutex m;
  std::lock_guard g(m);
  const char* p = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace util
