// Export blobs: the header and its checksum, the snapshot and updates
// bodies, every export mode read back into a new document, blob
// inspection, parking of changes across imports, and hostile blobs that
// reach every decoder with a valid checksum.
#include <gtest/gtest.h>

#include <random>

#include "kesu/change_store/block_encode.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/blob_info.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu_alloc_probe.h"

namespace kesu {
namespace export_blob_test {

// A blob with the given mode bytes and body, checksum patched in.
Bytes blob_with(uint8_t hi, uint8_t lo, const Bytes& body) {
  Bytes b{'k', 'e', 's', 'u'};
  b.resize(20, 0);
  b.push_back(hi);
  b.push_back(lo);
  b.insert(b.end(), body.begin(), body.end());
  const uint32_t sum = export_checksum(ByteView(b).subspan(20));
  for (int i = 0; i < 4; ++i) b[16 + i] = uint8_t(sum >> (8 * i));
  return b;
}

// Re-patches the checksum after a change (so that the body decoders see it).
void repatch(Bytes& b) {
  if (b.size() < kExportHeaderSize) return;
  const uint32_t sum = export_checksum(ByteView(b).subspan(20));
  for (int i = 0; i < 4; ++i) b[16 + i] = uint8_t(sum >> (8 * i));
}

Bytes u32le(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string message_of(const KesuResult<ImportStatus>& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

// A document with a map, a list, a text and a counter, edited over a few
// commits by two peers.
void fill(KesuDoc& a, KesuDoc& b) {
  ASSERT_TRUE(a.get_text("t").insert(0, "héllo wörld").ok());
  ASSERT_TRUE(a.get_map("m").insert("k", KesuValue(3)).ok());
  a.commit();
  ASSERT_TRUE(b.import(*a.export_updates()).ok());
  ASSERT_TRUE(b.get_list("l").insert(0, KesuValue::string("x")).ok());
  ASSERT_TRUE(b.get_text("t").erase(1, 4).ok());
  ASSERT_TRUE(b.get_counter("c").increment(2.5).ok());
  b.commit();
  ASSERT_TRUE(a.get_map("m").insert("j", KesuValue(true)).ok());
  ASSERT_TRUE(a.import(*b.export_updates(a.oplog_vv())).ok());
  ASSERT_TRUE(a.get_text("t").insert(0, ">").ok());
  a.commit();
}

TEST(KesuExportBlob, HeaderIsCheckedInOrder) {
  const Bytes good = blob_with(0, 4, {});
  ASSERT_EQ(good.size(), 22u);
  auto h = parse_export_header(good, true);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->mode, EncodeMode::FastUpdates);
  EXPECT_TRUE(h->body.empty());
  EXPECT_EQ(export_checksum(ByteView(good).subspan(20)),
            uint32_t(good[16]) | uint32_t(good[17]) << 8 | uint32_t(good[18]) << 16 |
                uint32_t(good[19]) << 24);

  Bytes short_blob = good;
  short_blob.pop_back();
  Bytes bad_magic = good;
  bad_magic[0] = 'K';
  struct Case {
    const char* name;
    Bytes blob;
    std::string error;
  } cases[] = {
      {"21 bytes", short_blob, "Decode Error: Invalid import data"},
      {"magic", bad_magic, "Decode Error: Invalid magic bytes"},
      {"mode 0", blob_with(0, 0, {}), ""},
      {"mode 259", blob_with(1, 3, {}), ""},
      {"mode Auto", blob_with(0, 255, {}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_export_header(c.blob, true);
    ASSERT_FALSE(r.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().kind(), KesuErrorKind::DecodeError);
    }
  }
  EXPECT_EQ(parse_export_header(blob_with(0, 0, {}), true).error(),
            KesuError::incompatible_future_encoding(0));
  EXPECT_EQ(parse_export_header(blob_with(1, 3, {}), true).error(),
            KesuError::incompatible_future_encoding(259));
  EXPECT_EQ(parse_export_header(blob_with(0, 255, {}), true).error().text(),
            "Invalid import mode `Auto` in encoded blob");
  EXPECT_EQ(parse_export_header(short_blob, true).error().text(), "Invalid import data");
  EXPECT_EQ(parse_export_header(bad_magic, true).error().text(), "Invalid magic bytes");

  // Every byte from offset 20 on is covered; bytes 4..15 are not.
  const Bytes body_blob = blob_with(0, 4, {1, 2, 3});
  for (size_t i = 4; i < body_blob.size(); ++i) {
    Bytes b = body_blob;
    b[i] ^= 0x40;
    auto r = parse_export_header(b, true);
    if (i < 16) {
      EXPECT_TRUE(r.ok()) << i;
    } else {
      ASSERT_FALSE(r.ok()) << i;
      if (i >= 22) {
        EXPECT_EQ(r.error().kind(), KesuErrorKind::DecodeChecksumMismatchError) << i;
      }
      // Without verification the blob splits normally.
      if (i >= 16 && i < 20) {
        EXPECT_TRUE(parse_export_header(b, false).ok()) << i;
      }
    }
  }
}

TEST(KesuExportBlob, LegacyModesAreRecognisedAndRefused) {
  // A legacy blob carries the MD5 digest of bytes 20.. in bytes 4..19;
  // MD5("\x00\x01") is fixed.
  Bytes legacy{'k',  'e',  's',  'u',  0x44, 0x10, 0x77, 0xcc, 0x9e, 0x57, 0x55,
               0x4d, 0xd4, 0x76, 0xbd, 0xfb, 0x8b, 0x8b, 0x81, 0x02, 0x00, 0x01};
  auto h = parse_export_header(legacy, true);
  Bytes wrong = legacy;
  wrong[5] ^= 1;
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->mode, EncodeMode::OutdatedRle);
  EXPECT_EQ(parse_export_header(wrong, true).error().kind(),
            KesuErrorKind::DecodeChecksumMismatchError);
  KesuDoc d(DocOptions{PeerID(1)});
  EXPECT_EQ(d.import(legacy).error().kind(), KesuErrorKind::ImportUnsupportedEncodingMode);
  EXPECT_EQ(inspect_import_blob(legacy, true).error().kind(),
            KesuErrorKind::ImportUnsupportedEncodingMode);
  EXPECT_EQ(split_fast_snapshot(EncodeMode::OutdatedSnapshot, {}).error().kind(),
            KesuErrorKind::ImportUnsupportedEncodingMode);
  EXPECT_EQ(split_fast_snapshot(EncodeMode::FastUpdates, {}).error().text(),
            "Invalid snapshot encoding mode: FastUpdates");
}

TEST(KesuExportBlob, SnapshotBodyFramingIsChecked) {
  const Bytes h = {'h', 'h'};
  struct Case {
    const char* name;
    Bytes body;
    std::string error;  // empty: accepted
  } cases[] = {
      {"whole", cat({u32le(2), h, u32le(1), {'E'}, u32le(0)}), ""},
      {"empty state is state bytes", cat({u32le(0), u32le(0), u32le(0)}), ""},
      {"ends after the second part", cat({u32le(2), h, u32le(1), {'E'}}),
       "decode_snapshot: unexpected end of snapshot bytes"},
      {"one trailing byte", cat({u32le(2), h, u32le(1), {'E'}, u32le(0), {0}}),
       "decode_snapshot: trailing bytes after snapshot"},
      {"history length inflated", cat({u32le(0xFFFFFFFF), h}),
       "decode_snapshot: invalid oplog bytes length"},
      {"state length inflated", cat({u32le(2), h, u32le(9), {'E'}}),
       "decode_snapshot: invalid state bytes length"},
      {"shallow length inflated", cat({u32le(2), h, u32le(1), {'E'}, u32le(1)}),
       "decode_snapshot: invalid shallow root bytes length"},
      {"empty", {}, "decode_snapshot: unexpected end of snapshot bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = split_fast_snapshot(EncodeMode::FastSnapshot, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  auto with_e = split_fast_snapshot(EncodeMode::FastSnapshot, cases[0].body);
  EXPECT_FALSE(with_e->state.has_value());
  EXPECT_EQ(with_e->history.size(), 2u);
  auto empty_state = split_fast_snapshot(EncodeMode::FastSnapshot, cases[1].body);
  ASSERT_TRUE(empty_state->state.has_value());
  EXPECT_EQ(empty_state->state->size(), 0u);
}

TEST(KesuExportBlob, UpdatesBodyReaderRefusesBrokenLengths) {
  Bytes ten_bytes(9, 0xFF);
  ten_bytes.push_back(0x02);
  Bytes max_len(9, 0xFF);
  max_len.push_back(0x01);
  struct Case {
    const char* name;
    Bytes body;
    std::string error;
  } cases[] = {
      {"length never ends", {0x80}, "decode_updates: invalid block length"},
      {"tenth byte above 1", ten_bytes, "decode_updates: invalid block length"},
      {"2^64 - 1", max_len, "decode_updates: block length overflow"},
      {"truncated block", {0x05, 1, 2, 3, 4}, "decode_updates: truncated block payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedArena arena;
    auto r = decode_updates(c.body, {}, arena);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  SharedArena arena;
  auto none = decode_updates({}, {}, arena);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A 300-byte block is written after the length bytes 0xAC 0x02.
  Bytes out;
  write_updates_block(out, Bytes(300, 7));
  ASSERT_EQ(out.size(), 302u);
  EXPECT_EQ(out[0], 0xAC);
  EXPECT_EQ(out[1], 0x02);
}

// A block of history the importer holds whole brings nothing new, but its
// damage is refused like any other block's: a peer that sends broken blocks
// is told, and the importer is left as it was.
TEST(KesuExportBlob, UpdatesBodyRefusesDamageAlsoInBlocksTheImporterHoldsWhole) {
  KesuDoc a(DocOptions{PeerID(1)});
  ASSERT_TRUE(a.get_text("t").insert(0, "abc").ok());
  a.commit();
  const VersionVector first = a.oplog_vv();
  const Bytes first_blob = *a.export_updates();
  ASSERT_TRUE(a.get_text("t").insert(3, "def").ok());
  a.commit();
  auto body_of = [](const Bytes& blob) {
    return Bytes(blob.begin() + kExportHeaderSize, blob.end());
  };
  const Bytes known = body_of(first_blob), next = body_of(*a.export_updates(first));
  // One record each: a one-byte length, then the block.
  ASSERT_LT(known[0], 0x80);
  ASSERT_EQ(size_t(known[0]) + 1, known.size());
  const ByteView known_block = ByteView(known).subspan(1);
  ASSERT_EQ(block_id_span(known_block), (IdSpan{PeerID(1), CounterSpan{0, 3}}));
  EXPECT_FALSE(block_id_span(ByteView(known_block).first(3)).has_value());
  // The text's last byte turned into a byte no UTF-8 text holds: the
  // block's framing still reads, its content does not.
  Bytes damaged = known;
  damaged.back() = 0xFF;
  std::string damage_error;
  {
    SharedArena arena;
    auto r = decode_updates(damaged, {}, arena);
    ASSERT_FALSE(r.ok());
    damage_error = r.error().text();
  }
  VersionVector part;
  part.set(PeerID(1), 2);
  struct Case {
    const char* name;
    VersionVector vv;
    Bytes body;
    bool ok;
  } cases[] = {
      {"damaged block, nothing held", {}, cat({damaged, next}), false},
      {"damaged block, held in part", part, cat({damaged, next}), false},
      {"damaged block, held whole", first, cat({damaged, next}), false},
      {"sound block, held whole", first, cat({known, next}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedArena arena;
    auto r = decode_updates(c.body, c.vv, arena);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, (ID{PeerID(1), 3}));
    EXPECT_EQ((*r)[0].atom_len(), 3u);
  }
  // Records are reported in order: a damaged block before a cut-off record
  // is the error, and so is a cut-off record after sound blocks.
  const Bytes cut_off = {0x05, 1, 2};
  for (const auto& [body, error] :
       {std::pair{cat({damaged, cut_off}), damage_error},
        std::pair{cat({known, next, cut_off}),
                  std::string("decode_updates: truncated block payload")}}) {
    SharedArena arena;
    auto r = decode_updates(body, {}, arena);
    ASSERT_FALSE(r.ok()) << error;
    EXPECT_EQ(r.error().text(), error);
  }
  // The same through an import: neither the document that holds the
  // damaged block's history nor one that does not takes the blob, and both
  // are left as they were; the sound blocks go in.
  const Bytes blob = blob_with(0, 4, cat({damaged, next}));
  KesuDoc holder(DocOptions{PeerID(2)}), fresh(DocOptions{PeerID(3)});
  ASSERT_TRUE(holder.import(first_blob).ok());
  auto refused = holder.import(blob);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), damage_error);
  EXPECT_EQ(holder.get_text("t").to_string(), "abc");
  EXPECT_EQ(holder.oplog_vv(), first);
  ASSERT_TRUE(holder.import(blob_with(0, 4, cat({known, next}))).ok());
  EXPECT_EQ(holder.get_text("t").to_string(), "abcdef");
  EXPECT_FALSE(fresh.import(blob).ok());
  EXPECT_EQ(fresh.oplog_vv(), VersionVector());
}

// An import's many small changes may leave their ops in one list beside
// them. Read back into the changes, they must be exactly the changes a plain
// decode gives: no op folded into the change before it, the part an
// importer holds cut off, and the list kept with its changes when they are
// sorted.
TEST(KesuExportBlob, UpdatesBodyOpsBesideTheChangesAreTheChangesOwn) {
  auto body_of = [](const Bytes& blob) {
    return Bytes(blob.begin() + kExportHeaderSize, blob.end());
  };
  // One change per keystroke, typed at the end: each one's op continues the
  // one before, so a fold across changes would go unnoticed by the text.
  auto typed = [](PeerID peer, int keys) {
    DocOptions o{peer};
    o.merge_window_s = -1;
    KesuDoc d(o);
    auto t = d.get_text("t");
    for (int i = 0; i < keys; ++i) {
      EXPECT_TRUE(t.insert(t.len(), std::string(1, char('a' + i % 26))).ok());
      d.commit();
    }
    return d.export_updates().value();
  };
  const Bytes one = body_of(typed(PeerID(1), 3000));
  // Another peer's keystrokes: its Lamports start at 0 again, behind the
  // first peer's, so the two together must be sorted.
  const Bytes two = cat({one, body_of(typed(PeerID(2), 300))});
  // A few large changes: nothing to gain from a list beside them.
  DocOptions unmerged{PeerID(3)};
  unmerged.merge_window_s = -1;
  KesuDoc large(unmerged);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(large.get_text("t").insert(0, std::string(300, 'x')).ok());
    large.commit();
  }
  const Bytes few = body_of(large.export_updates().value());
  VersionVector part;
  part.set(PeerID(1), 1777);
  struct Case {
    const char* name;
    Bytes body;
    VersionVector vv;
    bool beside;  // whether the ops stay beside the changes
  } cases[] = {
      {"one peer's keystrokes", one, {}, true},
      {"the same, held in part", one, part, true},
      {"two peers out of Lamport order", two, {}, false},
      {"few large changes", few, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedArena plain_arena, side_arena;
    auto plain = decode_updates(c.body, c.vv, plain_arena);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    DecodedOps side;
    bool one_peer = false;
    auto beside = decode_updates(c.body, c.vv, side_arena, &one_peer, &side);
    ASSERT_TRUE(beside.ok()) << beside.error().text();
    ASSERT_EQ(beside->size(), plain->size());
    ASSERT_GT(plain->size(), 3u);
    EXPECT_EQ(!side.starts.empty(), c.beside);
    if (!side.starts.empty()) {
      ASSERT_EQ(side.starts.size(), beside->size());
      for (size_t i = 0; i < beside->size(); ++i) {
        ASSERT_TRUE((*beside)[i].ops.empty()) << i;
        ASSERT_EQ(side.atom_len(i), (*plain)[i].atom_len()) << i;
      }
      side.move_all_into(*beside);
    }
    for (size_t i = 0; i < plain->size(); ++i) ASSERT_EQ((*beside)[i], (*plain)[i]) << i;
    if (!c.vv.entries().empty()) {
      EXPECT_EQ(beside->front().id, (ID{PeerID(1), 1777}));
    }
  }
}

TEST(KesuExportBlob, UpdatesFromOwnVersionIsTheHeaderAlone) {
  KesuDoc a(DocOptions{PeerID(1)});
  ASSERT_TRUE(a.get_text("t").insert(0, "abc").ok());
  auto own = a.export_updates(a.oplog_vv());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->size(), 22u);
  EXPECT_EQ(Bytes(own->begin(), own->begin() + 4), (Bytes{'k', 'e', 's', 'u'}));
  EXPECT_EQ(Bytes(own->begin() + 4, own->begin() + 16), Bytes(12, 0));
  EXPECT_EQ((*own)[20], 0);
  EXPECT_EQ((*own)[21], 4);
  auto via_mode = a.export_blob(ExportMode::updates(a.oplog_vv()));
  ASSERT_TRUE(via_mode.ok());
  EXPECT_EQ(*via_mode, *own);
  Bytes short_blob(own->begin(), own->end() - 1);
  KesuDoc b(DocOptions{PeerID(2)});
  auto r = b.import(short_blob);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Invalid import data");
  auto info = inspect_import_blob(*own, true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->kind, 4);
  EXPECT_EQ(info->change_count, 0u);
  EXPECT_EQ(info->end_versions, VersionVector());
  EXPECT_TRUE(info->base_frontiers.empty());
}

TEST(KesuExportBlob, EveryModeImportsIntoANewDocumentWithEqualValueAndHistory) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  fill(a, b);
  const VersionVector vv = a.oplog_vv();
  std::vector<IdSpan> all_spans;
  for (const auto& [p, end] : vv.entries()) all_spans.push_back(IdSpan{p, {0, end}});
  // Reversed spans stand for the same counters.
  std::vector<IdSpan> reversed;
  for (const auto& [p, end] : vv.entries()) reversed.push_back(IdSpan{p, {Counter(end - 1), -1}});
  struct Case {
    const char* name;
    ExportMode mode;
    uint8_t encode_mode;
  } cases[] = {
      {"Snapshot", ExportMode::snapshot(), 3},
      {"Updates", ExportMode::updates({}), 4},
      {"UpdatesInRange", ExportMode::updates_in_range(all_spans), 4},
      {"UpdatesInRange reversed", ExportMode::updates_in_range(reversed), 4},
      {"SnapshotAt latest", ExportMode::snapshot_at(a.oplog_frontiers()), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = a.export_blob(c.mode);
    ASSERT_TRUE(blob.ok()) << blob.error().message();
    EXPECT_EQ((*blob)[21], c.encode_mode);
    KesuDoc fresh(DocOptions{PeerID(9)});
    auto r = fresh.import(*blob);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fresh.get_deep_value(), a.get_deep_value());
    EXPECT_EQ(fresh.oplog_vv(), vv);
    EXPECT_EQ(fresh.oplog_frontiers(), a.oplog_frontiers());
    EXPECT_EQ(fresh.export_state_bytes(), a.export_state_bytes());
    // Importing the same blob again appends nothing.
    auto again = fresh.import(*blob);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->imported.empty());
    EXPECT_EQ(fresh.oplog_vv(), vv);
    // A document with history of its own takes the blob as changes.
    KesuDoc other(DocOptions{PeerID(7)});
    ASSERT_TRUE(other.get_text("own").insert(0, "z").ok());
    ASSERT_TRUE(other.import(*blob).ok());
    EXPECT_EQ(other.get_text("t").to_string(), a.get_text("t").to_string());
  }
}

TEST(KesuExportBlob, SnapshotAtAnOlderVersionHoldsThatVersionAlone) {
  KesuDoc a(DocOptions{PeerID(1)});
  ASSERT_TRUE(a.get_text("t").insert(0, "abc").ok());
  a.commit();
  const Frontiers old = a.oplog_frontiers();
  const KesuValue old_value = a.get_deep_value();
  ASSERT_TRUE(a.get_text("t").insert(3, "def").ok());
  a.commit();
  auto blob = a.export_blob(ExportMode::snapshot_at(old));
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  // The exporter stays attached at its latest version.
  EXPECT_FALSE(a.is_detached());
  EXPECT_EQ(a.get_text("t").to_string(), "abcdef");
  KesuDoc fresh(DocOptions{PeerID(2)});
  ASSERT_TRUE(fresh.import(*blob).ok());
  EXPECT_EQ(fresh.get_deep_value(), old_value);
  EXPECT_EQ(fresh.oplog_frontiers(), old);
  auto info = inspect_import_blob(*blob, true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->kind, 0);
  EXPECT_EQ(info->end_versions, (VersionVector{{1, 3}}));

  // Frontiers beyond the history are refused by name.
  auto bad = a.export_blob(ExportMode::snapshot_at(Frontiers(ID{1, 6})));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "The frontiers are not found in this doc: Frontiers([6@1])");
  EXPECT_EQ(a.export_blob(ExportMode::snapshot_at(Frontiers(ID{5, 0}))).error().kind(),
            KesuEncodeErrorKind::FrontiersNotFound);
  // The document can still be edited after a failed export.
  ASSERT_TRUE(a.get_text("t").insert(0, "!").ok());
  a.commit();
}

TEST(KesuExportBlob, DetachedDocumentExportsItsLatestStateAndStaysDetached) {
  KesuDoc a(DocOptions{PeerID(1)});
  ASSERT_TRUE(a.get_text("t").insert(0, "ab").ok());
  a.commit();
  const Frontiers old = a.oplog_frontiers();
  ASSERT_TRUE(a.get_text("t").insert(2, "cd").ok());
  a.commit();
  ASSERT_TRUE(a.checkout(old).ok());
  auto snap = a.export_snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(a.is_detached());
  EXPECT_EQ(a.state_frontiers(), old);
  EXPECT_EQ(a.get_text("t").to_string(), "ab");
  KesuDoc fresh(DocOptions{PeerID(2)});
  ASSERT_TRUE(fresh.import(*snap).ok());
  EXPECT_EQ(fresh.get_text("t").to_string(), "abcd");
}

TEST(KesuExportBlob, InspectionReportsWhatABlobBrings) {
  KesuDoc a(DocOptions{PeerID(1)});
  ASSERT_TRUE(a.get_list("l").insert(0, KesuValue(1)).ok());
  a.commit(CommitOptions{"", std::nullopt, 100});
  const VersionVector first = a.oplog_vv();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.get_list("l").insert(0, KesuValue(i)).ok());
  a.commit(CommitOptions{"", std::nullopt, 5000});
  auto tail = a.export_updates(first);
  ASSERT_TRUE(tail.ok());
  auto info = inspect_import_blob(*tail, true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->kind, 4);
  EXPECT_EQ(info->start_versions, (VersionVector{{1, 1}}));
  EXPECT_EQ(info->end_versions, (VersionVector{{1, 4}}));
  EXPECT_EQ(info->base_frontiers, Frontiers(ID{1, 0}));
  EXPECT_EQ(info->change_count, 1u);
  EXPECT_EQ(info->last_timestamp, 5000);

