// Shallow snapshots and state-only exports: what their three parts hold,
// their import into a new document (whose history then starts at the
// shallow root), and what such a document can and cannot do afterwards:
// edit, exchange updates, check out, export again.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/blob_info.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/kv_store/kv_wrapper.h"
#include "kesu/kv_store/mem_store.h"

namespace kesu {
namespace shallow_snapshot_test {

SnapshotParts parts_of(const Bytes& blob) {
  auto h = parse_export_header(blob, true);
  if (!h.ok()) throw std::runtime_error(h.error().message());
  auto p = split_fast_snapshot(h->mode, h->body);
  if (!p.ok()) throw std::runtime_error(p.error().message());
  return std::move(p).value();
}

Bytes export_ok(KesuDoc& d, const ExportMode& m) {
  auto b = d.export_blob(m);
  if (!b.ok()) throw std::runtime_error(b.error().message());
  return std::move(b).value();
}

// Two peers edit a map, a list, a text and a counter; a ends with the
// other's changes merged and one edit of its own on top.
void two_peer_history(KesuDoc& a, KesuDoc& b) {
  ASSERT_TRUE(a.get_text("t").insert(0, "héllo wörld").ok());
  ASSERT_TRUE(a.get_map("m").insert("k", KesuValue(3)).ok());
  ASSERT_TRUE(a.get_map("m").insert("stays", KesuValue::string("root")).ok());
  a.commit();
  ASSERT_TRUE(b.import(*a.export_updates()).ok());
  ASSERT_TRUE(b.get_list("l").insert(0, KesuValue::string("x")).ok());
  ASSERT_TRUE(b.get_text("t").erase(1, 4).ok());
  ASSERT_TRUE(b.get_counter("c").increment(2.5).ok());
  b.commit();
  ASSERT_TRUE(a.import(*b.export_updates(a.oplog_vv())).ok());
  ASSERT_TRUE(a.get_text("t").insert(0, ">").ok());
  a.commit();
}

// Edits both ways between a and c until they hold the same value.
void exchange(KesuDoc& a, KesuDoc& c) {
  const VersionVector a_had = a.oplog_vv(), c_had = c.oplog_vv();
  auto to_c = a.export_updates(c_had);
  auto to_a = c.export_updates(a_had);
  ASSERT_TRUE(to_c.ok() && to_a.ok());
  auto rc = c.import(*to_c);
  ASSERT_TRUE(rc.ok()) << rc.error().message();
  auto ra = a.import(*to_a);
  ASSERT_TRUE(ra.ok()) << ra.error().message();
}

TEST(KesuShallowSnapshot, ImportsIntoANewDocumentThatGoesOnEditingAndSyncing) {
  struct Case {
    const char* name;
    bool state_only;
  } cases[] = {{"ShallowSnapshot", false}, {"StateOnly", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
    two_peer_history(a, b);
    const Frontiers latest = a.oplog_frontiers();
    const Bytes blob = export_ok(
        a, c.state_only ? ExportMode::state_only() : ExportMode::shallow_snapshot(latest));
    EXPECT_EQ(parts_of(blob).state.has_value(), c.state_only);  // one op follows the root
    auto info = inspect_import_blob(blob, true);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->kind, 2);
    EXPECT_EQ(info->base_frontiers, latest);
    EXPECT_EQ(info->end_versions, a.oplog_vv());

    KesuDoc fresh(DocOptions{PeerID(9)});
    auto r = fresh.import(blob);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(fresh.is_detached());
    EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
    EXPECT_EQ(fresh.oplog_vv(), a.oplog_vv());
    EXPECT_EQ(fresh.oplog_frontiers(), latest);
    EXPECT_NE(fresh.shallow_root_version(), VersionVector());
    EXPECT_EQ(a.shallow_root_version(), VersionVector());
    // The same blob again brings nothing.
    auto again = fresh.import(blob);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(again->imported.empty());

    const std::string root_text = a.get_text("t").to_string();
    // Concurrent edits on both sides, in every kind of container, meet.
    ASSERT_TRUE(a.get_text("t").insert(2, "A").ok());
    ASSERT_TRUE(a.get_map("m").insert("k", KesuValue(5)).ok());
    ASSERT_TRUE(a.get_counter("c").increment(1).ok());
    a.commit();
    ASSERT_TRUE(fresh.get_text("t").insert(1, "F").ok());
    ASSERT_TRUE(fresh.get_list("l").insert(1, KesuValue(7)).ok());
    ASSERT_TRUE(fresh.get_text("t").erase(4, 2).ok());
    ASSERT_TRUE(fresh.get_list("l").erase(0, 1).ok());
    fresh.commit();
    exchange(a, fresh);
    EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
    EXPECT_EQ(fresh.oplog_vv(), a.oplog_vv());
    EXPECT_EQ(fresh.get_map("m").get("stays"), std::optional(KesuValue::string("root")));

    // Back to the root: writes after it go, the root's own entries stay.
    auto back_to_root = fresh.checkout(latest);
    ASSERT_TRUE(back_to_root.ok()) << back_to_root.error().message();
    EXPECT_EQ(fresh.get_map("m").get("k"), std::optional(KesuValue(3)));
    EXPECT_EQ(fresh.get_map("m").get("stays"), std::optional(KesuValue::string("root")));
    EXPECT_EQ(fresh.get_counter("c").value(), 2.5);
    // Text and list elements the root held and later edits deleted are back.
    EXPECT_EQ(fresh.get_text("t").to_string(), root_text);
    EXPECT_EQ(fresh.get_list("l").len(), 1u);
    EXPECT_EQ(fresh.get_list("l").get(0), std::optional(KesuValue::string("x")));
    ASSERT_TRUE(fresh.checkout_to_latest().ok());
    EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
    // Before the root there is nothing to check out.
    auto before = fresh.checkout(Frontiers(ID{1, 0}));
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error().kind(), KesuErrorKind::SwitchToVersionBeforeShallowRoot);
    EXPECT_FALSE(fresh.is_detached());

    // A snapshot of the shallow document is a shallow snapshot at its own
    // root, and imports again.
    const Bytes again_snap = *fresh.export_snapshot();
    EXPECT_FALSE(parts_of(again_snap).shallow_root.empty());
    KesuDoc third(DocOptions{PeerID(11)});
    ASSERT_TRUE(third.import(again_snap).ok());
    EXPECT_EQ(third.get_deep_value(), a.get_deep_value());
    EXPECT_EQ(third.shallow_root_version(), fresh.shallow_root_version());
  }
}

TEST(KesuShallowSnapshot, StatePartIsLeftOutUpToTwoHundredFiftySixOps) {
  // One op at the root (counter 0), then `after` more: the retained history
  // holds 1 + after ops.
  for (int after : {255, 256}) {
    SCOPED_TRACE(after);
    KesuDoc a(DocOptions{PeerID(1)});
    ASSERT_TRUE(a.get_text("t").insert(0, "r").ok());
    a.commit();
    const Frontiers root = a.oplog_frontiers();
    ASSERT_TRUE(a.get_text("t").insert(1, std::string(size_t(after), 'x')).ok());
    a.commit();
    const Bytes blob = export_ok(a, ExportMode::shallow_snapshot(root));
    const SnapshotParts parts = parts_of(blob);
    EXPECT_EQ(parts.state.has_value(), after + 1 > 256);
    EXPECT_FALSE(parts.shallow_root.empty());
    KesuDoc fresh(DocOptions{PeerID(2)});
    auto r = fresh.import(blob);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fresh.get_text("t").to_string(), a.get_text("t").to_string());
    EXPECT_EQ(fresh.oplog_frontiers(), a.oplog_frontiers());
    // Without a state part the state is computed by a checkout of the
    // latest version, after which the document edits under a new peer id.
    EXPECT_FALSE(fresh.is_detached());
    EXPECT_EQ(fresh.peer_id() != PeerID(2), !parts.state.has_value());
  }
}

