/*
 * Drives BatchStore against an in-memory storage map, so a test can read, rewrite or erase sealed
 * records between two calls. A store claims the storage first, push then persists a batch under
 * its sequence number, write_index saves the order and the next number, and release lets another
 * store claim. The stores of a test share one Fixture and so one map and one record key, which is
 * how a later store loads what an earlier one left.
 */
#include <gtest/gtest.h>

#include "store/sealed_record.h"
#include "telemetry/batch_queue.h"
#include "telemetry_test_util.h"
#include "util/log.h"

namespace brenvik::telemetry {
namespace {

using testing::MemoryStorage;
using testing::ScriptedRandom;

struct Fixture {
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  ScriptedRandom random;
  StorageAttachment attachment() {
    StorageAttachment a;
    a.storage = storage;
    // The same fill in every attachment lets put and open work on records that a store under test
    // sealed or will read.
    a.record_key.fill(7);
    return a;
  }
  // The 1 MiB limit keeps these few records in one batch, so batches[0] holds all of them. The cut
  // time 99 is what the load test later finds in cut_ms.
  QueuedBatch batch(uint32_t events = 1) {
    SessionId s{};
    s[6] = 0x40;
    s[8] = 0x80;
    std::vector<QueuedRecord> recs(events, QueuedRecord{SessionMissing{}, 5, s});
    return std::move(cut_batches(recs, {"1", 0, 1, {}, false}, 1 << 20, 99, random).batches[0]);
  }
  // Category and key go into the seal as well as the map, so moving a record means opening it and
  // sealing it again under the new key, as the load test does, not copying its bytes.
  void put(std::string_view cat, std::string_view key, std::string_view plain) {
    auto sealed = store::seal_state_record(attachment().record_key, cat, key, as_bytes(plain));
    storage->data[{std::string(cat), std::string(key)}] = sealed.value();
  }
  std::string open(std::string_view cat, std::string_view key) {
    // at throws when the record is missing, so call this only for a key that must exist.
    auto& v = storage->data.at({std::string(cat), std::string(key)});
    auto o = store::open_state_record(attachment().record_key, cat, key, v);
    return std::string(as_chars(o->view()));
  }
};

TEST(TelemetryBatchQueue, FreshClaimThenFirstBatch) {
  Fixture f;
  BatchStore q("app", f.random);
  ASSERT_EQ(q.claim(f.attachment()), ClaimOutcome::Accepted);
  // A claim on an empty storage writes the owner record and nothing else; there is no index yet.
  ASSERT_EQ(f.storage->data.size(), 1u);
  EXPECT_TRUE(f.storage->data.count({"telemetry_batch_owner", "owner"}));
  q.push(f.batch());
  q.write_index();
  // The key is the sequence number padded to twelve digits, so text order equals numeric order.
  EXPECT_EQ(f.storage->keys("telemetry_batch"), std::vector<std::string>{"000000000000"});
  EXPECT_EQ(f.open("telemetry_batch_index", "index"),
            R"({"next_seq":1,"order":[0],"app_id":"app"})");
  EXPECT_EQ(batch_record_key(42), "000000000042");
  q.release();
}

TEST(TelemetryBatchQueue, LoadDecidesSequenceAndDiscardsWhatItCannotUse) {
  Fixture f;
  {
    BatchStore writer("app", f.random);
    ASSERT_EQ(writer.claim(f.attachment()), ClaimOutcome::Accepted);
    // The two batches differ in event count, 2 and 3, so the test can tell them apart after their
    // keys change.
    writer.push(f.batch(2));
    writer.push(f.batch(3));
    writer.release();
  }
  // Rewrite the index to name 7 and 9 with next_seq 5, and lay the two
  // batches under those keys; add an orphan, a non-numeric key and a short
  // record that is listed.
  const std::string b0 = f.open("telemetry_batch", "000000000000");
  const std::string b1 = f.open("telemetry_batch", "000000000001");
  f.storage->data.erase({"telemetry_batch", "000000000000"});
  f.storage->data.erase({"telemetry_batch", "000000000001"});
  f.put("telemetry_batch", "000000000007", b0);
  f.put("telemetry_batch", "000000000009", b1);
  f.put("telemetry_batch", "000000000003", b1);
  f.put("telemetry_batch", "junk", b1);
  // This record is sealed properly and opens; only its seven bytes of content are too short for a
  // batch.
  f.put("telemetry_batch", "000000000004", "1234567");
  // The index carries no app_id, and the batches are still kept: a missing id is not treated as a
  // foreign one.
  f.put("telemetry_batch_index", "index", R"({"order":[7,9,4],"next_seq":5})");

  ScopedLogCapture logs(LogLevel::Warn);
  BatchStore q("app", f.random);
  ASSERT_EQ(q.claim(f.attachment()), ClaimOutcome::Accepted);
  EXPECT_EQ(q.size(), 2u);
  // One above the highest kept batch, 9, although the index said 5; going on from 5 would run into
  // the stored keys 7 and 9.
  EXPECT_EQ(q.TEST_next_seq(), 10u);
  EXPECT_EQ(f.storage->keys("telemetry_batch"),
            (std::vector<std::string>{"000000000007", "000000000009"}));
  EXPECT_EQ(q.front()->events, 2u);
  EXPECT_EQ(q.front()->cut_ms, 99);
  bool unreadable_warned = false;
  for (const auto& e : logs.entries())
    unreadable_warned |= e.message.find("could not be opened on load") != std::string::npos;
  EXPECT_TRUE(unreadable_warned);
  q.release();
}

TEST(TelemetryBatchQueue, ForeignAppIdDiscardsListedBatches) {
  Fixture f;
  {
    BatchStore other("other-app", f.random);
    ASSERT_EQ(other.claim(f.attachment()), ClaimOutcome::Accepted);
    other.push(f.batch());
    other.push(f.batch());
    other.write_index();
    other.release();
  }
  ScopedLogCapture logs(LogLevel::Warn);
  BatchStore q("app", f.random);
  ASSERT_EQ(q.claim(f.attachment()), ClaimOutcome::Accepted);
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(f.storage->keys("telemetry_batch").empty());
  // The foreign batches 0 and 1 are gone, but numbering continues after them.
  EXPECT_EQ(q.TEST_next_seq(), 2u);
  bool warned = false;
  for (const auto& e : logs.entries())
    warned |= e.message.find("different app id") != std::string::npos &&
              e.message.find("records=2") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(TelemetryBatchQueue, BoundsEvictOldest) {
  Fixture f;
  BatchStore q("app", f.random);
  ASSERT_EQ(q.claim(f.attachment()), ClaimOutcome::Accepted);
  for (int i = 0; i < 65; ++i) q.push(f.batch(2));
  EXPECT_EQ(q.size(), 64u);
  // Counts events, not batches: the 65th push evicts the oldest batch, which held 2.
  EXPECT_EQ(q.dropped_events(), 2u);
  EXPECT_FALSE(f.storage->data.count({"telemetry_batch", "000000000000"}));

  // This store never claims, so the bounds are seen to hold for batches kept in memory alone. Two
  // documents of 3 MiB exceed the byte bound together, and the first one, with its single event,
  // goes.
  BatchStore bytes("app", f.random);
  QueuedBatch big = f.batch();
  big.document.resize(3 * 1024 * 1024, ' ');
  bytes.push(big);
  bytes.push(big);
  EXPECT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes.dropped_events(), 1u);
}

TEST(TelemetryBatchQueue, LostOwnershipKeepsBatchesAndAClaimRepersists) {
  Fixture f;
  BatchStore q("app", f.random);
  ASSERT_EQ(q.claim(f.attachment()), ClaimOutcome::Accepted);
  // Takes the ownership away behind the store's back; the next push notices it, keeps the batch in
  // memory and writes nothing.
  f.storage->data.erase({"telemetry_batch_owner", "owner"});
  ScopedLogCapture logs(LogLevel::Warn);
  q.push(f.batch());
  EXPECT_EQ(q.size(), 1u);
  EXPECT_FALSE(q.claimed());
  EXPECT_TRUE(f.storage->keys("telemetry_batch").empty());
  ASSERT_FALSE(logs.entries().empty());
  EXPECT_NE(logs.entries()[0].message.find("owned by another pipe or was cleared"),
            std::string::npos);
  ASSERT_EQ(q.claim(f.attachment()), ClaimOutcome::Accepted);
  EXPECT_EQ(f.storage->keys("telemetry_batch").size(), 1u);
  q.release();
}

TEST(TelemetryBatchQueue, OnePipeOwnsAStorage) {
  Fixture f;
  BatchStore a("app", f.random), b("app", f.random);
  ASSERT_EQ(a.claim(f.attachment()), ClaimOutcome::Accepted);
  EXPECT_EQ(b.claim(f.attachment()), ClaimOutcome::OwnedElsewhere);
  a.push(f.batch());
  a.release();
  EXPECT_EQ(b.claim(f.attachment()), ClaimOutcome::Accepted);
  EXPECT_EQ(b.size(), 1u);  // the batch a persisted
  f.random.failing = true;
  BatchStore c("app", f.random);
  // Frees the storage first, so that the failing random source is the only reason left for c to be
  // refused.
  b.release();
  EXPECT_EQ(c.claim(f.attachment()), ClaimOutcome::RetryLater);  // no token can be drawn
}

TEST(TelemetryBatchQueue, FailedIndexWriteStaysDirty) {
  Fixture f;
  BatchStore q("app", f.random);
  ASSERT_EQ(q.claim(f.attachment()), ClaimOutcome::Accepted);
  q.push(f.batch());
  // Set after the push, so the batch itself is stored and only the index write fails. The dirty
  // flag survives that failure and a later write_index tries again.
  f.storage->fail_stores = true;
  q.write_index();
  EXPECT_TRUE(q.TEST_index_dirty());
  f.storage->fail_stores = false;
  q.write_index();
  EXPECT_FALSE(q.TEST_index_dirty());
  q.release();
}

}  // namespace
}  // namespace brenvik::telemetry
