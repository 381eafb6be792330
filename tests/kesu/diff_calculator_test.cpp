// The diff calculator: the mode each pair of versions gets, what a map,
// counter and tree diff holds in each mode, the retain modes, the container
// filter, and the map events a subscriber sees.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "change_test_util.h"
#include "kesu/common/internal_error.h"
#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/oplog/oplog.h"

namespace kesu {
namespace diff_calculator_test {

using test::ChangeBuilder;

const ContainerID kMap = ContainerID::root("m", ContainerType::Kind::Map);
const ContainerID kOther = ContainerID::root("o", ContainerType::Kind::Map);
const ContainerID kCounter = ContainerID::root("c", ContainerType::Kind::Counter);
const ContainerID kTree = ContainerID::root("tr", ContainerType::Kind::Tree);

MapSetOp map_set(std::string_view key, std::optional<KesuValue> v) {
  return MapSetOp{InternalString(key), std::move(v)};
}

Frontiers frontiers_of(std::initializer_list<ID> ids) {
  Frontiers f;
  for (ID id : ids) f.push(id);
  return f;
}

// A history built change by change, and diffs between its versions.
struct History {
  SharedArena arena;
  OpLog log{arena};

  ChangeBuilder change(PeerID peer, Counter counter, Lamport lamport,
                       std::initializer_list<ID> deps = {}) {
    return std::move(ChangeBuilder(arena, peer, counter, lamport).deps(frontiers_of(deps)));
  }
  void add(const ChangeBuilder& b) { log.insert_new_change(b.build(), false); }

  VersionVector vv(const Frontiers& f) { return log.dag().frontiers_to_vv(f).value(); }

  std::vector<ContainerDiffEntry> diff(DiffCalculator& calc, const Frontiers& from,
                                       const Frontiers& to, DiffMode* mode,
                                       const DiffCalculator::ContainerFilter& filter = {}) {
    return calc.calc(log, vv(from), from, vv(to), to, mode, filter);
  }

  const ContainerDiffEntry* entry(const std::vector<ContainerDiffEntry>& d, const ContainerID& id) {
    ContainerIdx idx = arena.id_to_idx(id).value();
    for (const auto& e : d)
      if (e.idx == idx) return &e;
    return nullptr;
  }

