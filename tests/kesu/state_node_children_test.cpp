// Tree children in both forms (sorted vector, B-tree with a leaf index):
// order, ranks and removal against a sorted model while a parent's children
// cross the vector bound in both directions, and the tree state's moves
// over parents in either form.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "kesu/state/node_children.h"
#include "kesu/state/tree_state.h"

namespace kesu::testing {
namespace state_node_children_test {

using Model = std::vector<std::pair<NodePosition, TreeID>>;

NodePosition pos(std::string bytes, Lamport lamport = 1, PeerID peer = 1) {
  return {Bytes(bytes.begin(), bytes.end()), IdLp{lamport, peer}};
}

std::vector<TreeID> ids_of(const NodeChildren& c) {
  std::vector<TreeID> out;
  for (const auto& e : c) out.push_back(e.id);
  return out;
}

void expect_same(const NodeChildren& c, const Model& m, const std::string& where) {
  ASSERT_EQ(c.TEST_check(), "") << where;
  ASSERT_EQ(c.size(), m.size()) << where;
  std::vector<TreeID> want;
  for (const auto& [p, id] : m) want.push_back(id);
  ASSERT_EQ(ids_of(c), want) << where;
  for (size_t i = 0; i < m.size(); ++i) ASSERT_EQ(c.index_of(m[i].second), i) << where;
}

void model_insert(Model& m, const NodePosition& p, TreeID id) {
  auto at = std::lower_bound(m.begin(), m.end(), p,
                             [](const auto& e, const NodePosition& k) { return e.first < k; });
  m.insert(at, {p, id});
}

void model_erase(Model& m, TreeID id) {
  m.erase(std::remove_if(m.begin(), m.end(), [&](const auto& e) { return e.second == id; }),
          m.end());
}

TEST(NodeChildren, EdgesOfTheOrderInBothForms) {
  // Sixteen children stay a vector; the seventeenth makes the B-tree.
  for (size_t n : {size_t{5}, size_t{40}}) {
    NodeChildren c;
    Model m;
    for (size_t i = 0; i < n; ++i) {
      // Equal bytes everywhere: Lamport and then peer decide.
      NodePosition p = pos("\x80", Lamport(i % 3), PeerID(100 - i));
      c.insert_child(p, TreeID{1, int32_t(i)});
      model_insert(m, p, TreeID{1, int32_t(i)});
    }
    EXPECT_EQ(c.is_btree(), n > NodeChildren::kMaxVecLen);
    // Before every child, after every child.
    c.insert_child(pos(""), TreeID{2, 0});
    model_insert(m, pos(""), TreeID{2, 0});
    c.insert_child(pos("\xff"), TreeID{2, 1});
    model_insert(m, pos("\xff"), TreeID{2, 1});
    EXPECT_EQ(c.index_of(TreeID{2, 0}), 0u);
    EXPECT_EQ(c.index_of(TreeID{2, 1}), m.size() - 1);
    expect_same(c, m, "n=" + std::to_string(n));
    // An id that is not there changes nothing and has no index.
    c.delete_child(TreeID{9, 9});
    EXPECT_FALSE(c.index_of(TreeID{9, 9}));
    expect_same(c, m, "absent");
  }
}

TEST(NodeChildren, SeventeenthChildConvertsAndTheFormStays) {
  NodeChildren c;
  for (int i = 0; i < 16; ++i) c.insert_child(pos(std::string(1, char('a' + i))), TreeID{1, i});
  EXPECT_FALSE(c.is_btree());
  c.insert_child(pos("a0"), TreeID{1, 16});  // between "a" and "b"
  ASSERT_TRUE(c.is_btree());
  EXPECT_EQ(c.index_of(TreeID{1, 16}), 1u);
  EXPECT_EQ(c.TEST_check(), "");
  // Emptied one by one (the last removal empties the tree's only node).
  for (int i = 0; i <= 16; ++i) {
    c.delete_child(TreeID{1, i});
    ASSERT_EQ(c.TEST_check(), "") << i;
  }
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(c.is_btree());
  EXPECT_FALSE(c.begin() != nullptr);
  c.insert_child(pos("q"), TreeID{3, 3});
  EXPECT_EQ(ids_of(c), (std::vector<TreeID>{{3, 3}}));
}

TEST(NodeChildren, RandomInsertsAndRemovesAgainstAModel) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    NodeChildren c;
    Model m;
    int32_t next = 0;
    Lamport lamport = 0;
    // Grow past the bound, shrink well below it, grow again: the B-tree
    // form splits, underflows, merges and drops emptied nodes on the way.
    for (size_t target : {size_t{30}, size_t{3}, size_t{150}, size_t{10}, size_t{60}, size_t{0}}) {
      while (m.size() != target) {
        bool grow = m.size() < target ? rng() % 4 != 0 : rng() % 4 == 0;
        if (grow || m.empty()) {
          std::string b(1 + rng() % 2, ' ');
          for (auto& ch : b) ch = char('a' + rng() % 4);  // many equal byte strings
          NodePosition p = pos(b, ++lamport % 7, rng() % 3);
          bool taken = std::any_of(m.begin(), m.end(), [&](const auto& e) { return e.first == p; });
          if (taken) continue;
          TreeID id{7, next++};
          c.insert_child(p, id);
          model_insert(m, p, id);
        } else {
          TreeID id = m[rng() % m.size()].second;
          c.delete_child(id);
          model_erase(m, id);
        }
        expect_same(c, m, "seed " + std::to_string(seed) + " size " + std::to_string(m.size()));
      }
    }
  }
}

