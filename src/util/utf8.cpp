#include "util/utf8.hpp"

#include <cstdint>

namespace util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes a character starting with `lead` takes, and the range of its second byte, which rules out
// overlong forms, surrogates and values above U+10FFFF. Zero length: not a lead byte.
struct Lead {
  int length;
  std::uint8_t low;
  std::uint8_t high;
};

Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes of a well-formed character start at `pos`: its length when it is complete, otherwise
// the negated length of the valid prefix that follows the lead (so -1 for a lone lead byte), or 0 when
// `pos` holds no lead byte at all.
int scan_char(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const Lead lead = lead_of(byte(pos));
  if (lead.length <= 1) return lead.length;
  for (int k = 1; k < lead.length; ++k) {
    if (pos + k >= s.size()) return -k;
    const std::uint8_t b = byte(pos + k);
    const bool ok = k == 1 ? (b >= lead.low && b <= lead.high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -k;
  }
  return lead.length;
}

char32_t decode_at(std::string_view s, std::size_t& pos) {
  const auto lead = static_cast<std::uint8_t>(s[pos++]);
  const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int k = 0; k < extra && pos < s.size(); ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[pos++]) & 0x3F);
  return c;
}

}  // namespace

std::size_t append_lossy(std::string& out, std::string_view bytes, Tail tail) {
  std::size_t done = 0;  // bytes already written to `out`
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const int n = scan_char(bytes, pos);
    if (n > 0) {
      pos += static_cast<std::size_t>(n);
      continue;
    }
    const std::size_t bad = n == 0 ? 1 : static_cast<std::size_t>(-n);
    out.append(bytes, done, pos - done);
    if (tail == Tail::Keep && pos + bad == bytes.size() && n < 0) return bytes.size() - pos;
    out.append(kReplacement);
    pos += bad;
    done = pos;
  }
  out.append(bytes, done, pos - done);
  return 0;
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const int n = scan_char(bytes, pos);
    if (n <= 0) break;
    pos += static_cast<std::size_t>(n);
  }
  return pos;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t next = 0;
    if (!is_white_space(decode_at(text, next))) break;
    text.remove_prefix(next);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!is_white_space(decode_at(text, pos))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace util
