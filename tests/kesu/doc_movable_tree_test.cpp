// Movable lists and trees in the document: their handlers, replicas that
// converge over random delivery orders, checkout, and events that rebuild
// a replica's lists and trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>

#include "kesu/change_store/block_encode.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/state/doc_state.h"
#include "replica_test_rig.h"

namespace kesu {
namespace doc_movable_tree_test {

using namespace replica_test_rig;

// Peer 7's first change, on top of `deps`: `ops` in order into `container`.
Change peer7_change(Lamport lamport, const Frontiers& deps, ContainerIdx container,
                    const std::vector<OpContent>& ops) {
  Change ch;
  ch.id = ID{7, 0};
  ch.lamport = lamport;
  ch.deps = deps;
  for (const auto& content : ops) ch.ops.push_back(Op{Counter(ch.atom_len()), container, content});
  return ch;
}

// The one change of an updates blob, read into `arena` so that it can
// travel with changes built there.
Change only_change_of(const Bytes& updates, SharedArena& arena) {
  auto header = parse_export_header(updates, true);
  if (!header.ok()) throw std::runtime_error("the updates do not parse");
  auto decoded = decode_oplog(*header, VersionVector(), arena);
  if (!decoded.ok() || decoded->size() != 1u)
    throw std::runtime_error("the updates do not hold exactly one change");
  return decoded->front();
}

std::vector<KesuValue> values_of(const MovableListHandler& l) {
  std::vector<KesuValue> out;
  for (size_t i = 0; i < l.len(); ++i) out.push_back(*l.get(i));
  return out;
}

std::vector<KesuValue> ints(std::initializer_list<int64_t> xs) {
  std::vector<KesuValue> out;
  for (int64_t x : xs) out.emplace_back(x);
  return out;
}

TEST(KesuMovableList, MovesAndSetsKeepTheOtherElements) {
  KesuDoc doc(DocOptions{PeerID(3)});
  auto l = doc.get_movable_list("ml");
  for (int64_t i = 0; i < 4; ++i) ASSERT_TRUE(l.insert(size_t(i), KesuValue(i)).ok());
  struct Step {
    size_t from, to;
    std::vector<KesuValue> want;
  };
  for (const Step& s : {Step{0, 2, ints({1, 2, 0, 3})}, Step{3, 0, ints({3, 1, 2, 0})},
                        Step{1, 3, ints({3, 2, 0, 1})}, Step{2, 2, ints({3, 2, 0, 1})}}) {
    ASSERT_TRUE(l.move(s.from, s.to).ok());
    EXPECT_EQ(values_of(l), s.want) << s.from << "->" << s.to;
  }
  ASSERT_TRUE(l.set(1, KesuValue(int64_t(20))).ok());
  ASSERT_TRUE(l.erase(0, 1).ok());
  doc.commit();
  EXPECT_EQ(values_of(l), ints({20, 0, 1}));
  // The same history replayed elsewhere gives the same list.
  KesuDoc other(DocOptions{PeerID(4)});
  ASSERT_TRUE(other.import(*doc.export_updates()).ok());
  EXPECT_EQ(values_of(other.get_movable_list("ml")), ints({20, 0, 1}));
  EXPECT_EQ(other.export_state_bytes(), doc.export_state_bytes());

  for (auto r : {l.move(3, 0), l.move(0, 3), l.set(3, KesuValue(1)), l.erase(2, 2),
                 l.insert(4, KesuValue(1)),
                 l.insert(0, KesuValue(ContainerID::root("x", ContainerType::Kind::Map)))}) {
    EXPECT_FALSE(r.ok());
  }
  auto child = l.insert_container(1, ContainerType::Kind::Text);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(doc.text_of(*child).insert(0, "hi").ok());
  EXPECT_EQ(l.get(1), KesuValue(*child));
}

TEST(KesuMovableList, ConcurrentMovesAndSetsOfOneElementSettleTheSameEverywhere) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  auto la = a.get_movable_list("ml");
  for (int64_t i = 0; i < 4; ++i) ASSERT_TRUE(la.insert(size_t(i), KesuValue(i)).ok());
  a.commit();
  ASSERT_TRUE(b.import(*a.export_updates()).ok());
  // A third replica that learns of both replicas' edits in one import: its
  // diff takes element 0 from its place and puts it back with a new value.
  KesuDoc c(DocOptions{PeerID(3)});
  ASSERT_TRUE(c.import(*a.export_updates()).ok());
  const VersionVector base = c.oplog_vv();
  auto lb = b.get_movable_list("ml");
  // Both set element 0 and move it; the later (Lamport, then peer) wins
  // on every replica.
  ASSERT_TRUE(la.set(0, KesuValue(int64_t(10))).ok());
  ASSERT_TRUE(la.move(0, 3).ok());
  ASSERT_TRUE(lb.set(0, KesuValue(int64_t(20))).ok());
  ASSERT_TRUE(lb.move(0, 2).ok());
  a.commit();
  b.commit();
  const VersionVector va = a.oplog_vv(), vb = b.oplog_vv();
  ASSERT_TRUE(a.import(*b.export_updates(va)).ok());
  ASSERT_TRUE(b.import(*a.export_updates(vb)).ok());
  EXPECT_EQ(values_of(la), values_of(lb));
  EXPECT_EQ(values_of(la), ints({1, 2, 20, 3}));  // peer 2's set and move win the tie
  EXPECT_EQ(a.export_state_bytes(), b.export_state_bytes());
  ASSERT_TRUE(c.import(*a.export_updates(base)).ok());
  EXPECT_EQ(values_of(c.get_movable_list("ml")), values_of(la));
  EXPECT_EQ(c.export_state_bytes(), a.export_state_bytes());
}

// A set that writes the value an element already holds still becomes the
// element's winning op: a later merge orders concurrent sets by it, and a
// state saved at a version must name only ops of that version. Every road
// to a version leaves the state its author has.
TEST(KesuMovableList, ASetOfTheValueAnElementHoldsStillBecomesItsWinningOp) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  auto la = a.get_movable_list("ml");
  ASSERT_TRUE(la.insert(0, KesuValue(int64_t(7))).ok());
  ASSERT_TRUE(la.insert(1, KesuValue(int64_t(8))).ok());
  a.commit();
  const Frontiers first = a.oplog_frontiers();
  const Bytes first_state = a.export_state_bytes();
  ASSERT_TRUE(b.import(*a.export_updates()).ok());
  // Element 0 goes back to its first value by a later set; both replicas
  // set element 1 to 4 concurrently, and peer 1's set is the later one.
  ASSERT_TRUE(b.get_movable_list("ml").set(1, KesuValue(int64_t(4))).ok());
  b.commit();
  ASSERT_TRUE(la.set(0, KesuValue(int64_t(5))).ok());
  a.commit();
  ASSERT_TRUE(la.set(0, KesuValue(int64_t(7))).ok());
  ASSERT_TRUE(la.set(1, KesuValue(int64_t(4))).ok());
  a.commit();
  const VersionVector va = a.oplog_vv(), vb = b.oplog_vv();
  ASSERT_TRUE(a.import(*b.export_updates(va)).ok());
  ASSERT_TRUE(b.import(*a.export_updates(vb)).ok());
  const Bytes latest_state = a.export_state_bytes();
  EXPECT_EQ(b.export_state_bytes(), latest_state) << "after the exchange";