// The tree state over a few parents, each crossing the bound: every move
// takes a child out of one parent's collection and into another's.
TEST(NodeChildren, TreeStateMovesAgainstAParentModel) {
  std::mt19937 rng(11);
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("t", ContainerType::Kind::Tree));
  TreeState s(idx);
  std::map<TreeID, std::pair<TreeParentId, NodePosition>> model;
  std::vector<TreeID> nodes;
  Counter counter = 0;
  Lamport lamport = 0;
  auto parents = [&] {
    // The top level and the first three nodes take every child.
    std::vector<TreeParentId> out{TreeParentId::root(), TreeParentId::deleted()};
    for (size_t i = 0; i < 3 && i < nodes.size(); ++i) out.push_back(TreeParentId::of(nodes[i]));
    return out;
  };
  std::map<std::pair<int, int32_t>, bool> was_btree;  // by (parent kind, node counter)
  size_t shrunk_below = 0;
  auto check = [&](int step) {
    for (const TreeParentId& p : parents()) {
      const NodeChildren& c = s.children(p);
      bool& big = was_btree[{int(p.kind), p.node.counter}];
      if (big && c.size() < NodeChildren::kMaxVecLen) ++shrunk_below;
      big = big || c.is_btree();
      Model want;
      for (const auto& [id, rec] : model)
        if (rec.first == p) model_insert(want, rec.second, id);
      SCOPED_TRACE("step " + std::to_string(step));
      expect_same(s.children(p), want, "parent");
      if (p.kind != TreeParentId::Kind::Deleted) {
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(s.index_of(want[i].second), i);
      }
    }
  };
  for (int step = 0; step < 1500; ++step) {
    // Mostly creations early on, mostly moves later.
    bool create = nodes.size() < 3 || rng() % 100 < (step < 600 ? 60 : 10);
    TreeID target = create ? TreeID{1, counter} : nodes[rng() % nodes.size()];
    auto ps = parents();
    // Later on most moves go to the top level, so the other parents shrink
    // back below the vector bound.
    TreeParentId parent = step >= 600 && rng() % 100 < 85 ? ps[0] : ps[rng() % ps.size()];
    if (!create && s.is_ancestor_of(target, parent)) continue;
    std::string b(1, char('a' + rng() % 5));
    IdFull op{PeerID(1 + rng() % 2), ++lamport, counter++};
    ASSERT_TRUE(s.mov(target, parent, op, Bytes(b.begin(), b.end()), true).ok());
    if (create) nodes.push_back(target);
    model[target] = {parent, pos(b, op.lamport, op.peer)};
    if (step % 5 == 0) check(step);
  }
  // Every parent went past the vector bound, and some came back below it.
  EXPECT_EQ(was_btree.size(), 5u);
  for (const auto& [p, big] : was_btree) EXPECT_TRUE(big) << p.first << " " << p.second;
  EXPECT_GT(shrunk_below, 0u);
  // The value lists the live nodes in sibling order under their parents.
  KesuValue v = s.get_value();
  size_t top = 0;
  for (const auto& [id, rec] : model) top += rec.first == TreeParentId::root();
  EXPECT_EQ(v.as_list().size(), top);
}

