#include "kesu/slot_arena/slot_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/sanitizers.h"
#ifdef BRENVIK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kesu {
namespace arena_test {

TEST(Arena, NewSlotsAreSequentialWithFirstGeneration) {
  Arena<std::string> a;
  for (uint32_t i = 0; i < 40; ++i) {
    ArenaSlotIndex h = a.insert(std::to_string(i));
    EXPECT_EQ(h.slot, i);
    EXPECT_EQ(h.generation, 1u);
  }
  EXPECT_EQ(a.len(), 40u);
  // Values stay addressable across segment boundaries.
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(*a.get({i, 1}), std::to_string(i));
}

// An arena that just passed a segment boundary leaves at most one segment
// unused: 16 KiB while it holds up to a megabyte, 128 KiB past that (16
// entries for values of a kilobyte and more). Documents keep their arenas
// for good, and a segment counted in entries alone, or doubled up to a
// large size, left hundreds of kilobytes empty behind arenas of a few
// thousand nodes. Values stay in place and readable across every boundary.
template <size_t kBytes>
void check_room_left(uint32_t count) {
  struct Value {
    uint32_t tag;
    std::array<uint8_t, kBytes - sizeof(uint32_t)> pad;
  };
  Arena<Value> a;
  std::vector<const Value*> at;
  for (uint32_t i = 0; i < count; ++i) at.push_back(a.get(a.insert(Value{i, {}})));
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(a.get({i, 1}), at[i]) << "value " << i << " of " << kBytes << " bytes moved";
    ASSERT_EQ(at[i]->tag, i);
  }
  // An entry is the value and two 32-bit words.
  const size_t used = size_t(count) * (sizeof(Value) + 8);
  const size_t segment = std::max<size_t>(
      used <= (size_t{1} << 20) ? size_t{16} << 10 : size_t{128} << 10, 16 * (sizeof(Value) + 8));
  EXPECT_LE(a.allocated_bytes(), used + segment) << count << " values of " << kBytes << " bytes";
}

TEST(Arena, LeavesAtMostOneSmallSegmentUnused) {
  // Counts just past a doubling boundary (496 slots: a B-tree's internal
  // nodes over a few thousand runs), just past the old 4096-entry boundary
  // (4080 slots) and far past it.
  for (uint32_t count : {497u, 550u, 4081u, 4572u, 20000u}) {
    check_room_left<8>(count);
    check_room_left<72>(count);
    check_room_left<264>(count);
    check_room_left<2000>(count);
  }
}

TEST(Arena, FreedSlotsAreReusedLastFreedFirstUnderNewGeneration) {
  Arena<int> a;
  auto h0 = a.insert(10), h1 = a.insert(11);
  a.insert(12);
  ASSERT_EQ(a.remove(h1), 11);
  ASSERT_EQ(a.remove(h0), 10);
  auto n0 = a.insert(20), n1 = a.insert(21);
  EXPECT_EQ(n0, (ArenaSlotIndex{0, 2}));
  EXPECT_EQ(n1, (ArenaSlotIndex{1, 2}));
  auto n3 = a.insert(22);  // no free slot left: a new one
  EXPECT_EQ(n3, (ArenaSlotIndex{3, 1}));
  EXPECT_EQ(a.len(), 4u);
}

TEST(Arena, StaleHandleLooksUpNothing) {
  Arena<int> a;
  auto h = a.insert(5);
  ASSERT_TRUE(a.remove(h));
  EXPECT_EQ(a.get(h), nullptr);
  EXPECT_FALSE(a.remove(h));
  EXPECT_EQ(a.len(), 0u);
  auto h2 = a.insert(6);
  EXPECT_EQ(h2.slot, h.slot);
  EXPECT_EQ(h2.generation, h.generation + 1);
  EXPECT_EQ(a.get(h), nullptr);
  ASSERT_NE(a.get(h2), nullptr);
  EXPECT_EQ(*a.get(h2), 6);
  // A slot beyond the storage is not an error either.
  EXPECT_FALSE(a.remove({1000, 1}));
  EXPECT_EQ(a.get({1000, 1}), nullptr);
}