  // The map diff of `id`: key -> value (none: deleted or gone).
  using Keys = std::map<std::string, std::optional<KesuValue>>;
  std::optional<Keys> keys(const std::vector<ContainerDiffEntry>& d, const ContainerID& id) {
    const ContainerDiffEntry* e = entry(d, id);
    if (!e || !e->internal) return std::nullopt;
    Keys out;
    for (const auto& [k, v] : std::get<InternalMapDelta>(*e->internal).updated)
      out[std::string(k.as_str())] = v ? v->value : std::nullopt;
    return out;
  }
};

TEST(DiffCalculator, ModesFollowHowTheVersionsStand) {
  // 1:0 writes a; 1:1 extends it; 2:0 branches off 1:0 concurrently.
  History h;
  h.add(h.change(1, 0, 0).op(kMap, map_set("a", KesuValue(1))));
  h.add(h.change(1, 1, 1, {{1, 0}}).op(kMap, map_set("b", KesuValue(2))));
  h.add(h.change(2, 0, 1, {{1, 0}}).op(kMap, map_set("c", KesuValue(3))));
  const Frontiers empty{}, v10 = frontiers_of({{1, 0}}), v11 = frontiers_of({{1, 1}}),
                           v20 = frontiers_of({{2, 0}}), both = frontiers_of({{1, 1}, {2, 0}});
  struct Case {
    const char* name;
    Frontiers from, to;
    RetainMode retain;
    DiffMode want;
  };
  const Case cases[] = {
      {"one chain on top", v10, v11, RetainMode::Once, DiffMode::Linear},
      {"a chain from nothing", empty, v11, RetainMode::Once, DiffMode::Linear},
      {"two branches from nothing", empty, both, RetainMode::Once, DiffMode::ImportGreaterUpdates},
      {"back to an ancestor", v11, v10, RetainMode::Once, DiffMode::Checkout},
      {"across branches", v11, v20, RetainMode::Once, DiffMode::Checkout},
      {"a kept calculator always checks out", v10, v11, RetainMode::Persist, DiffMode::Checkout},
      {"a kept calculator from nothing", empty, both, RetainMode::Persist, DiffMode::Checkout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiffCalculator calc(c.retain);
    DiffMode mode = DiffMode::Import;
    h.diff(calc, c.from, c.to, &mode);
    EXPECT_EQ(mode, c.want) << diff_mode_name(mode);
  }
}

TEST(DiffCalculator, AOnceCalculatorServesOneCalculationAndEqualVersionsNone) {
  History h;
  h.add(h.change(1, 0, 0).op(kMap, map_set("a", KesuValue(1))));
  const Frontiers empty{}, v10 = frontiers_of({{1, 0}});
  DiffCalculator once(RetainMode::Once);
  // Equal versions: nothing, in `Linear`, and the calculator stays unused.
  DiffMode mode = DiffMode::Checkout;
  EXPECT_TRUE(h.diff(once, v10, v10, &mode).empty());
  EXPECT_EQ(mode, DiffMode::Linear);
  EXPECT_EQ(h.keys(h.diff(once, empty, v10, &mode), kMap), (History::Keys{{"a", KesuValue(1)}}));
  try {
    h.diff(once, empty, v10, &mode);
    ADD_FAILURE() << "a second calculation went through";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "DiffCalculator with retain_mode Once can only be used once");
  }
  // A kept calculator, and one that borrows its trackers, work as often as
  // asked / once.
  DiffCalculator kept;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(h.diff(kept, empty, v10, &mode).size(), 1u);
  DiffCalculator borrowed = DiffCalculator::once_over(kept);
  EXPECT_EQ(borrowed.retain_mode(), RetainMode::Once);
  EXPECT_EQ(h.diff(borrowed, v10, empty, &mode).size(), 1u);
  EXPECT_THROW(h.diff(borrowed, v10, empty, &mode), InternalError);
}

TEST(DiffCalculator, MapDiffsHoldOnlyKeysWhoseWinnerMoved) {
  // 1:0 a=1 b=1 c=1; then 1:3 a=2, and 2:0 concurrently b=9 at Lamport 0,
  // which loses to 1:1's b=1; then 1:4 a=1 again, b=1 again (newer writes
  // of the values the keys had at 1:2), c deleted.
  History h;
  h.add(h.change(1, 0, 0)
            .op(kMap, map_set("a", KesuValue(1)))
            .op(kMap, map_set("b", KesuValue(1)))
            .op(kMap, map_set("c", KesuValue(1))));
  h.add(h.change(1, 3, 3, {{1, 2}}).op(kMap, map_set("a", KesuValue(2))));
  h.add(h.change(2, 0, 0).op(kMap, map_set("b", KesuValue(9))));
  h.add(h.change(1, 4, 4, {{1, 3}, {2, 0}})
            .op(kMap, map_set("a", KesuValue(1)))
            .op(kMap, map_set("b", KesuValue(1)))
            .op(kMap, map_set("c", std::nullopt)));
  const Frontiers start = frontiers_of({{1, 2}}), mid = frontiers_of({{1, 3}, {2, 0}}),
                  end = frontiers_of({{1, 6}, {2, 0}}), empty{};
  using K = History::Keys;
  struct Case {
    const char* name;
    Frontiers from, to;
    std::optional<K> want;  // none: the map has no entry
  };
  const Case cases[] = {
      // a went 1 -> 2; b's winner stays.
      {"forwards", start, mid, K{{"a", KesuValue(2)}}},
      // a=1 is a newer write of the same value: it stays in the diff for the
      // state's entry, the state tells nobody (see the document test).
      {"forwards to the end", start, end,
       K{{"a", KesuValue(1)}, {"b", KesuValue(1)}, {"c", std::nullopt}}},
      // Back to before the map was written: every key goes.
      {"back to nothing", mid, empty,
       K{{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}}},
      // From the end back to the start: a and b take 1:0's writes again, c
      // comes back.
      {"back to the start", end, start,
       K{{"a", KesuValue(1)}, {"b", KesuValue(1)}, {"c", KesuValue(1)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiffCalculator calc;
    DiffMode mode;
    auto d = h.diff(calc, c.from, c.to, &mode);
    EXPECT_EQ(h.keys(d, kMap), c.want);
  }
  // Between two versions where only a losing write of b differs, the map
  // has no diff at all.
  DiffCalculator calc;
  DiffMode mode;
  EXPECT_EQ(h.keys(h.diff(calc, frontiers_of({{1, 3}}), mid, &mode), kMap), std::nullopt);
}

TEST(DiffCalculator, FedMapWritesResolveByLamportThenPeer) {
  // Peers 1, 2 and 3 write key k from nothing, concurrently; 1 and 3 share
  // Lamport 5, 2 writes at Lamport 4. 3 also writes j twice in one change.
  History h;
  h.add(h.change(1, 0, 5).op(kMap, map_set("k", KesuValue(1))));
  h.add(h.change(3, 0, 5)
            .op(kMap, map_set("k", KesuValue(3)))
            .op(kMap, map_set("j", KesuValue(30)))
            .op(kMap, map_set("j", std::nullopt)));
  h.add(h.change(2, 0, 4).op(kMap, map_set("k", KesuValue(2))));
  DiffCalculator once(RetainMode::Once);
  DiffMode mode;
  auto d = h.diff(once, Frontiers(), frontiers_of({{1, 0}, {2, 0}, {3, 2}}), &mode);
  EXPECT_EQ(mode, DiffMode::ImportGreaterUpdates);
  // Equal Lamports: the larger peer; within a change the later write.
  EXPECT_EQ(h.keys(d, kMap), (History::Keys{{"j", std::nullopt}, {"k", KesuValue(3)}}));
  const ContainerDiffEntry* e = h.entry(d, kMap);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->diff_mode, DiffMode::ImportGreaterUpdates);
  // The deletion is a write with no value (a tombstone the state weighs),
  // not the removal a checkout reports.
  const auto& j = std::get<InternalMapDelta>(*e->internal).updated.at(InternalString("j"));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->lamport, 7u);
  EXPECT_EQ(j->peer, 3u);
}

TEST(DiffCalculator, CountersAddWhatTheTargetGainsAndSubtractWhatItLoses) {
  // 1:0 creates the counter; 1:1 adds 2.5 and 2:0 adds 1 on two branches.
  History h;
  h.add(h.change(1, 0, 0).op(kCounter, CounterOp{0}));
  h.add(h.change(1, 1, 1, {{1, 0}}).op(kCounter, CounterOp{2.5}));
  h.add(h.change(2, 0, 1, {{1, 0}}).op(kCounter, CounterOp{1}));
  DiffCalculator calc;
  DiffMode mode;
  auto d = h.diff(calc, frontiers_of({{1, 1}}), frontiers_of({{2, 0}}), &mode);
  const ContainerDiffEntry* e = h.entry(d, kCounter);
  ASSERT_NE(e, nullptr);
  EXPECT_DOUBLE_EQ(std::get<double>(*e->internal), -1.5);
  EXPECT_EQ(e->diff_mode, DiffMode::Linear);
}

TEST(DiffCalculator, TheFilterKeepsRejectedContainersOut) {
  History h;
  h.add(h.change(1, 0, 0)
            .op(kMap, map_set("a", KesuValue(1)))
            .op(kOther, map_set("b", KesuValue(2)))
            .op(kCounter, CounterOp{4}));
  const ContainerIdx other = h.arena.id_to_idx(kOther).value();
  for (RetainMode retain : {RetainMode::Once, RetainMode::Persist}) {
    DiffCalculator calc(retain);
    DiffMode mode;
    auto d = h.diff(calc, Frontiers(), frontiers_of({{1, 2}}), &mode,
                    [&](ContainerIdx idx) { return !(idx == other); });
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(h.entry(d, kOther), nullptr);
    EXPECT_NE(h.entry(d, kMap), nullptr);
    EXPECT_NE(h.entry(d, kCounter), nullptr);
  }
}

TEST(DiffCalculator, FedTreeMovesComeInChainOrderOrSortedFromNothing) {
  auto create = [](TreeID node, std::optional<TreeID> parent = std::nullopt) {
    auto op = std::make_shared<TreeOp>();
    op->kind = TreeOp::Kind::Create;
    op->target = node;
    op->parent = parent;
    op->position = Bytes{0x80};
    return std::shared_ptr<const TreeOp>(std::move(op));
  };
  // Peers 1 and 2 each create a node and a child of it in one change, at
  // Lamports 0 and 1: a walk feeds one change after the other, the move
  // rule orders them by (Lamport, peer), interleaved.
  History h;
  for (PeerID p : {PeerID(2), PeerID(1)})
    h.add(h.change(p, 0, 0)
              .op(kTree, create(TreeID{p, 0}))
              .op(kTree, create(TreeID{p, 1}, TreeID{p, 0})));
  auto order = [&](const std::vector<ContainerDiffEntry>& d) {
    std::vector<std::pair<TreeID, Lamport>> out;
    const ContainerDiffEntry* e = h.entry(d, kTree);
    if (e)
      for (const auto& it : std::get<TreeDelta>(*e->internal).items)
        out.emplace_back(it.target, it.last_effective_move_op_id.lamport);
    return out;
  };
  using O = std::vector<std::pair<TreeID, Lamport>>;
  DiffCalculator sorted(RetainMode::Once);
  DiffMode mode;
  auto d = h.diff(sorted, Frontiers(), frontiers_of({{1, 1}, {2, 1}}), &mode);
  EXPECT_EQ(mode, DiffMode::ImportGreaterUpdates);
  EXPECT_EQ(order(d),
            (O{{TreeID{1, 0}, 0}, {TreeID{2, 0}, 0}, {TreeID{1, 1}, 1}, {TreeID{2, 1}, 1}}));
  EXPECT_EQ(h.entry(d, kTree)->diff_mode, DiffMode::ImportGreaterUpdates);
  // One chain: its moves as fed.
  DiffCalculator chain(RetainMode::Once);
  d = h.diff(chain, Frontiers(), frontiers_of({{1, 1}}), &mode);
  EXPECT_EQ(mode, DiffMode::Linear);
  EXPECT_EQ(order(d), (O{{TreeID{1, 0}, 0}, {TreeID{1, 1}, 1}}));
  // Applied under the state's move rule: a chain may hold a move into the
  // node's own subtree, which the replica that made it dropped.
  EXPECT_EQ(h.entry(d, kTree)->diff_mode, DiffMode::ImportGreaterUpdates);
}

// A child container that a diff brings into existence (a map key taking it,
// a list inserting it, a tree node created with its metadata map) is
// marked for the state to rebuild whole: with its own diff when it also
// received ops, else as an entry without a diff. A child that goes is not
// marked, nor are the map and tree children of the fed-op modes (the state
// finds those as it applies the writes).
TEST(DiffCalculator, ChildrenThatComeIntoExistenceAreBroughtBack) {
  const ContainerID kList = ContainerID::root("l", ContainerType::Kind::List);
  const ContainerID written = ContainerID::normal(1, 0, ContainerType::Kind::Text);
  const ContainerID inserted = ContainerID::normal(1, 1, ContainerType::Kind::Map);
  const TreeID node{1, 3};
  auto create = std::make_shared<TreeOp>();
  create->kind = TreeOp::Kind::Create;
  create->target = node;
  create->position = Bytes{0x80};
  // 1:0 writes m.child = a text, 1:1 inserts a map into the list, 1:2 types
  // into the text, 1:3 creates a tree node; 2:0 (after 1:3) writes m.x.
  History h;
  h.add(h.change(1, 0, 0)
            .op(kMap, map_set("child", KesuValue(written)))
            .list(kList, 0, {KesuValue(inserted)})
            .text(written, 0, "x")
            .op(kTree, std::shared_ptr<const TreeOp>(create)));
  h.add(h.change(2, 0, 4, {{1, 3}}).op(kMap, map_set("x", KesuValue(1))));
  const Frontiers all = frontiers_of({{2, 0}}), head1 = frontiers_of({{1, 3}});
  struct Case {
    const char* name;
    RetainMode retain;
    Frontiers from, to;
    // Per child: whether it has an entry, brought back, with a diff.
    std::optional<bool> text_with_diff, map_with_diff, meta_with_diff;
  };
  const Case cases[] = {
      {"checkout from nothing", RetainMode::Persist, Frontiers(), head1, true, false, false},
      {"checkout back to nothing", RetainMode::Persist, head1, Frontiers(), {}, {}, {}},
      {"checkout past the children", RetainMode::Persist, head1, all, {}, {}, {}},
      // A list's inserts are replayed in every mode and tell their children.
      {"fed ops from nothing", RetainMode::Once, Frontiers(), all, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiffCalculator calc(c.retain);
    DiffMode mode;
    auto d = h.diff(calc, c.from, c.to, &mode);
    auto check = [&](const ContainerID& id, std::optional<bool> with_diff) {
      SCOPED_TRACE(id.to_string());
      auto idx = h.arena.id_to_idx(id);
      const ContainerDiffEntry* e = idx ? h.entry(d, id) : nullptr;
      if (!with_diff) {
        EXPECT_TRUE(!e || (!e->bring_back && e->internal));
        return;
      }
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(e->bring_back);
      EXPECT_EQ(e->internal.has_value(), *with_diff);
      if (!*with_diff) {
        EXPECT_EQ(e->diff_mode, DiffMode::Checkout);
      }
    };
    check(written, c.text_with_diff);
    check(inserted, c.map_with_diff);
    check(ContainerID::tree_meta(node), c.meta_with_diff);
  }
}

TEST(DiffCalculator, FedMovableListElementsTakeTheLatestMoveAndSet) {
  const ContainerID kList = ContainerID::root("ml", ContainerType::Kind::MovableList);
  const IdLp c{2, 1};  // the third of peer 1's four elements
  // Peers 2 and 3 each move c and then set it, concurrently, on top of peer
  // 1's four elements; the Lamports of their two changes vary, so that the
  // winner is fed first in some cases and last in others.
  struct Case {
    Lamport l2, l3;
    IdLp pos, value_id;
    int64_t value;
  };
  const Case cases[] = {
      {4, 4, {4, 3}, {5, 3}, 30},  // equal Lamports: the larger peer
      {9, 4, {9, 2}, {10, 2}, 20},
      {4, 9, {9, 3}, {10, 3}, 30},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.l2);
    History h;
    h.add(
        h.change(1, 0, 0).list(kList, 0, {KesuValue(0), KesuValue(1), KesuValue(2), KesuValue(3)}));
    for (auto [peer, lamport, to, value] :
         {std::tuple{PeerID(2), k.l2, 0u, 20}, std::tuple{PeerID(3), k.l3, 3u, 30}})
      h.add(h.change(peer, 0, lamport, {{1, 3}})
                .op(kList, ListMoveOp{2, c, to})
                .op(kList, ListSetOp{c, KesuValue(int64_t(value))}));
    DiffCalculator once(RetainMode::Once);
    DiffMode mode;
    auto d = h.diff(once, Frontiers(), frontiers_of({{1, 3}, {2, 1}, {3, 1}}), &mode);
    EXPECT_EQ(mode, DiffMode::ImportGreaterUpdates);
    const ContainerDiffEntry* e = h.entry(d, kList);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->diff_mode, DiffMode::ImportGreaterUpdates);
    const auto& elems = std::get<MovableListInnerDelta>(*e->internal).elements;
    EXPECT_EQ(elems.size(), 4u);
    ASSERT_TRUE(elems.count(c));
    const ElementDelta& got = elems.at(c);
    EXPECT_EQ(got.pos, k.pos);
    EXPECT_EQ(got.value_id, k.value_id);
    EXPECT_EQ(got.value, KesuValue(k.value));
    EXPECT_TRUE(got.value_updated);  // the insert made the record
  }
  // On top of the four elements, one chain sets c and moves it, in either
  // order: the record carries both; a set that came first marks the value
  // updated, one that came after a move leaves the mark as the move left it.
  for (bool set_first : {true, false}) {
    SCOPED_TRACE(set_first);
    History h;
    h.add(
        h.change(1, 0, 0).list(kList, 0, {KesuValue(0), KesuValue(1), KesuValue(2), KesuValue(3)}));
    auto b = h.change(1, 4, 4, {{1, 3}});
    if (set_first) b.op(kList, ListSetOp{c, KesuValue(int64_t(7))});
    b.op(kList, ListMoveOp{2, c, 0});
    if (!set_first) b.op(kList, ListSetOp{c, KesuValue(int64_t(7))});
    h.add(b);
    DiffCalculator once(RetainMode::Once);
    DiffMode mode;
    auto d = h.diff(once, frontiers_of({{1, 3}}), frontiers_of({{1, 5}}), &mode);
    EXPECT_EQ(mode, DiffMode::Linear);
    const ContainerDiffEntry* e = h.entry(d, kList);
    ASSERT_NE(e, nullptr);
    const auto& elems = std::get<MovableListInnerDelta>(*e->internal).elements;
    ASSERT_EQ(elems.size(), 1u);
    const ElementDelta& got = elems.at(c);
    EXPECT_EQ(got.pos, (IdLp{Lamport(set_first ? 5 : 4), 1}));
    EXPECT_EQ(got.value, KesuValue(int64_t(7)));
    EXPECT_EQ(got.value_updated, set_first);
  }
}

// ---- through the document ------------------------------------------------

// The map keys each event of a subscriber named, per batch.
struct MapKeysSeen {
  std::vector<std::vector<std::string>> batches;
  void watch(KesuDoc& doc) {
    doc.subscribe_root([this](const SubscriberEvent& e) {
      std::vector<std::string> keys;
      for (const ContainerEvent* ce : e.events)
        if (const auto* m = std::get_if<MapDelta>(&ce->diff.get()))
          for (const auto& [k, v] : m->updated) keys.emplace_back(k.as_str());
      std::sort(keys.begin(), keys.end());
      batches.push_back(std::move(keys));
      return true;
    });
  }
};

TEST(DiffCalculator, SubscribersHearOnlyOfMapKeysWhoseValueChanged) {
  KesuDoc a(DocOptions{PeerID(1)});
  auto m = a.get_map("m");
  ASSERT_TRUE(m.insert("x", KesuValue(1)).ok());
  a.commit();
  const Frontiers v1 = a.oplog_frontiers();
  ASSERT_TRUE(m.insert("x", KesuValue(2)).ok());
  a.commit();
  ASSERT_TRUE(m.insert("x", KesuValue(1)).ok());
  ASSERT_TRUE(m.insert("y", KesuValue(7)).ok());
  a.commit();

  MapKeysSeen seen;
  seen.watch(a);
  // x is 1 at both versions: only y is told, both ways.
  ASSERT_TRUE(a.checkout(v1).ok());
  ASSERT_TRUE(a.checkout_to_latest().ok());
  EXPECT_EQ(seen.batches, (std::vector<std::vector<std::string>>{{"y"}, {"y"}}));

  // A peer writes x = 1 again, and z = 3, on top of a's version (a chain)
  // and concurrently with it: a hears of z only.
  KesuDoc b(DocOptions{PeerID(2)});
  ASSERT_TRUE(b.import(a.export_blob(ExportMode::snapshot()).value()).ok());
  KesuDoc c(DocOptions{PeerID(3)});
  ASSERT_TRUE(
      c.import(a.export_blob(ExportMode::updates_in_range({IdSpan{1, {0, 1}}})).value()).ok());
  for (KesuDoc* peer : {&b, &c}) {
    auto pm = peer->get_map("m");
    ASSERT_TRUE(pm.insert("x", KesuValue(1)).ok());
    ASSERT_TRUE(pm.insert("z", KesuValue(3)).ok());
    peer->commit();
  }
  seen.batches.clear();
  ASSERT_TRUE(a.import(b.export_blob(ExportMode::updates(a.oplog_vv())).value()).ok());
  ASSERT_TRUE(a.import(c.export_blob(ExportMode::updates(a.oplog_vv())).value()).ok());
  EXPECT_EQ(seen.batches, (std::vector<std::vector<std::string>>{{"z"}}));
  // The newer writes were still taken: a's state reads as a fresh import of
  // the whole history does, byte for byte.
  KesuDoc fresh(DocOptions{PeerID(4)});
  ASSERT_TRUE(fresh.import(a.export_blob(ExportMode::updates(VersionVector())).value()).ok());
  EXPECT_EQ(fresh.oplog_vv(), a.oplog_vv());
  EXPECT_EQ(fresh.export_state_bytes(), a.export_state_bytes());
}

}  // namespace diff_calculator_test
}  // namespace kesu