  auto snap = a.export_snapshot();
  auto sinfo = inspect_import_blob(*snap, true);
  ASSERT_TRUE(sinfo.ok()) << sinfo.error().message();
  EXPECT_EQ(sinfo->kind, 0);
  EXPECT_EQ(sinfo->end_versions, a.oplog_vv());
  EXPECT_TRUE(sinfo->start_versions.entries().empty());
  EXPECT_TRUE(sinfo->base_frontiers.empty());
  EXPECT_EQ(sinfo->first_timestamp, 0);
  EXPECT_EQ(sinfo->last_timestamp, 5000);
  // One byte after the shallow-root part: the framing does not add up.
  Bytes longer = *snap;
  longer.push_back(0);
  repatch(longer);
  EXPECT_EQ(inspect_import_blob(longer, true).error().kind(),
            KesuErrorKind::DecodeDataCorruptionError);
  KesuDoc d(DocOptions{PeerID(3)});
  EXPECT_EQ(d.import(longer).error().text(), "decode_snapshot: trailing bytes after snapshot");
}

TEST(KesuExportBlob, ChainOfParkedChangesIsReleasedInOrder) {
  KesuDoc a(DocOptions{PeerID(1)});
  std::vector<Bytes> blobs;
  VersionVector before;
  for (const char* s : {"A", "B", "C"}) {
    ASSERT_TRUE(a.get_text("t").insert(0, s).ok());
    a.commit();
    blobs.push_back(*a.export_updates(before));
    before = a.oplog_vv();
  }
  KesuDoc b(DocOptions{PeerID(2)});
  auto c = b.import(blobs[2]);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->imported.empty());
  ASSERT_TRUE(c->pending.has_value());
  EXPECT_EQ(c->pending->at(1), std::make_pair(Counter(2), Counter(3)));
  auto bb = b.import(blobs[1]);
  ASSERT_TRUE(bb.ok());
  EXPECT_EQ(b.parked_changes(), 2u);
  EXPECT_EQ(b.get_text("t").to_string(), "");
  auto aa = b.import(blobs[0]);
  ASSERT_TRUE(aa.ok());
  EXPECT_FALSE(aa->pending.has_value());
  EXPECT_EQ(aa->imported, (CounterRanges{{1, {0, 3}}}));
  EXPECT_EQ(b.parked_changes(), 0u);
  EXPECT_EQ(b.get_text("t").to_string(), "CBA");
}

