#pragma once
// UTF-8 text from outside: lossy decoding (every invalid sequence becomes U+FFFD) and trimming of
// Unicode white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Appends `bytes` to `out` as valid UTF-8, each maximal invalid subpart replaced by U+FFFD. With
// `Tail::Keep`, an incomplete character at the very end is not written; the answer is how many bytes
// were held back (at most 3), for the caller to put in front of the next piece. With `Tail::Replace`
// it is replaced like any other invalid sequence and the answer is 0.
enum class Tail { Keep, Replace };
std::size_t append_lossy(std::string& out, std::string_view bytes, Tail tail = Tail::Replace);

inline std::string decode_lossy(std::string_view bytes) {
  std::string out;
  append_lossy(out, bytes);
  return out;
}

bool is_valid_utf8(std::string_view bytes);
// The length of the longest start of `bytes` that is valid UTF-8: it ends before the first byte that
// does not begin a complete, well-formed character.
std::size_t valid_utf8_prefix(std::string_view bytes);

// Unicode White_Space.
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without the Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace util
