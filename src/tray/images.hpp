#pragma once
// The status item's two glyph images, 44 x 44 8-bit RGBA PNG data drawn at build time: a small ring
// with eight rays, black with alpha (idle, shown as a template) and red 255, 59, 48 (recording).
#include <cstdint>
#include <span>

namespace tray {

std::span<const std::uint8_t> idle_png();
std::span<const std::uint8_t> recording_png();

}  // namespace tray
