#pragma once
// Small UTF-8 helpers for text that is already valid UTF-8.
#include <cstddef>
#include <string_view>

namespace soniox::utf8 {

inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Decodes the character starting at `pos`; returns it and advances `pos` past it.
char32_t decode(std::string_view s, std::size_t& pos);

// The last character of `s`, or 0 when `s` is empty.
char32_t last_char(std::string_view s);

}  // namespace soniox::utf8
