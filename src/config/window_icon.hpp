#pragma once
// The default window icon, drawn at build time: 512 x 512 RGBA pixels.
#include <cstdint>
#include <span>

namespace config {

inline constexpr std::uint32_t kWindowIconSize = 512;
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace config
