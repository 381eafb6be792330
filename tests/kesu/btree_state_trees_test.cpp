// The list, movable-list and tree-children instances with their finders.
// Identifier and key types are small stand-ins for the engine's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kesu/btree/state_trees.h"

namespace kesu::testing {
namespace btree_state_trees_test {

struct TestIdFull {
  uint64_t peer = 0;
  uint32_t lamport = 0;
  int32_t counter = 0;
};
std::string debug_string(const TestIdFull& id) {
  // The insertion test below expects this text, character for character, inside the error message
  // of the tree.
  return "IdFull { peer: " + std::to_string(id.peer) + ", lamport: " + std::to_string(id.lamport) +
         ", counter: " + std::to_string(id.counter) + " }";
}

struct TestIdLp {
  uint64_t peer = 0;
  uint32_t lamport = 1;
};

// Sort key: position bytes (unsigned, a proper prefix first), then lamport, then peer.
struct TestNodePosition {
  std::string position;
  uint32_t lamport = 0;
  uint64_t peer = 0;
  std::strong_ordering operator<=>(const TestNodePosition& o) const {
    // compare returns an int, which the comparison with 0 turns into an ordering. The fields used
    // here are the same ones the defaulted equality uses, so the two operators agree on which keys
    // are equal.
    if (auto c = position.compare(o.position); c != 0) return c <=> 0;
    if (auto c = lamport <=> o.lamport; c != 0) return c;
    return peer <=> o.peer;
  }
  bool operator==(const TestNodePosition& o) const = default;
};

struct TestTreeId {
  uint64_t peer = 0;
  int32_t counter = 0;
};

using List = ListStateTree<std::string, TestIdFull>;
using ListFinder = ListIndexFinder<std::string, TestIdFull>;
using Movable = MovableListTree<TestIdLp, TestIdFull>;
using Slots = IncludeDeadLenFinder<TestIdLp, TestIdFull>;
using Users = UserLenFinder<TestIdLp, TestIdFull>;
using Children = TreeChildrenTree<TestNodePosition, TestTreeId>;
using KeyFinder = NodePositionFinder<TestNodePosition, TestTreeId>;

List list_of(std::vector<std::string> vs) {
  List t;
  int32_t c = 0;
  // Lamport and counter both follow the index, and c moves on only after the push has used it.
  for (auto& v : vs) t.push({v, TestIdFull{1, uint32_t(c), c}}), ++c;
  return t;
}

TEST(ListStateTree, IndexFinderTable) {
  List t = list_of({"a", "b", "c"});
  struct Case {
    size_t index;
    std::string item;
    size_t offset;
    bool found;
  };
  // Items have length 1, so index 3 of three items answers c at offset 1, the place for appending,
  // and index 4 answers c at offset 2. Neither counts as found.
  const Case cases[] = {
      {0, "a", 0, true}, {2, "c", 0, true}, {3, "c", 1, false}, {4, "c", 2, false}};
  for (const auto& c : cases) {
    ListFinder f(c.index);
    auto r = t.query(f);
    ASSERT_TRUE(r);
    EXPECT_EQ(t.get_elem(r->cursor.leaf).v, c.item) << c.index;
    EXPECT_EQ(r->cursor.offset, c.offset) << c.index;
    EXPECT_EQ(r->found, c.found) << c.index;
  }
}

TEST(ListStateTree, InsertionAtAndPastTheEnd) {
  List t = list_of({"a", "b", "c"});
  // Index 3 equals the length: the cursor is c at offset 1 although nothing was found, and
  // inserting there appends.
  ListFinder f(3);
  t.insert_by_path(t.query(f)->cursor, {"d", {}});
  std::string all;
  for (const auto& e : t) all += e.v;
  EXPECT_EQ(all, "abcd");
  EXPECT_EQ(t.root_cache(), 4u);
  // The tree now holds four items, so index 5 gives d at offset 2. An item has length 1, which
  // makes that cursor invalid for an insertion, and the message reports both numbers.
  ListFinder g(5);  // two past the last item
  auto r = t.query(g);
  try {
    t.insert_by_path(r->cursor, {"e", {}});
    FAIL();
  } catch (const InvariantViolation& p) {
    EXPECT_STREQ(p.what(),
                 "elem.rle_len=1 but pos.offset=2 Elem:Elem { v: .., id: IdFull { peer: 0, "
                 "lamport: 0, counter: 0 } }");
  }
  List e;
  e.push({"x", {}});
  EXPECT_EQ(e.root_cache(), 1u);
}

TEST(ListStateTree, RandomInsertRemoveAgainstVector) {
  List t;
  std::vector<int> model;
  std::mt19937 rng(7);
  int next = 0;
  for (int step = 0; step < 3000; ++step) {
    // About two steps in three insert, so the list grows over the run; an empty model forces an
    // insertion because there is nothing to remove.
    if (model.empty() || rng() % 3 != 0) {
      // The extra 1 allows an index equal to the size, which appends.
      size_t i = rng() % (model.size() + 1);
      // A query on an empty tree returns no cursor, so the first element has to come in through
      // push.
      if (t.is_empty()) {
        t.push({std::to_string(next), {}});
      } else {
        ListFinder f(i);
        t.insert_by_path(t.query(f)->cursor, {std::to_string(next), {}});
      }
      // next advances here, after the tree has received the same number as text.
      model.insert(model.begin() + i, next++);
    } else {
      size_t i = rng() % model.size();
      ListFinder f(i);
      LeafIndex l = t.query(f)->cursor.leaf;
      // The rank must be read before the removal, while the leaf is still in the tree.
      EXPECT_EQ(t.index_of_leaf(l, [](uint64_t c) { return size_t(c); }), i);
      auto e = t.remove_leaf(l);
      ASSERT_EQ(e->v, std::to_string(model[i]));
      model.erase(model.begin() + i);
    }
    ASSERT_EQ(t.check_invariants(), "") << step;
    ASSERT_EQ(t.root_cache(), model.size());
  }
  size_t k = 0;
  // The steps above compare sizes, invariants and removed items; the full order is compared once,
  // here.
  for (const auto& e : t) EXPECT_EQ(e.v, std::to_string(model[k++]));
}

Movable slots(const std::vector<bool>& alive) {
  Movable t;
  uint64_t p = 0;
  for (bool a : alive) {
    MovableListItem<TestIdLp, TestIdFull> it;
    // Peers are handed out to live slots only. A vacant slot keeps pointed_by unset, which is what
    // leaves it out of user_len.
    if (a) it.pointed_by = TestIdLp{++p, 1};
    t.push(std::move(it));
  }
  return t;
}

TEST(MovableListTree, FinderTable) {
  Movable t = slots({true, false, true});
  EXPECT_EQ(t.root_cache(), (MovableListCache{3, 2}));
  EXPECT_EQ(debug_string(t.root_cache()), "Cache { include_dead_len: 3, user_len: 2 }");
  // Adding up include_dead_len before a leaf gives its slot number, vacant slots included,
  // whichever finder led to the leaf.
  auto slot_of = [&](LeafIndex l) {
    return t.index_of_leaf(l, [](const MovableListCache& c) { return size_t(c.include_dead_len); });
  };
  struct Case {
    bool by_user;
    size_t index;
    size_t slot;
    size_t offset;
    bool found;
  };
  // With slot 1 vacant, user index 1 skips to slot 2 while slot index 1 stops on the vacant slot.
  // User index 2 and slot index 3 both lie just past the end and answer slot 2 at offset 1.
  const Case cases[] = {
      {true, 0, 0, 0, true},  {true, 1, 2, 0, true},  {true, 2, 2, 1, false},
      {false, 1, 1, 0, true}, {false, 2, 2, 0, true}, {false, 3, 2, 1, false},
  };
  for (const auto& c : cases) {
    std::optional<QueryResult> r;
    if (c.by_user) {
      Users f(c.index);
      r = t.query(f);
    } else {
      Slots f(c.index);
      r = t.query(f);
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(slot_of(r->cursor.leaf), c.slot) << c.by_user << c.index;
    EXPECT_EQ(r->cursor.offset, c.offset) << c.by_user << c.index;
    EXPECT_EQ(r->found, c.found) << c.by_user << c.index;
  }
  // With no live slot even user index 0 lies past the end, so the answer is the last leaf at
  // offset 1, not found.
  Movable vacant = slots({false, false, false});
  Users f(0);
  auto r = vacant.query(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cursor.leaf, *vacant.last_leaf());
  EXPECT_EQ(r->cursor.offset, 1u);
  EXPECT_FALSE(r->found);
}

TEST(MovableListTree, SettingAndClearingPointedByMovesOnlyUserLen) {
  std::vector<bool> alive(200);
  // Slots 0, 3, 6 and so on up to 198 are vacant: 67 of the 200, which leaves 133 users.
  for (size_t i = 0; i < alive.size(); ++i) alive[i] = i % 3 != 0;
  Movable t = slots(alive);
  MovableListCache before = t.root_cache();
  Users f(50);
  LeafIndex l = t.query(f)->cursor.leaf;
  t.get_elem_mut(l).pointed_by.reset();
  // Editing the element leaves the caches above it stale until this call. The caller states the
  // difference itself: no slot came or went, and one user fewer.
  t.recursive_update_cache(l, MovableListCache{0, -1});
  EXPECT_EQ(t.root_cache(), (MovableListCache{before.include_dead_len, before.user_len - 1}));
  EXPECT_EQ(t.check_invariants(), "");
  t.get_elem_mut(l).pointed_by = TestIdLp{9, 9};
  t.recursive_update_cache(l, std::nullopt);  // recomputed from the leaf instead
  EXPECT_EQ(t.root_cache(), before);
  EXPECT_EQ(t.check_invariants(), "");
  // A slot inserted at a slot index is vacant: {1, 0} goes up.
  Slots s(17);
  t.insert_by_path(t.query(s)->cursor, MovableListItem<TestIdLp, TestIdFull>{});
  EXPECT_EQ(t.root_cache(), (MovableListCache{before.include_dead_len + 1, before.user_len}));
  EXPECT_EQ(t.check_invariants(), "");
}

std::shared_ptr<const TestNodePosition> key(std::string pos, uint32_t lamport = 1,
                                            uint64_t peer = 1) {
  return std::make_shared<const TestNodePosition>(TestNodePosition{pos, lamport, peer});
}

LeafIndex insert_child(Children& t, std::shared_ptr<const TestNodePosition> k, int32_t id) {
  // An empty tree gives the finder no leaf to answer with, so the first child is pushed.
  if (t.is_empty()) return t.push({k, TestTreeId{1, id}}).leaf;
  KeyFinder f(*k);
  auto r = t.query(f);
  // The cursor is used whether or not the key was found: in both cases it marks the place that
  // keeps the keys sorted.
  return t.insert_by_path(r->cursor, {k, TestTreeId{1, id}}).first.leaf;
}

TEST(TreeChildrenTree, KeyFinderTable) {
  Children t;
  // The children go in out of order and end up as b, d, f, with lamport 1 and peer 1 from the
  // defaults of key.
  for (const char* p : {"d", "b", "f"}) insert_child(t, key(p), 0);
  struct Case {
    const char* pos;
    uint32_t lamport;
    uint64_t peer;
    const char* at;
    size_t offset;
    bool found;
  };
  // Ties on the position bytes go to lamport, then peer. "d" with lamport 0 sorts before the
  // stored d and answers d at 0; "d" with peer 2 sorts after it and answers the next child, f at
  // 0. A key above the last one, "z", answers f at offset 1.
  const Case cases[] = {
      {"a", 1, 1, "b", 0, false}, {"b", 1, 1, "b", 0, true},  {"c", 1, 1, "d", 0, false},
      {"d", 0, 1, "d", 0, false}, {"d", 1, 2, "f", 0, false}, {"z", 1, 1, "f", 1, false},
      {"", 0, 0, "b", 0, false},  {"f", 1, 1, "f", 0, true},
  };
  for (const auto& c : cases) {
    TestNodePosition target{c.pos, c.lamport, c.peer};
    KeyFinder f(target);
    auto r = t.query(f);
    ASSERT_TRUE(r);
    EXPECT_EQ(t.get_elem(r->cursor.leaf).pos->position, c.at) << c.pos;
    EXPECT_EQ(r->cursor.offset, c.offset) << c.pos;
    EXPECT_EQ(r->found, c.found) << c.pos;
  }
  // An insertion with an equal key goes before the existing child.
  LeafIndex dup = insert_child(t, key("d"), 99);
  // The order is now b, new d, old d, f, so the new child has rank 1.
  EXPECT_EQ(t.index_of_leaf(dup, [](const auto& c) { return c.len; }), 1u);
}

TEST(TreeChildrenTree, ChildrenInAnyOrderComeOutSorted) {
  Children t;
  std::vector<std::string> keys;
  std::mt19937 rng(3);
  std::vector<std::pair<LeafIndex, std::string>> leaves;
  for (int i = 0; i < 400; ++i) {
    std::string k(1 + rng() % 4, ' ');
    // Up to four letters out of six make repeated strings likely. The loop number used as lamport
    // keeps the full keys distinct all the same.
    for (auto& ch : k) ch = char('a' + rng() % 6);
    keys.push_back(k);
    leaves.push_back({insert_child(t, key(k, uint32_t(i)), i), k});
    ASSERT_EQ(t.check_invariants(), "") << i;
  }
  std::vector<std::string> sorted = keys, seen;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& e : t) seen.push_back(e.pos->position);
  // sorted is ordered by the strings alone. That is enough here, since children with equal strings
  // look the same in this comparison.
  EXPECT_EQ(seen, sorted);
  EXPECT_EQ(t.root_cache().len, 400u);
  EXPECT_EQ(t.root_cache().range->first->position, sorted.front());
  EXPECT_EQ(t.root_cache().range->second->position, sorted.back());
  // Delete every child in random order; ranks stay exact.
  std::shuffle(leaves.begin(), leaves.end(), rng);
  for (size_t i = 0; i < leaves.size(); ++i) {
    auto [l, k] = leaves[i];
    size_t rank = t.index_of_leaf(l, [](const auto& c) { return c.len; });
    EXPECT_EQ(t.get_elem(l).pos->position, k);
    size_t below = 0;
    // Counts the children that sort before k, by string and then by lamport. Peer is left out
    // because it is 1 for every key here. The sum over the whole tree is slow but does not rely on
    // the caches being tested.
    for (const auto& e : t)
      below += e.pos->position < k || (e.pos->position == k && &e != &t.get_elem(l) &&
                                       e.pos->lamport < t.get_elem(l).pos->lamport);
    EXPECT_EQ(rank, below);
    ASSERT_TRUE(t.remove_leaf(l));
    ASSERT_EQ(t.check_invariants(), "") << i;
  }
  EXPECT_TRUE(t.is_empty());
  EXPECT_FALSE(t.root_cache().range);
  EXPECT_EQ(t.root_cache().len, 0u);
}

TEST(TreeChildrenTree, TwelfthChildSplitsTheRootAndKeysAreShared) {
  Children t;
  auto first = key("a");
  insert_child(t, first, 0);
  for (int i = 1; i < 12; ++i) insert_child(t, key(std::string(1, char('a' + i))), i);
  const auto& root = t.node(t.root());
  // Eleven children still fit under one node; the twelfth makes the root split.
  ASSERT_EQ(root.len, 2);
  // Added in order, at the end: the left node stays full.
  EXPECT_EQ(t.node(t.child_index(root, 0).index).len, 11);
  EXPECT_EQ(t.node(t.child_index(root, 1).index).len, 1);
  EXPECT_EQ(t.root_cache().len, 12u);
  EXPECT_EQ(t.root_cache().range->first, first);  // the very key, not a copy
  EXPECT_EQ(t.root_cache().range->second->position, "l");
  // One reference is this variable and one is held by the child, so a count above 2 shows that the
  // caches share the key as well.
  EXPECT_GT(first.use_count(), 2);
  // Removing every child releases every cache reference to the key.
  while (auto l = t.first_leaf()) t.remove_leaf(*l);
  // Only the variable above may still hold the key; a higher count would mean that some cache kept
  // it after its children were gone.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_FALSE(t.root_cache().range);
}

}  // namespace btree_state_trees_test
}  // namespace kesu::testing
