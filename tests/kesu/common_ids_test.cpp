#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "columnar_test_util.h"
#include "kesu/common/bytes_slice.h"
#include "kesu/common/compact.h"
#include "kesu/common/version.h"

namespace kesu {
namespace common_ids_test {
using test::hx;
using test::to_hex;

TEST(KesuIds, KeyAndTextForms) {
  ID id{1, 2};
  auto key = id.to_bytes();
  EXPECT_EQ(to_hex(key), "000000000000000100000002");
  EXPECT_EQ(*ID::from_bytes(key), id);
  for (size_t n : {11u, 13u}) {
    Bytes b(n, 0);
    auto r = ID::from_bytes(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Invalid ID bytes. Expected 12 bytes but got " + std::to_string(n) + " bytes");
  }
  EXPECT_EQ((ID{12345, 5}).to_string(), "5@12345");
  EXPECT_EQ((IdLp{7, 12345}).to_string(), "L7@12345");
  EXPECT_EQ((TreeID{1, 2}).debug(), "TreeID { peer: 1, counter: 2 }");
}

TEST(KesuIds, CompactIdsAndSpans) {
  EXPECT_FALSE(CompactId::make(1, INT32_MAX).has_value());
  auto c = CompactId::make(1, INT32_MAX - 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->counter(), INT32_MAX - 1);
  EXPECT_THROW(c->inc(1), InternalError);
  EXPECT_EQ(CompactId::make(3, -4)->counter(), -4);
  EXPECT_FALSE(CompactIdLp::make(1, UINT32_MAX).has_value());
  EXPECT_THROW(CompactIdLp::make_unchecked(1, UINT32_MAX), InternalError);

  CounterSpan back{10, 4};
  EXPECT_EQ(back.slice(1, 3), (CounterSpan{9, 7}));
  EXPECT_EQ((CounterSpan{3, 8}).slice(1, 3), (CounterSpan{4, 6}));
  EXPECT_THROW(back.slice(3, 1), InternalError);
  EXPECT_THROW(back.slice(0, 7), InternalError);
  CounterSpan clamp{3, 8};
  clamp.set_start_clamped(10);
  EXPECT_EQ(clamp.start, 8);
  CounterSpan clamp_back{8, 3};
  clamp_back.set_start_clamped(1);
  EXPECT_EQ(clamp_back.start, 3);
  EXPECT_EQ((CounterSpan{3, 8}).debug(), "3~8");
}

TEST(KesuIds, SpanOverlapAndMerge) {
  IdSpan a{1, {0, 10}}, b{1, {5, 20}}, other{2, {5, 20}};
  EXPECT_EQ(a.overlap(b), std::make_pair(uint32_t(0), uint32_t(5)));
  EXPECT_FALSE(a.overlap(other).has_value());
  EXPECT_FALSE((IdSpan{1, {0, 5}}).overlap(IdSpan{1, {5, 9}}).has_value());
  // Backward spans are normalised first.
  EXPECT_EQ((IdSpan{1, {9, 2}}).overlap(IdSpan{1, {0, 5}}),
            std::make_pair(uint32_t(2), uint32_t(5)));

  struct Case {
    CounterSpan a, b;
    bool joins;
    CounterSpan joined;
  };
  const Case cases[] = {
      {{5, 6}, {6, 7}, true, {5, 7}},  // single + single, ascending
      {{5, 6}, {4, 5}, true, {5, 3}},  // single + single, descending
      {{5, 6}, {6, 9}, true, {5, 9}},  // single + forward multi
      {{5, 6}, {4, 1}, true, {5, 1}},  // single + backward multi beginning next to it
      {{5, 6}, {7, 9}, false, {}},    {{0, 5}, {5, 6}, true, {0, 6}},  // multi + single
      {{9, 5}, {5, 6}, true, {9, 4}},  // backward multi + single moves the end down
      {{0, 5}, {5, 9}, true, {0, 9}},  // same direction
      {{0, 5}, {5, 2}, false, {}},     // directions differ
      {{0, 5}, {6, 9}, false, {}},
  };
  for (const auto& c : cases) {
    IdSpan x{1, c.a}, y{1, c.b};
    EXPECT_EQ(x.can_merge(y), c.joins) << c.a.debug() << " + " << c.b.debug();
    if (c.joins) {
      x.merge(y);
      EXPECT_EQ(x.counter, c.joined) << c.a.debug() << " + " << c.b.debug();
    }
  }
  EXPECT_FALSE((IdSpan{1, {0, 5}}).can_merge(IdSpan{2, {5, 6}}));
}

TEST(KesuVersions, VersionVectorEqualityAndDiff) {
  VersionVector a({{1, 3}, {2, 0}}), b({{1, 3}}), c({{1, 3}, {2, -2}}), d({{1, 4}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, b);
  EXPECT_FALSE(b == d);
  EXPECT_EQ(VersionVector(), VersionVector({{7, 0}, {8, -1}}));

  VersionVector self({{1, 5}, {2, 2}});
  auto diff = self.diff_iter(VersionVector({{1, 3}, {2, 4}}));
  ASSERT_EQ(diff.size(), 1u);
  EXPECT_EQ(diff[0], (IdSpan{1, {3, 5}}));
  auto all = self.diff_iter(VersionVector());
  std::sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.peer < y.peer; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (IdSpan{1, {0, 5}}));
  EXPECT_EQ(all[1], (IdSpan{2, {0, 2}}));
}

TEST(KesuVersions, FrontiersPushEqualityAndBytes) {
  Frontiers f;
  f.push({1, 3});
  f.push({1, 5});
  EXPECT_FALSE(f.is_map_form());
  EXPECT_EQ(f, Frontiers(ID{1, 5}));
  f.push({2, 2});
  EXPECT_TRUE(f.is_map_form());
  Frontiers copy = f;
  f.push({1, 4});
  EXPECT_EQ(f, copy);
  copy.push({3, 1});  // a shared block is copied before it changes
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(copy.size(), 3u);

  struct Case {
    std::vector<ID> ids;
    const char* hex;
  };
  const Case cases[] = {
      {{}, "00"},
      {{{1, 0}}, "010100"},
      {{{300, -1}, {5, 10}}, "02 0514 ac0201"},  // sorted by peer on writing
  };
  for (const auto& c : cases) {
    Frontiers fr;
    for (ID id : c.ids) fr.push(id);
    EXPECT_EQ(to_hex(fr.encode()), to_hex(hx(c.hex)));
    auto back = Frontiers::decode(hx(c.hex));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, fr);
  }
  // Two IDs of one peer keep only the larger counter.
  auto dup = Frontiers::decode(hx("02 010a 0106"));
  EXPECT_EQ(*dup, Frontiers(ID{1, 5}));
  for (const char* bad : {"", "02 0100", "01 80"}) {
    auto r = Frontiers::decode(hx(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "Decode error: (Decode Frontiers error)");
  }
}

// Frontiers change form as they grow and shrink (one id, two inline, a
// small sorted block, a hash map above Frontiers::kFew). Random pushes and
// removals on a set, on a set whose storage another copy shares and on a
// set that owns its storage alone, must agree with a plain map, a copy
// taken before a change must keep its members, and so must a set assigned
// over one of another form.
TEST(KesuVersions, FrontiersFollowAMapAcrossEveryForm) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Frontiers f;
    Frontiers g;  // assigned from f each step, over whatever form it held
    std::map<PeerID, Counter> model;
    for (int step = 0; step < 40; ++step) {
      const PeerID peer = rng() % (Frontiers::kFew + 3);
      const Counter counter = Counter(rng() % 6);
      const bool keep_copy = rng() % 2 == 0;
      Frontiers copy = keep_copy ? f : Frontiers();
      const auto copy_model = model;
      if (rng() % 3 == 0) {
        // Removing an id that is not a member (wrong counter) changes nothing.
        f.remove(ID{peer, counter});
        auto it = model.find(peer);
        if (it != model.end() && it->second == counter) model.erase(it);
      } else {
        f.push(ID{peer, counter});
        auto [it, fresh] = model.try_emplace(peer, counter);
        if (!fresh) it->second = std::max(it->second, counter);
      }
      std::vector<ID> want;
      for (const auto& [p, c] : model) want.push_back({p, c});
      ASSERT_EQ(f.to_sorted_vec(), want) << round << "/" << step;
      ASSERT_EQ(f.size(), want.size());
      EXPECT_EQ(f.empty(), want.empty());
      EXPECT_EQ(f.is_map_form(), want.size() > 1);
      EXPECT_EQ(f.as_single() != nullptr, want.size() == 1);
      std::vector<ID> seen;
      f.for_each([&](ID id) { seen.push_back(id); });
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, want);
      for (ID id : want) EXPECT_TRUE(f.contains(id));
      EXPECT_FALSE(f.contains(ID{peer, Counter(counter + 7)}));
      Frontiers rebuilt;
      for (auto it = want.rbegin(); it != want.rend(); ++it) rebuilt.push(*it);
      EXPECT_EQ(f, rebuilt);
      EXPECT_EQ(f.encode(), rebuilt.encode());
      if (keep_copy) {
        std::vector<ID> before;
        for (const auto& [p, c] : copy_model) before.push_back({p, c});
        EXPECT_EQ(copy.to_sorted_vec(), before) << round << "/" << step;
        EXPECT_EQ(copy == f, before == want);
      }
      // Copy and move assignment over the previous step's value, and
      // assignment of a set to itself, keep every member.
      if (step % 2 == 0) {
        g = f;
      } else {
        Frontiers h = f;
        g = std::move(h);
      }
      const Frontiers& self = f;
      f = self;
      ASSERT_EQ(g.to_sorted_vec(), want) << round << "/" << step;
      ASSERT_EQ(f.to_sorted_vec(), want) << round << "/" << step;
      EXPECT_EQ(g, f);
    }
  }
}

