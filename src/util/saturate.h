// Conversions that clamp instead of overflowing: a float that is NaN or
// below the target's range reads 0, one at or above its maximum reads the
// maximum; an integer too wide for the target reads the target's maximum.
#pragma once

#include <cmath>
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

}  // namespace brenvik
