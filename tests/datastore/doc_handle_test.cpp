// DocHandle: judging a peer's blob before importing it (covered, blocked,
// change count, kind) and what applying it does.
#include <gtest/gtest.h>

#include "datastore/doc_handle.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/blob_info.h"
#include "kesu/encoding/blob_spans.h"
#include "kesu/encoding/export_blob.h"

namespace doc_handle_test {

using brenvik::Bytes;
using brenvik::ByteView;
namespace ds = brenvik::datastore;

// A peer's changes after `from`, as a blob of updates.
Bytes peer_updates(kesu::KesuDoc& peer, const kesu::VersionVector& from) {
  return *peer.export_updates(from);
}

// One change per call: values differ, so commits lie hours apart and are
// never merged into one change.
void set_key(kesu::KesuDoc& doc, const std::string& key, int64_t v) {
  ASSERT_TRUE(doc.get_map("m").insert(key, kesu::KesuValue(v)).ok());
  kesu::CommitOptions o;
  o.timestamp = 3600 * v;
  doc.commit(o);
}

TEST(DocHandleAssess, CoveredCountAndKindOfABlob) {
  kesu::KesuDoc peer(kesu::DocOptions{.peer = 7});
  set_key(peer, "a", 1);
  set_key(peer, "b", 2);
  const Bytes both = peer_updates(peer, {});
  const Bytes snapshot = *peer.export_snapshot();

  ds::DocHandle handle;
  auto fresh = handle.assess_blob(both);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->covered);
  EXPECT_FALSE(fresh->blocked);
  EXPECT_FALSE(fresh->is_snapshot);
  EXPECT_EQ(fresh->change_count, 2u);
  auto snap = handle.assess_blob(snapshot);
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->is_snapshot);
  EXPECT_FALSE(snap->covered);
  EXPECT_FALSE(snap->blocked);  // a document with its whole history is never blocked

  EXPECT_EQ(*handle.apply_remote(both), ds::RemoteOutcome::Imported);
  EXPECT_TRUE(handle.assess_blob(both)->covered);
  EXPECT_TRUE(handle.assess_blob(snapshot)->covered);
  // Covered: nothing is imported, the version does not move.
  const auto before = handle.current_version();
  EXPECT_EQ(*handle.apply_remote(snapshot), ds::RemoteOutcome::Covered);
  EXPECT_EQ(handle.current_version(), before);

  // Concurrent versions do not cover each other, even where the local one
  // is larger in total.
  ASSERT_TRUE(handle.doc().get_map("m").insert("local", kesu::KesuValue(int64_t{3})).ok());
  handle.doc().commit();
  ASSERT_TRUE(handle.doc().get_map("m").insert("local2", kesu::KesuValue(int64_t{4})).ok());
  handle.doc().commit();
  kesu::KesuDoc other(kesu::DocOptions{.peer = 9});
  set_key(other, "x", 5);
  const Bytes concurrent = peer_updates(other, {});
  EXPECT_FALSE(handle.assess_blob(concurrent)->covered);
  EXPECT_EQ(*handle.apply_remote(concurrent), ds::RemoteOutcome::Imported);
  EXPECT_EQ(handle.doc().get_map("m").get("x"), std::optional(kesu::KesuValue(int64_t{5})));
}

TEST(DocHandleAssess, ChangesWaitingOnAMissingPredecessorArePending) {
  kesu::KesuDoc peer(kesu::DocOptions{.peer = 7});
  set_key(peer, "a", 1);
  const kesu::VersionVector after_first = peer.oplog_vv();
  set_key(peer, "b", 2);
  const Bytes second_only = peer_updates(peer, after_first);

  ds::DocHandle handle;
  EXPECT_EQ(handle.assess_blob(second_only)->change_count, 1u);
  EXPECT_EQ(*handle.apply_remote(second_only), ds::RemoteOutcome::ImportedWithPending);
  EXPECT_EQ(handle.doc().get_map("m").get("b"), std::nullopt);
}

TEST(DocHandleAssess, DamagedBlobsAreCorruptAndChangeNothing) {
  kesu::KesuDoc peer(kesu::DocOptions{.peer = 7});
  set_key(peer, "a", 1);
  const Bytes good = peer_updates(peer, {});
  struct Case {
    const char* name;
    Bytes blob;
    std::string text;
  };
  Bytes bad_magic = good;
  bad_magic[0] ^= 0xFF;
  Bytes flipped = good;
  flipped.back() ^= 0x01;
  const std::vector<Case> cases = {
      {"short", Bytes(good.begin(), good.begin() + 21), "Invalid import data"},
      {"magic", bad_magic, "Invalid magic bytes"},
      {"checksum", flipped, "Checksum mismatch"},
  };
  ds::DocHandle handle;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = handle.assess_blob(c.blob);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().kind(), ds::DataStoreError::Kind::Corrupt);
    EXPECT_TRUE(a.error().message().starts_with("document data is corrupt: "));
    EXPECT_NE(a.error().message().find(c.text), std::string::npos) << a.error().message();
    EXPECT_FALSE(handle.apply_remote(c.blob).ok());
    EXPECT_EQ(handle.current_version().size(), 0u);
  }
}