TEST(KesuCompact, RecordForms) {
  Bytes out;
  write_id(out, {1, 0});
  write_id(out, {300, -1});
  EXPECT_EQ(to_hex(out), "0100ac0201");
  Bytes vv;
  write_version_vector(vv, VersionVector());
  EXPECT_EQ(to_hex(vv), "00");
  vv.clear();
  write_version_vector(vv, VersionVector({{5, 10}}));
  EXPECT_EQ(to_hex(vv), "010514");
  ByteReader r(vv);
  EXPECT_EQ(*read_version_vector(r), VersionVector({{5, 10}}));

  Bytes root, normal;
  write_container_id(root, ContainerID::root("a", ContainerType::Kind::Map));
  write_container_id(normal, ContainerID::normal(7, 3, ContainerType::Kind::Text));
  EXPECT_EQ(to_hex(root), "00016101");
  EXPECT_EQ(to_hex(normal), "01070600");
  Bytes unknown = hx("01070609");
  ByteReader ru(unknown);
  EXPECT_EQ(read_container_id(ru)->container_type(), ContainerType::unknown(9));
  Bytes bad_variant = hx("02");
  ByteReader rb(bad_variant);
  EXPECT_EQ(read_container_id(rb).error().kind, SerdeErrorKind::CustomDeserialize);
  Bytes no_kind = hx("000161");
  ByteReader rk(no_kind);
  EXPECT_EQ(read_container_id(rk).error().kind, SerdeErrorKind::UnexpectedEnd);
  Bytes big_counter = hx("0107ffffffff10 00");
  ByteReader rc(big_counter);
  EXPECT_EQ(read_container_id(rc).error().kind, SerdeErrorKind::BadVarint);
}

