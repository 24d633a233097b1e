/*
 * Converts bytes to padded Base64 text and back, carrying three bytes or four symbols at a time in
 * a 24-bit word. Both directions rest on one alphabet: the encoder indexes it, and the decoder
 * looks symbols up in a reverse table derived from it at compile time. The decoder returns an
 * error at the first fault instead of partial output.
 */
#include "util/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // Zero cannot mark a foreign byte, because it is the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    // Missing bytes count as zero bits: the single byte 0x4D gives 0x4D0000, written "TQ==".
    std::uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return err(fmt::format("invalid length {}", in.size()));
  std::vector<std::uint8_t> out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    // Padding counts just at the end of the last group; an '=' elsewhere reaches the table and is
    // refused as a symbol.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (k >= 4 - pad) {
        // Padding still shifts, so the first byte stays in bits 16 to 23.
        v <<= 6;
        continue;
      }
      auto d = kTable[static_cast<unsigned char>(in[i + k])];
      if (d < 0) return err(fmt::format("invalid symbol {} at offset {}", static_cast<int>(static_cast<unsigned char>(in[i + k])), i + k));
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Bits under the padding must be zero in canonical text.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))
      return err(fmt::format("invalid last symbol at offset {}", i + 3 - pad));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace util