// A removal whose index entry names a leaf that is gone (the hook frees the
// leaf and keeps the entry) takes nothing else with it: the entry goes, the
// other children keep their order and indexes, as when the vector form is
// asked to remove a child it does not hold, and the id can be placed again.
TEST(NodeChildren, RemovingAChildWhoseLeafIsGone) {
  struct Case {
    size_t n, victim;  // children, the victim's index among them
  } cases[] = {{17, 0}, {17, 16}, {40, 20}, {200, 0}, {200, 123}, {200, 199}};
  for (const auto& c : cases) {
    const std::string at = "n=" + std::to_string(c.n) + " victim " + std::to_string(c.victim);
    NodeChildren ch;
    Model m;
    for (size_t i = 0; i < c.n; ++i) {
      NodePosition p = pos(std::string(1, char('a' + i % 20)), Lamport(i), 1);
      ch.insert_child(p, TreeID{1, int32_t(i)});
      model_insert(m, p, TreeID{1, int32_t(i)});
    }
    const TreeID victim = m[c.victim].second;
    ASSERT_TRUE(ch.TEST_orphan_index_entry(victim)) << at;
    model_erase(m, victim);
    EXPECT_FALSE(ch.index_of(victim)) << at;
    EXPECT_EQ(ch.size(), c.n - 1) << at;
    EXPECT_EQ(ch.TEST_check(), "leaf index and tree differ in size") << at;
    ch.delete_child(victim);
    expect_same(ch, m, at + " removed");
    ch.delete_child(victim);
    expect_same(ch, m, at + " removed again");
    NodePosition back = pos("b", Lamport(100000), 2);
    ch.insert_child(back, victim);
    model_insert(m, back, victim);
    expect_same(ch, m, at + " placed again");
  }
  // The vector form has no leaves to lose.
  NodeChildren small;
  small.insert_child(pos("a"), TreeID{1, 0});
  EXPECT_FALSE(small.TEST_orphan_index_entry(TreeID{1, 0}));
  EXPECT_EQ(small.index_of(TreeID{1, 0}), 0u);
}

// Through the tree state: a node whose entry under its parent names a freed
// leaf has no index, and moving it takes it out of that parent (the entry
// goes) and places it under the new one; every list reads as the model.
TEST(NodeChildren, TreeStateMovesANodeWhoseLeafIsGone) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("t", ContainerType::Kind::Tree));
  TreeState s(idx);
  std::vector<TreeID> nodes;
  for (int32_t i = 0; i < 20; ++i) {
    TreeID t{1, i};
    std::string b(1, char('a' + i));
    ASSERT_TRUE(
        s.mov(t, TreeParentId::root(), {1, Lamport(i), i}, Bytes(b.begin(), b.end()), true).ok());
    nodes.push_back(t);
  }
  ASSERT_TRUE(s.children(TreeParentId::root()).is_btree());
  const TreeID lost = nodes[7];
  ASSERT_TRUE(s.TEST_children(TreeParentId::root()).TEST_orphan_index_entry(lost));
  EXPECT_FALSE(s.index_of(lost));
  ASSERT_TRUE(s.mov(lost, TreeParentId::of(nodes[0]), {1, 50, 50}, std::nullopt, true).ok());
  EXPECT_EQ(s.index_of(lost), 0u);
  EXPECT_EQ(ids_of(s.children(TreeParentId::of(nodes[0]))), std::vector<TreeID>{lost});
  const NodeChildren& top = s.children(TreeParentId::root());
  EXPECT_EQ(top.TEST_check(), "");
  std::vector<TreeID> rest = nodes;
  rest.erase(rest.begin() + 7);
  EXPECT_EQ(ids_of(top), rest);
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(s.index_of(rest[i]), i);
  EXPECT_EQ(s.get_value().as_list().size(), rest.size());
}

}  // namespace state_node_children_test
}  // namespace kesu::testing