TEST(KesuBytesSlice, SliceAndJoin) {
  Bytes data = hx("00010203040506070809");
  BytesSlice all = BytesSlice::from_bytes(data);
  EXPECT_TRUE(all.slice(2, 2).empty());
  EXPECT_THROW(all.slice(3, 2), InternalError);
  EXPECT_THROW(all.slice(0, 11), InternalError);
  BytesSlice a = all.slice(0, 4), b = all.slice(4, 9), gap = all.slice(5, 9);
  EXPECT_FALSE(a.can_merge(gap));
  a.merge(b);
  EXPECT_EQ(a.start(), 0u);
  EXPECT_EQ(a.end(), 9u);
  BytesSlice other = BytesSlice::from_bytes(data).slice(4, 9);
  BytesSlice c = all.slice(0, 4);
  EXPECT_FALSE(c.can_merge(other));  // equal bytes, different buffers
  EXPECT_THROW(c.merge(other), InternalError);
  EXPECT_EQ(all.slice(1, 3).debug(), "BytesSlice { data: [1, 2], start: 1, end: 3 }");
  // A range of a shared buffer checks its bounds as slice() does.
  auto buf = SharedBuffer::copy_of(data);
  BytesSlice mid = BytesSlice::from_shared(buf, 2, 5);
  EXPECT_TRUE(mid.same_buffer(BytesSlice::from_shared(buf)));
  EXPECT_EQ(mid.debug(), "BytesSlice { data: [2, 3, 4], start: 2, end: 5 }");
  EXPECT_THROW(BytesSlice::from_shared(buf, 5, 4), InternalError);
  EXPECT_THROW(BytesSlice::from_shared(buf, 0, 11), InternalError);
}

// A slice made without a buffer (no allocation) views nothing, and slicing
// or printing it reads no buffer.
TEST(KesuBytesSlice, EmptySliceWithoutBuffer) {
  BytesSlice none;
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.bytes().empty());
  EXPECT_TRUE(none.slice(0, 0).bytes().empty());
  EXPECT_THROW(none.slice(0, 1), InternalError);
  EXPECT_EQ(none.debug(), "BytesSlice { data: [], start: 0, end: 0 }");
}

// Views of one buffer copied and dropped on several threads at once: the
// buffer stays readable while any view holds it and is freed once (the
// sanitizer builds see a count that races or frees early).
TEST(KesuBytesSlice, ViewsSharedAcrossThreadsKeepTheirBuffer) {
  const Bytes data{7, 8, 9};
  std::vector<BytesSlice> views;
  {
    BytesSlice first = BytesSlice::from_bytes(data);
    for (int t = 0; t < 4; ++t) views.push_back(first.slice(size_t(t % 3), 3));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (const BytesSlice& v : views)
    threads.emplace_back([v, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        BytesSlice copy = v;
        BytesSlice moved = std::move(copy);
        if (moved.bytes().back() != 9) wrong.fetch_add(1);
      }
    });
  views.clear();  // the threads' own copies are now the only holders
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace common_ids_test
}  // namespace kesu
