// The operation log's history cache, op lookup, reset, and the questions a
// shallow history (one that starts after the first ops) must answer.
#include <gtest/gtest.h>

#include "dag_test_util.h"
#include "kesu/richtext/richtext_state.h"
#include "richtext_test_util.h"

namespace kesu {
namespace oplog_history_test {

using test::ChangeBuilder;

const ContainerID kMap = ContainerID::root("m", ContainerType::Kind::Map);
const ContainerID kList = ContainerID::root("l", ContainerType::Kind::MovableList);
const ContainerID kTree = ContainerID::root("tr", ContainerType::Kind::Tree);
const ContainerID kText = ContainerID::root("t", ContainerType::Kind::Text);

MapSetOp map_set(std::string_view key, std::optional<KesuValue> v) {
  return MapSetOp{InternalString(key), std::move(v)};
}

Frontiers two(ID a, ID b) {
  Frontiers f(a);
  f.push(b);
  return f;
}

// Keys to their values (none for a deletion) at a version.
std::map<std::string, std::optional<KesuValue>> map_at(OpLog& log, const VersionVector& vv) {
  ContainerIdx m = log.arena().id_to_idx(kMap).value();
  std::map<std::string, std::optional<KesuValue>> out;
  log.with_history_cache([&](HistoryCache& h) {
    h.ensure_checkout();
    for (auto& [k, v] : h.map().latest_values_at(m, vv, h.store())) out[k] = v.value;
  });
  return out;
}

TEST(HistoryCache, MapValuesAtAVersionFollowTheNewestVisibleWrite) {
  SharedArena arena;
  OpLog log(arena);
  // Peer 1 writes a=1, b=1; peer 2, after seeing them, a=2 and deletes b;
  // peer 3, concurrently with peer 2 and at its Lamport, writes c=3.
  log.insert_new_change(ChangeBuilder(arena, 1, 0, 0)
                            .op(kMap, map_set("a", KesuValue(1)))
                            .op(kMap, map_set("b", KesuValue(1)))
                            .build(),
                        false);
  log.insert_new_change(ChangeBuilder(arena, 2, 0, 2)
                            .deps(Frontiers(ID{1, 1}))
                            .op(kMap, map_set("a", KesuValue(2)))
                            .op(kMap, map_set("b", std::nullopt))
                            .build(),
                        false);
  log.insert_new_change(ChangeBuilder(arena, 3, 0, 2)
                            .deps(Frontiers(ID{1, 1}))
                            .op(kMap, map_set("a", KesuValue(3)))
                            .build(),
                        false);
  // Equal Lamports: the larger peer sorts last and wins.
  using M = std::map<std::string, std::optional<KesuValue>>;
  EXPECT_EQ(map_at(log, VersionVector{}), M{});
  EXPECT_EQ(map_at(log, VersionVector{{1, 1}}), (M{{"a", KesuValue(1)}}));
  EXPECT_EQ(map_at(log, VersionVector{{1, 2}}), (M{{"a", KesuValue(1)}, {"b", KesuValue(1)}}));
  EXPECT_EQ(map_at(log, VersionVector{{1, 2}, {2, 2}}),
            (M{{"a", KesuValue(2)}, {"b", std::nullopt}}));
  EXPECT_EQ(map_at(log, VersionVector{{1, 2}, {2, 2}, {3, 1}}),
            (M{{"a", KesuValue(3)}, {"b", std::nullopt}}));

  // A change inserted after the cache exists feeds it at once.
  log.insert_new_change(ChangeBuilder(arena, 1, 2, 3)
                            .deps([] {
                              Frontiers f(ID{2, 1});
                              f.push(ID{3, 0});
                              return f;
                            }())
                            .op(kMap, map_set("a", KesuValue(9)))
                            .build(),
                        false);
  EXPECT_EQ(map_at(log, log.dag().vv())["a"], KesuValue(9));
}

TEST(HistoryCache, OpsOfOtherKindsLeaveTheCachesEmptyAndAnAbortedBatchIsForgotten) {
  SharedArena arena;
  OpLog log(arena);
  log.insert_new_change(
      ChangeBuilder(arena, 1, 0, 0)
          .text(kText, 0, "hello")
          .op(ContainerID::root("c", ContainerType::Kind::Counter), CounterOp{2.5})
          .build(),
      false);
  log.with_history_cache([](HistoryCache& h) {
    h.ensure_checkout();
    h.ensure_importing();
    EXPECT_EQ(h.map().size(), 0u);
    EXPECT_EQ(h.movable_list().set_count() + h.movable_list().move_count(), 0u);
  });

  log.begin_import(arena.checkpoint());
  log.insert_new_change(ChangeBuilder(arena, 2, 0, 6)
                            .deps(Frontiers(ID{1, 5}))
                            .op(kMap, map_set("x", KesuValue(1)))
                            .build(),
                        false);
  EXPECT_EQ(map_at(log, VersionVector{{1, 6}, {2, 1}}).size(), 1u);
  log.abort_import();
  log.with_history_cache([](HistoryCache& h) { EXPECT_FALSE(h.has_checkout()); });
  arena.register_container(kMap);
  EXPECT_TRUE(map_at(log, VersionVector{{1, 6}, {2, 1}}).empty());
}

TEST(HistoryCache, MovableListElementsReadTheirSetsMovesOrInsertion) {
  SharedArena arena;
  OpLog log(arena);
  // Peer 1 inserts [10, 20] (elements L0@1 and L1@1); peer 2 sets the
  // second to 21 and moves it to the front.
  log.insert_new_change(
      ChangeBuilder(arena, 1, 0, 0).list(kList, 0, {KesuValue(10), KesuValue(20)}).build(), false);
  // The builder's list() makes a list insert, which a movable list takes too.
  const IdLp first{0, 1}, second{1, 1};
  log.insert_new_change(ChangeBuilder(arena, 2, 0, 2)
                            .deps(Frontiers(ID{1, 1}))
                            .op(kList, ListSetOp{second, KesuValue(21)})
                            .op(kList, ListMoveOp{1, second, 0})
                            .build(),
                        false);
  const VersionVector before{{1, 2}}, after{{1, 2}, {2, 2}}, none{};
  log.with_history_cache([&](HistoryCache& h) {
    h.ensure_checkout();
    auto& l = h.movable_list();
    ChangeStore& s = h.store();
    EXPECT_EQ(l.last_value(first, after, UINT32_MAX, s), KesuValue(10));
    EXPECT_EQ(l.last_value(second, before, UINT32_MAX, s), KesuValue(20));
    EXPECT_EQ(l.last_value(second, after, UINT32_MAX, s), KesuValue(21));
    EXPECT_EQ(l.last_value(second, after, 1, s), KesuValue(20));  // the set is past the limit
    EXPECT_EQ(l.last_value(second, none, UINT32_MAX, s), std::nullopt);
    EXPECT_EQ(l.last_move(second, after, UINT32_MAX, s), (IdFull{2, 3, 1}));
    EXPECT_EQ(l.last_move(second, before, UINT32_MAX, s), (IdFull{1, 1, 1}));
    EXPECT_EQ(l.last_move(first, none, UINT32_MAX, s), std::nullopt);
  });
}

TEST(HistoryCache, TreeMovesAreRecordedPerContainerByLamportAndPeer) {
  SharedArena arena;
  OpLog log(arena);
  auto create = std::make_shared<const TreeOp>(
      TreeOp{TreeOp::Kind::Create, TreeID{1, 0}, std::nullopt, Bytes{0x80}});
  auto move = std::make_shared<const TreeOp>(
      TreeOp{TreeOp::Kind::Move, TreeID{1, 0}, std::nullopt, Bytes{0x40}});
  log.insert_new_change(ChangeBuilder(arena, 1, 0, 0).op(kTree, create).build(), false);
  log.with_history_cache([](HistoryCache& h) { h.ensure_importing(); });
  log.insert_new_change(
      ChangeBuilder(arena, 2, 0, 1).deps(Frontiers(ID{1, 0})).op(kTree, move).build(), false);
  ContainerIdx tree = arena.id_to_idx(kTree).value();
  log.with_history_cache([&](HistoryCache& h) {
    const TreeImportCache* t = h.tree(tree);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->moves.size(), 2u);
    EXPECT_EQ(t->moves.begin()->first, (IdLp{0, 1}));
    EXPECT_EQ(*t->moves.rbegin()->second.op, *move);
    EXPECT_EQ(h.tree(arena.register_container(kText)), nullptr);
  });
}

TEST(OpLogOps, GetOpAtFindsTheOpHoldingACounter) {
  SharedArena arena;
  OpLog log(arena);
  log.insert_new_change(ChangeBuilder(arena, 1, 0, 0)
                            .text(kText, 0, "abc")
                            .op(kMap, map_set("k", KesuValue(1)))
                            .text(kText, 9, "de")
                            .build(),
                        false);
  struct Case {
    Counter counter;
    std::optional<size_t> op;
  } cases[] = {{0, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 2}, {6, std::nullopt}, {-1, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    auto r = log.get_op_at(ID{1, c.counter});
    ASSERT_EQ(r.has_value(), c.op.has_value());
    if (!r) continue;
    EXPECT_EQ(r->op_index, *c.op);
    EXPECT_LE(r->op().counter, c.counter);
    EXPECT_LT(c.counter, r->op().counter + int32_t(r->op().atom_len()));
  }
  EXPECT_FALSE(log.get_op_at(ID{2, 0}));
}

TEST(OpLogOps, ResetLeavesAnEmptyLogThatTakesNewHistory) {
  SharedArena arena;
  arena.register_container(kText);
  const ArenaCheckpoint cp = arena.checkpoint();
  OpLog log(arena);
  log.insert_new_change(ChangeBuilder(arena, 1, 0, 0).op(kMap, map_set("k", KesuValue(1))).build(),
                        false);
  log.with_history_cache([](HistoryCache& h) { h.ensure_checkout(); });
  log.begin_import(arena.checkpoint());
  log.reset(cp);
  EXPECT_FALSE(log.in_batch());
  EXPECT_EQ(log.dag().vv(), VersionVector{});
  EXPECT_TRUE(log.dag().frontiers().empty());
  EXPECT_EQ(log.count_ops(), 0);
  EXPECT_EQ(log.op_count_cell()->load(), 0);
  EXPECT_EQ(arena.container_count(), cp.ids);
  EXPECT_FALSE(log.get_op_at(ID{1, 0}));
  log.with_history_cache([](HistoryCache& h) { EXPECT_FALSE(h.has_checkout()); });

  log.insert_new_change(ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "ab").build(), false);
  EXPECT_EQ(log.count_ops(), 2);
  ASSERT_TRUE(log.get_op_at(ID{1, 1}));
}

TEST(OpLogOps, ALocalTransactionStartsAfterItsVersionAndItsPeer) {
  SharedArena arena;
  OpLog log(arena);
  for (Counter i = 0; i < 3; ++i) {
    ChangeBuilder b(arena, 1, i, Lamport(i));
    if (i > 0) b.deps(Frontiers(ID{1, i - 1}));
    log.insert_new_change(b.timestamp(10 + i).text(kText, uint32_t(i), "x").build(), false);
  }
  // Peer 2 on top of peer 1's op 1, at Lamport 2.
  log.insert_new_change(ChangeBuilder(arena, 2, 0, 2)
                            .deps(Frontiers(ID{1, 1}))
                            .timestamp(50)
                            .text(kText, 0, "y")
                            .build(),
                        false);
  struct Case {
    const char* name;
    Frontiers f;
    PeerID peer;
    bool check;
    Counter counter;
    Lamport lamport;
    int64_t ts;
    const char* error;  // null: success
  } cases[] = {
      {"empty version, new peer", Frontiers(), 3, true, 0, 0, 0, nullptr},
      {"own head", Frontiers(ID{1, 2}), 1, true, 3, 3, 12, nullptr},
      {"another peer's head", Frontiers(ID{1, 2}), 3, true, 0, 3, 12, nullptr},
      {"two heads", two(ID{1, 2}, ID{2, 0}), 2, true, 1, 3, 50, nullptr},
      {"an old version of the own peer", Frontiers(ID{1, 1}), 1, true, 0, 0, 0,
       "Concurrent ops with the same peer id is not allowed. PeerID: 1, LastCounter: 1, "
       "CurrentCounter: 3"},
      {"the same without the check", Frontiers(ID{1, 1}), 1, false, 3, 2, 11, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = log.local_txn_start(c.f, c.peer, c.check);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->counter, c.counter);
    EXPECT_EQ(r->lamport, c.lamport);
    EXPECT_EQ(r->latest_timestamp, c.ts);
  }
  // Heads no stored change holds (more heads than the small form keeps, so
  // they are visited in no set order): skipped when the caller allows it,
  // else an internal error naming the least of them.
  Frontiers heads;
  for (ID id : {ID{9, 1}, ID{1, 2}, ID{7, 0}, ID{5, 3}, ID{2, 0}, ID{6, 0}}) heads.push(id);
  EXPECT_EQ(log.latest_timestamp_at(heads, true), 50);
  try {
    log.latest_timestamp_at(heads);
    ADD_FAILURE() << "heads without changes were accepted";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "no stored change holds 3@5");
  }
}

