// Queries, paths, neighbours and iteration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btree_test_chunks.h"

namespace kesu::testing {
namespace btree_query_test {

// One element per length, letters a, b, c, ... so that results can be named.
SolidTree make(std::vector<size_t> lens) {
  // SolidTrait refuses merges, so a push adds one leaf even for a length of 0. The letter advances
  // for that one too: {2, 0, 3} gives "aa", "" and "ccc", which leaves b unused in any text.
  SolidTree t;
  char c = 'a';
  for (size_t n : lens) t.push(Chunk{std::string(n, c++)});
  return t;
}

SolidTree build(size_t n) {
  std::vector<Chunk> v;
  // Lengths cycle through 1, 2, 3 and letters start over after 26, so 30 elements hold 60
  // characters and equal letters do not mean the same leaf.
  for (size_t i = 0; i < n; ++i) v.push_back(Chunk{std::string(1 + i % 3, char('a' + i % 26))});
  return SolidTree::build_from_elems(std::move(v));
}

char name(const SolidTree& t, LeafIndex l) {
  const std::string& s = t.get_elem(l).s;
  // An empty element has no first letter; '0' makes a query that lands on one differ from every
  // expected letter.
  return s.empty() ? '0' : s[0];
}

struct QueryCase {
  std::vector<size_t> lens;
  size_t target;
  bool left_biased;
  char leaf;
  size_t offset;
  bool found;
};

TEST(BTreeQuery, LengthFinderTable) {
  // Lengths {3, 4} put a at 0..2 and b at 3..6. Target 3 sits on the border: the plain finder
  // takes b at 0, the left-biased one stops at a with offset 3 and reports not found. Targets past
  // the end stay on the last leaf with the distance left over, so 9 gives offset 9 - 3 = 6, more
  // than b holds.
  const QueryCase cases[] = {
      {{3, 4}, 0, false, 'a', 0, true},    {{3, 4}, 2, false, 'a', 2, true},
      {{3, 4}, 3, false, 'b', 0, true},    {{3, 4}, 6, false, 'b', 3, true},
      {{3, 4}, 7, false, 'b', 4, false},   {{3, 4}, 9, false, 'b', 6, false},
      {{3, 4}, 3, true, 'a', 3, false},    {{3, 4}, 0, true, 'a', 0, true},
      {{3, 4}, 7, true, 'b', 4, false},    {{2, 0, 3}, 2, false, 'c', 0, true},
      {{2, 0, 3}, 1, false, 'a', 1, true}, {{0, 0, 4}, 0, false, 'c', 0, true},
  };
  for (const auto& c : cases) {
    SolidTree t = make(c.lens);
    std::optional<QueryResult> r;
    if (c.left_biased) {
      LengthFinder<SolidTrait, RleMeasure<SolidTrait>, true> f(c.target);
      r = t.query(f);
    } else {
      SolidFinder f(c.target);
      r = t.query(f);
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(name(t, r->cursor.leaf), c.leaf) << c.target;
    EXPECT_EQ(r->cursor.offset, c.offset) << c.target;
    EXPECT_EQ(r->found, c.found) << c.target;
  }
}

TEST(BTreeQuery, DeepTreeFindsEveryPosition) {
  SolidTree t = build(500);
  std::vector<std::pair<LeafIndex, size_t>> expect;  // (leaf, offset) of every position
  size_t pos = 0;
  // The iterator moves in step with pos, one element per round, and serves as the independent
  // answer for what the query must find.
  auto it = t.iter();
  // Walk leaves through a query at each element start, then every offset.
  size_t total = size_t(t.root_cache().len);
  while (pos < total) {
    SolidFinder f(pos);
    auto r = t.query(f);
    ASSERT_TRUE(r && r->found);
    ASSERT_EQ(r->cursor.offset, 0u) << pos;
    const auto* e = it.next();
    // Addresses are compared, not text, since letters repeat after 26 elements and a wrong leaf
    // could hold an equal string.
    ASSERT_EQ(&t.get_elem(r->cursor.leaf), e);
    // Offset 0 was checked above, so the inner positions start at 1; an element of length 1 has
    // none.
    for (size_t k = 1; k < e->s.size(); ++k) {
      SolidFinder g(pos + k);
      auto q = t.query(g);
      ASSERT_TRUE(q && q->found);
      EXPECT_EQ(q->cursor, (Cursor{r->cursor.leaf, k}));
    }
    // This is the query turned round: the lengths of the leaves before this one must add up to the
    // position that led to it.
    EXPECT_EQ(t.index_of_leaf(r->cursor.leaf, [](const ChunkCache& c) { return size_t(c.len); }),
              pos);
    pos += e->s.size();
  }
}

TEST(BTreeQuery, EmptyTreeAnswersNothing) {
  SolidTree t;
  SolidFinder f(0);
  EXPECT_FALSE(t.query(f));
  // The finder still has its target of 0 left.
  EXPECT_EQ(f.left(), 0u);
  EXPECT_FALSE(t.last_leaf());
  EXPECT_FALSE(t.end_cursor());
  auto it = t.iter();
  EXPECT_EQ(it.next(), nullptr);
  EXPECT_EQ(t.root_cache(), ChunkCache{});
}

TEST(BTreeQuery, EndCursorIsPastTheLastElement) {
  SolidTree t = make({5});
  auto e = t.end_cursor();
  ASSERT_TRUE(e);
  // The end cursor stays on the last leaf with the offset equal to its length, instead of naming a
  // leaf that does not exist.
  EXPECT_EQ(e->leaf, *t.last_leaf());
  EXPECT_EQ(e->offset, 5u);
}

TEST(BTreeQuery, PathsToRootAndLeaf) {
  SolidTree t = build(30);  // root -> 3 nodes -> 10 leaves each
  Path root = t.get_path(ArenaIndex::internal(t.root()));
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0], (PathEntry{ArenaIndex::internal(t.root()), 0}));
  // The last of the 60 positions is 59, inside the thirtieth leaf, so the path runs down the right
  // edge of the tree.
  SolidFinder f(t.root_cache().len - 1);
  LeafIndex last = t.query(f)->cursor.leaf;
  Path p = t.get_path(last);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].node, ArenaIndex(last));
  // Positions count from 0 within the parent: child 2 of the root and child 9 of that node give
  // leaf 2 * 10 + 9 = 29, the last of 30.
  EXPECT_EQ(p[2].position, 9);
  EXPECT_EQ(p[1].position, 2);
  EXPECT_EQ(t.leaf_position(last).second, 9u);
}