namespace kesu {
namespace diff_calculator_test {

// A chain import composes a text's ops straight into its diff; when the
// import is cut between a mark's two ops, the second import starts with the
// style end and must take its start, and the end it named, from the
// history. The follower's text, with its marks, must be the writer's.
TEST(DiffCalculator, AChainImportCutInsideAMarkFindsItsStartInTheHistory) {
  KesuDoc writer(DocOptions{PeerID(1)});
  auto wt = writer.get_text("t");
  ASSERT_TRUE(wt.insert(0, "añ日🙂bc").ok());
  ASSERT_TRUE(wt.mark(1, 4, "bold", KesuValue(true)).ok());
  ASSERT_TRUE(wt.erase(5, 1).ok());
  writer.commit();
  // 0..5 the characters, 6 the style start, 7 its end, 8 the delete.
  const VersionVector end = writer.oplog_vv();
  ASSERT_EQ(end.get(1), 9);
  VersionVector cut, after_end;
  cut.set(1, 7);        // up to the style start
  after_end.set(1, 8);  // and its end

  KesuDoc follower(DocOptions{PeerID(2)});
  std::vector<std::string> told;
  follower.subscribe_root([&](const SubscriberEvent& ev) {
    for (const ContainerEvent* e : ev.events)
      if (const auto* d = std::get_if<TextDelta>(&e->diff.get())) told.push_back(d->debug());
    return true;
  });
  for (const auto& [from, to] :
       {std::pair(VersionVector(), cut), std::pair(cut, after_end), std::pair(after_end, end)})
    ASSERT_TRUE(follower.import(writer.export_updates_range(from, to).value()).ok());
  auto ft = follower.get_text("t");
  EXPECT_EQ(ft.to_string(), wt.to_string());
  EXPECT_EQ(ft.get_richtext(), wt.get_richtext());
  // Each import changed the text and told so.
  EXPECT_EQ(told.size(), 3u);
}

// The style end that closes a mark is what applies the mark: an import or a
// checkout that brings the end alone (its start came before) tells the
// subscriber the marked range with its new attribute.
TEST(DiffCalculator, AStyleEndAloneTellsTheRangeItMarks) {
  KesuDoc writer(DocOptions{PeerID(1)});
  auto wt = writer.get_text("t");
  ASSERT_TRUE(wt.insert(0, "abcdef").ok());
  ASSERT_TRUE(wt.mark(1, 4, "bold", KesuValue(true)).ok());
  writer.commit();
  // 0..5 the characters, 6 the style start, 7 its end.
  VersionVector cut;
  cut.set(1, 7);
  const Frontiers at_start = frontiers_of({{1, 6}}), at_end = frontiers_of({{1, 7}});
  auto record = [](std::vector<std::string>& told) {
    return [&told](const SubscriberEvent& ev) {
      for (const ContainerEvent* e : ev.events)
        if (const auto* d = std::get_if<TextDelta>(&e->diff.get())) told.push_back(d->debug());
      return true;
    };
  };
  // The import of the end alone.
  KesuDoc follower(DocOptions{PeerID(2)});
  ASSERT_TRUE(follower.import(writer.export_updates_range(VersionVector(), cut).value()).ok());
  std::vector<std::string> imported;
  follower.subscribe_root(record(imported));
  ASSERT_TRUE(follower.import(writer.export_updates(cut).value()).ok());
  // The checkout from the start to the end.
  KesuDoc other(DocOptions{PeerID(3)});
  ASSERT_TRUE(other.import(writer.export_updates().value()).ok());
  ASSERT_TRUE(other.checkout(at_start).ok());
  std::vector<std::string> checked_out;
  other.subscribe_root(record(checked_out));
  ASSERT_TRUE(other.checkout(at_end).ok());
  EXPECT_EQ(follower.get_text("t").get_richtext(), wt.get_richtext());
  const std::string want =
      "[Retain { len: 1, attr: TextMeta({}) }, Retain { len: 3, attr: TextMeta({\"bold\": "
      "Bool(true)}) }]";
  for (const auto* told : {&imported, &checked_out}) {
    ASSERT_EQ(told->size(), 1u);
    EXPECT_EQ((*told)[0], want);
  }
}

}  // namespace diff_calculator_test
}  // namespace kesu
