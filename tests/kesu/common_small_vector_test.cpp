// SmallVector: elements inline up to the capacity, on the heap beyond, and
// every copy, move, assignment and hand-over keeping the elements in order
// whichever form each side is in. Elements are strings long enough to own a
// heap buffer, so that a lost or doubly destroyed element shows under ASan,
// and a live-element count checks that every constructed element is dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesu/common/small_vector.h"

namespace kesu::testing {
namespace common_small_vector_test {

int live = 0;

struct Counted {
  std::string s;
  explicit Counted(std::string v) : s(std::move(v)) { ++live; }
  Counted(const Counted& o) : s(o.s) { ++live; }
  Counted(Counted&& o) noexcept : s(std::move(o.s)) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
  bool operator==(const Counted& o) const { return s == o.s; }
};

using Vec = SmallVector<Counted, 3>;

std::string value(size_t i) {
  return "element number " + std::to_string(i) + " with a heap buffer";
}

Vec make(size_t n) {
  Vec v;
  for (size_t i = 0; i < n; ++i) v.emplace_back(value(i));
  return v;
}

void expect_holds(const Vec& v, size_t n, const std::string& where) {
  ASSERT_EQ(v.size(), n) << where;
  EXPECT_EQ(v.empty(), n == 0) << where;
  EXPECT_EQ(v.is_inline(), n <= Vec::kInlineCapacity) << where;
  size_t i = 0;
  for (const Counted& c : v) EXPECT_EQ(c.s, value(i++)) << where;
  if (n) {
    EXPECT_EQ(v.back().s, value(n - 1)) << where;
  }
}

TEST(SmallVector, EveryOperationInBothForms) {
  // Empty, part of the inline room, all of it, one past it, well past it.
  for (size_t n : {0u, 1u, 3u, 4u, 10u}) {
    const std::string at = "n=" + std::to_string(n);
    {
      Vec v = make(n);
      expect_holds(v, n, at + " built");
      Vec copy(v);
      expect_holds(copy, n, at + " copy");
      expect_holds(v, n, at + " copied from");
      Vec moved(std::move(v));
      expect_holds(moved, n, at + " moved");
      expect_holds(v, 0, at + " moved from");
      // The moved-from vector is usable again.
      v.emplace_back(value(0));
      expect_holds(v, 1, at + " reused");
      // Assignments from and onto both forms.
      for (size_t m : {0u, 2u, 7u}) {
        const std::string am = at + " onto m=" + std::to_string(m);
        Vec target = make(m);
        target = copy;
        expect_holds(target, n, am + " copy-assigned");
        Vec other = make(m);
        other = std::move(target);
        expect_holds(other, n, am + " move-assigned");
        expect_holds(target, 0, am + " move-assigned from");
      }
      // Self-assignment keeps the elements.
      Vec& alias = copy;
      copy = alias;
      expect_holds(copy, n, at + " self-assigned");
      // Handed over as a std::vector, in order; the small vector is empty after.
      std::vector<Counted> out = std::move(moved).into_vector();
      ASSERT_EQ(out.size(), n) << at;
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(out[i].s, value(i)) << at;
      expect_holds(moved, 0, at + " handed over");
      // And taken back from a std::vector, inline or adopting its buffer.
      Vec back(std::move(out));
      expect_holds(back, n, at + " taken from a vector");
      EXPECT_TRUE(out.empty()) << at;
    }
    EXPECT_EQ(live, 0) << at;
  }
}

TEST(SmallVector, GrowthShrinkAndRoom) {
  {
    Vec v = make(3);
    // Growing past the room with one of its own elements as the argument:
    // the element is copied before the others move.
    v.push_back(v[0]);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_FALSE(v.is_inline());
    EXPECT_EQ(v[3].s, value(0));
    EXPECT_EQ(v[2].s, value(2));
    // The heap form stays after shrinking, as a vector keeps its capacity.
    v.pop_back();
    v.pop_back();
    EXPECT_EQ(v.size(), 2u);
    EXPECT_FALSE(v.is_inline());
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_GE(v.capacity(), 4u);
    // Reserving within the room stays inline; past it moves to the heap.
    Vec r = make(2);
    r.reserve(3);
    expect_holds(r, 2, "reserved within");
    r.reserve(20);
    EXPECT_FALSE(r.is_inline());
    EXPECT_GE(r.capacity(), 20u);
    EXPECT_EQ(r[1].s, value(1));
    r.pop_back();
    EXPECT_EQ(r.size(), 1u);
    Vec in = make(2);
    in.pop_back();
    expect_holds(in, 1, "popped inline");
    EXPECT_TRUE(make(4) == make(4));
    EXPECT_FALSE(make(4) == make(3));
    SmallVector<int, 4> ints{1, 2, 3, 4};
    EXPECT_TRUE(ints.is_inline());
    ints.push_back(5);
    EXPECT_EQ(std::vector<int>(ints.begin(), ints.end()), (std::vector<int>{1, 2, 3, 4, 5}));
  }
  EXPECT_EQ(live, 0);
}

}  // namespace common_small_vector_test
}  // namespace kesu::testing