// The keys of an exported state store.
std::set<Bytes, BytesLess> keys_of(const SharedBytes& store) {
  KvWrapper kv(std::make_unique<MemKvStore>());
  if (!kv.import_all(store).ok()) throw std::runtime_error("state store does not read");
  std::set<Bytes, BytesLess> out;
  for (const auto& pair : kv.scan_all())
    out.insert(Bytes(pair.key.view().begin(), pair.key.view().end()));
  return out;
}

Bytes key_bytes(const ContainerID& id) {
  return id.to_bytes();
}
Bytes key_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(KesuShallowSnapshot, StatePartHoldsOnlyWhatDiffersFromTheRoot) {
  using K = ContainerType::Kind;
  KesuDoc a(DocOptions{PeerID(1)});
  ASSERT_TRUE(a.get_map("m").insert("k", KesuValue(1)).ok());
  ASSERT_TRUE(a.get_list("l").insert(0, KesuValue(2)).ok());
  ASSERT_TRUE(a.get_text("t").insert(0, "root").ok());
  auto child = a.get_map("m").insert_container("child", K::List);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(a.list_of(*child).insert(0, KesuValue(3)).ok());
  a.commit();
  const Frontiers root = a.oplog_frontiers();
  // After the root: 300 ops on the text, and the child list emptied and
  // taken out of the map (an empty container no live path reaches).
  ASSERT_TRUE(a.get_text("t").insert(4, std::string(300, 'x')).ok());
  ASSERT_TRUE(a.list_of(*child).erase(0, 1).ok());
  ASSERT_TRUE(a.get_map("m").erase("child").ok());
  a.commit();

  struct Case {
    const char* name;
    ExportMode mode;
    std::set<Bytes, BytesLess> state_keys;
  } cases[] = {
      {"ShallowSnapshot",
       ExportMode::shallow_snapshot(root),
       {key_bytes("fr"), key_bytes(ContainerID::root("t", K::Text)),
        key_bytes(ContainerID::root("m", K::Map)), key_bytes(*child)}},
      {"StateOnly at the root", ExportMode::state_only(root), {key_bytes("fr")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes blob = export_ok(a, c.mode);
    const SnapshotParts parts = parts_of(blob);
    ASSERT_TRUE(parts.state.has_value());
    EXPECT_EQ(keys_of(*parts.state), c.state_keys);
    EXPECT_EQ(keys_of(parts.shallow_root),
              (std::set<Bytes, BytesLess>{
                  key_bytes("fr"), key_bytes(ContainerID::root("l", K::List)),
                  key_bytes(ContainerID::root("m", K::Map)),
                  key_bytes(ContainerID::root("t", K::Text)), key_bytes(*child)}));
    KesuDoc fresh(DocOptions{PeerID(2)});
    auto r = fresh.import(blob);
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (c.mode.kind == ExportMode::Kind::ShallowSnapshot) {
      EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
      EXPECT_EQ(fresh.export_state_bytes(), a.export_state_bytes());
    } else {
      EXPECT_EQ(fresh.get_text("t").to_string(), "root");
      EXPECT_EQ(fresh.get_list("l").len(), 1u);
    }
  }
}

TEST(KesuShallowSnapshot, ConcurrentHeadsStartTheHistoryAtTheirCommonAncestor) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  ASSERT_TRUE(a.get_map("m").insert("k", KesuValue(1)).ok());
  ASSERT_TRUE(a.get_text("t").insert(0, "base").ok());
  a.commit();
  ASSERT_TRUE(b.import(*a.export_updates()).ok());
  ASSERT_TRUE(a.get_map("m").insert("a", KesuValue(2)).ok());
  a.commit();
  ASSERT_TRUE(b.get_text("t").insert(4, "!").ok());
  b.commit();
  ASSERT_TRUE(a.import(*b.export_updates(a.oplog_vv())).ok());
  ASSERT_EQ(a.oplog_frontiers().size(), 2u);
  const Bytes blob = export_ok(a, ExportMode::shallow_snapshot(a.oplog_frontiers()));
  auto info = inspect_import_blob(blob, true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->base_frontiers.size(), 1u);
  // The exporter is back where it was.
  EXPECT_FALSE(a.is_detached());
  EXPECT_EQ(a.state_frontiers(), a.oplog_frontiers());
  KesuDoc fresh(DocOptions{PeerID(3)});
  auto r = fresh.import(blob);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
}

TEST(KesuShallowSnapshot, ThreeHeadsStartTheHistoryWhereAllOfThemMeet) {
  // Peer 3 writes x; peers 1 and 2 each build on x; peer 3 then writes y on
  // x. The heads' common past is x: a root at y would leave the changes of
  // peers 1 and 2 built on a trimmed op.
  KesuDoc p1(DocOptions{PeerID(1)}), p2(DocOptions{PeerID(2)}), p3(DocOptions{PeerID(3)});
  ASSERT_TRUE(p3.get_text("t").insert(0, "x").ok());
  p3.commit();
  ASSERT_TRUE(p1.import(*p3.export_updates()).ok());
  ASSERT_TRUE(p2.import(*p3.export_updates()).ok());
  ASSERT_TRUE(p1.get_text("t").insert(1, "1").ok());
  p1.commit();
  ASSERT_TRUE(p2.get_text("t").insert(0, "2").ok());
  p2.commit();
  ASSERT_TRUE(p3.get_text("t").insert(1, "y").ok());
  p3.commit();
  ASSERT_TRUE(p1.import(*p2.export_updates(p1.oplog_vv())).ok());
  ASSERT_TRUE(p1.import(*p3.export_updates(p1.oplog_vv())).ok());
  ASSERT_EQ(p1.oplog_frontiers().size(), 3u);

  const Bytes blob = export_ok(p1, ExportMode::shallow_snapshot(p1.oplog_frontiers()));
  auto info = inspect_import_blob(blob, true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->base_frontiers, Frontiers(ID{3, 0}));
  KesuDoc fresh(DocOptions{PeerID(9)});
  auto r = fresh.import(blob);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(fresh.get_deep_value(), p1.get_deep_value());
  EXPECT_EQ(fresh.oplog_vv(), p1.oplog_vv());
}

// A document with no history exports snapshots of nothing; importing one
// twice, or the importer's own snapshot twice, takes nothing new the second
// time and is never refused. The importer still takes a real document's
// snapshot afterwards.
TEST(KesuShallowSnapshot, SnapshotsOfAnEmptyDocumentImportAgainAsNothingNew) {
  const std::pair<const char*, ExportMode> modes[] = {
      {"Snapshot", ExportMode::snapshot()},
      {"ShallowSnapshot", ExportMode::shallow_snapshot(Frontiers())},
      {"StateOnly", ExportMode::state_only()},
  };
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    KesuDoc empty(DocOptions{PeerID(1)});
    const Bytes blob = export_ok(empty, mode);
    KesuDoc copy(DocOptions{PeerID(2)});
    for (int round = 0; round < 2; ++round) {
      auto r = copy.import(blob);
      ASSERT_TRUE(r.ok()) << "import " << round << ": " << r.error().message();
      EXPECT_TRUE(r->imported.empty());
    }
    const Bytes again = export_ok(copy, ExportMode::snapshot());
    KesuDoc third(DocOptions{PeerID(3)});
    for (int round = 0; round < 2; ++round) {
      auto r = third.import(again);
      ASSERT_TRUE(r.ok()) << "import of the copy's snapshot " << round << ": "
                          << r.error().message();
    }
    EXPECT_EQ(third.get_deep_value(), empty.get_deep_value());

    KesuDoc full(DocOptions{PeerID(4)});
    ASSERT_TRUE(full.get_text("t").insert(0, "kept").ok());
    full.commit();
    for (KesuDoc* d : {&copy, &third}) {
      auto r = d->import(export_ok(full, ExportMode::snapshot()));
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(d->get_deep_value(), full.get_deep_value());
      EXPECT_EQ(d->oplog_vv(), full.oplog_vv());
    }
  }
}

