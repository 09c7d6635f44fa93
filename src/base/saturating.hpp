#pragma once
// Counters that stop at their largest value instead of wrapping round to a
// small one: a total fed by peers (token counts, sizes) must never shrink.
#include <concepts>
#include <limits>

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}