  for (KesuDoc* d : {&a, &b}) {
    SCOPED_TRACE(d == &a ? "peer 1" : "peer 2");
    ASSERT_TRUE(d->checkout(first).ok());
    EXPECT_EQ(d->export_state_bytes(), first_state) << "checked out back";
    auto past = d->export_blob(ExportMode::snapshot_at(first));
    ASSERT_TRUE(past.ok());
    KesuDoc loaded(DocOptions{PeerID(3)});
    ASSERT_TRUE(loaded.import(*past).ok()) << "a snapshot of the first version";
    EXPECT_EQ(values_of(loaded.get_movable_list("ml")), ints({7, 8}));
    ASSERT_TRUE(d->checkout_to_latest().ok());
    EXPECT_EQ(d->export_state_bytes(), latest_state) << "checked out forward";
    EXPECT_EQ(values_of(d->get_movable_list("ml")), ints({7, 4}));
  }
}

std::vector<TreeID> kids(const TreeHandler& t, std::optional<TreeID> p) {
  return t.children(p);
}

TEST(KesuTree, NodesAreCreatedMovedAndDeletedInSiblingOrder) {
  KesuDoc doc(DocOptions{PeerID(9)});
  auto t = doc.get_tree("tree");
  auto a = t.create(std::nullopt);
  auto b = t.create(std::nullopt);
  auto c = t.create(std::nullopt, 0);  // before a
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(kids(t, std::nullopt), (std::vector<TreeID>{*c, *a, *b}));
  auto d = t.create(*a);
  ASSERT_TRUE(d.ok());
  auto e = t.create(*a, 0);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(kids(t, *a), (std::vector<TreeID>{*e, *d}));
  // Between two neighbours again and again: the keys keep finding room.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.create(*a, 1).ok());
  EXPECT_EQ(kids(t, *a).front(), *e);
  EXPECT_EQ(kids(t, *a).back(), *d);

  EXPECT_EQ(t.move(*a, *d).error().kind(), KesuErrorKind::TreeError);  // under its own child
  EXPECT_EQ(t.move(*a, *a).error().kind(), KesuErrorKind::TreeError);
  EXPECT_FALSE(t.create(*a, 99).ok());
  ASSERT_TRUE(t.move(*b, *a, 0).ok());
  EXPECT_EQ(t.parent(*b), std::optional<std::optional<TreeID>>(std::optional<TreeID>(*a)));
  EXPECT_EQ(kids(t, *a).front(), *b);
  ASSERT_TRUE(t.erase(*a).ok());
  EXPECT_FALSE(t.contains(*a));
  EXPECT_FALSE(t.contains(*b));  // deleted with its parent
  EXPECT_FALSE(t.parent(*a).has_value());
  EXPECT_FALSE(t.create(*a).ok());
  EXPECT_FALSE(t.erase(*a).ok());
  EXPECT_EQ(kids(t, std::nullopt), (std::vector<TreeID>{*c}));
  auto meta = t.meta(*c);
  ASSERT_TRUE(meta.ok());
  ASSERT_TRUE(meta->insert("title", KesuValue::string("x")).ok());
  doc.commit();

  KesuDoc other(DocOptions{PeerID(10)});
  ASSERT_TRUE(other.import(*doc.export_updates()).ok());
  EXPECT_EQ(other.get_deep_value(), doc.get_deep_value());
  EXPECT_EQ(other.export_state_bytes(), doc.export_state_bytes());
}

