// Clamping arithmetic: counters and time sums must stop at the ends of their
// type instead of wrapping, in both directions for signed values.
#include "util/saturate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace brenvik {
namespace saturate_test {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();

TEST(Saturate, SignedSumsAndDifferencesStopAtEitherEnd) {
  // Each row serves both operations. In the row -1, kMin the difference is exactly kMax and needs
  // no clamping; subtracting by adding a clamped -kMin would give kMax - 1 instead.
  struct Case {
    int64_t a, b, sum, difference;
  } cases[] = {
      {1, 2, 3, -1},
      {kMax, 1, kMax, kMax - 1},
      {kMax, -1, kMax - 1, kMax},
      {kMin, -1, kMin, kMin + 1},
      {kMin, 1, kMin + 1, kMin},
      {0, kMin, kMin, kMax},  // -kMin does not fit
      {-1, kMin, kMin, kMax},
      {kMax, kMax, kMax, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
}

TEST(Saturate, UnsignedValuesStopAtZeroAndTheMaximum) {
  // Wrapping would give 3 here, and kUMax - 1 for the subtraction below.
  EXPECT_EQ(saturating_add<uint64_t>(kUMax - 1, 5), kUMax);
  EXPECT_EQ(saturating_sub<uint64_t>(3, 5), 0u);
  // The limit is that of the argument's own type, here 32 bits wide.
  EXPECT_EQ(saturating_increment(std::numeric_limits<uint32_t>::max()),
            std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(saturating_increment(uint32_t{41}), 42u);
  uint64_t total = kUMax - 2;
  // This form updates its first argument in place: the first step still fits, the second would
  // pass the maximum by 9.
  add_saturating(total, 1);
  EXPECT_EQ(total, kUMax - 1);
  add_saturating(total, 10);
  EXPECT_EQ(total, kUMax);
}

TEST(Saturate, NegativeAndNanFloatsReadZero) {
  EXPECT_EQ(clamp_non_negative(-0.5f), 0.0f);
  // NaN compares false with everything, so a test for "below zero" would let it through, while
  // keeping only values above zero turns it into 0.
  EXPECT_EQ(clamp_non_negative(std::nanf("")), 0.0f);
  EXPECT_EQ(clamp_non_negative(2.5f), 2.5f);
  EXPECT_EQ(clamp_non_negative(-std::numeric_limits<double>::infinity()), 0.0);
}

}  // namespace saturate_test
}  // namespace brenvik
