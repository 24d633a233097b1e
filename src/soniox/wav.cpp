/*
 * Builds a WAV file in one buffer, with header fields at fixed offsets and the samples copied in
 * behind them. Integers are written byte by byte, lowest first, so the result does not depend on
 * the host's byte order.
 */
#include "soniox/wav.hpp"

#include <algorithm>
#include <cstring>

namespace soniox {

namespace {

void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> encode_wav(std::span<const std::uint8_t> pcm) {
  std::vector<std::uint8_t> out(kWavHeaderSize + pcm.size());
  std::uint8_t* h = out.data();
  // The length fields keep the low 32 bits of lengths beyond 4 GiB.
  const auto length = static_cast<std::uint32_t>(pcm.size());
  std::memcpy(h, "RIFF", 4);
  // This size leaves out the first 8 bytes of the file: 32000 bytes of PCM give 32036.
  put_u32(h + 4, length + 36);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 1);
  put_u32(h + 24, 16000);
  // Bytes per second: 16000 samples of 2 bytes on one channel. It must change together with the
  // rate and the sample width.
  put_u32(h + 28, 32000);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, length);
  std::copy(pcm.begin(), pcm.end(), out.begin() + kWavHeaderSize);
  return out;
}

}  // namespace soniox
