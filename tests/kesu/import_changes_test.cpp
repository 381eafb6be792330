// Importing changes: what an import reports as added, what it keeps when
// part of a batch cannot be placed, and the roots that only waiting changes
// write.
#include <gtest/gtest.h>

#include "kesu/doc/kesu_doc.h"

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

}  // namespace import_changes_test
}  // namespace kesu