// apply_remote lets an updates blob whose block headers reach beyond the
// document go to the import without judging its decoded changes first. Every
// one-bit damage of a blob's body (checksum re-patched, so that the decoders
// see it) must end as judging, then importing, ends: the same error text,
// or the same outcome and document.
TEST(DocHandleAssess, DamagedBodiesEndAsTheJudgementThenImportEnd) {
  kesu::KesuDoc peer(kesu::DocOptions{.peer = 7});
  set_key(peer, "a", 1);
  ASSERT_TRUE(peer.get_text("t").insert(0, "hello").ok());
  peer.commit();
  const Bytes good = peer_updates(peer, {});
  size_t header_reads_body_fails = 0;
  for (size_t at = kesu::kExportHeaderSize; at < good.size(); ++at) {
    for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " bit " << int(bit));
      Bytes blob = good;
      blob[at] ^= bit;
      const uint32_t sum = kesu::export_checksum(ByteView(blob).subspan(20));
      for (int i = 0; i < 4; ++i) blob[16 + size_t(i)] = uint8_t(sum >> (8 * i));

      ds::DocHandle judged;
      std::optional<ds::RemoteOutcome> want;
      std::string want_error;
      auto a = judged.assess_blob(blob);
      if (!a.ok()) {
        want_error = a.error().message();
        if (kesu::updates_blob_spans(blob).ok()) ++header_reads_body_fails;
      } else if (a->covered) {
        want = ds::RemoteOutcome::Covered;
      } else if (a->blocked) {
        want = ds::RemoteOutcome::Blocked;
      } else if (auto pending = judged.import(blob); !pending.ok()) {
        want_error = pending.error().message();
      } else {
        want = *pending ? ds::RemoteOutcome::ImportedWithPending : ds::RemoteOutcome::Imported;
      }

      ds::DocHandle applied;
      auto got = applied.apply_remote(blob);
      if (want) {
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, *want);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), want_error);
      }
      EXPECT_EQ(applied.current_version(), judged.current_version());
      EXPECT_EQ(applied.doc().get_deep_value(), judged.doc().get_deep_value());
    }
  }
  // The damage that only the body's decoding finds is among the cases.
  EXPECT_GT(header_reads_body_fails, 0u);
}

TEST(DocHandleShallow, SnapshotRecordsKeepTheStateAndJudgePeersAgainstTheirRoot) {
  ds::DocHandle a;
  ASSERT_TRUE(a.doc().set_peer_id(1).ok());
  set_key(a.doc(), "k", 1);
  kesu::KesuDoc diverged(kesu::DocOptions{.peer = 7});
  ASSERT_TRUE(diverged.import(*a.doc().export_updates()).ok());
  set_key(a.doc(), "k", 2);
  set_key(a.doc(), "j", 3);

  // The record: the state at the current version, without the history
  // before it; what the size is measured on.
  const Bytes record = *a.export_snapshot();
  const Bytes raw = *a.export_raw();
  auto info = kesu::inspect_import_blob(record, true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->kind, 2);
  EXPECT_EQ(kesu::inspect_import_blob(raw, true)->kind, 0);
  EXPECT_EQ(*a.measure(), record.size());

  ds::DocHandle b;
  ASSERT_FALSE(*b.import(record));
  EXPECT_EQ(b.doc().get_deep_value(), a.doc().get_deep_value());
  EXPECT_EQ(b.current_version(), a.current_version());
  ASSERT_NE(b.doc().shallow_root_version(), kesu::VersionVector());

  // A peer that edited a version b trimmed away is blocked, and so is its
  // snapshot, which does not reach b's version.
  set_key(diverged, "p", 4);
  const Bytes stale = *diverged.export_updates(a.current_version());
  EXPECT_TRUE(b.assess_blob(stale)->blocked);
  EXPECT_EQ(*b.apply_remote(stale), ds::RemoteOutcome::Blocked);
  EXPECT_TRUE(b.assess_blob(*diverged.export_snapshot())->blocked);
  EXPECT_EQ(b.current_version(), a.current_version());

  // A newer snapshot of a reaches b's version: imported as changes.
  set_key(a.doc(), "k", 6);
  EXPECT_EQ(*b.apply_remote(*a.export_raw()), ds::RemoteOutcome::Imported);
  EXPECT_EQ(b.doc().get_map("m").get("k"), std::optional(kesu::KesuValue(int64_t{6})));

  // A peer that joined later builds on the retained history: its first
  // changes (counters from 0) are not blocked.
  kesu::KesuDoc joined(kesu::DocOptions{.peer = 9});
  ASSERT_TRUE(joined.import(raw).ok());
  set_key(joined, "q", 5);
  const Bytes fresh_updates = *joined.export_updates(b.current_version());
  EXPECT_FALSE(b.assess_blob(fresh_updates)->blocked);
  EXPECT_EQ(*b.apply_remote(fresh_updates), ds::RemoteOutcome::Imported);
  EXPECT_EQ(b.doc().get_map("m").get("q"), std::optional(kesu::KesuValue(int64_t{5})));
  // Its snapshot does not reach b's version (b holds a change it lacks).
  EXPECT_TRUE(b.assess_blob(*joined.export_snapshot())->blocked);
}

}  // namespace doc_handle_test
