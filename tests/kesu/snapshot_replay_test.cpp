// Snapshots whose import replays history, state-only exports of documents
// with several heads, where a shallow export starts its history, and the
// counter's zero increment, each against the document it came from.
#include <gtest/gtest.h>

#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/blob_info.h"

namespace kesu::snapshot_replay_test {

Bytes export_ok(KesuDoc& d, const ExportMode& m) {
  auto b = d.export_blob(m);
  if (!b.ok()) throw std::runtime_error(b.error().message());
  return std::move(b).value();
}

void sync(KesuDoc& to, KesuDoc& from) {
  auto r = to.import(*from.export_updates(to.oplog_vv()));
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// Peer 3 commits twice in a row (one run of its history) while peer 2 has
// seen only the first commit and builds on it; peer 1 edits apart from
// both. The heads share no past, so a shallow export keeps the whole
// history and a new document replays it from the start: peer 3's second
// commit lies inside the run that peer 2's dependency cuts in two.
TEST(KesuSnapshotReplay, ShallowSnapshotWithoutCommonPastReadsAsTheExporter) {
  KesuDoc p1(DocOptions{PeerID(1)}), p2(DocOptions{PeerID(2)}), p3(DocOptions{PeerID(3)});
  ASSERT_TRUE(p3.get_counter("c").increment(35).ok());
  auto sub = p3.get_map("m").insert_container("sub", ContainerType::Kind::Text);
  ASSERT_TRUE(sub.ok());
  p3.commit();
  sync(p2, p3);
  ASSERT_TRUE(p3.get_counter("c").increment(-49).ok());
  ASSERT_TRUE(p3.text_of(*sub).insert(0, "\n").ok());
  p3.commit();
  ASSERT_TRUE(p2.get_counter("c").increment(0.5).ok());
  p2.commit();
  ASSERT_TRUE(p1.get_text("t").insert(0, "é").ok());
  p1.commit();
  sync(p3, p2);
  sync(p3, p1);
  ASSERT_EQ(p3.oplog_frontiers().size(), 3u);
  const KesuValue want = p3.get_deep_value();
  for (const auto& mode : {ExportMode::shallow_snapshot(p3.oplog_frontiers()),
                           ExportMode::state_only(), ExportMode::snapshot()}) {
    KesuDoc fresh(DocOptions{PeerID(9)});
    auto r = fresh.import(export_ok(p3, mode));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fresh.get_deep_value(), want) << fresh.get_deep_value().debug();
    EXPECT_EQ(fresh.oplog_vv(), p3.oplog_vv());
    // Its state agrees with its history both ways.
    ASSERT_TRUE(fresh.checkout(Frontiers(ID{3, 0})).ok());
    ASSERT_TRUE(fresh.checkout_to_latest().ok());
    EXPECT_EQ(fresh.get_deep_value(), want);
  }
}

// Two heads whose common past is itself two heads (each side merged both
// first commits): the start of the kept history is reduced again, to a
// single op or none, so that the importer can load it.
TEST(KesuSnapshotReplay, StateOnlyAndShallowExportsOfCrossMergedHeadsImport) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  ASSERT_TRUE(a.get_map("m").insert("a", KesuValue(1)).ok());
  a.commit();
  ASSERT_TRUE(b.get_map("m").insert("b", KesuValue(2)).ok());
  b.commit();
  sync(a, b);
  sync(b, a);
  ASSERT_TRUE(a.get_list("l").insert(0, KesuValue(3)).ok());
  a.commit();
  ASSERT_TRUE(b.get_text("t").insert(0, "ß").ok());
  b.commit();
  sync(a, b);
  ASSERT_EQ(a.oplog_frontiers().size(), 2u);
  for (const auto& mode :
       {ExportMode::state_only(), ExportMode::shallow_snapshot(a.oplog_frontiers())}) {
    const Bytes blob = export_ok(a, mode);
    auto info = inspect_import_blob(blob, true);
    ASSERT_TRUE(info.ok());
    EXPECT_LE(info->base_frontiers.size(), 1u);
    KesuDoc fresh(DocOptions{PeerID(9)});
    auto r = fresh.import(blob);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
    EXPECT_EQ(fresh.oplog_vv(), a.oplog_vv());
  }
}