TEST(KesuTree, ANodeAskedBetweenSiblingsWithEqualKeysLandsThere) {
  // Three peers each place a node first under the top level at once: the
  // three siblings share one key and are ordered by their ids alone.
  struct Case {
    bool by_move;
    size_t index;
  } cases[] = {{false, 1}, {false, 2}, {true, 1}, {true, 2}, {false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.by_move ? "move" : "create") << " at " << c.index);
    KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)}), e(DocOptions{PeerID(3)});
    auto ta = a.get_tree("tree");
    auto inner = ta.create(std::nullopt);
    ASSERT_TRUE(inner.ok());
    auto moved = ta.create(*inner);
    ASSERT_TRUE(moved.ok());
    ASSERT_TRUE(b.get_tree("tree").create(std::nullopt).ok());
    ASSERT_TRUE(e.get_tree("tree").create(std::nullopt).ok());
    a.commit();
    b.commit();
    e.commit();
    ASSERT_TRUE(a.import(*b.export_updates()).ok());
    ASSERT_TRUE(a.import(*e.export_updates()).ok());
    const std::vector<TreeID> before = ta.children(std::nullopt);
    ASSERT_EQ(before.size(), 3u);

    TreeID placed = *moved;
    if (c.by_move) {
      ASSERT_TRUE(ta.move(*moved, std::nullopt, c.index).ok());
    } else {
      auto made = ta.create(std::nullopt, c.index);
      ASSERT_TRUE(made.ok());
      placed = *made;
    }
    a.commit();
    std::vector<TreeID> want = before;
    want.insert(want.begin() + long(c.index), placed);
    EXPECT_EQ(ta.children(std::nullopt), want);
    // Every replica sees the same order.
    ASSERT_TRUE(b.import(*a.export_updates(b.oplog_vv())).ok());
    EXPECT_EQ(b.get_tree("tree").children(std::nullopt), want);
  }
}

