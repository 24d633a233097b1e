#pragma once
// Rounding to the nearest integer with halves away from zero, as std::round does, without its library
// call on every sample: v − trunc(v) is exact for any finite v, so the result equals std::round.
#include <concepts>
#include <cstdint>

namespace soniox {

// For |v| below 2^62.
template <std::floating_point F>
constexpr std::int64_t round_half_away(F v) {
  const auto whole = static_cast<std::int64_t>(v);
  const F fraction = v - static_cast<F>(whole);
  // Branch-free: interpolated values land on either side of a whole number at random.
  return whole + static_cast<std::int64_t>(fraction >= F(0.5)) - static_cast<std::int64_t>(fraction <= F(-0.5));
}

}  // namespace soniox