// A past version that later changes do not all descend from: b edits the
// text as it was before a's last change. A shallow snapshot there keeps
// b's change, so its history must start where both meet; the state-only
// export ends at the version and needs no more.
TEST(KesuShallowSnapshot, PastVersionWithChangesBesideItExportsWhatImports) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  ASSERT_TRUE(a.get_text("t").insert(0, "one").ok());
  a.commit();
  ASSERT_TRUE(b.import(*a.export_updates()).ok());
  ASSERT_TRUE(a.get_text("t").insert(3, " two").ok());
  a.commit();
  const Frontiers past = a.oplog_frontiers();
  ASSERT_TRUE(b.get_text("t").insert(0, "b:").ok());
  b.commit();
  ASSERT_TRUE(a.import(*b.export_updates(a.oplog_vv())).ok());
  ASSERT_TRUE(a.get_text("t").insert(0, ">").ok());
  a.commit();
  ASSERT_TRUE(a.checkout(past).ok());
  const KesuValue then = a.get_deep_value();
  ASSERT_TRUE(a.checkout_to_latest().ok());

  struct Case {
    const char* name;
    ExportMode mode;
    KesuValue want;
    Frontiers root;
  } cases[] = {
      {"ShallowSnapshot", ExportMode::shallow_snapshot(past), a.get_deep_value(),
       Frontiers(ID{1, 2})},
      {"StateOnly", ExportMode::state_only(past), then, past},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes blob = export_ok(a, c.mode);
    auto info = inspect_import_blob(blob, true);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->base_frontiers, c.root);
    KesuDoc fresh(DocOptions{PeerID(3)});
    auto r = fresh.import(blob);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fresh.get_deep_value(), c.want);
  }
}

