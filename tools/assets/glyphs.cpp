// Build-time drawing of the images the program carries: the status item's two 44 x 44 glyph PNGs and the
// 512 x 512 RGBA pixels of the default window icon. Writes one C++ source file holding the bytes.
//
//   orvane_glyphs tray OUT.cpp   -> tray::idle_png(), tray::recording_png()
//   orvane_glyphs icon OUT.cpp   -> config::window_icon_rgba()
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cpp_literal.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr double kPi = 3.14159265358979323846;

// Distance from point p to the segment a-b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The glyph in unit coordinates (centre 0, radius 1): a small ring with eight short rays at 45° steps.
bool in_glyph(double x, double y) {
  const double r = std::hypot(x, y);
  if (r >= 0.20 && r <= 0.36) return true;
  for (int i = 0; i < 8; ++i) {
    const double a = i * kPi / 4;
    const double c = std::cos(a), s = std::sin(a);
    if (segment_distance(x, y, 0.52 * c, 0.52 * s, 0.80 * c, 0.80 * s) <= 0.075) return true;
  }
  return false;
}

// Share of the pixel (px, py) of a square of `size` pixels covered by the glyph scaled to `scale` of it.
double glyph_coverage(int px, int py, int size, double scale) {
  constexpr int kSamples = 4;
  int hits = 0;
  const double half = size / 2.0;
  for (int sy = 0; sy < kSamples; ++sy)
    for (int sx = 0; sx < kSamples; ++sx) {
      const double x = (px + (sx + 0.5) / kSamples - half) / (half * scale);
      const double y = (py + (sy + 0.5) / kSamples - half) / (half * scale);
      hits += in_glyph(x, y) ? 1 : 0;
    }
  return static_cast<double>(hits) / (kSamples * kSamples);
}

Bytes glyph_rgba(int size, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes px(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      auto* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = static_cast<std::uint8_t>(std::lround(255 * glyph_coverage(x, y, size, 1.0)));
    }
  return px;
}

// A rounded square with a vertical blue gradient and the glyph in white.
Bytes icon_rgba(int size) {
  Bytes px(static_cast<std::size_t>(size) * size * 4);
  const double radius = size * 0.22;
  for (int y = 0; y < size; ++y) {
    const double t = static_cast<double>(y) / (size - 1);
    const double br = 70 + (20 - 70) * t, bg = 150 + (80 - 150) * t, bb = 255 + (205 - 255) * t;
    for (int x = 0; x < size; ++x) {
      const double cx = std::clamp(x + 0.5, radius, size - radius), cy = std::clamp(y + 0.5, radius, size - radius);
      const double outside = std::hypot(x + 0.5 - cx, y + 0.5 - cy) - radius;
      const double shape = std::clamp(0.5 - outside, 0.0, 1.0);
      const double white = glyph_coverage(x, y, size, 0.62);
      auto* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(br + (255 - br) * white));
      p[1] = static_cast<std::uint8_t>(std::lround(bg + (255 - bg) * white));
      p[2] = static_cast<std::uint8_t>(std::lround(bb + (255 - bb) * white));
      p[3] = static_cast<std::uint8_t>(std::lround(255 * shape));
    }
  }
  return px;
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put_u32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// 8-bit RGBA PNG, every row unfiltered, deflated at the best level.
Bytes encode_png(const Bytes& rgba, int size) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_u32(ihdr, static_cast<std::uint32_t>(size));
  put_u32(ihdr, static_cast<std::uint32_t>(size));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  Bytes raw;
  const std::size_t row = static_cast<std::size_t>(size) * 4;
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + static_cast<long>(y * row), rgba.begin() + static_cast<long>((y + 1) * row));
  }
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(len);
  if (compress2(z.data(), &len, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) return {};
  z.resize(len);
  put_chunk(out, "IDAT", z);
  put_chunk(out, "IEND", {});
  return out;
}

std::string span_function(const std::string& name, const Bytes& b) {
  return "std::span<const std::uint8_t> " + name + "() {\n  static constexpr char kBytes[] =\n" +
         tools::cpp_literal(b) + ";\n  return {reinterpret_cast<const std::uint8_t*>(kBytes), " + std::to_string(b.size()) + "};\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvane_glyphs tray|icon OUT.cpp\n");
    return 2;
  }
  const std::string what = argv[1];
  std::string src = "// Generated at build time by tools/assets/glyphs.cpp.\n";
  if (what == "tray") {
    src += "#include \"tray/images.hpp\"\n\nnamespace tray {\n\n";
    src += span_function("idle_png", encode_png(glyph_rgba(44, 0, 0, 0), 44));
    src += span_function("recording_png", encode_png(glyph_rgba(44, 255, 59, 48), 44));
    src += "\n}  // namespace tray\n";
  } else if (what == "icon") {
    src += "#include \"config/window_icon.hpp\"\n\nnamespace config {\n\n";
    src += span_function("window_icon_rgba", icon_rgba(512));
    src += "\n}  // namespace config\n";
  } else {
    std::fprintf(stderr, "orvane_glyphs: unknown image set %s\n", argv[1]);
    return 2;
  }
  std::ofstream(argv[2], std::ios::binary) << src;
  return 0;
}
