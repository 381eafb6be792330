// The building blocks of replication: version texts and their limits, offer
// cutting, the replication bookkeeping record and its quarantine, and the
// snapshot carrier decision.
#include <gtest/gtest.h>

#include "datastore/catch_up.h"
#include "datastore/offer_cut.h"
#include "datastore/sync_record.h"
#include "datastore/sync_versions.h"
#include "datastore/version_text.h"
#include "util/bytes.h"
#include "util/hex.h"

namespace replication_units_test {

using namespace brenvik;
using namespace brenvik::datastore;

Bytes compact(std::initializer_list<std::pair<const kesu::PeerID, kesu::Counter>> l) {
  return encode_compact(kesu::VersionVector(l));
}

// An encoded version is a count, then a peer and a counter per entry, each a varint with seven
// bits per byte. A peer may fill 64 bits and a counter 32.
TEST(SyncVersions, DecodeLimits) {
  struct Case {
    Bytes bytes;
    const char* expect;  // "ok N" entries, or the start of the error text
  };
  // Nine varint bytes carry 63 bits, so the tenth byte of a peer may add only one bit: 1 fits and
  // 2 overflows. Four bytes of a counter carry 28 bits, so the fifth may add four: 0x0f fits and
  // 0x10 overflows. A count of 0xffffffff with nothing behind it must fail too.
  const Case cases[] = {
      {{0x00}, "ok 0"},
      {{0x01, 0x05, 0x02}, "ok 1"},
      {{0x01, 0x05, 0x02, 0xff, 0xff}, "ok 1"},  // bytes after the last entry ignored
      {{0x02, 0x05, 0x02, 0x05, 0x04}, "ok 1"},  // a repeated peer keeps its last counter
      // Ten-byte 64-bit varint whose last byte is 1; then 2.
      {{0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00}, "ok 1"},
      {{0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00}, "err"},
      {{0x01, 0x05, 0xff, 0xff, 0xff, 0xff, 0x0f}, "ok 1"},  // five-byte counter, fifth 15
      {{0x01, 0x05, 0xff, 0xff, 0xff, 0xff, 0x10}, "err"},
      {{0x01, 0x05}, "err"},  // ends early
      {{}, "err"},
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, "err"},  // a count far beyond the bytes
  };
  for (const Case& c : cases) {
    auto v = decode_version(c.bytes);
    // The size counts distinct peers, so two entries for peer 5 give "ok 1".
    const std::string got = v.ok() ? "ok " + std::to_string(v->size()) : "err";
    EXPECT_EQ(got, c.expect) << hex_encode(c.bytes);
    if (!v.ok()) {
      EXPECT_EQ(v.error().kind(), DataStoreError::Kind::Corrupt);
    }
  }
  // Counter byte 0x04 reads as 2, as zigzag coding gives, and replaces the 1 that byte 0x02 gave
  // peer 5 before.
  auto last = decode_version(Bytes{0x02, 0x05, 0x02, 0x05, 0x04});
  EXPECT_EQ(last->get(5), 2);
}

// One version includes another when its counter is at least as high for every peer in the other.
// Here a has 1:3 and 2:1, so it includes 1:2; against 1:1 and 3:1 neither side includes the other,
// since each has a peer the other lacks.
TEST(SyncVersions, IncludeAndMerge) {
  const Bytes a = compact({{1, 3}, {2, 1}});
  const Bytes behind = compact({{1, 2}});
  const Bytes concurrent = compact({{1, 1}, {3, 1}});
  const Bytes zeros = compact({{1, 3}, {9, 0}});
  EXPECT_TRUE(*version_includes(a, behind));
  EXPECT_FALSE(*version_includes(behind, a));
  EXPECT_FALSE(*version_includes(a, concurrent));
  EXPECT_FALSE(*version_includes(concurrent, a));
  EXPECT_TRUE(*version_includes(a, zeros));  // a zero counter counts as missing
  EXPECT_TRUE(*version_includes(a, a));
  // Merging keeps the higher counter per peer: peer 1 gets max(3, 1) = 3, and peers 2 and 3 come
  // over from the one side that has them.
  auto merged = merge_versions(a, concurrent);
  ASSERT_TRUE(merged.ok());
  auto m = decode_version(*merged);
  EXPECT_EQ(m->get(1), 3);
  EXPECT_EQ(m->get(2), 1);
  EXPECT_EQ(m->get(3), 1);
  EXPECT_FALSE(version_includes(Bytes{0x01}, a).ok());
  EXPECT_FALSE(merge_versions(a, Bytes{0x01}).ok());
  EXPECT_FALSE(blob_end_version(Bytes{1, 2, 3}).ok());
}