// A vacant entry stores 0 where a live one stores its generation, so a
// default handle (generation 0) must still look up nothing there; the spare
// word belongs to the value and starts at 0 on every reuse.
TEST(Arena, VacantEntriesAndTheSpareWord) {
  Arena<std::string> a;
  auto h0 = a.insert("a");
  auto h1 = a.insert("b");
  a.word_at(h0.slot) = 77;
  EXPECT_EQ(a.word_at(h0.slot), 77u);
  EXPECT_EQ(a.word_at(h1.slot), 0u);
  EXPECT_EQ(a.handle_at(h1.slot), h1);
  ASSERT_EQ(a.remove(h0), "a");
  for (ArenaSlotIndex zero : {ArenaSlotIndex{0, 0}, ArenaSlotIndex{5, 0}}) {
    EXPECT_EQ(a.get(zero), nullptr);
    EXPECT_FALSE(a.remove(zero));
    EXPECT_FALSE(a.erase(zero));
  }
  EXPECT_THROW(a.word_at(h0.slot), InvariantViolation);
  EXPECT_THROW(a.handle_at(h0.slot), InvariantViolation);
  EXPECT_THROW(a.word_at(9), InvariantViolation);
  auto again = a.insert("c");
  EXPECT_EQ(again, (ArenaSlotIndex{0, 2}));
  EXPECT_EQ(a.word_at(again.slot), 0u);
  EXPECT_EQ(*a.get(again), "c");
  EXPECT_EQ(a.len(), 2u);
}

TEST(Arena, GenerationWrapsToOneNeverZero) {
  EXPECT_EQ(next_generation(1), 2u);
  EXPECT_EQ(next_generation(UINT32_MAX - 1), UINT32_MAX);
  EXPECT_EQ(next_generation(UINT32_MAX), 1u);
}

TEST(Arena, Get2MutCases) {
  Arena<int> a;
  auto h0 = a.insert(1);
  auto h1 = a.insert(2);
  auto [p, q] = a.get2_mut(h0, h1);
  ASSERT_TRUE(p && q);
  std::swap(*p, *q);
  EXPECT_EQ(*a.get(h0), 2);
  // Two handles of one slot: the live one on its side, nothing on the other.
  ASSERT_TRUE(a.remove(h0));
  auto n0 = a.insert(7);
  auto [x, y] = a.get2_mut(h0, n0);
  EXPECT_EQ(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(*y, 7);
  auto [x2, y2] = a.get2_mut(n0, h0);
  ASSERT_NE(x2, nullptr);
  EXPECT_EQ(y2, nullptr);
  // A slot equal to the storage length is allowed and finds nothing.
  auto [u, v] = a.get2_mut(h1, {2, 1});
  EXPECT_NE(u, nullptr);
  EXPECT_EQ(v, nullptr);
}

TEST(Arena, Get2MutFatalCases) {
  Arena<int> a;
  auto h = a.insert(1);
  try {
    a.get2_mut(h, h);
    FAIL() << "identical handles accepted";
  } catch (const InvariantViolation& p) {
    EXPECT_STREQ(p.what(), "Arena::get2_mut is called with two identical indices");
  }
  try {
    a.get2_mut(h, {5, 1});
    FAIL() << "slot past the storage accepted";
  } catch (const InvariantViolation& p) {
    EXPECT_STREQ(p.what(), "mid > len");
  }
}

TEST(Arena, DropsRemainingValuesAndMovedOutOnes) {
  auto counted = std::make_shared<int>(0);
  {
    Arena<std::shared_ptr<int>> a;
    auto h = a.insert(counted);
    a.insert(counted);
    a.insert(counted);
    EXPECT_EQ(counted.use_count(), 4);
    a.remove(h);
    EXPECT_EQ(counted.use_count(), 3);
    Arena<std::shared_ptr<int>> b(std::move(a));
    EXPECT_EQ(b.len(), 2u);
    EXPECT_EQ(counted.use_count(), 3);
  }
  EXPECT_EQ(counted.use_count(), 1);
}

TEST(Arena, DebugForm) {
  EXPECT_EQ(debug_string(ArenaSlotIndex{3, 1}), "Index { slot: 3, generation: Generation(1) }");
  EXPECT_EQ(debug_string(ArenaSlotIndex{255, 7}, true),
            "Index { slot: ff, generation: Generation(7) }");
}

}  // namespace arena_test
}  // namespace kesu

