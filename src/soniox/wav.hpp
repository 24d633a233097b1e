#pragma once
// WAV export of 16 kHz mono 16-bit PCM: the canonical 44-byte header, then the bytes unchanged.
#include <cstdint>
#include <span>
#include <vector>

namespace soniox {

inline constexpr std::size_t kWavHeaderSize = 44;

std::vector<std::uint8_t> encode_wav(std::span<const std::uint8_t> pcm);

}  // namespace soniox
