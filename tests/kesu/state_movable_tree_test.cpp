// Movable list and tree states: moves, last-writer-wins of positions and
// values, cycle refusal, and random operations against plain models.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "kesu/common/internal_error.h"
#include "state_test_util.h"

namespace kesu::testing {
namespace state_movable_tree_test {

// Drives MovableListState and TreeState with local operations and imported or checked-out diffs,
// and compares their reads with small models. In the movable list, items are positions and
// elements are the things placed on them, so an imported move adds an item and points the element
// at it, leaving the old item dead. The tree tests keep a parent map and walk it upwards to
// foresee cycles and hidden subtrees. Events from the random imports are replayed on the earlier
// contents as well, so state and events are checked apart from each other.
ContainerIdx root(SharedArena& a, std::string_view n, ContainerType::Kind k) {
  return a.register_container(ContainerID::root(n, k));
}

// One insertion by peer 1 at Lamport 0 yields three elements with consecutive ids: A is (0, 1), B
// is (1, 1) and C is (2, 1). The tests below name elements by these ids.
MovableListState abc(ContainerIdx ml) {
  MovableListState s(ml);
  s.apply_local_op(raw(ml, {1, 0, 0}, ListInsertOp{0, 3, 0}, {str("A"), str("B"), str("C")}));
  return s;
}

TEST(MovableListState, LocalMoves) {
  SharedArena a;
  ContainerIdx ml = root(a, "ml", ContainerType::Kind::MovableList);
  struct Case {
    uint32_t from, to;
    std::vector<std::string> expect;
  };
  // `to` is the index after the element has been taken out. For 0 to 2, removing A leaves B, C,
  // and index 2 is then the end.
  const Case cases[] = {{0, 2, {"B", "C", "A"}}, {2, 0, {"C", "A", "B"}}, {1, 1, {"A", "B", "C"}}};
  for (const auto& c : cases) {
    MovableListState s = abc(ml);
    IdLp elem{c.from, 1};  // the element inserted at index `from`
    // Lamport 10 is above the 0 to 2 of the insertions, so the move is newer than the position it
    // replaces.
    s.apply_local_op(raw(ml, {2, 10, 0}, ListMoveOp{c.from, elem, c.to}));
    std::vector<KesuValue> want;
    for (const auto& e : c.expect) want.push_back(str(e));
    EXPECT_EQ(list_of(s.get_value()), want) << c.from << "->" << c.to;
    EXPECT_EQ(s.len_with_dead(), 3u);  // the old position goes, the new one comes
  }
}

TEST(MovableListState, RemoteMoveWinsOrLoses) {
  SharedArena a;
  ContainerIdx ml = root(a, "ml", ContainerType::Kind::MovableList);
  MovableListState s = abc(ml);
  // Adds an item with the operation's id after three items, then points element A at it. The
  // `false` flag and the missing value id leave the element's value alone, so only its position is
  // contested.
  auto move_a_to_end = [&](IdFull op) {
    MovableListInnerDelta d;
    d.list.push_back({MovableListListItem::Kind::Retain, 3, {}});
    d.list.push_back({MovableListListItem::Kind::Insert, 0, {op}});
    d.elements.emplace(IdLp{0, 1}, ElementDelta{op.idlp(), KesuValue(), false, std::nullopt});
    return s.apply_diff_and_convert(std::move(d), DiffMode::Import);
  };
  // Taken before the move, so that the event alone has to turn A, B, C into B, C, A.
  std::vector<KesuValue> model = list_of(s.get_value());
  ListDelta ev = move_a_to_end({2, 7, 0});
  apply_list_delta(model, ev);
  EXPECT_EQ(list_of(s.get_value()), (std::vector<KesuValue>{str("B"), str("C"), str("A")}));
  EXPECT_EQ(model, list_of(s.get_value()));
  // An older concurrent move loses: nothing changes, its position stays dead.
  ListDelta lost = move_a_to_end({3, 5, 0});
  EXPECT_TRUE(lost.is_empty());
  EXPECT_EQ(list_of(s.get_value()), (std::vector<KesuValue>{str("B"), str("C"), str("A")}));
  // Three inserted items plus one for each imported move, the losing one included. A's first
  // position and the item from Lamport 5 are dead but still counted, since later diffs count
  // across them.
  EXPECT_EQ(s.len_with_dead(), 5u);
}

// An item is the insertion or the move of one element. A diff that places a
// second element on an item a live element holds (a history that names a
// move's item as an element) is refused; taken, it left the item held by an
// element the state then dropped, and every read of the list failed.
TEST(MovableListState, AnItemAnotherElementHoldsIsRefused) {
  SharedArena a;
  ContainerIdx ml = root(a, "ml", ContainerType::Kind::MovableList);
  MovableListState s = abc(ml);
  const IdFull move{2, 7, 0};  // A moved to the end: its item is the move's id
  MovableListInnerDelta d;
  d.list.push_back({MovableListListItem::Kind::Retain, 3, {}});
  d.list.push_back({MovableListListItem::Kind::Insert, 0, {move}});
  d.elements.emplace(IdLp{0, 1}, ElementDelta{move.idlp(), KesuValue(), false, std::nullopt});
  // This first diff is an ordinary move and must be accepted, so that A really holds the item when
  // the second diff names it.
  s.apply_diff(std::move(d), DiffMode::Checkout);
  ASSERT_EQ(list_of(s.get_value()), (std::vector<KesuValue>{str("B"), str("C"), str("A")}));
  // There is no list part: the claim only declares a new element X whose id and position are both
  // the move's id, and that item is already held by A.
  MovableListInnerDelta claim;
  claim.elements.emplace(move.idlp(), ElementDelta{move.idlp(), str("X"), true, IdLp{9, 2}});
  EXPECT_THROW(s.apply_diff(std::move(claim), DiffMode::Checkout), InternalError);
}

TEST(MovableListState, RandomLocalOperationsAgreeWithAVector) {
  SharedArena a;
  ContainerIdx ml = root(a, "ml", ContainerType::Kind::MovableList);
  MovableListState s(ml);
  // The order of the vector is the visible order. The element id is kept next to the value because
  // moves and sets name the element by id and not just by index.
  std::vector<std::pair<IdLp, int>> model;  // element id, value
  std::mt19937 rng(3);
  Lamport lamport = 0;
  for (int step = 0; step < 2000; ++step) {
    IdFull op{1 + rng() % 3, lamport, int32_t(step)};
    // An empty list leaves nothing to delete, move or set, so the step has to insert.
    int kind = model.empty() ? 0 : int(rng() % 4);
    if (kind == 0) {
      uint32_t pos = uint32_t(rng() % (model.size() + 1));
      size_t n = 1 + rng() % 3;
      std::vector<KesuValue> vs;
      for (size_t k = 0; k < n; ++k) {
        // At most three values are inserted per step, so step 4 gives 40 to 42 and cannot clash
        // with step 5.
        vs.push_back(KesuValue(step * 10 + int(k)));
        model.insert(model.begin() + pos + long(k),
                     {IdLp{Lamport(lamport + k), op.peer}, step * 10 + int(k)});
      }
      s.apply_local_op(raw(ml, op, ListInsertOp{0, uint32_t(n), pos}, vs));
      // An insertion uses one Lamport per value. Three values at Lamport 10 take 10, 11 and 12, so
      // the next operation must start at 13 to keep element ids unique.
      lamport += uint32_t(n);
    } else if (kind == 1) {
      size_t pos = rng() % model.size();
      s.apply_local_op(raw(ml, op, DeleteOp{{}, int64_t(pos), 1}));
      model.erase(model.begin() + long(pos));
      ++lamport;
    } else if (kind == 2) {
      uint32_t from = uint32_t(rng() % model.size()), to = uint32_t(rng() % model.size());
      s.apply_local_op(raw(ml, op, ListMoveOp{from, model[from].first, to}));
      auto e = model[from];
      // Erasing before inserting gives `to` the same meaning as in the state: an index in the list
      // without the moved element. It stays valid at the last index, where it means the end.
      model.erase(model.begin() + from);
      model.insert(model.begin() + to, e);
      ++lamport;
    } else {
      size_t at = rng() % model.size();
      // The set names the element by id, so it carries no index; `at` only picks one from the
      // model.
      s.apply_local_op(raw(ml, op, ListSetOp{model[at].first, KesuValue(-step)}));
      model[at].second = -step;
      ++lamport;
    }
    std::vector<KesuValue> want;
    for (auto& [id, v] : model) want.push_back(KesuValue(v));
    ASSERT_EQ(list_of(s.get_value()), want) << step;
    ASSERT_EQ(s.len_with_dead(), model.size());  // local moves leave no dead position
  }
}

TEST(MovableListState, RandomImportedDiffsAgreeWithAModelAndTheirEvents) {
  SharedArena a;
  ContainerIdx ml = root(a, "ml", ContainerType::Kind::MovableList);
  MovableListState s(ml);
  struct Elem {
    // Position and value have separate stamps, since a move and a set of the same element are
    // settled independently.
    IdLp pos, value_id;
    int value;
  };
  std::vector<IdLp> items;  // every position, dead ones included
  std::map<IdLp, Elem> elems;
  std::mt19937 rng(21);
  // An item is visible only if some element has it as its current position. Dead items match no
  // element and drop out of the result.
  auto visible = [&] {
    std::vector<KesuValue> out;
    for (const IdLp& it : items)
      for (auto& [id, e] : elems)
        if (e.pos == it) out.push_back(KesuValue(e.value));
    return out;
  };
  for (int step = 0; step < 800; ++step) {
    // Lamports are drawn at random instead of rising, so older operations often arrive after newer
    // ones and must lose.
    IdFull op{1 + rng() % 3, Lamport(rng() % 400), int32_t(step)};
    // An id names one item, so a repeated one is skipped. The elements are searched too, because
    // an element that has moved can outlive the item it was inserted with.
    if (std::find(items.begin(), items.end(), op.idlp()) != items.end() || elems.count(op.idlp()))
      continue;
    MovableListInnerDelta d;
    int kind = elems.empty() ? 0 : int(rng() % 4);
    // The index counts dead items as well, as the retain lengths of a diff do.
    size_t i = rng() % (items.size() + 1);
    // Changes the diff and the model together; a retain of zero items is left out.
    auto insert_at = [&](size_t at) {
      if (at > 0) d.list.push_back({MovableListListItem::Kind::Retain, at, {}});
      d.list.push_back({MovableListListItem::Kind::Insert, 0, {op}});
      items.insert(items.begin() + long(at), op.idlp());
    };
    auto pick = [&] {
      auto it = elems.begin();
      std::advance(it, rng() % elems.size());
      return it->first;
    };
    if (kind == 0) {
      insert_at(i);
      d.elements.emplace(op.idlp(), ElementDelta{op.idlp(), KesuValue(step), true, op.idlp()});
      elems[op.idlp()] = {op.idlp(), op.idlp(), step};
    } else if (kind == 1) {
      IdLp e = pick();
      insert_at(i);
      d.elements.emplace(e, ElementDelta{op.idlp(), KesuValue(), false, std::nullopt});
      // The new item was added above whether or not the move wins. If the element sits at (30, 1)
      // and the move is (12, 2), the item stays in the list as a dead one.
      if (elems[e].pos < op.idlp()) elems[e].pos = op.idlp();
    } else if (kind == 2) {
      IdLp e = pick();
      d.elements.emplace(e, ElementDelta{std::nullopt, KesuValue(-step), true, op.idlp()});
      // Only the value's stamp is compared, and the position is carried over, so a set can win on
      // an element whatever the age of its last move.
      if (elems[e].value_id < op.idlp()) elems[e] = {elems[e].pos, op.idlp(), -step};
    } else {
      if (items.empty()) continue;
      size_t at = rng() % items.size();
      if (at > 0) d.list.push_back({MovableListListItem::Kind::Retain, at, {}});
      d.list.push_back({MovableListListItem::Kind::Delete, 1, {}});
      IdLp gone = items[at];
      items.erase(items.begin() + long(at));
      // Deleting a live item drops the element on it; deleting a dead one matches no element and
      // changes nothing visible.
      std::erase_if(elems, [&](const auto& e) { return e.second.pos == gone; });
    }
    std::vector<KesuValue> old = list_of(s.get_value());
    ListDelta ev = s.apply_diff_and_convert(std::move(d), DiffMode::Import);
    apply_list_delta(old, ev);
    std::vector<KesuValue> want = visible();
    ASSERT_EQ(list_of(s.get_value()), want) << step;
    ASSERT_EQ(old, want) << step;
    // Dead positions have to agree too, or the retain lengths of later diffs would land on the
    // wrong items.
    ASSERT_EQ(s.len_with_dead(), items.size());
  }
}

// ---- tree ------------------------------------------------------------------------

IdFull opn(uint64_t p, uint32_t l) {
  // The counter equals the Lamport, which keeps the ids in these tests short to write.
  return {p, l, int32_t(l)};
}
// A one-byte position among siblings; the smaller byte comes first.
Bytes pos(uint8_t b) {
  return Bytes{b};
}

TEST(TreeState, CyclesAndMissingParentsAreRefused) {
  SharedArena a;
  ContainerIdx t = root(a, "t", ContainerType::Kind::Tree);
  TreeState s(t);
  // The three nodes form a chain, with g under c and c under r, so that a cycle can be tried at
  // distance zero, one and two.
  TreeID r{1, 0}, c{1, 1}, g{1, 2};
  ASSERT_TRUE(s.mov(r, TreeParentId::root(), opn(1, 0), pos(0x80), true).ok());
  ASSERT_TRUE(s.mov(c, TreeParentId::of(r), opn(1, 1), pos(0x80), true).ok());
  ASSERT_TRUE(s.mov(g, TreeParentId::of(c), opn(1, 2), pos(0x80), true).ok());
  struct Case {
    TreeID target;
    TreeParentId parent;
    KesuTreeErrorKind error;
  };
  // Moving r under g would close a loop because g's ancestors are c and then r. The last row names
  // a parent that the tree does not hold.
  const Case cases[] = {
      {r, TreeParentId::of(r), KesuTreeErrorKind::CyclicMoveError},
      {r, TreeParentId::of(g), KesuTreeErrorKind::CyclicMoveError},
      {c, TreeParentId::of(g), KesuTreeErrorKind::CyclicMoveError},
      {c, TreeParentId::of({9, 9}), KesuTreeErrorKind::TreeNodeParentNotFound},
  };
  // The tree is read once and reused for all cases, so a refused move that left a trace would also
  // fail the cases after it.
  KesuValue before = s.get_value();
  for (const auto& cs : cases) {
    auto op = std::make_shared<const TreeOp>(TreeOp{
        TreeOp::Kind::Move, cs.target,
        cs.parent.is_node() ? std::optional<TreeID>(cs.parent.node) : std::nullopt, pos(0x90)});
    auto res = s.apply_local_op(raw(t, opn(2, 10), op));
    // A local move reports the refusal to its caller, unlike the imported one below.
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().kind(), KesuErrorKind::TreeError);
    EXPECT_EQ(s.get_value(), before);
    // Imported, the same move is dropped without an event.
    TreeDelta d{
        {TreeDeltaItem{cs.target, TreeDeltaItem::Action::Move, cs.parent, pos(0x90), opn(2, 11)}}};
    EXPECT_TRUE(s.apply_diff_and_convert(d, DiffMode::Import).empty());
    EXPECT_EQ(s.get_value(), before);
  }
}

TEST(TreeState, SiblingOrderAndDeletion) {
  SharedArena a;
  ContainerIdx t = root(a, "t", ContainerType::Kind::Tree);
  TreeState s(t);
  // Both this node and the next have position 0x80 and Lamport 3, so the peers 5 and 4 decide, and
  // the node moved by peer 4 comes first. The third node has position 0x70 and precedes both.
  ASSERT_TRUE(s.mov({1, 0}, TreeParentId::root(), opn(5, 3), pos(0x80), true).ok());
  ASSERT_TRUE(s.mov({2, 0}, TreeParentId::root(), opn(4, 3), pos(0x80), true)
                  .ok());  // same index, smaller peer
  ASSERT_TRUE(s.mov({3, 0}, TreeParentId::root(), opn(1, 1), pos(0x70), true).ok());
  EXPECT_EQ(s.index_of({3, 0}), 0u);
  EXPECT_EQ(s.index_of({2, 0}), 1u);
  EXPECT_EQ(s.index_of({1, 0}), 2u);
  auto del = std::make_shared<const TreeOp>(TreeOp{TreeOp::Kind::Delete, {2, 0}, std::nullopt, {}});
  auto r = s.apply_local_op(raw(t, opn(1, 9), del));
  ASSERT_TRUE(r.ok());
  // Deleting a node also reports the map container that shares its peer and counter, so the caller
  // learns that this child is gone.
  EXPECT_EQ(*r, std::vector<ContainerID>{ContainerID::normal(2, 0, ContainerType::Kind::Map)});
  // The node is still known and answers as deleted, while it has no sibling index and is absent
  // from the value and the diff.
  EXPECT_EQ(s.is_node_deleted({2, 0}), true);
  EXPECT_FALSE(s.index_of({2, 0}));
  EXPECT_EQ(s.get_value().as_list().size(), 2u);
  EXPECT_EQ(s.to_diff().size(), 2u);
}

TEST(TreeState, UncreateLeavesNoEntryUnderTheDeletedParent) {
  SharedArena a;
  ContainerIdx t = root(a, "t", ContainerType::Kind::Tree);
  TreeState s(t);
  ASSERT_TRUE(s.mov({1, 0}, TreeParentId::deleted(), opn(1, 0), std::nullopt, false).ok());
  // Makes sure that the deleted parent does have a child row at first; otherwise finding none at
  // the end would prove nothing.
  ASSERT_EQ(s.children(TreeParentId::deleted()).size(), 1u);
  // Taking back the creation must forget the node altogether, whereas a delete keeps it under the
  // deleted parent.
  s.apply_diff(TreeDelta{{TreeDeltaItem{{1, 0}, TreeDeltaItem::Action::UnCreate, {}, {}, {}}}},
               DiffMode::Checkout);
  EXPECT_TRUE(s.is_empty());
  EXPECT_TRUE(s.children(TreeParentId::deleted()).empty());
  EXPECT_TRUE(s.snapshot_order().empty());
}

TEST(TreeState, RandomImportedMovesAgreeWithAParentMapAndTheirEvents) {
  SharedArena a;
  ContainerIdx t = root(a, "t", ContainerType::Kind::Tree);
  TreeState s(t);
  // Node -> parent (nullopt: root); deleted nodes live under kDeleted.
  const TreeID kDeleted{UINT64_MAX, INT32_MAX};
  std::map<TreeID, std::optional<TreeID>> model, seen;  // model: truth; seen: from events
  std::set<TreeID> ever_dead;                           // hidden subtrees change without events
  std::mt19937 rng(9);
  // Climbs from a node to the root. A node is alive only if no ancestor is deleted, so a child of
  // a deleted node is dead although its own parent entry is unchanged. The guard bounds the climb,
  // should the map ever hold a loop.
  auto alive = [&](std::map<TreeID, std::optional<TreeID>>& m, TreeID n) {
    for (int guard = 0; guard < 1000; ++guard) {
      auto it = m.find(n);
      if (it == m.end()) return false;
      if (!it->second) return true;
      if (*it->second == kDeleted) return false;
      n = *it->second;
    }
    return false;
  };
  for (uint32_t step = 0; step < 1500; ++step) {
    // The Lamport rises with the step, so each operation is newer than those before it and only a
    // cycle can make the model refuse one.
    IdFull op{1 + rng() % 3, step, int32_t(step)};
    std::vector<TreeID> nodes;
    for (auto& [n, p] : model) nodes.push_back(n);
    TreeDeltaItem item;
    item.last_effective_move_op_id = op;
    // Only four different bytes, 0x7e to 0x81, are used, so siblings often share a position.
    item.position = Bytes{uint8_t(rng() % 4 + 0x7e)};
    int kind = nodes.empty() ? 0 : int(rng() % 3);
    std::optional<TreeID> parent;
    // The parent may be a dead node, the target itself or one of its descendants. This is how
    // moves into hidden subtrees and cycles come up.
    if (!nodes.empty() && rng() % 3) parent = nodes[rng() % nodes.size()];
    item.parent = parent ? TreeParentId::of(*parent) : TreeParentId::root();
    if (kind == 0) {
      item.target = TreeID{op.peer, int32_t(step)};
      item.action = TreeDeltaItem::Action::Create;
    } else {
      item.target = nodes[rng() % nodes.size()];
      item.action = TreeDeltaItem::Action::Move;
      if (kind == 2) {
        item.parent = TreeParentId::deleted();
        parent = kDeleted;
      }
    }
    // The model refuses what would create a cycle.
    bool cycle = false;
    // Climbs from the proposed parent and looks for the target. With g under c under r, moving r
    // under g visits g, c and then r, which is the target. A deletion never enters the loop, so it
    // is not refused.
    for (std::optional<TreeID> p = parent; p && *p != kDeleted; p = model[*p])
      if (*p == item.target) cycle = true;
    if (!cycle) model[item.target] = parent;
    auto events = s.apply_diff_and_convert(TreeDelta{{item}}, DiffMode::Import);
    for (const auto& e : events) {
      if (e.action == TreeDiffItem::Action::Delete) {
        // A delete event is stored as a move under the deleted parent, which keeps this map in the
        // same form as the model.
        seen[e.target] = kDeleted;
      } else {
        seen[e.target] = e.parent.is_node() ? std::optional<TreeID>(e.parent.node) : std::nullopt;
      }
    }
    for (auto& [n, p] : model) {
      bool live = alive(model, n);
      // The mark is permanent: a node that comes back to life is still left out of the event
      // comparison, though its state is checked.
      if (!live) ever_dead.insert(n);
      // The answer must be present for each node in the model, and true also for nodes that are
      // hidden only through an ancestor.
      ASSERT_EQ(s.is_node_deleted(n), std::optional<bool>(!live)) << step;
      if (live) {
        EXPECT_EQ(s.nodes().at(n).parent, p ? TreeParentId::of(*p) : TreeParentId::root());
        // The events, applied in order, show every node that never sat in a
        // hidden subtree under its parent.
        if (ever_dead.count(n)) continue;
        ASSERT_TRUE(seen.count(n)) << step;
        EXPECT_EQ(seen[n], p) << step;
      }
    }
  }
}

}  // namespace state_movable_tree_test
}  // namespace kesu::testing