namespace kesu {
namespace arena_test {

// Large segments of released arenas are kept for the next arena of the same
// shape. A kept segment must be handed to one arena at a time, and the thread
// must never keep more than its bound.
TEST(ArenaSegmentCache, ReusedSegmentsServeOneArenaAtATimeWithinTheBound) {
  struct Big {
    uint64_t tag;
    std::array<uint64_t, 7> pad;
  };
  // Past the first megabyte, so that large fixed segments (of 64 KiB or
  // more) are allocated and released.
  constexpr uint32_t kCount = 8176 + 3 * 4096;
  auto fill = [](Arena<Big>& a, uint64_t base) {
    for (uint32_t i = 0; i < kCount; ++i) a.insert(Big{base + i, {}});
  };
  auto check = [](const Arena<Big>& a, uint64_t base) {
    for (uint32_t i = 0; i < kCount; ++i) {
      const Big* b = a.get({i, 1});
      if (!b || b->tag != base + i) return false;
    }
    return true;
  };
  {
    Arena<Big> first;
    fill(first, 0);
  }
  size_t kept = arena_detail::segment_cache_bytes();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, arena_detail::kSegmentCacheBytes);
  {
    // Two live arenas at once: if one segment were handed out twice, the
    // second fill would overwrite the first arena's values.
    Arena<Big> b, c;
    fill(b, 1000000);
    fill(c, 2000000);
    EXPECT_TRUE(check(b, 1000000));
    EXPECT_TRUE(check(c, 2000000));
  }
  // Releasing far more than the bound keeps no more than the bound.
  {
    std::vector<std::unique_ptr<Arena<Big>>> many;
    for (int k = 0; k < 12; ++k) {
      many.push_back(std::make_unique<Arena<Big>>());
      fill(*many.back(), 0);
    }
  }
  EXPECT_LE(arena_detail::segment_cache_bytes(), arena_detail::kSegmentCacheBytes);
  EXPECT_GT(arena_detail::segment_cache_bytes(), arena_detail::kSegmentCacheBytes / 2);
}

}  // namespace arena_test
}  // namespace kesu

namespace kesu {
namespace arena_test {

// A cache filled by arenas of one size must not turn away the segments of
// another: the blocks released last are the ones kept, so that the arenas a
// thread builds now find their storage there instead of in fresh pages.
TEST(ArenaSegmentCache, RecentSegmentsDisplaceOldOnes) {
  struct Wide {
    uint64_t tag;
    std::array<uint64_t, 40> pad;
  };
  struct Narrow {
    uint64_t tag;
    std::array<uint64_t, 9> pad;
  };
  constexpr uint32_t kCount = 8176 + 4 * 4096;
  {
    // Wide arenas alone fill the cache to its bound.
    std::vector<std::unique_ptr<Arena<Wide>>> many;
    for (int k = 0; k < 4; ++k) {
      many.push_back(std::make_unique<Arena<Wide>>());
      for (uint32_t i = 0; i < kCount; ++i) many.back()->insert(Wide{i, {}});
    }
  }
  ASSERT_GT(arena_detail::segment_cache_bytes(), arena_detail::kSegmentCacheBytes / 2);
  {
    Arena<Narrow> a;
    for (uint32_t i = 0; i < kCount; ++i) a.insert(Narrow{i, {}});
  }
  const size_t before = arena_detail::segment_cache_bytes();
  EXPECT_LE(before, arena_detail::kSegmentCacheBytes);
  {
    // The same arena again takes its large segments back out of the cache.
    Arena<Narrow> b;
    for (uint32_t i = 0; i < kCount; ++i) b.insert(Narrow{i, {}});
    EXPECT_LT(arena_detail::segment_cache_bytes(), before);
  }
}

}  // namespace arena_test
}  // namespace kesu

namespace kesu {
namespace arena_test {

// While a guard lives, released segments go back to the allocator; once the
// last of nested guards is gone the thread keeps them again. Run on a thread
// of its own, whose cache starts empty.
TEST(ArenaSegmentCache, GuardedReleasesAreFreedOutright) {
  struct Big {
    uint64_t tag;
    std::array<uint64_t, 7> pad;
  };
  auto build_and_drop = [] {
    // Past the first megabyte: large segments, the ones a thread keeps.
    Arena<Big> a;
    for (uint32_t i = 0; i < 8176 + 3 * 4096; ++i) a.insert(Big{i, {}});
  };
  std::vector<size_t> held;
  std::thread([&] {
    {
      arena_detail::SegmentsFreedOutright outer;
      {
        arena_detail::SegmentsFreedOutright inner;
        build_and_drop();
        held.push_back(arena_detail::segment_cache_bytes());
      }
      build_and_drop();
      held.push_back(arena_detail::segment_cache_bytes());
    }
    build_and_drop();
    held.push_back(arena_detail::segment_cache_bytes());
  }).join();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0], 0u);
  EXPECT_EQ(held[1], 0u) << "the outer guard still holds";
  EXPECT_GT(held[2], 0u);
}

}  // namespace arena_test
}  // namespace kesu

