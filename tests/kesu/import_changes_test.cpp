// Importing changes: what an import reports as added, what it keeps when
// part of a batch cannot be placed, and the roots that only waiting changes
// write.
#include <gtest/gtest.h>

#include <algorithm>

#include "change_test_util.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/oplog/new_peer_batch_summary.h"
#include "kesu/oplog/oplog.h"
#include "kesu/state/doc_state.h"

namespace kesu {
namespace import_changes_test {

Bytes export_ok(KesuDoc& d, const ExportMode& mode) {
  auto b = d.export_blob(mode);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
  return b.ok() ? *b : Bytes{};
}

// A shallow document keeps a's latest version as its root. A batch holds a
// change of b built on the trimmed version and a change of c built on the
// root: c's goes in (history and state), and the import reports b's.
TEST(KesuImport, ChangesBesideTrimmedHistoryGoInAndTheRestIsReported) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)}), c(DocOptions{PeerID(3)});
  ASSERT_TRUE(a.get_text("t").insert(0, "one").ok());
  a.commit();
  ASSERT_TRUE(b.import(*a.export_updates()).ok());
  ASSERT_TRUE(a.get_text("t").insert(3, " two").ok());
  a.commit();
  ASSERT_TRUE(c.import(*a.export_updates()).ok());
  KesuDoc shallow(DocOptions{PeerID(9)});
  ASSERT_TRUE(shallow.import(export_ok(a, ExportMode::shallow_snapshot(a.oplog_frontiers()))).ok());

  ASSERT_TRUE(b.get_text("t").insert(0, "b:").ok());
  b.commit();
  ASSERT_TRUE(c.get_map("m").insert("k", KesuValue(1)).ok());
  c.commit();
  // One blob carrying both changes.
  KesuDoc both(DocOptions{PeerID(8)});
  ASSERT_TRUE(both.import(*b.export_updates()).ok());
  ASSERT_TRUE(both.import(*c.export_updates()).ok());
  const Bytes batch = *both.export_updates(a.oplog_vv());

  auto r = shallow.import(batch);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KesuErrorKind::ImportUpdatesThatDependsOnOutdatedVersion);
  EXPECT_EQ(shallow.oplog_vv().get(3), 1);
  EXPECT_EQ(shallow.oplog_vv().get(2), 0);
  EXPECT_EQ(shallow.get_text("t").to_string(), "one two");
  const KesuValue m = shallow.get_deep_value();
  EXPECT_EQ(m.as_map().at("m"), KesuValue::map_from_pairs({{"k", KesuValue(1)}}));
  // Nothing of the batch can go in at once: refused whole, nothing added.
  KesuDoc shallow2(DocOptions{PeerID(9)});
  ASSERT_TRUE(
      shallow2.import(export_ok(a, ExportMode::shallow_snapshot(a.oplog_frontiers()))).ok());
  const VersionVector had = shallow2.oplog_vv();
  auto only_b = shallow2.import(*b.export_updates(a.oplog_vv()));
  ASSERT_FALSE(only_b.ok());
  EXPECT_EQ(only_b.error().kind(), KesuErrorKind::ImportUpdatesThatDependsOnOutdatedVersion);
  EXPECT_EQ(shallow2.oplog_vv(), had);
}