// Zero padding makes the map's text order equal the numeric order, so names(128) ends with d0127.
// With four digits the buffer leaves room for a prefix of 11 characters.
std::map<std::string, std::string> names(int n, const char* prefix = "d") {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%04d", prefix, i);
    out[buf] = "v";
  }
  return out;
}

// An item is one version or one floor, and a frame holds at most 128 of them. Once an offer needs
// more than one frame, each frame is marked partial, the last included.
TEST(OfferCut, FramesOf128Items) {
  struct Case {
    const char* what;
    VersionOffer offer;
    bool reply;
    std::vector<std::pair<size_t, bool>> frames;  // (items, partial)
  };
  VersionOffer with_floor{std::nullopt, names(128), {}};
  // This makes 129 items, but d0127 may not be split: adding its two to the 127 before would pass
  // 128, so it opens the second frame.
  with_floor.gone["d0127"] = "f";  // the 128th document carries two items
  VersionOffer floors_only{std::vector<std::string>{"x*"}, {}, names(3, "g")};
  // An empty offer still makes one frame when it is not a reply, while an empty reply makes none.
  const Case cases[] = {
      {"128 versions", {std::nullopt, names(128), {}}, false, {{128, false}}},
      {"129 versions", {std::nullopt, names(129), {}}, false, {{128, true}, {1, true}}},
      {"127 then one with two items", with_floor, false, {{127, true}, {2, true}}},
      {"empty non-reply", {}, false, {{0, false}}},
      {"empty reply", {}, true, {}},
      {"floors only", floors_only, true, {{3, false}}},
  };
  for (const Case& c : cases) {
    auto frames = cut_offer(c.offer, c.reply, false);
    std::vector<std::pair<size_t, bool>> got;
    for (const auto& f : frames) {
      got.emplace_back(f.part.docs.size() + f.part.gone.size(), f.partial);
      EXPECT_EQ(f.reply, c.reply) << c.what;
      EXPECT_EQ(f.part.want, c.offer.want) << c.what;
    }
    EXPECT_EQ(got, c.frames) << c.what;
  }
  // The document's version and floor stay together, names in order.
  auto frames = cut_offer(with_floor, false, false);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].part.docs.begin()->first, "d0127");
  EXPECT_EQ(frames[1].part.gone.begin()->first, "d0127");
  EXPECT_TRUE(cut_offer({std::nullopt, names(2), {}}, true, true)[0].partial);
}