// r takes only the first two characters of q's one-change "abc" and types
// "rs" on them; s takes everything and builds on it, t builds on r. The
// heads meet at r's last op, whose past holds two thirds of q's change:
// the export would cut that change inside and keep its last character
// hanging on a trimmed op, so the history must start further back.
TEST(KesuShallowSnapshot, AChangeTheRootWouldCutMovesTheRootBack) {
  KesuDoc q(DocOptions{PeerID(1)}), r(DocOptions{PeerID(2)}), s(DocOptions{PeerID(3)}),
      t(DocOptions{PeerID(4)});
  ASSERT_TRUE(q.get_text("t").insert(0, "abc").ok());
  q.commit();
  ASSERT_TRUE(r.import(export_ok(q, ExportMode::updates_in_range({IdSpan{1, {0, 2}}}))).ok());
  ASSERT_TRUE(r.get_text("t").insert(2, "rs").ok());
  r.commit();
  ASSERT_TRUE(t.import(*r.export_updates()).ok());
  ASSERT_TRUE(t.get_text("t").insert(0, ">").ok());
  t.commit();
  ASSERT_TRUE(s.import(*q.export_updates()).ok());
  ASSERT_TRUE(s.import(*r.export_updates()).ok());
  ASSERT_TRUE(s.get_list("l").insert(0, KesuValue::string("s")).ok());
  s.commit();
  ASSERT_TRUE(s.import(*t.export_updates(s.oplog_vv())).ok());
  ASSERT_EQ(s.oplog_frontiers().size(), 2u);

  const Bytes blob = export_ok(s, ExportMode::shallow_snapshot(s.oplog_frontiers()));
  auto info = inspect_import_blob(blob, true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->base_frontiers, Frontiers(ID{1, 1}));
  KesuDoc fresh(DocOptions{PeerID(9)});
  auto imported = fresh.import(blob);
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  EXPECT_EQ(fresh.get_deep_value(), s.get_deep_value());
  EXPECT_EQ(fresh.oplog_vv(), s.oplog_vv());
}

// b writes on a's first op; a and c then each write on b's op. The heads
// meet at b's op, whose own dependency lies below it: that is what a root
// is, and the history starts there, no further back.
TEST(KesuShallowSnapshot, ARootOpBuiltOnEarlierHistoryStaysTheRoot) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)}), c(DocOptions{PeerID(3)});
  ASSERT_TRUE(a.get_text("t").insert(0, "a").ok());
  a.commit();
  ASSERT_TRUE(b.import(*a.export_updates()).ok());
  ASSERT_TRUE(b.get_text("t").insert(1, "b").ok());
  b.commit();
  for (KesuDoc* d : {&a, &c}) {
    ASSERT_TRUE(d->import(*b.export_updates(d->oplog_vv())).ok());
    ASSERT_TRUE(d->get_text("t").insert(0, ">").ok());
    d->commit();
  }
  ASSERT_TRUE(a.import(*c.export_updates(a.oplog_vv())).ok());
  ASSERT_EQ(a.oplog_frontiers().size(), 2u);

  const Bytes blob = export_ok(a, ExportMode::shallow_snapshot(a.oplog_frontiers()));
  auto info = inspect_import_blob(blob, true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->base_frontiers, Frontiers(ID{2, 0}));
  KesuDoc fresh(DocOptions{PeerID(9)});
  auto imported = fresh.import(blob);
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
  EXPECT_EQ(fresh.oplog_vv(), a.oplog_vv());
}

TEST(KesuShallowSnapshot, WhatAShallowDocumentRefuses) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  ASSERT_TRUE(a.get_text("t").insert(0, "one").ok());
  a.commit();
  ASSERT_TRUE(b.import(*a.export_updates()).ok());
  ASSERT_TRUE(a.get_text("t").insert(3, " two").ok());
  a.commit();
  KesuDoc fresh(DocOptions{PeerID(3)});
  ASSERT_TRUE(fresh.import(export_ok(a, ExportMode::shallow_snapshot(a.oplog_frontiers()))).ok());
  const VersionVector had = fresh.oplog_vv();

  // b edits a version the shallow document trimmed away.
  ASSERT_TRUE(b.get_text("t").insert(0, "b:").ok());
  b.commit();
  auto r = fresh.import(*b.export_updates(a.oplog_vv()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), KesuErrorKind::ImportUpdatesThatDependsOnOutdatedVersion);
  EXPECT_EQ(fresh.oplog_vv(), had);
  EXPECT_EQ(fresh.get_text("t").to_string(), "one two");

  // A snapshot at a version needs the whole history.
  auto at = fresh.export_blob(ExportMode::snapshot_at(fresh.oplog_frontiers()));
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(at.error().message(), "Export failed: Not implemented: fork_at on shallow docs");
  EXPECT_EQ(fresh.get_text("t").to_string(), "one two");
  // So does a shallow snapshot from before the root.
  EXPECT_EQ(fresh.export_blob(ExportMode::shallow_snapshot(Frontiers(ID{1, 0}))).error().kind(),
            KesuEncodeErrorKind::FrontiersNotFound);
}

