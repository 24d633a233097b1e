#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util {

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Refuses text that is not canonical padded Base64, saying what is wrong and where.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace util
