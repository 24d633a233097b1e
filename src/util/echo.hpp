#pragma once
// Outside input quoted back in an error message. A sender controls the size of what it sends, so a long
// text is cut to a short prefix that still lets a reader recognise it, followed by its length.
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Texts up to this many bytes are quoted whole.
inline constexpr std::size_t kEchoLimit = 64;

// The text itself up to kEchoLimit bytes; otherwise its first 32 bytes (never a part of a UTF-8
// character), "…" and its length: "aaaa… (52428800 bytes)".
std::string echo(std::string_view text);

}  // namespace util