TEST(KesuShallowSnapshot, ChangesMadeBesideTheRootAreRefusedAsBuiltOnTrimmedHistory) {
  // The root is a's last op; b edits the version just before the root's
  // change (for a one-op change, exactly the ops the root's start leaves
  // out) or one further back.
  struct Case {
    const char* root_text;
    size_t b_pos;
  } cases[] = {{"!", 0}, {" two", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root_text);
    KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
    ASSERT_TRUE(a.get_text("t").insert(0, "one").ok());
    a.commit();
    ASSERT_TRUE(b.import(*a.export_updates()).ok());
    ASSERT_TRUE(a.get_text("t").insert(3, c.root_text).ok());
    a.commit();
    KesuDoc fresh(DocOptions{PeerID(3)});
    ASSERT_TRUE(fresh.import(export_ok(a, ExportMode::shallow_snapshot(a.oplog_frontiers()))).ok());
    const VersionVector had = fresh.oplog_vv();
    ASSERT_TRUE(b.get_text("t").insert(c.b_pos, "b").ok());
    b.commit();
    auto r = fresh.import(*b.export_updates(a.oplog_vv()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), KesuErrorKind::ImportUpdatesThatDependsOnOutdatedVersion);
    EXPECT_EQ(fresh.oplog_vv(), had);
    EXPECT_EQ(fresh.get_text("t").to_string(), a.get_text("t").to_string());
  }
}

TEST(KesuShallowSnapshot, ShallowRootWithoutItsFrontiersIsRefusedAndLeavesTheDocumentEmpty) {
  KesuDoc a(DocOptions{PeerID(1)});
  ASSERT_TRUE(a.get_map("m").insert("k", KesuValue(1)).ok());
  a.commit();
  const SnapshotParts parts =
      parts_of(export_ok(a, ExportMode::shallow_snapshot(a.oplog_frontiers())));
  ASSERT_FALSE(parts.state.has_value());
  KvWrapper root(std::make_unique<MemKvStore>());
  ASSERT_TRUE(root.import_all(parts.shallow_root).ok());
  ASSERT_TRUE(root.remove(SharedBytes::copy_of(std::string_view("fr"))).has_value());
  const SharedBytes root_without_fr = root.export_all();
  auto blob = write_export_blob(EncodeMode::FastSnapshot, 64, [&](Bytes& out) {
    write_fast_snapshot_body(out, parts.history.view(), std::nullopt, root_without_fr.view());
    return KesuResult<void>();
  });
  ASSERT_TRUE(blob.ok());
  KesuDoc fresh(DocOptions{PeerID(2)});
  auto r = fresh.import(*blob);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Decode error: (decode_snapshot: shallow root frontiers are missing)");
  EXPECT_EQ(fresh.oplog_vv(), VersionVector());
  EXPECT_EQ(fresh.get_deep_value(), KesuDoc(DocOptions{PeerID(5)}).get_deep_value());
  // Empty again: the good snapshot still goes in.
  ASSERT_TRUE(fresh.import(export_ok(a, ExportMode::shallow_snapshot(a.oplog_frontiers()))).ok());
  EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
}

// A child container that was taken out of its map before the root still has
// a state there: with a state part (more than 256 ops after the root) the
// root part keeps it, and the state part leaves it out while it does not
// change. Up to 256 ops the root part keeps only what is alive at the root.
TEST(KesuShallowSnapshot, ADetachedChildsStateLandsInTheRootPart) {
  using K = ContainerType::Kind;
  for (int after : {10, 300}) {
    SCOPED_TRACE(after);
    KesuDoc a(DocOptions{PeerID(1)});
    auto gone = a.get_map("m").insert_container("child", K::Text);
    ASSERT_TRUE(gone.ok());
    ASSERT_TRUE(a.text_of(*gone).insert(0, "old").ok());
    a.commit();
    auto child = a.get_map("m").insert_container("child", K::Text);
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(a.text_of(*child).insert(0, "new").ok());
    a.commit();
    const Frontiers root = a.oplog_frontiers();
    ASSERT_TRUE(a.get_text("t").insert(0, std::string(size_t(after), 'x')).ok());
    a.commit();
    const Bytes blob = export_ok(a, ExportMode::shallow_snapshot(root));
    const SnapshotParts parts = parts_of(blob);
    ASSERT_EQ(parts.state.has_value(), after > 256);
    EXPECT_EQ(keys_of(parts.shallow_root).count(key_bytes(*gone)), after > 256 ? 1u : 0u);
    if (parts.state) {
      EXPECT_EQ(keys_of(*parts.state).count(key_bytes(*gone)), 0u);
    }
    KesuDoc fresh(DocOptions{PeerID(2)});
    auto r = fresh.import(blob);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
  }
}

// Replicas whose histories cross: every change kept after a shallow root
// must be built on it, or an importer cannot place it against the root's
// state (a change beside the root sees none of the root's elements by
// their own ids). Each scenario ends with `a` holding concurrent heads or a
// version some change was made beside.
struct CrossedHistory {
  const char* name;
  // Builds the history; returns the version to export at (empty: latest).
  std::function<Frontiers(KesuDoc& a, KesuDoc& b, KesuDoc& c)> build;
};

