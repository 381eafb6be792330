// The flat version a causal-graph node caches: lookups answer as the
// vector it was made from, and the vector it gives back iterates and grows
// exactly as that one (encoded version vectors and spans taken in
// iteration order depend on it).
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "kesu/dag/dag_node.h"
#include "kesu/dag/node_version.h"
#include "kesu/dag/version_ops.h"

namespace kesu {
namespace dag_node_version_test {

using Entries = std::vector<std::pair<PeerID, Counter>>;

Entries order_of(const VersionVector& v) {
  return {v.entries().begin(), v.entries().end()};
}

// A vector grown the way the graph grows versions: sets, merges and copies
// in between (a copy keeps its source's buckets), peers from a small or a
// wide range, some ends <= 0.
VersionVector grown(std::mt19937_64& rng, size_t steps, uint64_t peers, bool wide_keys) {
  auto peer = [&] {
    uint64_t k = rng() % peers;
    return wide_keys ? k * 0x9E3779B97F4A7C15ull : k;
  };
  VersionVector v;
  for (size_t i = 0; i < steps; ++i) {
    switch (rng() % 4) {
      case 0: {
        VersionVector copy(v);
        v = copy;
        break;
      }
      case 1: {
        VersionVector other;
        for (size_t k = rng() % 5; k > 0; --k) other.set(peer(), Counter(rng() % 100));
        vv_merge(v, other);
        break;
      }
      default:
        v.set(peer(), Counter(int64_t(rng() % 200) - 20));
    }
  }
  return v;
}

TEST(NodeVersion, AnswersAndRebuildsAsTheVectorItWasMadeFrom) {
  struct Shape {
    const char* name;
    size_t steps;
    uint64_t peers;
    bool wide_keys;
  } shapes[] = {
      {"empty", 0, 1, false},
      {"few peers", 12, 3, false},
      {"scan-sized", 30, 8, false},
      {"indexed lookups", 80, 40, true},
      {"many peers, rehashed often", 400, 300, false},
  };
  std::mt19937_64 rng(79);
  for (const Shape& s : shapes) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(std::string(s.name) + " round " + std::to_string(round));
      const VersionVector v = grown(rng, s.steps, s.peers, s.wide_keys);
      const NodeVersion nv = NodeVersion::from_vv(v);
      ASSERT_TRUE(nv);
      ASSERT_EQ(nv.size(), v.size());
      for (uint64_t p = 0; p < s.peers + 2; ++p) {
        const PeerID q = s.wide_keys ? p * 0x9E3779B97F4A7C15ull : p;
        ASSERT_EQ(nv.get(q), v.get(q)) << "peer " << q;
      }

      // Given back: same entries in the same order, and the same order
      // again after both grow alike.
      VersionVector back = nv.to_vv();
      VersionVector orig = v;
      ASSERT_EQ(order_of(back), order_of(orig));
      for (int k = 0; k < 30; ++k) {
        const PeerID p = rng() % (s.peers * 3 + 5);
        const Counter c = Counter(rng() % 500);
        back.set(p, c);
        orig.set(p, c);
      }
      EXPECT_EQ(order_of(back), order_of(orig));

      // Merged into a vector that holds other peers: as vv_merge.
      VersionVector a = grown(rng, 10, s.peers + 5, s.wide_keys);
      VersionVector b = a;
      nv.merge_into(a);
      vv_merge(b, v);
      EXPECT_EQ(order_of(a), order_of(b));
    }
  }
}

TEST(NodeVersion, CellKeepsTheFirstValueAndCopiesShareIt) {
  VvCell cell;
  EXPECT_FALSE(cell.get());
  const NodeVersion first = NodeVersion::from_vv(VersionVector{{1, 4}, {2, 7}});
  EXPECT_EQ(cell.set(first).get(2), 7);
  // A second filler gets the value already there.
  EXPECT_EQ(cell.set(NodeVersion::from_vv(VersionVector{{1, 9}})).get(1), 4);
  EXPECT_EQ(cell.set(NodeVersion()).get(2), 7);
  VvCell copy(cell);
  EXPECT_EQ(copy.get().get(1), 4);
  copy.reset_unshared();
  EXPECT_FALSE(copy.get());
  EXPECT_EQ(cell.get().get(1), 4);  // the original keeps its value
  copy.init_unshared(NodeVersion::from_vv(VersionVector()));
  ASSERT_TRUE(copy.get());
  EXPECT_EQ(copy.get().size(), 0u);
}

}  // namespace dag_node_version_test
}  // namespace kesu
