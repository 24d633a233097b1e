#pragma once
// Microphone audio whose every buffer carries its own number, so a chunk that reaches the speech service
// or a draft can be traced back to the buffers it was cut from. The simulated microphones run at 16 kHz
// mono 16-bit and are fed 480 frames at a time, so every chunk of 960 samples is two whole buffers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace soak {

inline constexpr std::size_t kBufferFrames = 480;
inline constexpr std::size_t kChunkBytes = 2 * kBufferFrames * 2;

// Which capture a buffer was fed to; live transcription and dictation have a microphone each.
enum class Domain : std::int16_t { Live = 0x4C56, Dictation = 0x4454 };

// `count` buffers numbered from `first`, as little-endian 16-bit samples.
std::vector<std::uint8_t> stamped_buffers(Domain domain, std::uint32_t first, std::size_t count);

// The number of a chunk's first buffer; nullopt unless the chunk is exactly two whole buffers of that
// domain in the order they were fed.
std::optional<std::uint32_t> chunk_number(Domain domain, std::span<const std::uint8_t> chunk);

}  // namespace soak