std::vector<CrossedHistory> crossed_histories() {
  return {
      // b inserts at the front while a inserts an empty list there; a then
      // takes b's change. The root a's insert would give leaves b's insert
      // beside it.
      {"concurrent list inserts at one place",
       [](KesuDoc& a, KesuDoc& b, KesuDoc&) {
         EXPECT_TRUE(a.get_list("l").insert_container(0, ContainerType::Kind::List).ok());
         a.commit();
         const Frontiers at = a.oplog_frontiers();
         EXPECT_TRUE(b.get_list("l").insert(0, KesuValue::string("Z")).ok());
         b.commit();
         EXPECT_TRUE(a.import(*b.export_updates()).ok());
         return at;
       }},
      {"concurrent string inserts at one place",
       [](KesuDoc& a, KesuDoc& b, KesuDoc&) {
         EXPECT_TRUE(a.get_list("l").insert(0, KesuValue::string("A")).ok());
         a.commit();
         const Frontiers at = a.oplog_frontiers();
         EXPECT_TRUE(b.get_list("l").insert(0, KesuValue::string("Z")).ok());
         b.commit();
         EXPECT_TRUE(a.import(*b.export_updates()).ok());
         return at;
       }},
      // Three peers, a style mark, a partial sync: a's two heads meet at
      // a's first op, and b's change lies beside it in c's past.
      {"three peers, a style mark, a partial sync",
       [](KesuDoc& a, KesuDoc& b, KesuDoc& c) {
         EXPECT_TRUE(a.get_text("t").insert(0, "ab").ok());
         a.commit();
         EXPECT_TRUE(b.get_text("t").insert(0, "XY").ok());
         EXPECT_TRUE(b.get_text("t").mark(0, 2, "bold", KesuValue(true)).ok());
         b.commit();
         EXPECT_TRUE(c.import(*a.export_updates()).ok());
         EXPECT_TRUE(c.import(*b.export_updates()).ok());
         EXPECT_TRUE(c.get_text("t").insert(1, "c").ok());
         c.commit();
         EXPECT_TRUE(a.get_text("t").insert(2, "!").ok());
         a.commit();
         EXPECT_TRUE(a.import(*c.export_updates(a.oplog_vv())).ok());
         EXPECT_EQ(a.oplog_frontiers().size(), 2u);
         return Frontiers();
       }},
  };
}

TEST(KesuShallowSnapshot, EveryKeptChangeIsBuiltOnTheRootAndTheCopySavesAndLoads) {
  for (const CrossedHistory& h : crossed_histories()) {
    KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)}), c(DocOptions{PeerID(3)});
    Frontiers at = h.build(a, b, c);
    if (at.empty()) at = a.oplog_frontiers();
    for (const auto& [mode_name, mode] :
         {std::pair<const char*, ExportMode>{"ShallowSnapshot", ExportMode::shallow_snapshot(at)},
          {"StateOnly", ExportMode::state_only()}}) {
      SCOPED_TRACE(std::string(h.name) + ", " + mode_name);
      const Bytes blob = export_ok(a, mode);
      KesuDoc fresh(DocOptions{PeerID(7)});
      auto r = fresh.import(blob);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value()) << fresh.get_deep_value().debug();
      // The copy saved and loaded again reads the same.
      auto saved = fresh.export_snapshot();
      ASSERT_TRUE(saved.ok()) << saved.error().message();
      KesuDoc loaded(DocOptions{PeerID(8)});
      auto again = loaded.import(*saved);
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(loaded.get_deep_value(), a.get_deep_value()) << loaded.get_deep_value().debug();
    }
  }
}