// Absent or empty fields are left out when writing. Reading takes the object form and a positional
// array form, ignores unknown keys, and gives an empty record for text it cannot accept; a
// repeated in_flight key discards the valid quarantine list beside it too.
TEST(SyncRecordJson, WritesAndReads) {
  EXPECT_EQ(write_sync_record_json({}), "{}");
  EXPECT_EQ(write_sync_record_json({"ab", {"c", "d"}}),
            R"({"in_flight":"ab","quarantined":["c","d"]})");
  EXPECT_EQ(write_sync_record_json({std::nullopt, {"c"}}), R"({"quarantined":["c"]})");
  const std::pair<const char*, SyncRecord> cases[] = {
      {R"({"in_flight":"ab","quarantined":["c","d"]})", {"ab", {"c", "d"}}},
      {R"({"quarantined":["c"],"other":{"x":[1]}})", {std::nullopt, {"c"}}},
      {R"(["ab",["c"]])", {"ab", {"c"}}},
      {R"(["ab"])", {"ab", {}}},
      {R"({"in_flight":"a","in_flight":"b","quarantined":["c"]})", {}},
      {R"(not json)", {}},
      {R"({"quarantined":[1]})", {}},
      {R"({} trailing)", {}},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(read_sync_record_json(as_bytes(std::string_view(text))), want) << text;
}

// A stored record is remembered as it would be read back; the copy taken
// for plain texts must agree with parsing what was written.
TEST(SyncRecordJson, ReadBackAgreesWithParsingTheWrittenBody) {
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("ids:" + std::to_string(i) + ".0-1");
  const std::pair<const char*, SyncRecord> cases[] = {
      {"empty", {}},
      {"fingerprints", {"0123456789abcdef0123456789abcdef", {"ids:7.0-3,9.2-4"}}},
      {"quotes and backslashes", {R"(a"b\c)", {R"(\)", R"(")"}}},
      {"control characters", {std::string("a\nb\0c", 5), {"\x7F"}}},
      {"UTF-8", {"caf\xC3\xA9", {"\xE2\x82\xAC"}}},
      {"bytes that are not UTF-8", {"\xFF\xFE", {"ok"}}},
      {"over the quarantine limit", {std::nullopt, forty}},
      {"empty texts", {"", {""}}},
  };
  for (const auto& [what, record] : cases) {
    const std::string body = write_sync_record_json(record);
    // No expected record is given: the test only demands that the copy and the parse agree, also
    // for bytes that JSON cannot hold as they are.
    EXPECT_EQ(sync_record_read_back(record, body), read_sync_record_json(as_bytes(body))) << what;
  }
}

// 33 rounds with f0 to f32 against a limit of 32 leave f1 to f32. Each call moves in_flight to the
// list and clears it, so a call with nothing in flight returns false.
TEST(SyncRecordJson, QuarantineKeepsTheNewest32Once) {
  SyncRecord r;
  for (int i = 0; i < 33; ++i) {
    r.in_flight = "f" + std::to_string(i);
    EXPECT_TRUE(quarantine_stale_in_flight(r));
    EXPECT_FALSE(r.in_flight);
  }
  EXPECT_EQ(r.quarantined.size(), kQuarantineLimit);
  EXPECT_FALSE(is_quarantined(r, "f0"));  // the 33rd pushed out the oldest
  EXPECT_TRUE(is_quarantined(r, "f1"));
  EXPECT_TRUE(is_quarantined(r, "f32"));
  r.in_flight = "f5";  // already listed: not added twice, still reported
  EXPECT_TRUE(quarantine_stale_in_flight(r));
  EXPECT_EQ(r.quarantined.size(), kQuarantineLimit);
  EXPECT_FALSE(quarantine_stale_in_flight(r));
}

TEST(SnapshotCarrier, Table) {
  struct Case {
    uint64_t bytes;
    bool peer, carriage, in_flight;
    SnapshotCarrier want;
  };
  // Size is tested on both sides of 32 KiB (inline up to 32,768 bytes) and of 4 MiB (refused from
  // 4,194,305). Between them the flags decide: 40,000 bytes to a peer without carriage is refused,
  // and with one in flight it is reported as already crossing.
  const Case cases[] = {
      {32'768, false, false, false, SnapshotCarrier::Inline},
      {32'769, false, true, false, SnapshotCarrier::RefuseGroup},
      {4'194'304, true, true, false, SnapshotCarrier::Media},
      {4'194'305, true, true, false, SnapshotCarrier::RefuseCeiling},
      {40'000, true, false, false, SnapshotCarrier::RefuseCarriage},
      {40'000, true, true, true, SnapshotCarrier::AlreadyCrossing},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_snapshot_carrier(c.bytes, c.peer, c.carriage, c.in_flight), c.want) << c.bytes;
  EXPECT_EQ(unsyncable_reason(SnapshotCarrier::RefuseGroup), "group_space_has_no_media_path");
  EXPECT_EQ(unsyncable_reason(SnapshotCarrier::RefuseCeiling), "over_record_ceiling");
  EXPECT_EQ(unsyncable_reason(SnapshotCarrier::RefuseCarriage), "peer_cannot_carry_snapshots");
}

}  // namespace replication_units_test