TEST(KesuExportBlob, HostileBlobsReachEveryDecoderAndAreRefusedCleanly) {
  KesuDoc a(DocOptions{PeerID(1)}), b(DocOptions{PeerID(2)});
  fill(a, b);
  // A shallow snapshot of movable lists and trees, and changes after it,
  // which an importer replays over the (damaged) root's state.
  KesuDoc m(DocOptions{PeerID(3)});
  auto ml = m.get_movable_list("ml");
  for (int64_t i = 0; i < 6; ++i) ASSERT_TRUE(ml.insert(0, KesuValue(i)).ok());
  ASSERT_TRUE(ml.move(0, 4).ok());
  auto tree = m.get_tree("tr");
  auto top = tree.create(std::nullopt);
  ASSERT_TRUE(top.ok());
  ASSERT_TRUE(tree.create(*top).ok());
  m.commit();
  const VersionVector at_root = m.oplog_vv();
  const Bytes shallow = *m.export_blob(ExportMode::shallow_snapshot(m.oplog_frontiers()));
  ASSERT_TRUE(ml.move(4, 1).ok());
  ASSERT_TRUE(ml.set(2, KesuValue(9)).ok());
  ASSERT_TRUE(tree.move(tree.children(*top)[0], std::nullopt, 0).ok());
  m.commit();
  const Bytes after_root = *m.export_updates(at_root);
  std::vector<Bytes> sources = {*a.export_updates(), *a.export_snapshot(),
                                *a.export_blob(ExportMode::snapshot_at(a.oplog_frontiers())),
                                shallow};
  std::mt19937 rng(11);
  size_t refused = 0, runs = 0;
  for (const Bytes& src : sources) {
    for (int i = 0; i < 200; ++i) {
      Bytes blob = src;
      switch (i % 3) {
        case 0:  // truncated
          blob.resize(kExportHeaderSize + rng() % (blob.size() - kExportHeaderSize));
          break;
        case 1:  // bit flips in the body
          for (int k = 0; k < 1 + i % 4; ++k)
            blob[kExportHeaderSize + rng() % (blob.size() - kExportHeaderSize)] ^=
                uint8_t(1 << (rng() % 8));
          break;
        default: {  // a length field inflated
          size_t at = kExportHeaderSize + rng() % (blob.size() - kExportHeaderSize - 4);
          blob[at] = 0xFF;
          blob[at + 1] = 0xFF;
          blob[at + 2] = 0xFF;
          break;
        }
      }
      repatch(blob);
      ++runs;
      test::AllocProbe probe;
      KesuDoc d(DocOptions{PeerID(9)});
      auto r = d.import(blob);
      (void)inspect_import_blob(blob, true);
      if (test::AllocProbe::available()) {
        EXPECT_LE(probe.largest(), 64 * blob.size() + (1 << 20)) << i;
      }
      if (!r.ok()) {
        ++refused;
        EXPECT_EQ(d.oplog_vv(), VersionVector());
      } else if (src == shallow) {
        (void)d.import(after_root);  // an error or a state, never a crash
        (void)d.checkout(d.oplog_frontiers());
      }
    }
  }
  EXPECT_EQ(runs, 800u);
  EXPECT_GT(refused, 200u);
}