// Heads the graph does not hold are a broken state: the error names the
// first of them in (peer, counter) order, however the set holds them (a few
// in a sorted block, more in a hash map).
TEST(OpLogOps, ALocalTransactionOnHeadsTheGraphLacksNamesTheFirstOfThem) {
  SharedArena arena;
  OpLog log(arena);
  log.insert_new_change(ChangeBuilder(arena, 1, 0, 0).text(kText, 0, "x").build(), false);
  struct Case {
    const char* name;
    std::vector<ID> heads;
    ID named;
  } cases[] = {
      {"one known, one not", {ID{1, 0}, ID{9, 4}}, ID{9, 4}},
      {"two unknown", {ID{8, 1}, ID{3, 2}}, ID{3, 2}},
      {"five, held in a map", {ID{11, 0}, ID{12, 0}, ID{13, 0}, ID{14, 0}, ID{15, 0}}, ID{11, 0}},
      {"eight, held in a map",
       {ID{2, 0}, ID{3, 0}, ID{4, 0}, ID{5, 0}, ID{6, 0}, ID{7, 0}, ID{8, 0}, ID{9, 0}},
       ID{2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frontiers f;
    for (ID id : c.heads) f.push(id);
    try {
      (void)log.local_txn_start(f, 1, false);
      ADD_FAILURE() << "no error";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "a state frontier has no node: " + c.named.to_string());
    }
  }
}

// A shallow history of peer 1's ops 4.. and peer 2's, opened from an export
// that starts at peer 1's op 4 (whose dependency, op 3, is trimmed).
struct ShallowFixture {
  SharedArena arena;
  OpLog full{arena};
  OpLog shallow{SharedArena()};
  ShallowFixture() {
    for (Counter i = 0; i < 8; ++i) {
      ChangeBuilder b(arena, 1, i, Lamport(i));
      if (i > 0) b.deps(Frontiers(ID{1, i - 1}));
      full.insert_new_change(b.timestamp(i).text(kText, uint32_t(i), "x").build(), false);
    }
    // Peer 2 on top of peer 1's op 5.
    full.insert_new_change(
        ChangeBuilder(arena, 2, 0, 6).deps(Frontiers(ID{1, 5})).text(kText, 0, "y").build(), false);
    const VersionVector start{{1, 4}};
    auto bytes = full.change_store().export_from(start, Frontiers(ID{1, 4}), full.dag().vv(),
                                                 full.dag().frontiers());
    EXPECT_TRUE(bytes.ok());
    EXPECT_TRUE(shallow.load_from_change_store(*bytes).ok());
  }
};

TEST(ShallowHistory, VersionsBeforeAndAfterTheRootAreToldApart) {
  ShallowFixture fx;
  const AppDag& d = fx.shallow.dag();
  EXPECT_EQ(d.shallow_start_vv(), (VersionVector{{1, 4}}));
  EXPECT_EQ(d.shallow_root_frontiers(), Frontiers(ID{1, 4}));
  EXPECT_EQ(d.shallow_root_deps(), Frontiers(ID{1, 3}));
  EXPECT_EQ(fx.shallow.count_ops(), 8 - 4 + 1);

  struct Case {
    const char* name;
    Frontiers f;
    bool before_root;
    bool on_trimmed;
  } cases[] = {
      {"empty", Frontiers(), true, true},
      {"the root", Frontiers(ID{1, 4}), false, false},
      // Exactly the root's dependency names the start version, but a change
      // made there does not see the root's own op: it was made beside the
      // root, on trimmed ops, and no state of this history stands for it.
      {"the root's trimmed dependency", Frontiers(ID{1, 3}), true, true},
      {"an early trimmed op", Frontiers(ID{1, 0}), true, true},
      {"after the root", Frontiers(ID{1, 6}), false, false},
      {"the root and another head", two(ID{1, 4}, ID{2, 0}), true, false},
      {"the latest version", d.frontiers(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.is_before_shallow_root(c.f), c.before_root);
    EXPECT_EQ(d.is_on_trimmed_history(c.f), c.on_trimmed);
  }
  // The complete history answers no for everything but never refuses.
  const AppDag& full = fx.full.dag();
  EXPECT_FALSE(full.is_before_shallow_root(Frontiers()));
  EXPECT_FALSE(full.is_on_trimmed_history(Frontiers(ID{1, 0})));
}

TEST(ShallowHistory, VersionConversionsStopAtTheRoot) {
  ShallowFixture fx;
  const AppDag& d = fx.shallow.dag();
  EXPECT_EQ(d.frontiers_to_vv(Frontiers(ID{1, 3})), (VersionVector{{1, 4}}));
  EXPECT_EQ(d.frontiers_to_vv(Frontiers()), VersionVector{});
  EXPECT_EQ(d.frontiers_to_vv(Frontiers(ID{1, 5})), (VersionVector{{1, 6}}));
  EXPECT_EQ(d.frontiers_to_vv(Frontiers(ID{2, 0})), (VersionVector{{1, 6}, {2, 1}}));
  // Entries that end inside the trimmed part name the root.
  EXPECT_EQ(d.vv_to_frontiers(VersionVector{{1, 3}}), Frontiers(ID{1, 4}));
  EXPECT_EQ(d.vv_to_frontiers(VersionVector{{1, 6}}), Frontiers(ID{1, 5}));
  EXPECT_EQ(d.vv_to_frontiers(d.vv()), d.frontiers());
  // Both histories agree on everything after the root.
  for (Counter c = 4; c < 8; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(d.get_vv(ID{1, c}), fx.full.dag().get_vv(ID{1, c}));
    EXPECT_EQ(d.get_lamport(ID{1, c}), fx.full.dag().get_lamport(ID{1, c}));
  }
  EXPECT_EQ(d.get_lamport(ID{1, 2}), std::nullopt);
  EXPECT_FALSE(fx.shallow.get_op_at(ID{1, 2}));
  ASSERT_TRUE(fx.shallow.get_op_at(ID{1, 4}));
}

// The style a style-end op closes: from the start op just before it in the
// history, else from the end anchor of the text frozen at a shallow root.
TEST(OpLogStyleOfEnd, FromTheHistoryOrTheRootText) {
  SharedArena arena;
  OpLog log(arena);
  // "hello" (counters 0-4), then a mark of [0, 5): start 5, end 6.
  log.insert_new_change(
      ChangeBuilder(arena, 1, 0, 10)
          .text(kText, 0, "hello")
          .op(kText, StyleStartOp{0, 5, InternalString("bold"), KesuValue(true), 4})
          .op(kText, StyleEndOp{})
          .build(),
      false);
  const ContainerIdx text = arena.id_to_idx(kText).value();

  // Root text "ab", start anchor, "cd", end anchor of peer 7's style 3.
  const StyleOpHandle frozen = testing::style("em", 4, 20, 7, 3, KesuValue(1));
  RichtextState root = testing::state_of("ab");
  root.insert_elem_at_entity(2, RichtextStateChunk::anchor(frozen, AnchorType::Start));
  ASSERT_TRUE(root.insert_text_at_entity(3, testing::slice_of("cd"), IdFull{1, 9, 9}).ok());
  root.insert_elem_at_entity(5, RichtextStateChunk::anchor(frozen, AnchorType::End));

  struct Case {
    const char* name;
    bool with_root;
    Op op;
    PeerID peer;
    uint32_t slice_start;
    std::optional<std::pair<StyleOp, uint32_t>> want;
  };
  const StyleOp held{15, 1, 5, InternalString("bold"), KesuValue(true), TextStyleInfo{4}};
  const Case cases[] = {
      {"start in the history", false, Op{6, text, StyleEndOp{}}, 1, 0, std::pair{held, 5u}},
      {"a slice names the op before its own start", false, Op{5, text, StyleEndOp{}}, 1, 1,
       std::pair{held, 5u}},
      {"start nowhere, no root state", false, Op{4, text, StyleEndOp{}}, 7, 0, std::nullopt},
      {"start behind the root", true, Op{4, text, StyleEndOp{}}, 7, 0, std::pair{*frozen, 4u}},
      {"the root holds no such style", true, Op{9, text, StyleEndOp{}}, 7, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.set_shallow_root_text(c.with_root ? OpLog::RootTextLookup([&](ContainerIdx idx) {
      return idx == text ? &root : nullptr;
    })
                                          : OpLog::RootTextLookup());
    auto got = log.style_op_of_end(c.op, c.peer, c.slice_start);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first.lamport, c.want->first.lamport);
    EXPECT_EQ(got->first.id(), c.want->first.id());
    EXPECT_EQ(got->first.key, c.want->first.key);
    EXPECT_EQ(got->first.value, c.want->first.value);
    EXPECT_EQ(got->first.info.data, c.want->first.info.data);
    EXPECT_EQ(got->second, c.want->second);
  }
}

}  // namespace oplog_history_test
}  // namespace kesu
