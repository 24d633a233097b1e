/*
 * Writes a domain tag and a 32-bit number into the first three samples of otherwise zero buffers,
 * then reads them back out of chunks. stamped_buffers lays out the bytes, while chunk_number
 * splits a chunk in half and passes each half through buffer_number, so one damaged half rejects
 * the whole chunk.
 */
#include "stamped_audio.hpp"

#include <cstring>

namespace soak {
namespace {

constexpr std::size_t kBufferBytes = kBufferFrames * 2;

struct Stamp {
  std::int16_t domain;
  std::uint16_t low;
  std::uint16_t high;
};

std::optional<std::uint32_t> buffer_number(Domain domain, std::span<const std::uint8_t> buffer) {
  Stamp s;
  // Copies without a length check, so chunk_number must verify the chunk size before calling.
  std::memcpy(&s, buffer.data(), sizeof s);
  if (s.domain != static_cast<std::int16_t>(domain)) return std::nullopt;
  // The rest of a buffer is silence; anything else means samples were mixed, cut or shifted.
  for (std::size_t i = sizeof s; i < kBufferBytes; ++i)
    if (buffer[i] != 0) return std::nullopt;
  return static_cast<std::uint32_t>(s.low) | (static_cast<std::uint32_t>(s.high) << 16);
}

}  // namespace

std::vector<std::uint8_t> stamped_buffers(Domain domain, std::uint32_t first, std::size_t count) {
  std::vector<std::uint8_t> pcm(count * kBufferBytes, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = first + static_cast<std::uint32_t>(i);
    const Stamp s{static_cast<std::int16_t>(domain), static_cast<std::uint16_t>(n & 0xFFFF),
                  static_cast<std::uint16_t>(n >> 16)};
    std::memcpy(pcm.data() + i * kBufferBytes, &s, sizeof s);
  }
  return pcm;
}

std::optional<std::uint32_t> chunk_number(Domain domain, std::span<const std::uint8_t> chunk) {
  if (chunk.size() != kChunkBytes) return std::nullopt;
  const auto first = buffer_number(domain, chunk.first(kBufferBytes));
  const auto second = buffer_number(domain, chunk.last(kBufferBytes));
  // Numbers must rise but need not be adjacent: 5 then 7 passes, while 5 then 5 fails.
  if (!first || !second || *second <= *first) return std::nullopt;
  return first;
}

}  // namespace soak
