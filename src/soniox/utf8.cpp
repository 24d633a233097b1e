/*
 * Reads single characters by taking the length from the lead byte, then gathering six bits from
 * each continuation byte. `decode` needs `pos` inside the text.
 */
#include "soniox/utf8.hpp"

namespace soniox::utf8 {

char32_t decode(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos++);
  int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  // For E3 80 82, `extra` is 2, the mask is 0x0F, and the result is U+3002.
  char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
  for (; extra > 0 && pos < s.size() && is_continuation(s[pos]); --extra) c = (c << 6) | (byte(pos++) & 0x3F);
  return c;
}

char32_t last_char(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t start = s.size() - 1;
  while (start > 0 && is_continuation(s[start])) --start;
  return decode(s, start);
}

}  // namespace soniox::utf8