// A peer's move of a node under a parent that does not exist at that point
// of the (Lamport, peer) order places nothing. Before, the import dropped it
// while the move rule of a checkout took it, so that a document read one way
// after the import and another after checking out its first version and
// back (found by the fuzzer).
TEST(KesuTree, AMoveUnderANodeThatDoesNotExistYetPlacesNothing) {
  // Peer 1: node a = 0@1 at the top, b = 1@1 under it.
  KesuDoc base(DocOptions{PeerID(1)});
  const TreeID a = *base.get_tree("tr").create(std::nullopt);
  ASSERT_TRUE(base.get_tree("tr").create(a).ok());
  base.commit();
  const Bytes history = *base.export_updates();
  SharedArena arena;
  const Change base_change = only_change_of(history, arena);
  const ContainerIdx tr =
      arena.register_container(ContainerID::root("tr", ContainerType::Kind::Tree));
  auto tree_op = [](TreeOp::Kind k, TreeID target, std::optional<TreeID> parent) {
    return OpContent(std::make_shared<const TreeOp>(TreeOp{k, target, parent, Bytes{0x80}}));
  };
  using K = TreeOp::Kind;
  const TreeID own{7, 0}, later{7, 1};
  struct Case {
    const char* name;
    std::vector<OpContent> ops;  // peer 7's change on top of peer 1's
    std::optional<TreeID> a_under;
  };
  const Case cases[] = {
      {"under a node no op creates", {tree_op(K::Move, a, TreeID{9, 0})}, std::nullopt},
      {"under a node created after the move",
       {tree_op(K::Move, a, later), tree_op(K::Create, later, std::nullopt)},
       std::nullopt},
      {"under a node created before the move",
       {tree_op(K::Create, own, std::nullopt), tree_op(K::Move, a, own)},
       own},
  };
  for (const Case& c : cases) {
    const Change ch = peer7_change(2, Frontiers(base_change.id_last()), tr, c.ops);
    for (bool holds_history : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (holds_history ? ", onto the history" : ", new document"));
      KesuDoc doc(DocOptions{PeerID(2)});
      if (holds_history) {
        ASSERT_TRUE(doc.import(history).ok());
      }
      auto blob = write_export_blob(EncodeMode::FastUpdates, 0, [&](Bytes& out) {
        if (!holds_history) write_updates_block(out, encode_change_block({base_change}, arena));
        write_updates_block(out, encode_change_block({ch}, arena));
        return KesuResult<void>();
      });
      ASSERT_TRUE(blob.ok());
      ASSERT_TRUE(doc.import(*blob).ok());
      std::optional<std::optional<TreeID>> want;
      want.emplace(c.a_under);
      EXPECT_EQ(doc.get_tree("tr").parent(a), want);
      const KesuValue imported = doc.get_deep_value();
      ASSERT_TRUE(doc.checkout(Frontiers(ID{1, 0})).ok());
      ASSERT_TRUE(doc.checkout_to_latest().ok());
      EXPECT_EQ(doc.get_deep_value(), imported);
    }
  }
}

// A peer may place a node by a move whose create this document never sees,
// and write its metadata in the same import. Before, the metadata map of
// such a node had no known parent when the import applied it, so its writes
// were dropped; a checkout back and forth, or a replica that had the node
// placed already, applied them (found by the fuzzer).
TEST(KesuTree, TheMetadataOfANodePlacedByAMoveAloneIsKept) {
  const TreeID node{9, 0};  // no op creates it
  SharedArena arena;
  const ContainerIdx tr =
      arena.register_container(ContainerID::root("tr", ContainerType::Kind::Tree));
  const ContainerIdx meta = arena.register_container(ContainerID::tree_meta(node));
  const Op move{
      0, tr,
      std::make_shared<const TreeOp>(TreeOp{TreeOp::Kind::Move, node, std::nullopt, Bytes{0x80}})};
  const Op write{0, meta, MapSetOp{InternalString("k"), KesuValue(int64_t(3))}};
  struct Case {
    const char* name;
    std::vector<Op> ops;  // in order, one change of peer 7
  } cases[] = {{"written before the move", {write, move}},
               {"written after the move", {move, write}}};
  for (const Case& c : cases) {
    Change ch;
    ch.id = ID{7, 0};
    for (Op op : c.ops) {
      op.counter = Counter(ch.atom_len());
      ch.ops.push_back(std::move(op));
    }
    auto blob = write_export_blob(EncodeMode::FastUpdates, 0, [&](Bytes& out) {
      write_updates_block(out, encode_change_block({ch}, arena));
      return KesuResult<void>();
    });
    ASSERT_TRUE(blob.ok());
    for (bool own_history : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (own_history ? ", onto own history" : ", new document"));
      KesuDoc doc(DocOptions{PeerID(2)});
      if (own_history) {
        ASSERT_TRUE(doc.get_text("own").insert(0, "x").ok());
        doc.commit();
      }
      ASSERT_TRUE(doc.import(*blob).ok());
      ASSERT_TRUE(doc.get_tree("tr").contains(node));
      const KesuValue want = KesuValue::map_from_pairs({{"k", KesuValue(int64_t(3))}});
      EXPECT_EQ(*doc.map_of(ContainerID::tree_meta(node)).get_deep_value(), want);
      const KesuValue imported = doc.get_deep_value();
      ASSERT_TRUE(doc.checkout(Frontiers(ID{7, 0})).ok());
      ASSERT_TRUE(doc.checkout_to_latest().ok());
      EXPECT_EQ(doc.get_deep_value(), imported);
      KesuDoc copy(DocOptions{PeerID(3)});
      ASSERT_TRUE(copy.import(*doc.export_snapshot()).ok());
      EXPECT_EQ(copy.get_deep_value(), imported);
    }
  }
}