// `imported` holds, per peer, the counter range this import added: a change
// of which the document holds the head reports only its tail.
TEST(KesuImport, ImportedRangesCoverWhatWasAdded) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  ASSERT_TRUE(a.get_text("t").insert(0, "abc").ok());
  a.commit();
  const Bytes first = *a.export_updates();
  ASSERT_TRUE(a.get_text("t").insert(3, "de").ok());
  a.commit();
  ASSERT_TRUE(b.get_text("u").insert(0, "xy").ok());
  b.commit();
  const Bytes all_of_a = *a.export_updates();
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // imported first
    Bytes blob;
    CounterRanges expect;
  } cases[] = {
      {"whole history", {}, all_of_a, {{1, {0, 5}}}},
      {"only the tail is new", {first}, all_of_a, {{1, {3, 5}}}},
      {"nothing new", {all_of_a}, all_of_a, {}},
      {"two peers", {}, *b.export_updates(), {{2, {0, 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KesuDoc d(DocOptions{PeerID(7)});
    for (const auto& x : c.before) ASSERT_TRUE(d.import(x).ok());
    auto r = d.import(c.blob);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->imported, c.expect);
    EXPECT_FALSE(r->pending.has_value());
  }
}

// A root container that only a parked change writes exists, empty, after
// the import; it takes its content when the change is released.
TEST(KesuImport, RootWrittenOnlyByAParkedChangeExists) {
  KesuDoc a(DocOptions{PeerID(1)});
  ASSERT_TRUE(a.get_text("t").insert(0, "x").ok());
  a.commit();
  const Bytes first = *a.export_updates();
  const VersionVector after_first = a.oplog_vv();
  ASSERT_TRUE(a.get_map("late").insert("k", KesuValue(2)).ok());
  a.commit();
  const Bytes second = *a.export_updates(after_first);

  KesuDoc d(DocOptions{PeerID(7)});
  auto parked = d.import(second);
  ASSERT_TRUE(parked.ok()) << parked.error().message();
  EXPECT_TRUE(parked->imported.empty());
  ASSERT_TRUE(parked->pending.has_value());
  EXPECT_EQ(parked->pending->at(1), std::make_pair(Counter(1), Counter(2)));
  EXPECT_EQ(d.get_deep_value(),
            KesuValue::map_from_pairs({{"late", KesuValue::map_from_pairs({})}}));

  auto released = d.import(first);
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->imported, (CounterRanges{{1, {0, 2}}}));
  EXPECT_EQ(d.get_deep_value(), a.get_deep_value());
}

// A batch that releases a change an earlier import parked: the released
// change goes in right after the one it waited for, the batch's own copy of
// it is known by then, and every change of the batch, before and after the
// release, reaches the state. The release comes early, in the middle or
// last in the batch.
TEST(KesuImport, ChangesAroundAReleasedParkedChangeAllReachTheState) {
  DocOptions o{PeerID(1)};
  o.merge_window_s = -1;  // one change per letter
  KesuDoc a(o);
  std::vector<VersionVector> versions{a.oplog_vv()};
  for (const char* letter : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(a.get_text("t").insert(a.get_text("t").len(), letter).ok());
    a.commit();
    versions.push_back(a.oplog_vv());
  }
  const Bytes all = *a.export_updates();
  for (size_t parked = 1; parked < 4; ++parked) {
    SCOPED_TRACE("parked change " + std::to_string(parked));
    KesuDoc d(DocOptions{PeerID(7)});
    auto early = d.import(*a.export_updates_range(versions[parked], versions[parked + 1]));
    ASSERT_TRUE(early.ok()) << early.error().message();
    ASSERT_TRUE(early->pending.has_value());
    auto r = d.import(all);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->imported, (CounterRanges{{1, {0, 4}}}));
    EXPECT_FALSE(r->pending.has_value());
    EXPECT_EQ(d.get_text("t").to_string(), "abcd");
    EXPECT_EQ(d.get_deep_value(), a.get_deep_value());
  }
}

// The same holds when another change of the batch goes in at once: the
// root the parked change writes is there beside the applied one.
TEST(KesuImport, RootOfAParkedChangeExistsBesideAnAppliedChange) {
  KesuDoc a(DocOptions{PeerID(1)});
  ASSERT_TRUE(a.get_text("t").insert(0, "x").ok());
  a.commit();
  const VersionVector after_first = a.oplog_vv();
  ASSERT_TRUE(a.get_map("late").insert("k", KesuValue(2)).ok());
  a.commit();
  KesuDoc b(DocOptions{PeerID(3)});
  ASSERT_TRUE(b.get_map("now").insert("k", KesuValue(1)).ok());
  b.commit();
  ASSERT_TRUE(a.import(*b.export_updates()).ok());
  // Peer 1's second change (waiting for its first) and peer 3's change.
  const Bytes batch = *a.export_updates(after_first);

  KesuDoc d(DocOptions{PeerID(7)});
  auto r = d.import(batch);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->imported, (CounterRanges{{3, {0, 1}}}));
  ASSERT_TRUE(r->pending.has_value());
  EXPECT_EQ(d.get_deep_value(),
            KesuValue::map_from_pairs({{"late", KesuValue::map_from_pairs({})},
                                       {"now", KesuValue::map_from_pairs({{"k", KesuValue(1)}})}}));
}

// ---- the new-peer batch summary ------------------------------------------