namespace kesu {
namespace arena_test {

// Large segments are carved out of chunks shared by every thread. Taken at
// once from several threads in several sizes, none overlaps another; given
// back from another thread, their chunks go back to the system but for one
// kept for reuse.
TEST(ArenaChunks, LargeSegmentsNeverOverlapAndTheirChunksGoBack) {
  constexpr size_t kChunk = size_t{2} << 20;
  constexpr std::array<size_t, 3> kSizes = {size_t{64} << 10, 85'008, size_t{128} << 10};
  constexpr size_t kPerSize = 40;  // more than one chunk of each size per thread
  const size_t before = arena_detail::chunk_bytes();
  struct Seg {
    unsigned char* p;
    size_t bytes;
    unsigned char tag;
  };
  std::vector<std::vector<Seg>> taken(3);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < taken.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < kPerSize; ++i) {
        for (size_t bytes : kSizes) {
          auto* p = static_cast<unsigned char*>(arena_detail::segment_alloc(bytes));
          const auto tag = static_cast<unsigned char>(t * 64 + i);
          std::fill(p, p + bytes, tag);
          taken[t].push_back({p, bytes, tag});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Seg> all;
  for (const auto& v : taken) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end(), [](const Seg& a, const Seg& b) { return a.p < b.p; });
  for (size_t i = 0; i + 1 < all.size(); ++i)
    ASSERT_LE(all[i].p + all[i].bytes, all[i + 1].p) << "segments " << i << " and " << i + 1;
  for (const Seg& s : all)
    ASSERT_TRUE(s.p[0] == s.tag && s.p[s.bytes - 1] == s.tag) << "a segment was overwritten";
  EXPECT_GE(arena_detail::chunk_bytes(), before + kSizes.size() * 2 * kChunk);
  std::thread([&] {
    arena_detail::SegmentsFreedOutright direct;
    for (const Seg& s : all) arena_detail::segment_free(s.p, s.bytes);
  }).join();
  EXPECT_LE(arena_detail::chunk_bytes(), before + kChunk);
}

}  // namespace arena_test
}  // namespace kesu

namespace kesu {
namespace arena_test {

// A large segment given back to its chunk is poisoned until the pool hands
// it out again: a use after release there stops the program under the
// address sanitizer instead of writing into memory another arena may own
// next. Checked for the smallest pooled size, an odd one and a whole chunk,
// with a neighbour in the chunk kept alive (where one fits) so that the
// chunk stays in use.
TEST(ArenaChunks, ASegmentGivenBackIsPoisonedUntilTakenAgain) {
#ifndef BRENVIK_ASAN
  GTEST_SKIP() << "built without AddressSanitizer: released segments carry no poison to check";
#else
  constexpr size_t kChunk = size_t{2} << 20;
  for (size_t bytes : {size_t{64} << 10, size_t{85'008}, kChunk}) {
    SCOPED_TRACE(bytes);
    unsigned char* neighbour = nullptr;
    unsigned char* p = nullptr;
    // On threads of their own, under the guard: the segment goes straight
    // back to its chunk, and comes from a chunk, never from a thread's cache.
    auto direct = [](auto f) {
      std::thread([&] {
        arena_detail::SegmentsFreedOutright guard;
        f();
      }).join();
    };
    direct([&] {
      if (bytes < kChunk)
        neighbour = static_cast<unsigned char*>(arena_detail::segment_alloc(bytes));
      p = static_cast<unsigned char*>(arena_detail::segment_alloc(bytes));
      std::fill(p, p + bytes, 0x5a);
      arena_detail::segment_free(p, bytes);
    });
    EXPECT_TRUE(__asan_address_is_poisoned(p));
    EXPECT_TRUE(__asan_address_is_poisoned(p + bytes / 2));
    EXPECT_TRUE(__asan_address_is_poisoned(p + bytes - 1));
    EXPECT_DEATH(static_cast<volatile unsigned char*>(p)[bytes / 2] = 1, "use-after-poison");
    // Taken again (the same segment or another one), it is wholly usable.
    unsigned char* q = nullptr;
    direct([&] { q = static_cast<unsigned char*>(arena_detail::segment_alloc(bytes)); });
    EXPECT_EQ(__asan_region_is_poisoned(q, bytes), nullptr);
    std::fill(q, q + bytes, 0x3c);
    direct([&] {
      arena_detail::segment_free(q, bytes);
      if (neighbour) arena_detail::segment_free(neighbour, bytes);
    });
  }
#endif
}

}  // namespace arena_test
}  // namespace kesu