TEST(KesuTree, ConcurrentMovesThatWouldMakeACycleKeepOnlyTheEarlierOne) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  auto ta = a.get_tree("tree");
  auto x = ta.create(std::nullopt);
  auto y = ta.create(std::nullopt);
  a.commit();
  ASSERT_TRUE(b.import(*a.export_updates()).ok());
  auto tb = b.get_tree("tree");
  ASSERT_TRUE(ta.move(*x, *y).ok());  // a: x under y
  ASSERT_TRUE(tb.move(*y, *x).ok());  // b: y under x, same Lamport, greater peer
  a.commit();
  b.commit();
  const VersionVector va = a.oplog_vv(), vb = b.oplog_vv();
  ASSERT_TRUE(a.import(*b.export_updates(va)).ok());
  ASSERT_TRUE(b.import(*a.export_updates(vb)).ok());
  for (TreeHandler* t : {&ta, &tb}) {
    EXPECT_EQ(t->parent(*x), std::optional<std::optional<TreeID>>(std::optional<TreeID>(*y)));
    EXPECT_EQ(t->parent(*y), std::optional<std::optional<TreeID>>(std::optional<TreeID>()));
  }
  EXPECT_EQ(a.export_state_bytes(), b.export_state_bytes());
  // Back to before the moves and forward again.
  ASSERT_TRUE(a.checkout(Frontiers(ID{1, 1})).ok());
  EXPECT_EQ(ta.children(std::nullopt).size(), 2u);
  ASSERT_TRUE(a.checkout_to_latest().ok());
  EXPECT_EQ(ta.children(std::nullopt), (std::vector<TreeID>{*y}));
}

// ---- three replicas over random operations --------------------------------------

// What a subscriber rebuilds from events alone: the movable list's values
// and the tree's shape.
struct Model {
  std::vector<KesuValue> list;
  std::map<std::optional<TreeID>, std::vector<TreeID>> tree;

  void apply(const ContainerEvent& ev) {
    const auto& d = ev.diff.get();
    if (const auto* l = std::get_if<ListDelta>(&d)) {
      size_t at = 0;
      for (const auto& it : *l) {
        if (it.is_retain()) {
          at += it.as_retain().len;
          continue;
        }
        const auto& r = it.as_replace();
        list.erase(list.begin() + at, list.begin() + at + r.del);
        list.insert(list.begin() + at, r.value.begin(), r.value.end());
        at += r.value.size();
      }
    } else if (const auto* t = std::get_if<TreeDiff<TreeDiffItem>>(&d)) {
      using A = TreeDiffItem::Action;
      auto key = [](const TreeParentId& p) {
        return p.is_node() ? std::optional<TreeID>(p.node) : std::nullopt;
      };
      for (const auto& it : t->items) {
        if (it.action == A::Move || it.action == A::Delete) {
          auto& from = tree[key(it.old_parent)];
          ASSERT_LT(it.old_index, from.size());
          ASSERT_EQ(from[it.old_index], it.target);
          from.erase(from.begin() + it.old_index);
        }
        // A deleted node takes its subtree with it; a node that comes back
        // is reported with every descendant.
        if (it.action == A::Delete) {
          std::vector<TreeID> gone{it.target};
          while (!gone.empty()) {
            auto n = tree.extract(std::optional<TreeID>(gone.back()));
            gone.pop_back();
            if (!n.empty()) gone.insert(gone.end(), n.mapped().begin(), n.mapped().end());
          }
        }
        if (it.action == A::Move || it.action == A::Create) {
          auto& to = tree[key(it.parent)];
          ASSERT_LE(it.index, to.size());
          to.insert(to.begin() + it.index, it.target);
        }
      }
    }
  }
};