// Typing that spans several stored blocks: the whole history as updates
// (stored blocks copied as they are) rebuilds the same text elsewhere, and
// so does a replica that received the blocks one export at a time.
TEST(KesuExportBlob, LongTypingCopiedAsStoredBlocksReadsBack) {
  KesuDoc a(DocOptions{PeerID(1)});
  auto t = a.get_text("t");
  std::string expect;
  for (int i = 0; i < 3000; ++i) {
    const std::string piece(8, char('a' + i % 26));
    ASSERT_TRUE(t.insert(t.len(), piece).ok());
    expect += piece;
    a.commit(CommitOptions{"", std::nullopt, 1});
    if (i == 1500) {
      ASSERT_TRUE(a.export_snapshot().ok());  // stores the blocks
    }
  }
  ASSERT_TRUE(a.export_snapshot().ok());
  auto all = a.export_updates();
  ASSERT_TRUE(all.ok());
  KesuDoc fresh(DocOptions{PeerID(2)});
  auto r = fresh.import(*all);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(fresh.get_text("t").to_string(), expect);
  EXPECT_EQ(fresh.oplog_vv(), a.oplog_vv());
}

// A peer's typed characters that arrive in separate imports fold into one
// change; when another peer's text was taken in between, their text is not
// side by side in memory, so the change holds two ops where decoding its
// block gives one. The bytes a document exports must not depend on which of
// the two forms it holds when asked.
TEST(KesuExportBlob, ExportedBytesDoNotDependOnReleasedParsedHistory) {
  KesuDoc x(DocOptions{PeerID(1)}), y(DocOptions{PeerID(2)});
  std::vector<Bytes> blobs;
  VersionVector sent;
  auto send = [&](KesuDoc& from) {
    blobs.push_back(*from.export_updates(sent));
    sent = from.oplog_vv();
  };
  ASSERT_TRUE(x.get_text("t").insert(0, "a").ok());
  x.commit();
  send(x);
  ASSERT_TRUE(y.get_text("u").insert(0, "yy").ok());
  y.commit();
  blobs.push_back(*y.export_updates());
  ASSERT_TRUE(x.get_text("t").insert(1, "b").ok());
  x.commit();
  send(x);
  // Past the block size, and not continuing "b": the next change opens a new
  // block and closes the one holding "ab".
  ASSERT_TRUE(x.get_text("t").insert(0, std::string(4200, 'z')).ok());
  x.commit();
  send(x);

  KesuDoc kept(DocOptions{PeerID(3)}), released(DocOptions{PeerID(3)});
  for (KesuDoc* d : {&kept, &released})
    for (const Bytes& b : blobs) ASSERT_TRUE(d->import(b).ok());
  released.TEST_drop_parsed_history();
  EXPECT_EQ(released.get_text("t").to_string(), kept.get_text("t").to_string());
  EXPECT_EQ(*released.export_updates(), *kept.export_updates());
  EXPECT_EQ(*released.export_snapshot(), *kept.export_snapshot());
}

}  // namespace export_blob_test
}  // namespace kesu