// Worked example of where a shallow export of four heads starts. Peer 5
// writes 5@0 and 5@1. Peers 1 and 2 build on 5@0, peers 3 and 4 on 5@1.
// The heads are paired in peer order: (0@1, 0@2) meet at 5@0 and (0@3,
// 0@4) at 5@1; of one peer's two ops the earlier stays, so the root is 5@0,
// which every head descends from (5@1 is not seen by peers 1 and 2).
TEST(KesuSnapshotReplay, ShallowRootOfFourHeadsIsTheirPairwiseReduction) {
  KesuDoc p5(DocOptions{PeerID(5)});
  std::vector<std::unique_ptr<KesuDoc>> p;
  for (PeerID id = 1; id <= 4; ++id) p.push_back(std::make_unique<KesuDoc>(DocOptions{id}));
  ASSERT_TRUE(p5.get_text("t").insert(0, "x").ok());
  p5.commit();
  sync(*p[0], p5);
  sync(*p[1], p5);
  ASSERT_TRUE(p5.get_text("t").insert(1, "y").ok());
  p5.commit();
  sync(*p[2], p5);
  sync(*p[3], p5);
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(p[i]->get_text("t").insert(0, std::to_string(i + 1)).ok());
    p[i]->commit();
  }
  for (size_t i = 0; i < 4; ++i) sync(p5, *p[i]);
  ASSERT_EQ(p5.oplog_frontiers().size(), 4u);
  const Bytes blob = export_ok(p5, ExportMode::shallow_snapshot(p5.oplog_frontiers()));
  auto info = inspect_import_blob(blob, true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->base_frontiers, Frontiers(ID{5, 0}));
  KesuDoc fresh(DocOptions{PeerID(9)});
  auto r = fresh.import(blob);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(fresh.get_deep_value(), p5.get_deep_value());
  EXPECT_EQ(fresh.oplog_vv(), p5.oplog_vv());
}

// Nodes whose metadata was never written: their metadata maps have no
// state anywhere and read as empty maps, also after a state-only export,
// and after a state-only export of a document loaded from one.
TEST(KesuSnapshotReplay, TreeNodeMetadataReadsAsAnEmptyMapAfterAStateOnlyImport) {
  KesuDoc a(DocOptions{PeerID(1)});
  auto tree = a.get_tree("tr");
  auto n = tree.create(std::nullopt);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(tree.create(*n).ok());
  a.commit();
  KesuDoc once(DocOptions{PeerID(2)}), twice(DocOptions{PeerID(3)});
  ASSERT_TRUE(once.import(export_ok(a, ExportMode::state_only())).ok());
  EXPECT_EQ(once.get_deep_value(), a.get_deep_value()) << once.get_deep_value().debug();
  ASSERT_TRUE(twice.import(export_ok(once, ExportMode::state_only())).ok());
  EXPECT_EQ(twice.get_deep_value(), a.get_deep_value()) << twice.get_deep_value().debug();
}

// An increment by 0 creates the counter where it is made; every replica
// that receives it shows the counter as well.
TEST(KesuSnapshotReplay, ZeroIncrementReadsTheSameOnEveryReplica) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)}), c(DocOptions{PeerID(3)});
  ASSERT_TRUE(a.get_text("t").insert(0, "a").ok());
  a.commit();
  sync(b, a);
  sync(c, a);
  ASSERT_TRUE(a.get_counter("c").increment(0.0).ok());
  a.commit();
  ASSERT_TRUE(c.get_text("t").insert(1, "b").ok());
  c.commit();
  sync(b, a);
  sync(b, c);
  sync(a, c);
  ASSERT_EQ(a.oplog_vv(), b.oplog_vv());
  EXPECT_EQ(b.get_deep_value(), a.get_deep_value()) << b.get_deep_value().debug();
  KesuDoc d(DocOptions{PeerID(4)});
  ASSERT_TRUE(d.import(*a.export_updates()).ok());
  EXPECT_EQ(d.get_deep_value(), a.get_deep_value()) << d.get_deep_value().debug();
}

}  // namespace kesu::snapshot_replay_test