TEST(BTreeQuery, StepsAlongPaths) {
  SolidTree t = build(30);
  auto first = *t.first_leaf();
  Path p = t.get_path(first);
  // A step changes the path it is given, so the one-level attempt works on a copy and p still
  // stands on the first leaf for the count below. With one level only the root is considered, and
  // it has no neighbour.
  Path one = p;
  EXPECT_FALSE(t.next_leaf_in_path(one, 1));
  // Every leaf is reached once, crossing parents.
  size_t steps = 1;
  while (t.next_leaf_in_path(p, p.size())) ++steps;
  EXPECT_EQ(steps, 30u);
  // The loop ended on a step that failed. A second failing step must leave the path as it was,
  // still at the last leaf and usable.
  Path at_end = p;
  EXPECT_FALSE(t.next_leaf_in_path(p, p.size()));
  EXPECT_EQ(p, at_end);
  EXPECT_EQ(p.back().node, ArenaIndex(*t.last_leaf()));
}

TEST(BTreeQuery, SiblingsAcrossParents) {
  SolidTree t = build(30);
  std::vector<LeafIndex> leaves;
  Path p = t.get_path(*t.first_leaf());
  do leaves.push_back(p.back().node.unwrap_leaf());
  while (t.next_leaf_in_path(p, p.size()));
  for (size_t i = 0; i < leaves.size(); ++i) {
    // Leaves 9 and 10 lie under different parents, as do 19 and 20, so these lookups have to climb
    // and come down again.
    auto n = t.next_sibling(leaves[i]);
    auto pr = t.prev_sibling(leaves[i]);
    if (i + 1 < leaves.size()) {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, ArenaIndex(leaves[i + 1]));
    } else {
      EXPECT_FALSE(n);
    }
    if (i > 0) {
      ASSERT_TRUE(pr);
      EXPECT_EQ(*pr, ArenaIndex(leaves[i - 1]));
    } else {
      EXPECT_FALSE(pr);
    }
    // The partner lies 7 further, wrapping at 30: leaf 0 meets 7 and gives -1, leaf 23 meets 0 and
    // gives 1. The two are never the same leaf, so a result of 0 is not expected here.
    EXPECT_EQ(t.compare_leaf_order(leaves[i], leaves[(i + 7) % leaves.size()]),
              i < (i + 7) % leaves.size() ? -1 : 1);
  }
  const auto& root = t.node(t.root());
  // Siblings work for internal nodes as well: the middle child of the root has one on both sides,
  // its last child has none after it, and the root has none at all.
  auto mid = t.child_index(root, 1);
  EXPECT_EQ(*t.next_sibling(mid), t.child_index(root, 2));
  EXPECT_EQ(*t.prev_sibling(mid), t.child_index(root, 0));
  EXPECT_FALSE(t.next_sibling(t.child_index(root, 2)));
  EXPECT_FALSE(t.next_sibling(ArenaIndex::internal(t.root())));
}

TEST(BTreeQuery, IterationYieldsEachElementOnceThenNothing) {
  SolidTree t = build(250);
  auto it = t.iter();
  size_t n = 0;
  while (it.next()) ++n;
  EXPECT_EQ(n, 250u);
  EXPECT_EQ(it.next(), nullptr);
  EXPECT_EQ(it.next(), nullptr);
}