// A history in which peer 1 wrote the root map "used" and a text; each case
// is a batch and the check's answer for it (none: no end counters given).
TEST(KesuNewPeerBatchSummary, AnswersOnlyForPlainWritesIntoNewRootMapsByNewPeers) {
  using test::ChangeBuilder;
  const ContainerID cfg = ContainerID::root("cfg", ContainerType::Kind::Map);
  const ContainerID cfg2 = ContainerID::root("cfg2", ContainerType::Kind::Map);
  const ContainerID used = ContainerID::root("used", ContainerType::Kind::Map);
  const ContainerID list = ContainerID::root("cfg", ContainerType::Kind::List);
  const ContainerID child = ContainerID::normal(ID{7, 0}, ContainerType::Kind::Map);
  const ContainerID bad_name = ContainerID::root("a/b", ContainerType::Kind::Map);
  auto set = [](const char* key, std::optional<KesuValue> v) {
    return MapSetOp{InternalString(key), std::move(v)};
  };
  const KesuValue str = KesuValue::string("v");
  struct Case {
    const char* name;
    std::function<std::vector<Change>(SharedArena&)> batch;
    VersionVector ends;  // empty: no answer
    std::vector<ContainerID> roots;
  } cases[] = {
      {"one string into a new map",
       [&](SharedArena& a) {
         return std::vector{ChangeBuilder(a, 7, 0, 0).op(cfg, set("k", str)).build()};
       },
       {{7, 1}},
       {cfg}},
      {"a deletion and two peers, the second on the first",
       [&](SharedArena& a) {
         return std::vector{
             ChangeBuilder(a, 7, 0, 0).op(cfg, set("k", str)).op(cfg, set("k", {})).build(),
             ChangeBuilder(a, 8, 0, 2).deps(Frontiers(ID{7, 1})).op(cfg2, set("z", 2)).build()};
       },
       {{7, 2}, {8, 1}},
       {cfg, cfg2}},
      {"a peer's changes in a row",
       [&](SharedArena& a) {
         return std::vector{
             ChangeBuilder(a, 7, 0, 0).op(cfg, set("k", str)).build(),
             ChangeBuilder(a, 7, 1, 1).deps(Frontiers(ID{7, 0})).op(cfg, set("j", 1)).build()};
       },
       {{7, 2}},
       {cfg}},
      {"empty batch", [&](SharedArena&) { return std::vector<Change>{}; }, {}, {}},
      {"first change at counter 1",
       [&](SharedArena& a) {
         return std::vector{ChangeBuilder(a, 7, 1, 0).op(cfg, set("k", str)).build()};
       },
       {},
       {}},
      {"a gap between a peer's changes",
       [&](SharedArena& a) {
         return std::vector{ChangeBuilder(a, 7, 0, 0).op(cfg, set("k", str)).build(),
                            ChangeBuilder(a, 7, 2, 1).op(cfg, set("j", 1)).build()};
       },
       {},
       {}},
      {"a peer the history knows",
       [&](SharedArena& a) {
         return std::vector{
             ChangeBuilder(a, 1, 2, 9).deps(Frontiers(ID{1, 1})).op(cfg, set("k", str)).build()};
       },
       {},
       {}},
      {"a container value",
       [&](SharedArena& a) {
         return std::vector{ChangeBuilder(a, 7, 0, 0).op(cfg, set("k", KesuValue(child))).build()};
       },
       {},
       {}},
      {"a mergeable-child marker",
       [&](SharedArena& a) {
         const Bytes marker = mergeable_marker(cfg, "k", ContainerType::Kind::Text);
         return std::vector{
             ChangeBuilder(a, 7, 0, 0).op(cfg, set("k", KesuValue::binary(marker))).build()};
       },
       {},
       {}},
      {"a list op",
       [&](SharedArena& a) {
         return std::vector{ChangeBuilder(a, 7, 0, 0).list(list, 0, {KesuValue(1)}).build()};
       },
       {},
       {}},
      {"a normal map",
       [&](SharedArena& a) {
         return std::vector{ChangeBuilder(a, 7, 0, 0).op(child, set("k", str)).build()};
       },
       {},
       {}},
      {"a root name no root may have",
       [&](SharedArena& a) {
         return std::vector{ChangeBuilder(a, 7, 0, 0).op(bad_name, set("k", str)).build()};
       },
       {},
       {}},
      {"a root map the history wrote",
       [&](SharedArena& a) {
         return std::vector{
             ChangeBuilder(a, 7, 0, 0).op(cfg, set("k", str)).build(),
             ChangeBuilder(a, 7, 1, 1).deps(Frontiers(ID{7, 0})).op(used, set("k", str)).build()};
       },
       {},
       {}},
      {"a dependency on the history",
       [&](SharedArena& a) {
         return std::vector{
             ChangeBuilder(a, 7, 0, 2).deps(Frontiers(ID{1, 0})).op(cfg, set("k", str)).build()};
       },
       {},
       {}},
      {"a dependency beyond the batch's end",
       [&](SharedArena& a) {
         return std::vector{
             ChangeBuilder(a, 7, 0, 0).op(cfg, set("k", str)).build(),
             ChangeBuilder(a, 8, 0, 2).deps(Frontiers(ID{7, 1})).op(cfg2, set("z", 2)).build()};
       },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SharedArena arena;
    OpLog log(arena);
    log.insert_new_change(ChangeBuilder(arena, 1, 0, 0).op(used, set("x", 1)).build(), false);
    log.insert_new_change(
        ChangeBuilder(arena, 1, 1, 1).deps(Frontiers(ID{1, 0})).text(test::kText, 0, "a").build(),
        false);
    auto got = summarize_new_peer_batch(log, c.batch(arena));
    if (c.ends.size() == 0) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->ends, c.ends) << c.name;
    EXPECT_EQ(got->roots, std::unordered_set<ContainerID>(c.roots.begin(), c.roots.end()))
        << c.name;
  }
}