void random_edit(KesuDoc& doc, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
  auto l = doc.get_movable_list("ml");
  auto t = doc.get_tree("tree");
  const size_t len = l.len();
  switch (rng() % 8) {
    case 0:
    case 1:
      ASSERT_TRUE(l.insert(pick(len + 1), KesuValue(int64_t(rng() % 100))).ok());
      break;
    case 2:
      if (len) {
        ASSERT_TRUE(l.erase(pick(len), 1).ok());
      }
      break;
    case 3:
      if (len) {
        ASSERT_TRUE(l.move(pick(len), pick(len)).ok());
      }
      break;
    case 4:
      if (len) {
        ASSERT_TRUE(l.set(pick(len), KesuValue(int64_t(rng() % 100))).ok());
      }
      break;
    default: {
      // Live nodes, breadth first.
      std::vector<TreeID> nodes;
      for (auto c : t.children(std::nullopt)) nodes.push_back(c);
      for (size_t i = 0; i < nodes.size(); ++i)
        for (auto c : t.children(nodes[i])) nodes.push_back(c);
      std::optional<TreeID> parent;
      if (!nodes.empty() && rng() % 3) parent = nodes[pick(nodes.size())];
      const size_t n = t.children(parent).size();
      const int what = int(rng() % 3);
      if (what == 0 || nodes.empty()) {
        ASSERT_TRUE(t.create(parent, pick(n + 1)).ok());
      } else if (what == 1) {
        TreeID target = nodes[pick(nodes.size())];
        auto r = t.move(target, parent);
        // A move under itself or a descendant is refused; nothing else is.
        if (!r.ok()) {
          ASSERT_EQ(r.error().kind(), KesuErrorKind::TreeError);
        }
      } else {
        ASSERT_TRUE(t.erase(nodes[pick(nodes.size())]).ok());
      }
      break;
    }
  }
}

std::map<std::optional<TreeID>, std::vector<TreeID>> live_tree(const TreeHandler& t) {
  std::map<std::optional<TreeID>, std::vector<TreeID>> out;
  std::vector<std::optional<TreeID>> todo{std::nullopt};
  while (!todo.empty()) {
    auto p = todo.back();
    todo.pop_back();
    auto c = t.children(p);
    if (!c.empty()) out[p] = c;
    for (auto x : c) todo.push_back(x);
  }
  return out;
}

std::map<std::optional<TreeID>, std::vector<TreeID>> reachable(
    const std::map<std::optional<TreeID>, std::vector<TreeID>>& m) {
  std::map<std::optional<TreeID>, std::vector<TreeID>> out;
  std::vector<std::optional<TreeID>> todo{std::nullopt};
  while (!todo.empty()) {
    auto p = todo.back();
    todo.pop_back();
    auto it = m.find(p);
    if (it == m.end() || it->second.empty()) continue;
    out[p] = it->second;
    for (auto x : it->second) todo.push_back(x);
  }
  return out;
}

TEST(KesuMovableListAndTree, ReplicasConvergeAndEventsRebuildThem) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto reps = three_replicas();
    Model model;
    reps[2]->doc.subscribe_root([&](const SubscriberEvent& e) {
      for (const ContainerEvent* ce : e.events) model.apply(*ce);
      return true;
    });
    History history;
    run_random_steps(reps, rng, 100, random_edit, history);
    if (HasFatalFailure()) return;
    exchange_everything(reps);
    if (HasFatalFailure()) return;
    const KesuValue final_value = reps[0]->doc.get_deep_value();
    for (auto& r : reps) {
      EXPECT_EQ(r->doc.oplog_vv(), reps[0]->doc.oplog_vv());
      EXPECT_EQ(r->doc.get_deep_value(), final_value);
      EXPECT_EQ(r->doc.export_state_bytes(), reps[0]->doc.export_state_bytes());
    }
    KesuDoc& d2 = reps[2]->doc;
    EXPECT_EQ(model.list, values_of(d2.get_movable_list("ml")));
    EXPECT_EQ(reachable(model.tree), live_tree(d2.get_tree("tree")));

    // Versions replica 0 showed, checked out on replica 1 and on the
    // subscribed replica 2.
    for (KesuDoc* d : {&reps[1]->doc, &d2}) {
      for (size_t i = 0; i < history.size(); i += 1 + history.size() / 6) {
        ASSERT_TRUE(d->checkout(history[i].first).ok());
        EXPECT_EQ(d->get_deep_value(), history[i].second) << i;
      }
      ASSERT_TRUE(d->checkout_to_latest().ok());
      EXPECT_EQ(d->get_deep_value(), final_value);
    }
    EXPECT_EQ(model.list, values_of(d2.get_movable_list("ml")));
    EXPECT_EQ(reachable(model.tree), live_tree(d2.get_tree("tree")));
  }
}

