// Arithmetic and conversions that clamp instead of overflowing: a float that
// is NaN or below the target's range reads 0, one at or above its maximum
// reads the maximum; an integer too wide for the target reads the target's
// maximum; a sum or difference past either end of its type reads that end.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>

namespace brenvik {

template <typename To, typename From>
requires std::is_unsigned_v<To> && std::is_floating_point_v<From>
constexpr To saturate_float(From v) {
  if (!(v > From(0))) return 0;  // also NaN
  constexpr From kMax = From(std::numeric_limits<To>::max());
  if (v >= kMax) return std::numeric_limits<To>::max();
  return To(v);
}

template <typename To, typename From>
requires std::is_unsigned_v<To> && std::is_unsigned_v<From>
constexpr To saturate_int(From v) {
  return v > From(std::numeric_limits<To>::max()) ? std::numeric_limits<To>::max() : To(v);
}

// Negative values and NaN read 0.
template <std::floating_point F>
constexpr F clamp_non_negative(F v) {
  return v > F(0) ? v : F(0);
}

template <std::integral T>
constexpr T saturating_add(T a, T b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    if (b < 0) return std::numeric_limits<T>::min();
  return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    if (b < 0) return std::numeric_limits<T>::max();
  return std::numeric_limits<T>::min();
}

// Adds `amount` to `total` in place, stopping at either end of the type.
template <std::integral T>
constexpr void add_saturating(T& total, std::type_identity_t<T> amount) {
  total = saturating_add(total, amount);
}

// Counters that stop at their maximum rather than wrap to zero.
template <std::integral T>
constexpr T saturating_increment(T v) {
  return saturating_add(v, T{1});
}

}  // namespace brenvik