// The map keys a subscriber heard, per root map name, over all events.
void watch_map_keys(KesuDoc& doc, std::map<std::string, std::vector<std::string>>& heard) {
  doc.subscribe_root([&heard](const SubscriberEvent& e) {
    for (const ContainerEvent* ce : e.events)
      if (const auto* m = std::get_if<MapDelta>(&ce->diff.get()))
        for (const auto& [k, v] : m->updated)
          if (const auto* r = ce->id.as_root())
            heard[std::string(r->name.as_str())].emplace_back(k.as_str());
    return true;
  });
}

// Peers new to a document write new root maps: the import diffs over the
// batch alone, and the document ends as a replica that merged the other
// way. A batch that writes a map the history wrote, or comes from a known
// peer, takes the ordinary road and merges with what is there.
TEST(KesuImport, NewPeersWritingNewRootMapsAreDiffedOverTheBatchAlone) {
  KesuDoc a(DocOptions{PeerID(1)});
  ASSERT_TRUE(a.get_text("t").insert(0, "hello").ok());
  ASSERT_TRUE(a.get_map("old").insert("k", KesuValue(1)).ok());
  a.commit();
  KesuDoc n(DocOptions{PeerID(5)}), o(DocOptions{PeerID(6)});
  ASSERT_TRUE(n.get_map("cfg").insert("a", KesuValue(1)).ok());
  ASSERT_TRUE(n.get_map("cfg").insert("b", KesuValue::string("x")).ok());
  n.commit();
  ASSERT_TRUE(n.get_map("cfg").erase("b").ok());
  ASSERT_TRUE(n.get_map("cfg").insert("c", KesuValue(true)).ok());
  n.commit();
  ASSERT_TRUE(o.import(*n.export_updates()).ok());
  ASSERT_TRUE(o.get_map("cfg2").insert("z", KesuValue(2)).ok());
  o.commit();

  std::map<std::string, std::vector<std::string>> heard;
  watch_map_keys(a, heard);
  const size_t taken = TEST_new_peer_batch_diffs_taken();
  auto r = a.import(*o.export_updates());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(TEST_new_peer_batch_diffs_taken(), taken + 1);
  EXPECT_EQ(r->imported, (CounterRanges{{5, {0, 4}}, {6, {0, 1}}}));
  for (auto& [name, keys] : heard) std::sort(keys.begin(), keys.end());
  EXPECT_EQ(heard, (std::map<std::string, std::vector<std::string>>{{"cfg", {"a", "c"}},
                                                                    {"cfg2", {"z"}}}));
  ASSERT_TRUE(o.import(*a.export_updates()).ok());
  EXPECT_EQ(a.get_deep_value(), o.get_deep_value());

  // Known map or known peer: the ordinary road, and the same merge.
  ASSERT_TRUE(o.get_map("cfg").insert("a", KesuValue(3)).ok());
  o.commit();
  KesuDoc p(DocOptions{PeerID(9)});
  ASSERT_TRUE(p.get_map("old").insert("j", KesuValue(4)).ok());
  p.commit();
  for (KesuDoc* from : {&o, &p}) {
    ASSERT_TRUE(a.import(*from->export_updates(a.oplog_vv())).ok());
    EXPECT_EQ(TEST_new_peer_batch_diffs_taken(), taken + 1);
  }
  ASSERT_TRUE(o.import(*p.export_updates()).ok());
  EXPECT_EQ(a.get_deep_value(), o.get_deep_value());
  EXPECT_EQ(a.get_deep_value().as_map().at("old"),
            KesuValue::map_from_pairs({{"k", KesuValue(1)}, {"j", KesuValue(4)}}));
}

}  // namespace import_changes_test
}  // namespace kesu