// A document received as a snapshot at a version goes back to every version
// it holds and reads there as the exporter did.
TEST(KesuSnapshotAt, TheImporterChecksOutItsHistoryAsTheExporter) {
  using K = ContainerType::Kind;
  KesuDoc a(DocOptions{PeerID(1)});
  std::vector<Frontiers> seen;
  // The map's "child" is replaced by a new text three times.
  for (const char* text : {"Z", "YY", "X"}) {
    auto child = a.get_map("m").insert_container("child", K::Text);
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(a.text_of(*child).insert(0, text).ok());
    a.commit();
    seen.push_back(a.oplog_frontiers());
  }
  for (const Frontiers& at : seen) {
    SCOPED_TRACE(frontiers_debug(at));
    KesuDoc fresh(DocOptions{PeerID(2)});
    auto r = fresh.import(export_ok(a, ExportMode::snapshot_at(at)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    const KesuValue current = fresh.get_deep_value();
    for (const Frontiers& back : seen) {
      const ID head = back.to_sorted_vec().front();
      if (fresh.oplog_vv().get(head.peer) <= head.counter) continue;
      SCOPED_TRACE("checked out at " + frontiers_debug(back));
      ASSERT_TRUE(a.checkout(back).ok());
      const KesuValue want = a.get_deep_value();
      ASSERT_TRUE(a.checkout_to_latest().ok());
      auto c = fresh.checkout(back);
      ASSERT_TRUE(c.ok()) << c.error().message();
      EXPECT_EQ(fresh.get_deep_value(), want) << fresh.get_deep_value().debug();
      ASSERT_TRUE(fresh.checkout_to_latest().ok());
      EXPECT_EQ(fresh.get_deep_value(), current);
    }
  }
}

// A blob whose state leaves out the children taken out of their map (as
// snapshots at a version were once written) makes a checkout back to where
// they lived fail. The refused checkout leaves the document reading and
// editing as before it.
TEST(KesuSnapshotAt, ARefusedCheckoutLeavesTheDocumentAsItWas) {
  using K = ContainerType::Kind;
  KesuDoc a(DocOptions{PeerID(1)});
  std::vector<ContainerID> children;
  for (const char* text : {"Z", "YY", "X"}) {
    auto child = a.get_map("m").insert_container("child", K::Text);
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(a.text_of(*child).insert(0, text).ok());
    a.commit();
    children.push_back(*child);
  }
  const SnapshotParts parts = parts_of(export_ok(a, ExportMode::snapshot_at(a.oplog_frontiers())));
  ASSERT_TRUE(parts.state.has_value());
  KvWrapper st(std::make_unique<MemKvStore>());
  ASSERT_TRUE(st.import_all(*parts.state).ok());
  for (size_t i = 0; i + 1 < children.size(); ++i)
    ASSERT_TRUE(st.remove(SharedBytes::from_vector(children[i].to_bytes())).has_value());
  const SharedBytes cut_state = st.export_all();
  auto blob = write_export_blob(EncodeMode::FastSnapshot, 64, [&](Bytes& out) {
    write_fast_snapshot_body(out, parts.history.view(), cut_state.view(), ByteView());
    return KesuResult<void>();
  });
  ASSERT_TRUE(blob.ok());
  KesuDoc fresh(DocOptions{PeerID(2)});
  ASSERT_TRUE(fresh.import(*blob).ok());
  const KesuValue current = fresh.get_deep_value();
  ASSERT_EQ(current, a.get_deep_value());
  for (ID back : {ID{1, 1}, ID{1, 4}}) {
    SCOPED_TRACE(back.to_string());
    auto c = fresh.checkout(Frontiers(back));
    if (c.ok()) {
      ASSERT_TRUE(fresh.checkout_to_latest().ok());
    } else {
      EXPECT_EQ(fresh.get_deep_value(), current) << fresh.get_deep_value().debug();
      EXPECT_EQ(fresh.state_frontiers(), fresh.oplog_frontiers());
    }
    ASSERT_TRUE(fresh.checkout_to_latest().ok());
    EXPECT_EQ(fresh.get_deep_value(), current) << fresh.get_deep_value().debug();
  }
  ASSERT_TRUE(fresh.text_of(children.back()).insert(1, "!").ok());
  fresh.commit();
  EXPECT_EQ(fresh.text_of(children.back()).to_string(), "X!");
}

// The movable list's values and the tree's shape (each node as its parent's
// child index path) of a document.
struct MovableShape {
  std::vector<KesuValue> list;
  std::vector<std::pair<std::string, std::string>> tree;  // node meta "n" -> parent's "n"
  bool operator==(const MovableShape&) const = default;
};

MovableShape shape_of(KesuDoc& d) {
  MovableShape s;
  auto l = d.get_movable_list("ml");
  for (size_t i = 0; i < l.len(); ++i) s.list.push_back(*l.get(i));
  auto t = d.get_tree("tr");
  auto name = [&](TreeID n) {
    auto v = t.meta(n)->get("n");
    return v ? std::string(v->as_string()) : std::string("?");
  };
  std::vector<std::pair<std::optional<TreeID>, std::string>> todo{{std::nullopt, "-"}};
  while (!todo.empty()) {
    auto [parent, pname] = todo.back();
    todo.pop_back();
    for (TreeID c : t.children(parent)) {
      s.tree.push_back({name(c), pname});
      todo.push_back({c, name(c)});
    }
  }
  return s;
}

TEST(KesuShallowSnapshot, MovableListsAndTreesGoOnFromTheRoot) {
  KesuDoc a(DocOptions{PeerID(1)});
  auto ml = a.get_movable_list("ml");
  for (const char* v : {"a", "b", "c", "d", "e"})
    ASSERT_TRUE(ml.insert(ml.len(), KesuValue::string(v)).ok());
  ASSERT_TRUE(ml.move(0, 3).ok());
  ASSERT_TRUE(ml.erase(1, 1).ok());
  ASSERT_TRUE(ml.set(0, KesuValue::string("B")).ok());
  auto tree = a.get_tree("tr");
  std::vector<TreeID> nodes;
  for (const char* n : {"x", "y", "z"}) {
    auto id = tree.create(nodes.empty() ? std::nullopt : std::optional(nodes[0]));
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(tree.meta(*id)->insert("n", KesuValue::string(n)).ok());
    nodes.push_back(*id);
  }
  ASSERT_TRUE(tree.move(nodes[2], std::nullopt, 0).ok());
  a.commit();
  const Frontiers root = a.oplog_frontiers();
  const MovableShape at_root = shape_of(a);

  KesuDoc fresh(DocOptions{PeerID(9)});
  auto r = fresh.import(export_ok(a, ExportMode::shallow_snapshot(root)));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(shape_of(fresh), at_root);

  // Both sides move, set, delete and create, on elements and nodes the root
  // already held.
  ASSERT_TRUE(ml.move(3, 0).ok());
  ASSERT_TRUE(ml.set(1, KesuValue::string("A")).ok());
  ASSERT_TRUE(tree.move(nodes[1], std::nullopt).ok());
  ASSERT_TRUE(tree.erase(nodes[2]).ok());
  a.commit();
  auto fml = fresh.get_movable_list("ml");
  ASSERT_TRUE(fml.move(0, 2).ok());
  ASSERT_TRUE(fml.insert(1, KesuValue::string("f")).ok());
  ASSERT_TRUE(fml.erase(3, 1).ok());
  auto ftree = fresh.get_tree("tr");
  auto child = ftree.create(nodes[1], 0);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(ftree.meta(*child)->insert("n", KesuValue::string("w")).ok());
  ASSERT_TRUE(ftree.move(nodes[0], nodes[2]).ok());
  fresh.commit();
  exchange(a, fresh);
  EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
  EXPECT_EQ(shape_of(fresh), shape_of(a));
  EXPECT_EQ(fresh.export_state_bytes(), a.export_state_bytes());

  // Back to the root and forward again.
  const MovableShape latest = shape_of(fresh);
  auto back = fresh.checkout(root);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(shape_of(fresh), at_root);
  ASSERT_TRUE(fresh.checkout_to_latest().ok());
  EXPECT_EQ(shape_of(fresh), latest);
  EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
}

// A mark is a style-start op and the style-end op after it, in one change.
// A shallow root asked for at either op keeps the style whole: read,
// checked out and merged with concurrent edits.
TEST(KesuShallowSnapshot, RootAskedForInsideAMarkKeepsTheStyle) {
  struct Case {
    const char* name;
    Counter root;  // the root op: 11 is the style start, 12 its end
  } cases[] = {{"root at the style start", 11}, {"root at the style end", 12}};
  const std::vector<TextSpan> marked{{"hello", {{"bold", KesuValue(true)}}}, {" world", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KesuDoc a(DocOptions{PeerID(1)});
    ASSERT_TRUE(a.get_text("t").insert(0, "hello world").ok());
    a.commit();
    ASSERT_TRUE(a.get_text("t").mark(0, 5, "bold", KesuValue(true)).ok());
    a.commit();
    ASSERT_TRUE(a.get_text("t").insert(11, "!").ok());
    a.commit();
    const Frontiers root(ID{1, c.root});
    KesuDoc fresh(DocOptions{PeerID(2)});
    auto r = fresh.import(export_ok(a, ExportMode::shallow_snapshot(root)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fresh.get_text("t").get_richtext(), a.get_text("t").get_richtext());

    // Back to the version after the mark and forward again: the trackers
    // replay the retained history from the root.
    auto co = fresh.checkout(Frontiers(ID{1, 12}));
    ASSERT_TRUE(co.ok()) << co.error().message();
    EXPECT_EQ(fresh.get_text("t").get_richtext(), marked);
    ASSERT_TRUE(fresh.checkout_to_latest().ok());
    EXPECT_EQ(fresh.get_text("t").get_richtext(), a.get_text("t").get_richtext());

    // A concurrent edit of the text merges on both sides.
    KesuDoc b(DocOptions{PeerID(3)});
    ASSERT_TRUE(b.import(export_ok(a, ExportMode::snapshot())).ok());
    ASSERT_TRUE(b.get_text("t").insert(2, "XY").ok());
    b.commit();
    ASSERT_TRUE(a.get_text("t").insert(0, ">").ok());
    a.commit();
    ASSERT_TRUE(fresh.import(*a.export_updates(fresh.oplog_vv())).ok());
    ASSERT_TRUE(fresh.import(*b.export_updates(fresh.oplog_vv())).ok());
    ASSERT_TRUE(a.import(*b.export_updates(a.oplog_vv())).ok());
    EXPECT_EQ(fresh.get_text("t").get_richtext(), a.get_text("t").get_richtext());
  }
}

// Regular ids (one peer typing at the front, committing every third
// element) run-length encode to a few bytes whatever their number: a
// snapshot of many of them imports in every snapshot mode.
TEST(KesuSnapshotSizes, ManyRegularElementsImportInEverySnapshotMode) {
  KesuDoc a(DocOptions{.peer = 1});
  ListHandler list = a.get_list("l");
  MovableListHandler mlist = a.get_movable_list("ml");
  TreeHandler tree = a.get_tree("t");
  for (int i = 0; i < 6000; ++i) {
    ASSERT_TRUE(list.insert(0, KesuValue(int64_t(i))).ok());
    if (i % 3 == 2) a.commit();
  }
  for (int i = 0; i < 6000; ++i) {
    ASSERT_TRUE(mlist.insert(0, KesuValue(int64_t(i))).ok());
    if (i % 4 == 0) {
      ASSERT_TRUE(tree.create(std::nullopt).ok());
    }
    if (i % 3 == 2) a.commit();
  }
  a.commit();
  struct Case {
    const char* mode;
    ExportMode export_mode;
  };
  const Case cases[] = {{"snapshot", ExportMode::snapshot()},
                        {"shallow snapshot", ExportMode::shallow_snapshot(a.oplog_frontiers())},
                        {"state only", ExportMode::state_only()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto blob = a.export_blob(c.export_mode);
    ASSERT_TRUE(blob.ok());
    KesuDoc b(DocOptions{.peer = 2});
    auto r = b.import(*blob);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(b.get_deep_value(), a.get_deep_value());
    // An edit decodes the states whole, their id tables too.
    EXPECT_TRUE(b.get_list("l").insert(0, KesuValue(int64_t(-1))).ok());
    EXPECT_TRUE(b.get_movable_list("ml").insert(0, KesuValue(int64_t(-1))).ok());
    EXPECT_TRUE(b.get_tree("t").create(std::nullopt).ok());
    b.commit();
    EXPECT_EQ(b.get_list("l").len(), 6001u);
    EXPECT_EQ(b.get_movable_list("ml").len(), 6001u);
  }
}

}  // namespace shallow_snapshot_test
}  // namespace kesu