// A replica that joins from a shallow snapshot keeps editing, syncing and
// checking out movable lists and trees whose elements and nodes the root's
// state holds.
TEST(KesuMovableListAndTree, AReplicaLoadedFromAShallowSnapshotConverges) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto reps = three_replicas();
    History before_root;
    run_random_steps(reps, rng, 60, random_edit, before_root);
    if (HasFatalFailure()) return;
    exchange_everything(reps);
    if (HasFatalFailure()) return;
    // One more commit on top of everything, which every replica then
    // builds on: a single head to start from, and no change beside it.
    ASSERT_TRUE(reps[0]->doc.get_map("m").insert("root", KesuValue(int64_t(seed))).ok());
    reps[0]->doc.commit();
    exchange_everything(reps);
    if (HasFatalFailure()) return;
    auto snap =
        reps[0]->doc.export_blob(ExportMode::shallow_snapshot(reps[0]->doc.oplog_frontiers()));
    ASSERT_TRUE(snap.ok());
    reps[1] = std::make_unique<Replica>(PeerID(5));
    auto loaded = reps[1]->doc.import(*snap);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_NE(reps[1]->doc.shallow_root_version(), VersionVector());
    Model model;
    model.list = values_of(reps[1]->doc.get_movable_list("ml"));
    model.tree = live_tree(reps[1]->doc.get_tree("tree"));
    reps[1]->doc.subscribe_root([&](const SubscriberEvent& e) {
      for (const ContainerEvent* ce : e.events) model.apply(*ce);
      return true;
    });

    History history;
    run_random_steps(reps, rng, 80, random_edit, history);
    if (HasFatalFailure()) return;
    exchange_everything(reps);
    if (HasFatalFailure()) return;
    const KesuValue final_value = reps[0]->doc.get_deep_value();
    KesuDoc& shallow = reps[1]->doc;
    for (auto& r : reps) {
      EXPECT_EQ(r->doc.oplog_vv(), reps[0]->doc.oplog_vv());
      EXPECT_EQ(r->doc.get_deep_value(), final_value);
      EXPECT_EQ(r->doc.export_state_bytes(), reps[0]->doc.export_state_bytes());
    }
    EXPECT_EQ(model.list, values_of(shallow.get_movable_list("ml")));
    EXPECT_EQ(reachable(model.tree), live_tree(shallow.get_tree("tree")));
    for (size_t i = 0; i < history.size(); i += 1 + history.size() / 6) {
      auto r = shallow.checkout(history[i].first);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(shallow.get_deep_value(), history[i].second) << i;
    }
    ASSERT_TRUE(shallow.checkout_to_latest().ok());
    EXPECT_EQ(shallow.get_deep_value(), final_value);
    EXPECT_EQ(model.list, values_of(shallow.get_movable_list("ml")));
    EXPECT_EQ(reachable(model.tree), live_tree(shallow.get_tree("tree")));
  }
}

// ---- peer ops that name no element of their list ---------------------------