TEST(BTreeQuery, RangeIteration) {
  // The leaves cover a at 0..2, b at 3..6, c at 7..11 and d at 12..13; the positions used below
  // refer to these ranges.
  SolidTree t = make({3, 4, 5, 2});
  auto at = [&](size_t pos) {
    SolidFinder f(pos);
    return t.query(f)->cursor;
  };
  // Within one leaf: one slice carrying both offsets.
  {
    // The end is built by hand because a query for position 7 would answer c at 0, not b at 4.
    Cursor s = at(4), e{s.leaf, 4};
    auto r = t.iter_range(s, e);
    auto a = r.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->elem->s, "bbbb");
    EXPECT_EQ(a->start, 1u);
    EXPECT_EQ(a->end, 4u);
    EXPECT_FALSE(r.next());
  }
  // The end at offset 0 of a later leaf does not yield that leaf.
  {
    // Position 1 is a at 1 and position 7 is c at 0, so a comes out as a partial slice, b whole
    // and c not at all.
    auto r = t.iter_range(at(1), at(7));
    std::string seen;
    while (auto s = r.next()) seen += s->elem->s[0];
    EXPECT_EQ(seen, "ab");
  }
  // Up to the end of the tree the last leaf is kept.
  {
    // Position 8 is c at 1. The last slice has to end at 2, the full length of d.
    auto r = t.iter_range_to_end(at(8));
    std::string seen;
    std::optional<size_t> last_end;
    while (auto s = r.next()) {
      seen += s->elem->s[0];
      last_end = s->end;
    }
    EXPECT_EQ(seen, "cd");
    EXPECT_EQ(last_end, 2u);
  }
}

TEST(BTreeNode, HandleKindsAndDebugForms) {
  ArenaIndex l = ArenaIndex::leaf({1, 2}), i = ArenaIndex::internal({3, 4});
  EXPECT_EQ(l.unwrap_leaf(), (LeafIndex{{1, 2}}));
  EXPECT_EQ(i.unwrap_internal(), (ArenaSlotIndex{3, 4}));
  try {
    (void)i.unwrap_leaf();
    // Reached only when the call above did not throw.
    FAIL();
  } catch (const InvariantViolation& p) {
    EXPECT_STREQ(p.what(), "unwrap_leaf on internal node");
  }
  try {
    (void)l.unwrap_internal();
    FAIL();
  } catch (const InvariantViolation& p) {
    EXPECT_STREQ(p.what(), "unwrap_internal on leaf node");
  }
  EXPECT_EQ(debug_string(l), "Leaf(Index { slot: 1, generation: Generation(2) })");
  EXPECT_EQ(debug_string(LeafIndex{{1, 2}}),
            "LeafIndex(Index { slot: 1, generation: Generation(2) })");
}

TEST(BTreeNode, DeleteChildrenRangeKeepsOrder) {
  struct Case {
    // The range is half open: {2, 3} takes out slot 2 alone, and {5, 5} takes out nothing.
    size_t start, end;
    std::vector<uint32_t> left;
  };
  const Case cases[] = {
      {5, 5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {2, 3, {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {0, 4, {4, 5, 6, 7, 8, 9, 10, 11}},
      {8, 12, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    InternalNode<int> n;
    // The slot number serves as a label, so the slots left over show both which children survived
    // and their order. Twelve children fill a node, and the thirteenth push further down must
    // throw.
    for (uint32_t i = 0; i < 12; ++i) n.push_child({i, int(i)});
    n.delete_children_range(c.start, c.end);
    std::vector<uint32_t> got;
    for (const auto& ch : n.kids()) got.push_back(ch.slot);
    EXPECT_EQ(got, c.left) << c.start << ".." << c.end;
  }
  InternalNode<int> full;
  for (uint32_t i = 0; i < 12; ++i) full.push_child({i, 0});
  EXPECT_THROW(full.push_child({99, 0}), InvariantViolation);
}

TEST(BTreeNode, ParentSlotsRenumberedFromAPosition) {
  SolidTree t = build(100);  // root holds 10 internal nodes
  const auto& root = t.node(t.root());
  ASSERT_FALSE(root.leaf_children);
  // Scramble the slots, then renumber from 3: 0..2 keep their (wrong) values.
  auto& r = const_cast<InternalNode<ChunkCache>&>(root);
  for (size_t i = 0; i < r.len; ++i)
    const_cast<InternalNode<ChunkCache>&>(t.node(t.child_index(r, i).index)).parent_slot = 77;
  t.update_children_parent_slot(t.root(), 3);
  for (size_t i = 0; i < r.len; ++i) {
    EXPECT_EQ(t.node(t.child_index(r, i).index).parent_slot, i < 3 ? 77 : i) << i;
  }
  // Leaf children carry no slot: nothing to do and nothing breaks.
  t.update_children_parent_slot(t.child_index(r, 0).index, 0);
}

TEST(BTreeNode, PathLongerThanMaxDepthIsFatal) {
  Path p;
  // MAX_DEPTH entries still fit; the next push is the one that must throw.
  for (size_t i = 0; i < MAX_DEPTH; ++i) p.push({});
  try {
    p.push({});
    FAIL();
  } catch (const InvariantViolation& e) {
    EXPECT_STREQ(e.what(), kMsgUnwrapErr);
  }
}

}  // namespace btree_query_test
}  // namespace kesu::testing
