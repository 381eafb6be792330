// The data layer over an in-memory storage: flush and delta keys,
// compaction, record-size and size-cap handling, restart, damaged records,
// removal, wipe, storage moves, and the mended counter and map-delete rules.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "datastore/catch_up.h"
#include "datastore/doc_handle.h"
#include "datastore/record_keys.h"
#include "datastore/sync_record.h"
#include "datastore_fixture.h"
#include "util/base64.h"

namespace data_layer_test {

using namespace datastore_fixture;
using brenvik::DataValue;
using ds::DataLayer;
using ds::DataOpError;

constexpr std::string_view kDeltas = "data_delta_log";
constexpr std::string_view kDocs = "data_docs";

DataValue text(std::string s) {
  return DataValue{DataValue::Text{std::move(s)}};
}
DataValue integer(int64_t v) {
  return DataValue{DataValue::Int{v}};
}

class DataLayerTest : public ::testing::Test {
 protected:
  Env env;
  std::unique_ptr<DataLayer> layer = std::make_unique<DataLayer>(true, env);

  // A fresh layer over the same storage, as after a restart.
  void restart() {
    layer.reset();
    layer = std::make_unique<DataLayer>(true, env);
  }
  void edit_and_flush(const std::string& doc, int i) {
    ASSERT_TRUE(layer->map_set("s", doc, "m", "k", integer(i)).ok());
    ASSERT_TRUE(layer->flush("s", doc).ok());
  }
  std::vector<std::string> keys(std::string_view category) {
    return *env.storage->list_keys(category);
  }
};

TEST_F(DataLayerTest, DeltaKeysFollowTheSequenceAndNeverMixDocuments) {
  for (int i = 0; i < 17; ++i) edit_and_flush("a", i);
  edit_and_flush("ab", 1);
  auto k = keys(kDeltas);
  EXPECT_EQ(k.front(), "s/a/0000000000000000");
  EXPECT_TRUE(std::find(k.begin(), k.end(), "s/a/0000000000000010") != k.end());
  EXPECT_EQ(
      std::count_if(k.begin(), k.end(),
                    [](const std::string& x) { return x.starts_with(ds::delta_prefix("s", "a")); }),
      17);
  // An empty flush writes nothing and raises nothing.
  const size_t events = env.events.size();
  ASSERT_TRUE(layer->flush("s", "a").ok());
  EXPECT_EQ(env.events.size(), events);
  EXPECT_TRUE(env.events.back().starts_with("changed s/ab "));
  // Reopened, the next delta continues after the highest sequence found.
  restart();
  edit_and_flush("a", 99);
  EXPECT_TRUE(env.storage->records.contains({"data_delta_log", "s/a/0000000000000011"}));
  EXPECT_EQ(*layer->map_get("s", "a", "m", "k"), std::optional<DataValue>(integer(99)));
}

TEST_F(DataLayerTest, ThousandTwentyFourthFlushCompacts) {
  // A snapshot measured at 300,000 bytes puts the byte threshold at 1.2 MB,
  // beyond what 1024 small deltas add up to, and keeps the estimate below
  // the warning size: only the delta count makes compaction due.
  layer->TEST_set_measure_seam([](uint64_t) { return uint64_t{300'000}; });
  for (int i = 0; i < 1023; ++i) edit_and_flush("d", i);
  ASSERT_EQ(env.storage->count(kDeltas), 1023u) << "compacted early";
  EXPECT_EQ(env.storage->count(kDocs), 0u);
  env.storage->stores.clear();
  edit_and_flush("d", 1023);
  // Sequence 1023 was stored, then the document compacted.
  ASSERT_GE(env.storage->stores.size(), 2u);
  EXPECT_EQ(env.storage->stores[0].second, "s/d/00000000000003ff");
  EXPECT_EQ(env.storage->count(kDeltas), 0u);
  EXPECT_EQ(env.storage->count(kDocs), 1u);
  edit_and_flush("d", 2000);
  EXPECT_TRUE(env.storage->records.contains({"data_delta_log", "s/d/0000000000000400"}));
  restart();
  EXPECT_EQ(*layer->map_get("s", "d", "m", "k"), std::optional<DataValue>(integer(2000)));
}

TEST(DataStoreCompaction, DueTable) {
  struct Case {
    uint64_t bytes, compacted;
    uint32_t count;
    bool due;
  } cases[] = {{65'536, 0, 1, false},        {65'537, 0, 1, true},
               {400'000, 100'000, 1, false}, {400'001, 100'000, 1, true},
               {65'536, 10, 1023, false},    {65'537, 10, 1023, true},
               {0, 0, 1024, true},           {UINT64_MAX, UINT64_MAX, 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(ds::compaction_due(c.bytes, c.compacted, c.count), c.due)
        << c.bytes << " " << c.compacted << " " << c.count;
}

TEST_F(DataLayerTest, DeltaAtTheRecordLimitIsARecordAndAboveItCompacts) {
  uint64_t claimed = 4'194'304;
  layer->TEST_set_delta_size_seam([&](uint64_t) { return claimed; });
  env.storage->stores.clear();
  edit_and_flush("d", 1);
  ASSERT_FALSE(env.storage->stores.empty());
  EXPECT_EQ(env.storage->stores[0].first, kDeltas);
  EXPECT_EQ(env.events.back(), "changed s/d 4194304");

  claimed = 4'194'305;
  env.storage->stores.clear();
  edit_and_flush("d", 2);
  ASSERT_EQ(env.storage->stores.size(), 1u);
  EXPECT_EQ(env.storage->stores[0].first, kDocs);
  EXPECT_EQ(env.storage->count(kDeltas), 0u);
  EXPECT_EQ(env.announcements.back(), "s oversized_commit");
  restart();
  EXPECT_EQ(*layer->map_get("s", "d", "m", "k"), std::optional<DataValue>(integer(2)));
}

// A document written into one snapshot record (compacted, or moved onto new
// storage) keeps its whole history across a restart: a replica that holds
// only its older changes is still caught up by updates, which join its
// history. Kept as its state alone, the reloaded document could answer only
// with a snapshot whose changes build on ops the replica never had, and the
// replica could not take it; only a history over the record limit is kept
// so, and it still loads as it was.
TEST(DataLayerSnapshotRecord, KeepsTheHistoryAReplicaBehindItNeeds) {
  enum class Written { kCompacted, kMoved };
  struct Case {
    const char* name;
    Written written;
    bool over_limit;
  };
  const Case cases[] = {
      {"compacted", Written::kCompacted, false},
      {"moved onto new storage", Written::kMoved, false},
      {"compacted, history over the record limit", Written::kCompacted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env, other;
    auto layer = std::make_unique<DataLayer>(true, env);
    DataLayer replica(true, other);
    auto edit_and_flush = [&](int i) {
      ASSERT_TRUE(layer->map_set("s", "d", "m", "k", integer(i)).ok());
      ASSERT_TRUE(layer->flush("s", "d").ok());
    };
    edit_and_flush(1);
    auto first = replica.import_remote_change("s", "d", *layer->export_raw("s", "d"));
    ASSERT_TRUE(first.ok()) << first.error().message();
    ASSERT_EQ(*first, ds::RemoteChange::Imported);
    const Bytes early = *brenvik::base64_decode(*layer->doc_version("s", "d"));
    edit_and_flush(2);
    if (c.over_limit) layer->TEST_set_snapshot_record_limit(0);
    if (c.written == Written::kCompacted) {
      // The next delta counts as over the record limit: the document compacts.
      layer->TEST_set_delta_size_seam([](uint64_t) { return uint64_t{5'000'000}; });
      edit_and_flush(3);
      layer->TEST_set_delta_size_seam({});
    } else {
      env.storage = std::make_shared<MemStorage>();
      ASSERT_TRUE(layer->with_storage(env.storage).ok());
    }
    ASSERT_EQ(env.storage->count(kDeltas), 0u) << "no snapshot record was written";
    ASSERT_EQ(env.storage->count(kDocs), 1u);
    const std::string json = *layer->doc_json("s", "d");

    layer = std::make_unique<DataLayer>(true, env);
    EXPECT_EQ(*layer->doc_json("s", "d"), json);
    auto catch_up = layer->updates_since("s", "d", early);
    ASSERT_TRUE(catch_up.ok()) << catch_up.error().message();
    if (c.over_limit) {
      EXPECT_EQ(catch_up->kind, ds::CatchUp::Kind::NeedsSnapshot);
      continue;
    }
    ASSERT_EQ(catch_up->kind, ds::CatchUp::Kind::Delta) << "the restart lost the older history";
    auto caught_up = replica.import_remote_change("s", "d", catch_up->delta);
    ASSERT_TRUE(caught_up.ok()) << caught_up.error().message();
    EXPECT_EQ(*caught_up, ds::RemoteChange::Imported);
    EXPECT_EQ(*replica.doc_json("s", "d"), *layer->doc_json("s", "d"));
  }
}

TEST_F(DataLayerTest, OversizedDeltaWithIncompleteLogFailsAndKeepsTheEdits) {
  edit_and_flush("d", 1);
  edit_and_flush("d", 2);
  // The first delta reads as absent: the log is incomplete.
  env.storage->records.erase({"data_delta_log", "s/d/0000000000000000"});
  env.storage->records[{"data_delta_log", "s/d/0000000000000000"}];  // listed, empty: undecodable
  restart();
  ASSERT_TRUE(layer->map_set("s", "d", "m", "k", integer(3)).ok());
  layer->TEST_set_delta_size_seam([](uint64_t) { return uint64_t{4'194'305}; });
  auto r = layer->flush("s", "d");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "commit for document s/d is 4194305 bytes, over the 4194304 byte record limit, and its "
            "delta log is incomplete so it cannot be compacted");
  EXPECT_EQ(r.error().kind, DataOpError::Kind::General);
  // The edit stays for the next flush.
  layer->TEST_set_delta_size_seam({});
  env.storage->stores.clear();
  ASSERT_TRUE(layer->flush("s", "d").ok());
  EXPECT_EQ(env.storage->stores.size(), 1u);
}

TEST_F(DataLayerTest, SizeBandThroughTheMeasurement) {
  uint64_t measured = 786'431;
  layer->TEST_set_measure_seam([&](uint64_t) { return measured; });
  struct Step {
    uint64_t size;
    bool ok;
    std::string event;
  } steps[] = {{786'431, true, ""},
               {786'432, true, "warning s/d 786432 1048576"},
               {1'048'576, true, "warning s/d 1048576 1048576"}};
  for (const auto& st : steps) {
    measured = st.size;
    env.events.clear();
    ASSERT_TRUE(layer->map_set("s", "d", "m", "k", integer(int64_t(st.size))).ok());
    auto r = layer->flush("s", "d");
    EXPECT_EQ(r.ok(), st.ok) << st.size;
    EXPECT_EQ(env.count_events("warning"), st.event.empty() ? 0u : 1u) << st.size;
    if (!st.event.empty()) {
      EXPECT_EQ(env.events.back(), st.event);
    }
  }
  measured = 1'048'577;
  env.events.clear();
  ASSERT_TRUE(layer->map_set("s", "d", "m", "k", integer(1)).ok());
  const size_t deltas = env.storage->count(kDeltas);
  auto r = layer->flush("s", "d");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DataOpError::Kind::DocTooLarge);
  EXPECT_EQ(r.error().message(), "Document is 1048577 bytes compacted, over the 1048576 byte cap");
  EXPECT_EQ(env.storage->count(kDeltas), deltas + 1);
  EXPECT_EQ(env.count_events("changed"), 1u);
  // Growing operations refuse, deletions and reads go on.
  EXPECT_EQ(layer->map_set("s", "d", "m", "x", integer(1)).error().kind,
            DataOpError::Kind::DocTooLarge);
  EXPECT_EQ(layer->list_push("s", "d", "l", integer(1)).error().kind,
            DataOpError::Kind::DocTooLarge);
  EXPECT_EQ(layer->text_insert("s", "d", "t", 0, "x").error().kind, DataOpError::Kind::DocTooLarge);
  EXPECT_EQ(layer->counter_increment("s", "d", "c", 1).error().kind,
            DataOpError::Kind::DocTooLarge);
  EXPECT_TRUE(layer->map_get("s", "d", "m", "k").ok());
  EXPECT_TRUE(layer->text_delete("s", "d", "t", 0, 0).ok());
  ASSERT_TRUE(layer->map_delete("s", "d", "m", "k").ok());
  measured = 1'048'576;
  EXPECT_TRUE(layer->flush("s", "d").ok());
  EXPECT_TRUE(layer->map_set("s", "d", "m", "x", integer(1)).ok());
}

TEST_F(DataLayerTest, RestartGivesIdenticalResults) {
  const std::string hash(64, 'a');
  auto build = [&] {
    ASSERT_TRUE(layer->map_set("s", "d", "m", "int", integer(-42)).ok());
    ASSERT_TRUE(layer->map_set("s", "d", "m", "float", DataValue{DataValue::Float{5.0}}).ok());
    ASSERT_TRUE(layer->map_set("s", "d", "m", "text", text("h\xC3\xA9llo")).ok());
    ASSERT_TRUE(layer->map_set("s", "d", "m", "bytes", DataValue{DataValue::Bytes{{0, 255}}}).ok());
    ASSERT_TRUE(layer
                    ->map_set("s", "d", "m", "att",
                              DataValue{DataValue::Attachment{hash, 7, "f.txt", std::nullopt}})
                    .ok());
    ASSERT_TRUE(layer->list_push("s", "d", "l", integer(1)).ok());
    ASSERT_TRUE(layer->list_push("s", "d", "l", text("two")).ok());
    ASSERT_TRUE(layer->text_insert("s", "d", "t", 0, "gr\xC3\xBC\xC3\x9F dich").ok());
    ASSERT_TRUE(layer->counter_increment("s", "d", "c", 0.5).ok());
    ASSERT_TRUE(layer->counter_increment("s", "d", "c", 0.5).ok());
  };
  build();
  ASSERT_TRUE(layer->flush("s", "d").ok());
  struct Seen {
    std::string json, text;
    brenvik::Bytes raw;
    uint64_t list_len;
    double counter;
    std::vector<std::optional<DataValue>> values;
  };
  auto expect_same = [](const Seen& a, const Seen& b, const char* when, bool raw = true) {
    EXPECT_EQ(a.json, b.json) << when;
    EXPECT_EQ(a.text, b.text) << when;
    if (raw) {
      EXPECT_EQ(a.raw, b.raw) << when;
    }
    EXPECT_EQ(a.list_len, b.list_len) << when;
    EXPECT_EQ(a.counter, b.counter) << when;
    EXPECT_EQ(a.values, b.values) << when;
  };
  auto read = [&] {
    Seen s;
    s.json = *layer->doc_json("s", "d");
    s.text = *layer->text_value("s", "d", "t");
    s.raw = *layer->export_raw("s", "d");
    s.list_len = *layer->list_len("s", "d", "l");
    s.counter = *layer->counter_value("s", "d", "c");
    for (auto k : {"int", "float", "text", "bytes", "att"})
      s.values.push_back(*layer->map_get("s", "d", "m", k));
    return s;
  };
  const Seen before = read();
  EXPECT_EQ(before.counter, 1.0);
  EXPECT_EQ(before.text, "gr\xC3\xBC\xC3\x9F dich");
  restart();
  expect_same(read(), before, "after a restart");
  // Once more after a compaction (snapshot, no deltas).
  layer->TEST_set_delta_size_seam([](uint64_t) { return uint64_t{5'000'000}; });
  ASSERT_TRUE(layer->map_set("s", "d", "m", "int", integer(-42)).ok());
  ASSERT_TRUE(layer->text_insert("s", "d", "t", 0, "").ok());
  // Changes that leave the content as it was (an increment by 0 records
  // nothing).
  ASSERT_TRUE(layer->counter_increment("s", "d", "c", 0.25).ok());
  ASSERT_TRUE(layer->counter_increment("s", "d", "c", -0.25).ok());
  ASSERT_TRUE(layer->flush("s", "d").ok());
  layer->TEST_set_delta_size_seam({});
  EXPECT_EQ(env.storage->count(kDeltas), 0u);
  const Seen compacted = read();
  restart();
  // A document loaded from its snapshot exports its history in the
  // engine's own block layout, not the one its edits made: the export is
  // compared between two loads of the snapshot.
  const Seen loaded = read();
  expect_same(loaded, compacted, "after a compaction and a restart", false);
  restart();
  expect_same(read(), loaded, "after a compaction and two restarts");
  EXPECT_EQ(compacted.json, before.json);
}

TEST_F(DataLayerTest, DamagedRecordsFollowTheFailureTable) {
  for (int i = 0; i < 3; ++i) edit_and_flush("d", i);
  ASSERT_TRUE(layer->map_set("s", "e", "m", "k", integer(1)).ok());
  ASSERT_TRUE(layer->create_doc("s", "e").ok());
  ASSERT_TRUE(layer->flush("s", "e").ok());
  auto& recs = env.storage->records;
  const auto stored_before = recs.size();

  // A missing delta (listed, reads absent): the others apply, compaction off.
  env.storage->load_as[{"data_delta_log", "s/d/0000000000000001"}] = ds::DataLoad::Kind::Absent;
  // An undecodable delta of another document: skipped, nothing lost.
  recs[{"data_delta_log", "s/e/0000000000000007"}] = {1, 2, 3};
  // The space record without "docs": rebuilt from the record keys.
  recs[{"data_spaces", "s"}] = {'{', '}'};
  restart();
  EXPECT_EQ(*layer->list_docs("s"), (std::vector<std::string>{"d", "e"}));
  // Delta 2 waits on the missing delta 1: the value is delta 0's.
  EXPECT_EQ(*layer->map_get("s", "d", "m", "k"), std::optional<DataValue>(integer(0)));
  EXPECT_FALSE(layer->TEST_doc_stats("s", "d")->log_applied);
  EXPECT_EQ(layer->TEST_doc_stats("s", "d")->next_seq, 3u);
  EXPECT_EQ(*layer->map_get("s", "e", "m", "k"), std::optional<DataValue>(integer(1)));
  EXPECT_FALSE(layer->TEST_doc_stats("s", "e")->log_applied);
  EXPECT_EQ(layer->TEST_doc_stats("s", "e")->next_seq, 8u);
  // Nothing stored was lost, and compaction is refused for the damaged document.
  EXPECT_EQ(recs.size(), stored_before + 1);
  layer->TEST_set_delta_size_seam([](uint64_t) { return uint64_t{5'000'000}; });
  ASSERT_TRUE(layer->map_set("s", "d", "m", "k", integer(9)).ok());
  EXPECT_FALSE(layer->flush("s", "d").ok());
  EXPECT_EQ(env.storage->count(kDocs), 0u);

  // An unreadable snapshot: the store dropped it; the document opens from its deltas.
  layer->TEST_set_delta_size_seam({});
  ASSERT_TRUE(layer->flush("s", "d").ok());
  recs[{"data_docs", "s/d"}] = {9};
  env.storage->load_as[{"data_docs", "s/d"}] = ds::DataLoad::Kind::Unreadable;
  restart();
  EXPECT_TRUE(layer->map_get("s", "d", "m", "k").ok());
  EXPECT_FALSE(layer->TEST_doc_stats("s", "d")->log_applied);

  // A snapshot that cannot be opened this session: the open fails, nothing deleted.
  env.storage->load_as[{"data_docs", "s/e"}] = ds::DataLoad::Kind::Unavailable;
  recs[{"data_docs", "s/e"}] = {1};
  auto r = layer->map_get("s", "e", "m", "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "document s/e could not be read this session");
  EXPECT_TRUE(recs.contains({"data_docs", "s/e"}));
  // A snapshot the engine refuses fails the open as corrupt data.
  env.storage->load_as.erase({"data_docs", "s/e"});
  r = layer->map_get("s", "e", "m", "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DataOpError::Kind::Data);
  EXPECT_EQ(r.error().data->kind(), ds::DataStoreError::Kind::Corrupt);
  EXPECT_TRUE(recs.contains({"data_docs", "s/e"}));
}

// A document whose only delta record reads as unreadable (the store drops
// it) opens empty with compaction off. A peer's copy fills it again, by its
// updates since this replica's version and by its whole snapshot; the copy
// is kept as a delta record, compaction stays off however much follows, and
// after a restart the document reads the peer's copy.
TEST_F(DataLayerTest, AnEmptiedDocumentIsFilledByAPeersCopyAndNotCompactedOverIt) {
  enum class Road { Updates, Snapshot };
  for (Road road : {Road::Updates, Road::Snapshot}) {
    SCOPED_TRACE(road == Road::Updates ? "updates" : "snapshot");
    Env here;
    auto mine = std::make_unique<DataLayer>(true, here);
    ASSERT_TRUE(mine->map_set("s", "d", "m", "own", integer(1)).ok());
    ASSERT_TRUE(mine->flush("s", "d").ok());
    ASSERT_EQ(here.storage->count(kDeltas), 1u);
    here.storage->load_as[{"data_delta_log", "s/d/0000000000000000"}] =
        ds::DataLoad::Kind::Unreadable;
    mine = std::make_unique<DataLayer>(true, here);
    ASSERT_EQ(*mine->doc_json("s", "d"), "{}");
    ASSERT_FALSE(mine->TEST_doc_stats("s", "d")->log_applied);
    here.storage->load_as.clear();

    Env there;
    DataLayer peer(true, there);
    ASSERT_TRUE(peer.map_set("s", "d", "m", "k", integer(7)).ok());
    ASSERT_TRUE(peer.text_insert("s", "d", "t", 0, "peer text").ok());
    ASSERT_TRUE(peer.flush("s", "d").ok());
    Bytes copy;
    if (road == Road::Updates) {
      auto version = brenvik::base64_decode(*mine->doc_version("s", "d"));
      ASSERT_TRUE(version.ok());
      auto catch_up = peer.updates_since("s", "d", *version);
      ASSERT_TRUE(catch_up.ok());
      ASSERT_EQ(catch_up->kind, ds::CatchUp::Kind::Delta);
      copy = catch_up->delta;
    } else {
      copy = *peer.export_raw("s", "d");
    }
    ASSERT_EQ(*mine->import_remote_change("s", "d", copy), ds::RemoteChange::Imported);
    const std::string peers_json = *peer.doc_json("s", "d");
    EXPECT_EQ(*mine->doc_json("s", "d"), peers_json);
    EXPECT_FALSE(mine->TEST_doc_stats("s", "d")->log_applied);
    EXPECT_EQ(here.storage->count(kDeltas), 1u);

    // Enough deltas to make compaction due many times over: none replaces
    // the records by a snapshot while the log is known to be incomplete.
    mine->TEST_set_delta_size_seam([](uint64_t) { return uint64_t{1'000'000}; });
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(mine->map_set("s", "d", "m", "own", integer(10 + i)).ok());
      ASSERT_TRUE(mine->flush("s", "d").ok());
    }
    EXPECT_EQ(here.storage->count(kDocs), 0u);
    EXPECT_EQ(here.storage->count(kDeltas), 4u);
    // The peer's copy is in the records, not only in memory.
    mine = std::make_unique<DataLayer>(true, here);
    EXPECT_EQ(*mine->map_get("s", "d", "m", "k"), std::optional<DataValue>(integer(7)));
    EXPECT_EQ(*mine->text_value("s", "d", "t"), "peer text");
    EXPECT_EQ(*mine->map_get("s", "d", "m", "own"), std::optional<DataValue>(integer(12)));
    // The peer's own copy is untouched by what this replica went through.
    EXPECT_EQ(*peer.doc_json("s", "d"), peers_json);
  }
}

TEST_F(DataLayerTest, OpeningTheDocumentsOfASpaceListsTheDeltaLogOnce) {
  constexpr int kDocCount = 40;
  for (int d = 0; d < kDocCount; ++d)
    for (int i = 0; i < 2; ++i) edit_and_flush("d" + std::to_string(d), d * 10 + i);
  restart();
  env.storage->list_calls.clear();
  auto names = layer->list_docs("s");
  ASSERT_TRUE(names.ok());
  ASSERT_EQ(names->size(), size_t(kDocCount));
  for (int d = 0; d < kDocCount; ++d) {
    const std::string doc = "d" + std::to_string(d);
    EXPECT_EQ(*layer->map_get("s", doc, "m", "k"), std::optional<DataValue>(integer(d * 10 + 1)));
    EXPECT_EQ(layer->TEST_doc_stats("s", doc)->next_seq, 2u);
  }
  EXPECT_EQ(env.storage->list_calls[std::string(kDeltas)], 1u);

  // A document created after the listing has no deltas to find; its own
  // flushes are written while it is open.
  edit_and_flush("late", 7);
  restart();
  EXPECT_EQ(*layer->map_get("s", "late", "m", "k"), std::optional<DataValue>(integer(7)));

  // A deletion that leaves records behind drops the listing: the next open
  // lists again and finds what is left.
  env.storage->fail_deletes = true;
  EXPECT_FALSE(layer->delete_doc("s", "d3").ok());
  env.storage->fail_deletes = false;
  env.storage->list_calls.clear();
  ASSERT_TRUE(layer->create_doc("s", "d3").ok());
  EXPECT_EQ(*layer->map_get("s", "d3", "m", "k"), std::optional<DataValue>(integer(31)));
  EXPECT_EQ(env.storage->list_calls[std::string(kDeltas)], 1u);
  // A clean deletion forgets only that document: recreated, it starts empty.
  ASSERT_TRUE(layer->delete_doc("s", "d4").ok());
  ASSERT_TRUE(layer->create_doc("s", "d4").ok());
  EXPECT_EQ(*layer->map_get("s", "d4", "m", "k"), std::nullopt);
  EXPECT_EQ(layer->TEST_doc_stats("s", "d4")->next_seq, 0u);
}

TEST_F(DataLayerTest, HalfDoneRemovalIsFinishedOnLoad) {
  edit_and_flush("d", 1);
  edit_and_flush("keep", 1);
  ASSERT_TRUE(layer->create_doc("s", "keep").ok());
  env.storage->records[{"data_doc_meta", "s/d"}] =
      brenvik::Bytes{'{', '"', 'g', 'o', 'n', 'e', '"', ':', '"', '"', '}'};
  restart();
  EXPECT_EQ(*layer->list_docs("s"), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(env.storage->count(kDeltas), 1u);
  EXPECT_TRUE(env.storage->records.contains({"data_doc_meta", "s/d"}));
  auto r = layer->map_get("s", "d", "m", "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DataOpError::Kind::Removed);
  EXPECT_EQ(r.error().message(), "document s/d was removed; create it again to reuse the name");
}

TEST_F(DataLayerTest, RemoveReviveRemoveMergesFloors) {
  edit_and_flush("d", 1);
  ASSERT_TRUE(layer->create_doc("s", "d").ok());
  ASSERT_TRUE(layer->remove_doc("s", "d").ok());
  EXPECT_EQ(env.events.back(), "removed s/d");
  EXPECT_EQ(env.announcements.back(), "s document_removed");
  EXPECT_EQ(env.storage->count(kDeltas), 0u);
  const auto first_floor = layer->removal_floor("s", "d");
  ASSERT_TRUE(first_floor.has_value());
  EXPECT_TRUE(layer->is_document_removed("s", "d"));
  // Removing again changes nothing.
  const size_t events = env.events.size();
  ASSERT_TRUE(layer->remove_doc("s", "d").ok());
  EXPECT_EQ(env.events.size(), events);
  // Created again: opens empty, the floor stays.
  ASSERT_TRUE(layer->create_doc("s", "d").ok());
  EXPECT_FALSE(layer->is_document_removed("s", "d"));
  EXPECT_EQ(layer->removal_floor("s", "d"), first_floor);
  EXPECT_EQ(*layer->map_get("s", "d", "m", "k"), std::nullopt);
  edit_and_flush("d", 2);
  ASSERT_TRUE(layer->remove_doc("s", "d").ok());
  const auto second_floor = layer->removal_floor("s", "d");
  ASSERT_TRUE(second_floor.has_value());
  EXPECT_NE(second_floor, first_floor);
  EXPECT_GT(second_floor->size(), first_floor->size()) << "two peers now";
  restart();
  EXPECT_EQ(layer->removal_floor("s", "d"), second_floor);  // loads the space
  EXPECT_TRUE(layer->is_document_removed("s", "d"));
}

TEST_F(DataLayerTest, RemoveSpaceDeleteDocAndWipe) {
  for (auto d : {"a", "b", "c"}) edit_and_flush(d, 1);
  ASSERT_TRUE(layer->remove_space("s").ok());
  EXPECT_EQ(env.count_events("removed"), 3u);
  EXPECT_EQ(std::count(env.announcements.begin(), env.announcements.end(), "s space_removed"), 1);
  EXPECT_TRUE(layer->list_docs("s")->empty());
  // Nothing held: no offer.
  ASSERT_TRUE(layer->remove_space("s").ok());
  EXPECT_EQ(std::count(env.announcements.begin(), env.announcements.end(), "s space_removed"), 1);

  edit_and_flush("x", 1);
  ASSERT_TRUE(layer->delete_doc("s", "x").ok());
  EXPECT_TRUE(layer->list_docs("s")->empty());
  EXPECT_FALSE(layer->is_document_removed("s", "x"));
  EXPECT_EQ(env.storage->count(kDeltas), 0u);

  edit_and_flush("y", 1);
  env.storage->records[{"data_sync", "s"}] = {1};
  env.storage->fail_deletes = true;
  auto r = layer->wipe_all();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to delete every data record: delete refused");
  EXPECT_EQ(layer->TEST_open_doc_count(), 0u);
  env.storage->fail_deletes = false;
  env.custody_failure = "failed to delete every custody record: gone";
  r = layer->wipe_all();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to delete every data record: failed to delete every custody record: gone");
  EXPECT_TRUE(env.storage->records.empty());
  EXPECT_TRUE(layer->list_spaces()->empty());
  // Without storage a wipe succeeds and touches nothing.
  env.has_storage = false;
  const size_t erasures = env.custody_erasures;
  EXPECT_TRUE(layer->wipe_all().ok());
  EXPECT_EQ(env.custody_erasures, erasures);
}

TEST_F(DataLayerTest, ListSpacesAndCeiling) {
  env.storage->records[{"data_docs", "a/x"}] = {1};
  env.storage->records[{"data_delta_log", "a/y/0000000000000000"}] = {1};
  env.storage->records[{"data_spaces", "b"}] = {1};
  ASSERT_TRUE(layer->list_docs("c").ok());
  EXPECT_EQ(*layer->list_spaces(), (std::vector<std::string>{"a", "b", "c"}));

  brenvik::Bytes listing;
  std::string body = R"({"docs":[)";
  for (int i = 0; i < 1000; ++i) body += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
  body += "]}";
  env.storage->records[{"data_spaces", "big"}] = brenvik::Bytes(body.begin(), body.end());
  for (int i = 0; i < 24; ++i)
    env.storage->records[{"data_doc_meta", "big/r" + std::to_string(i)}] =
        brenvik::Bytes{'{', '"', 'g', 'o', 'n', 'e', '"', ':', '"', '"', '}'};
  EXPECT_FALSE(layer->space_admits_document("big", "new"));
  EXPECT_TRUE(layer->space_admits_document("big", "d5"));
  EXPECT_TRUE(layer->space_admits_document("big", "r3"));
  env.storage->records.erase({"data_doc_meta", "big/r0"});
  restart();
  EXPECT_TRUE(layer->space_admits_document("big", "new"));
}

// Every way a document comes to be listed keeps it listed across a restart,
// even when nothing of it was ever written: the stored space record is the
// listing a restarted layer believes without looking further.
TEST_F(DataLayerTest, WhatIsListedStaysListedAfterARestart) {
  // The snapshot of an empty document, as a peer's catch-up carries it.
  Env peer_env;
  DataLayer peer(true, peer_env);
  ASSERT_TRUE(peer.create_doc("s", "c").ok());
  const auto empty_snapshot = peer.export_raw("s", "c");
  ASSERT_TRUE(empty_snapshot.ok());

  struct Case {
    const char* what;
    std::function<void(DataLayer&)> list;  // leaves document "x" listed
    bool flush_all;                        // before the restart
  };
  const Case cases[] = {
      {"a peer's empty document",
       [&](DataLayer& l) {
         // The sync glue flushes before importing, which opens the document.
         ASSERT_TRUE(l.flush("s", "x").ok());
         auto r = l.import_remote_change("s", "x", *empty_snapshot);
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(*r, ds::RemoteChange::Covered);
       },
       false},
      {"a peer's empty document, then flush_all",
       [&](DataLayer& l) { ASSERT_TRUE(l.import_remote_change("s", "x", *empty_snapshot).ok()); },
       true},
      {"a local edit flushed without create_doc",
       [&](DataLayer& l) {
         ASSERT_TRUE(l.map_set("s", "x", "m", "k", integer(7)).ok());
         ASSERT_TRUE(l.flush("s", "x").ok());
       },
       false},
      {"a document only read, then flush_all",
       [&](DataLayer& l) { ASSERT_TRUE(l.doc_json("s", "x").ok()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.storage->records.clear();
    restart();
    // The space already has a stored listing, without "x".
    ASSERT_TRUE(layer->create_doc("s", "a").ok());
    c.list(*layer);
    ASSERT_EQ(*layer->list_docs("s"), (std::vector<std::string>{"a", "x"}));
    const std::string version = *layer->doc_version("s", "x");
    if (c.flush_all) layer->flush_all();
    restart();
    EXPECT_EQ(*layer->list_docs("s"), (std::vector<std::string>{"a", "x"}));
    EXPECT_EQ(*layer->doc_version("s", "x"), version);
  }
}

// A peer's change stores the space's listing unless this layer stored the
// very same listing into the same storage last: whatever happened between
// two changes, the stored record afterwards holds the listing in memory.
TEST_F(DataLayerTest, ImportedChangesLeaveTheStoredListingEqualToMemory) {
  constexpr std::string_view kSpaces = "data_spaces";
  struct Case {
    const char* what;
    std::function<void(DataLayer&)> between;
    bool from_scratch;  // the next change carries the peer's whole history
    size_t listing_stores;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"nothing", [](DataLayer&) {}, false, 0, R"({"docs":["x"]})"},
      {"a local edit of the same document",
       [](DataLayer& l) {
         ASSERT_TRUE(l.map_set("s", "x", "m", "local", integer(1)).ok());
         ASSERT_TRUE(l.flush("s", "x").ok());
       },
       false, 0, R"({"docs":["x"]})"},
      {"another document created", [](DataLayer& l) { ASSERT_TRUE(l.create_doc("s", "y").ok()); },
       false, 1, R"({"docs":["x","y"]})"},
      // The listing returns to what was stored before, but the record still
      // names y: the store of the deletion failed.
      {"a deletion whose listing was not stored",
       [&](DataLayer& l) {
         ASSERT_TRUE(l.create_doc("s", "y").ok());
         env.storage->fail_store_categories.insert(std::string(kSpaces));
         EXPECT_FALSE(l.delete_doc("s", "y").ok());
         env.storage->fail_store_categories.clear();
       },
       false, 1, R"({"docs":["x"]})"},
      // The document comes back listed in memory alone: its first delta
      // stores the listing, and the import stores it again.
      {"everything wiped", [](DataLayer& l) { ASSERT_TRUE(l.wipe_all().ok()); }, true, 2,
       R"({"docs":["x"]})"},
      // The record may no longer read as stored (its sealing key changed).
      {"the storage's generation moved", [&](DataLayer&) { ++env.storage->gen; }, false, 1,
       R"({"docs":["x"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.storage->records.clear();
    restart();
    kesu::KesuDoc peer(kesu::DocOptions{.peer = 9});
    int64_t n = 0;
    auto next_change = [&](const kesu::VersionVector& from) {
      EXPECT_TRUE(peer.get_map("m").insert("k", kesu::KesuValue(++n)).ok());
      kesu::CommitOptions o;
      o.timestamp = 3600 * n;
      peer.commit(o);
      return *peer.export_updates(from);
    };
    auto listing_stores = [&] {
      return size_t(std::count_if(env.storage->stores.begin(), env.storage->stores.end(),
                                  [&](const auto& s) { return s.first == kSpaces; }));
    };
    ASSERT_EQ(*layer->import_remote_change("s", "x", next_change({})), ds::RemoteChange::Imported);
    ASSERT_EQ(env.storage->records.at({std::string(kSpaces), "s"}),
              Bytes(std::string_view(R"({"docs":["x"]})").begin(),
                    std::string_view(R"({"docs":["x"]})").end()));
    const kesu::VersionVector seen = peer.oplog_vv();
    c.between(*layer);
    const size_t before = listing_stores();
    ASSERT_EQ(*layer->import_remote_change(
                  "s", "x", next_change(c.from_scratch ? kesu::VersionVector{} : seen)),
              ds::RemoteChange::Imported);
    EXPECT_EQ(listing_stores() - before, c.listing_stores);
    const Bytes& stored = env.storage->records.at({std::string(kSpaces), "s"});
    EXPECT_EQ(std::string(stored.begin(), stored.end()), c.stored);
  }
}

// The replication bookkeeping loads as the storage would give it back.
// After a store the layer answers from memory, so each case disturbs what
// that answer rests on: the store, the storage's generation, the storage.
TEST_F(DataLayerTest, SyncRecordLoadsAsTheStorageWouldGiveItBack) {
  const std::pair<std::string, std::string> key{"data_sync", "s"};
  auto body = [](const ds::SyncRecord& r) {
    const std::string json = ds::write_sync_record_json(r);
    return Bytes(json.begin(), json.end());
  };
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("f" + std::to_string(i));
  const ds::SyncRecord stored{"fp", {"q1"}};
  // Written into the storage behind the layer's back.
  const ds::SyncRecord behind{std::nullopt, {"other"}};
  struct Case {
    const char* what;
    ds::SyncRecord stored;
    std::function<void(DataLayer&, MemStorage&)> between;
    ds::SyncRecord want;
    size_t loads;  // loads of the category the answer took
  };
  const std::vector<Case> cases = {
      {"nothing", stored, [](DataLayer&, MemStorage&) {}, stored, 0},
      {"a later store failed", stored,
       [&](DataLayer& l, MemStorage& m) {
         m.fail_store_categories.insert("data_sync");
         EXPECT_FALSE(l.store_sync_record("s", ds::SyncRecord{"lost", {}}).ok());
         m.fail_store_categories.clear();
         m.records[key] = body(behind);
       },
       behind, 1},
      {"the storage's generation moved", stored,
       [&](DataLayer&, MemStorage& m) {
         m.records[key] = body(behind);
         ++m.gen;
       },
       behind, 1},
      {"everything wiped", stored,
       [](DataLayer& l, MemStorage&) { ASSERT_TRUE(l.wipe_all().ok()); }, ds::SyncRecord{}, 1},
      // A record given with more fingerprints than a device keeps reads
      // back with the newest 32.
      {"over the quarantine limit", ds::SyncRecord{std::nullopt, forty},
       [](DataLayer&, MemStorage&) {},
       ds::SyncRecord{std::nullopt, std::vector<std::string>(forty.end() - 32, forty.end())}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.storage->records.clear();
    restart();
    ASSERT_TRUE(layer->store_sync_record("s", c.stored).ok());
    c.between(*layer, *env.storage);
    const size_t before = env.storage->load_calls["data_sync"];
    EXPECT_EQ(layer->load_sync_record("s"), c.want);
    EXPECT_EQ(env.storage->load_calls["data_sync"] - before, c.loads);
    // A fresh layer reads the same from the storage itself.
    restart();
    EXPECT_EQ(layer->load_sync_record("s"), c.want);
  }
  // Another storage installed: its own record is read.
  env.storage->records.clear();
  restart();
  ASSERT_TRUE(layer->store_sync_record("s", stored).ok());
  auto target = std::make_shared<MemStorage>();
  target->records[key] = body(behind);
  ASSERT_TRUE(layer->with_storage(target).ok());
  EXPECT_EQ(layer->load_sync_record("s"), behind);
}

TEST_F(DataLayerTest, WithStorageMovesAndRollsBack) {
  edit_and_flush("d", 1);
  ASSERT_TRUE(layer->map_set("s", "d", "m", "k", integer(2)).ok());  // unflushed
  auto target = std::make_shared<MemStorage>();
  target->fail_store_categories.insert("data_spaces");
  auto r = layer->with_storage(target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to persist data space index: disk full");
  // The previous storage stays, and the pending edit still flushes there.
  ASSERT_TRUE(layer->flush("s", "d").ok());
  EXPECT_EQ(env.storage->count(kDeltas), 2u);

  target->fail_store_categories.clear();
  ASSERT_TRUE(layer->map_set("s", "d", "m", "k", integer(3)).ok());
  ASSERT_TRUE(layer->with_storage(target).ok());
  EXPECT_EQ(target->count(kDocs), 1u);
  EXPECT_EQ(layer->TEST_doc_stats("s", "d")->next_seq, 0u);
  edit_and_flush("d", 4);
  EXPECT_TRUE(target->records.contains({"data_delta_log", "s/d/0000000000000000"}));
  // A new layer on the moved storage sees everything.
  Env moved;
  moved.storage = target;
  DataLayer other(true, moved);
  EXPECT_EQ(*other.map_get("s", "d", "m", "k"), std::optional<DataValue>(integer(4)));
}

TEST_F(DataLayerTest, LayerOffOrWithoutStorage) {
  DataLayer off(false, env);
  EXPECT_EQ(off.create_doc("s", "d").error().message(), "Data layer is disabled");
  EXPECT_EQ(off.list_spaces().error().kind, DataOpError::Kind::Disabled);
  env.has_storage = false;
  EXPECT_EQ(layer->map_get("s", "d", "m", "k").error().message(),
            "Data layer has no storage; initialize_mls must run first");
  // Names are checked before the layer.
  EXPECT_EQ(off.flush("a b", "d").error().kind, DataOpError::Kind::Data);
  EXPECT_FALSE(layer->removal_floor("s", "d").has_value());
  EXPECT_FALSE(layer->space_known("s"));
}

TEST_F(DataLayerTest, MendedCounterAndMapDeleteRules) {
  ASSERT_TRUE(layer->counter_increment("s", "d", "c", 1.5).ok());
  ASSERT_TRUE(layer->flush("s", "d").ok());
  const std::string version = *layer->doc_version("s", "d");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    auto r = layer->counter_increment("s", "d", "c", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, DataOpError::Kind::InvalidRequest);
    EXPECT_EQ(r.error().message(), "counter amount must be a finite number");
  }
  ASSERT_TRUE(layer->flush("s", "d").ok());
  EXPECT_EQ(*layer->doc_version("s", "d"), version);
  EXPECT_EQ(*layer->counter_value("s", "d", "c"), 1.5);
  EXPECT_TRUE(layer->counter_increment("s", "d", "c", 0).ok());
  EXPECT_TRUE(layer->counter_increment("s", "d", "c", -0.5).ok());
  EXPECT_EQ(*layer->counter_value("s", "d", "c"), 1.0);

  EXPECT_EQ(layer->map_delete("s", "d", "m", "").error().message(),
            "invalid name \"\": must not be empty");
  EXPECT_EQ(layer->map_delete("s", "d", "m", std::string(257, 'k')).error().message(),
            "invalid name \"" + std::string(257, 'k') + "\": longer than MAX_KEY_LEN");
  EXPECT_TRUE(layer->map_delete("s", "d", "m", std::string(256, 'k')).ok());
  // Reads take any key.
  EXPECT_EQ(*layer->map_get("s", "d", "m", std::string(300, 'k')), std::nullopt);
}

}  // namespace data_layer_test