// A peer's move or set must name an element its list inserted. One that
// names anything else (the item a move made, an id no change holds, another
// container's insertion, an element inserted after it) is refused with the
// import, which leaves the document as it was and working; before, such an
// op imported and left a list item held by no element, so that every read
// of the document threw.
TEST(KesuMovableList, OpsNamingNoElementOfTheirListAreRefused) {
  // Peer 1: [1, 2] inserted (counters and Lamports 0, 1), element 0 moved
  // behind element 1 (its new item is the move's id, Lamport 2), a plain
  // list insertion (Lamport 3).
  KesuDoc base(DocOptions{PeerID(1)});
  ASSERT_TRUE(base.get_movable_list("ml").insert(0, KesuValue(int64_t(1))).ok());
  ASSERT_TRUE(base.get_movable_list("ml").insert(1, KesuValue(int64_t(2))).ok());
  ASSERT_TRUE(base.get_movable_list("ml").move(0, 1).ok());
  ASSERT_TRUE(base.get_list("l").insert(0, KesuValue(int64_t(9))).ok());
  base.commit();
  const Bytes history = *base.export_updates();

  SharedArena arena;
  // Peer 1's change read into this arena, to travel with peer 7's.
  const Change base_change = only_change_of(history, arena);
  const ContainerIdx ml =
      arena.register_container(ContainerID::root("ml", ContainerType::Kind::MovableList));
  auto [vs, ve] = arena.alloc_values({KesuValue(int64_t(7))});
  const IdLp first{0, 1}, second{1, 1}, move_item{2, 1}, plain_list_item{3, 1}, nothing{50, 9};
  auto set_of = [](IdLp e) { return OpContent(ListSetOp{e, KesuValue(2.5)}); };
  auto move_of = [](IdLp e) { return OpContent(ListMoveOp{0, e, 1}); };
  struct Case {
    const char* name;
    std::vector<OpContent> ops;  // of peer 7's change on top of peer 1's history
    bool refused;
  };
  const Case cases[] = {
      {"set of a move's item", {set_of(move_item)}, true},
      {"move of a move's item", {move_of(move_item)}, true},
      {"set of an id no change holds", {set_of(nothing)}, true},
      {"move of an id no change holds", {move_of(nothing)}, true},
      {"set of another list's element", {set_of(plain_list_item)}, true},
      {"move of another list's element", {move_of(plain_list_item)}, true},
      // The change's own insertion comes after the set (Lamport 5 > 4).
      {"set of an element inserted after it", {set_of(IdLp{5, 7}), ListInsertOp{vs, ve, 0}}, true},
      // Accepted: elements of the list, inserted earlier or in the same change.
      {"set and move of elements", {set_of(first), move_of(second)}, false},
      {"set of an element the change inserted",
       {ListInsertOp{vs, ve, 0}, set_of(IdLp{4, 7})},
       false},
  };
  auto blob_of = [&](const std::vector<Change>& changes) {
    auto blob = write_export_blob(EncodeMode::FastUpdates, 0, [&](Bytes& out) {
      for (const Change& c : changes) write_updates_block(out, encode_change_block({c}, arena));
      return KesuResult<void>();
    });
    return std::move(blob).value();
  };
  for (const auto& c : cases) {
    const Change ch = peer7_change(4, Frontiers(base_change.id_last()), ml, c.ops);
    // Into a document that holds peer 1's history, and with that history
    // into a new document (whose state is built from the whole history).
    for (bool holds_history : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (holds_history ? ", onto the history" : ", new document"));
      KesuDoc doc(DocOptions{PeerID(2)});
      if (holds_history) {
        ASSERT_TRUE(doc.import(history).ok());
      }
      const KesuValue value = doc.get_deep_value();
      const VersionVector vv = doc.oplog_vv();
      auto r = doc.import(holds_history ? blob_of({ch}) : blob_of({base_change, ch}));
      if (c.refused) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), KesuErrorKind::DecodeError) << r.error().message();
        EXPECT_EQ(doc.oplog_vv(), vv);
        EXPECT_EQ(doc.get_deep_value(), value);
      } else {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(doc.oplog_vv().get(7), Counter(ch.atom_len()));
      }
      // Reads, edits and exports go on working either way.
      EXPECT_NO_THROW((void)doc.get_deep_value());
      ASSERT_TRUE(doc.get_movable_list("ml").insert(0, KesuValue(int64_t(3))).ok());
      doc.commit();
      auto snap = doc.export_snapshot();
      ASSERT_TRUE(snap.ok());
      KesuDoc copy(DocOptions{PeerID(3)});
      ASSERT_TRUE(copy.import(*snap).ok());
      EXPECT_EQ(copy.get_deep_value(), doc.get_deep_value());
    }
  }
}

// The blob a fuzzer found (saved in the import corpus behind its flags byte):
// a set naming the item a move made imported, and every read threw.
TEST(KesuMovableList, TheSetOfAMovesItemFoundByTheFuzzerIsRefused) {
  const auto path = std::filesystem::path(__FILE__).parent_path() /
                    "../fuzz/corpus/kesu_import/regress-movable-list-dangling-element";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(input.size(), 1u);
  const Bytes blob(input.begin() + 1, input.end());
  KesuDoc doc(DocOptions{PeerID(77)});
  auto r = doc.import(blob);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KesuErrorKind::DecodeError) << r.error().message();
  EXPECT_EQ(doc.oplog_vv().size(), 0u);
  EXPECT_EQ(doc.get_deep_value(), KesuDoc(DocOptions{PeerID(78)}).get_deep_value());
}

}  // namespace doc_movable_tree_test
}  // namespace kesu
