#include "util/echo.hpp"

#include <fmt/format.h>

namespace util {

namespace {
constexpr std::size_t kEchoPrefix = 32;
}

std::string echo(std::string_view text) {
  if (text.size() <= kEchoLimit) return std::string(text);
  std::size_t cut = kEchoPrefix;
  // Back up to the start of a character, so the prefix stays valid UTF-8 when the text was.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace util
