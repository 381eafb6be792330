// The persistence component on its own: the clock and seen-set checkpoints,
// the Welcome-lifecycle repairs, the outbox restore and the pending-
// decryption restore, each over an in-memory provider.
#include <gtest/gtest.h>

#include <set>

#include "persist_test_support.h"
#include "protocol/events/event_json.h"
#include "protocol/persist/kept_reach_record.h"
#include "protocol/persist/media_descriptor_record.h"
#include "protocol/persist/outbox_record.h"
#include "protocol/persist/owed_group_changes.h"
#include "protocol/persist/persistence.h"
#include "protocol/persist/queue_records.h"
#include "protocol/persist/seen_set_record.h"
#include "util/log.h"

namespace brenvik::testing {
namespace {

using persist::LaunchDeleteBudget;
using persist::ProtocolPersistence;

// The key that persistences in this suite install for their records. A second ProtocolPersistence
// standing for the next launch has to install this same key, or it could not read back what the
// first one stored; the tests that build such a launch do so by hand or through a helper.
const Bytes kComponentKey(32, 0x17);
// The tests count from this one instant, 2023-11-14T22:13:20Z, which is why that text turns up in
// the expected JSON below. It is in seconds: multiply by 1'000 for the millisecond fields and by
// 1'000'000'000 for the nanosecond ones.
constexpr int64_t kPersistNow = 1'700'000'000;  // seconds

// Gives each test a manual clock, an empty in-memory store whose errors can be set per category,
// and a persistence with its record key installed. Helpers that poke the store bypass the
// persistence and leave the bytes as given; writes through p.records() take the path real records
// take.
class PersistComponentTest : public ::testing::Test {
 protected:
  // The persistence starts from the clock's monotonic reading, so the clock has to exist first.
  // Members are initialised in the order they are declared, not the order written here, which is
  // why clock stands above p.
  PersistComponentTest() : p(clock.monotonic()) { p.records().install_record_key(kComponentKey); }
  size_t count_logs(const ScopedLogCapture& logs, std::string_view prefix) {
    size_t n = 0;
    // Matching the start of the message lets a test count one kind of line without fixing the ids,
    // counts or errors that follow in it.
    for (const auto& e : logs.entries())
      if (e.message.starts_with(prefix)) ++n;
    return n;
  }
  // ManualClock takes nanoseconds, hence the factor. It moves when a test advances it and not
  // otherwise, so thresholds such as the five seconds of the seen set can be hit exactly.
  ManualClock clock{kPersistNow * 1'000'000'000};
  FaultyStateStore store;
  ProtocolPersistence p;
};

// ------------------------------------------------------------ clock

TEST_F(PersistComponentTest, LamportCheckpointEvery64AndRestoreCeiling) {
  // This write is unconditional and sets the mark that the checkpoints measure from. With the mark
  // at 100, 163 is 63 on and is skipped, while 164 is 64 on and is written, moving the mark to
  // 164.
  p.persist_lamport_clock(&store, 100);
  const int writes = store.stores;
  p.checkpoint_lamport_clock(&store, 163);
  EXPECT_EQ(store.stores, writes);
  p.checkpoint_lamport_clock(&store, 164);
  EXPECT_EQ(store.stores, writes + 1);
  EXPECT_EQ(p.persisted_lamport_clock(), 164u);
  // The stored clock is eight bytes, least significant first, so 164 fills the first byte and the
  // others are zero. Changing the width or the byte order would make a clock already on disk
  // unreadable or wrong.
  EXPECT_EQ(*store.peek("lamport_clock", "current"), Bytes({164, 0, 0, 0, 0, 0, 0, 0}));
  // Stop, pause and release write whatever was written before, the same
  // value included.
  p.persist_lamport_clock(&store, 164);
  EXPECT_EQ(store.stores, writes + 2);

  // Restoring takes the larger of the stored and the live value, within the signed 64-bit range.
  // Eight 0xFF bytes read as 2^64 - 1 and are cut to 2^63 - 1. A stored 5 against a live 9 leaves
  // 9, and the mark follows the clock to 9, not the 5 on disk. Seven bytes are no clock, so the
  // live 9 stands and the mark stays 0.
  struct Case {
    Bytes stored;
    uint64_t live, expect_clock, expect_persisted;
  } cases[] = {
      {Bytes(8, 0xFF), 0, 9'223'372'036'854'775'807ull, 9'223'372'036'854'775'807ull},
      {Bytes({5, 0, 0, 0, 0, 0, 0, 0}), 9, 9, 9},
      {Bytes(7, 1), 9, 9, 0},  // corrupt: the clock keeps its value, the record stays
  };
  // Each case has its own store and its own persistence, since the mark lives in the persistence
  // and one case's value would otherwise show up in the next.
  for (const Case& c : cases) {
    FaultyStateStore s;
    ProtocolPersistence q(clock.monotonic());
    s.poke("lamport_clock", "current", c.stored);
    uint64_t live = c.live;
    q.restore_lamport_clock(s, live);
    EXPECT_EQ(live, c.expect_clock);
    EXPECT_EQ(q.persisted_lamport_clock(), c.expect_persisted);
    // The record is still there in every case, the corrupt one included: restoring the clock
    // deletes nothing, and a later write replaces the value.
    EXPECT_TRUE(s.peek("lamport_clock", "current"));
  }
}

// The mark may move only once the store has taken the write. From 0, the clock at 64 is due, and
// the write fails. If the mark had gone to 64 anyway, 65 would be a single step on and would be
// skipped; since it stays 0, 65 is due at once and is written.
TEST_F(PersistComponentTest, FailedClockWriteKeepsThePersistedMark) {
  store.store_error["lamport_clock"] = storage_error(StateStorageError::Kind::Store, "full");
  p.checkpoint_lamport_clock(&store, 64);
  EXPECT_EQ(p.persisted_lamport_clock(), 0u);
  store.store_error.clear();
  p.checkpoint_lamport_clock(&store, 65);
  EXPECT_EQ(p.persisted_lamport_clock(), 65u);
}

// ---------------------------------------------------------- seen set

TEST_F(PersistComponentTest, SeenSetWrittenByChangesOrTime) {
  DedupConfig cfg;
  // The limit is above the 6000 ids added below, so the deduplicator itself lets none go and the
  // cut to 5000 seen later is the persistence's.
  cfg.max_tracked_messages = 10'000;
  Deduplicator dedup(cfg, clock);
  // Ids run from id-100000 to id-105999, all of one length, so their text order is their number
  // order. The clock moves after every second id, which gives ids in pairs the same time: 105998
  // and 105999 share the newest one. That makes the order among equal times visible in the record.
  for (int i = 0; i < 6000; ++i) {
    (void)dedup.check_seen("id-" + std::to_string(100000 + i));
    if (i % 2 == 1) clock.advance(std::chrono::milliseconds(1));
  }
  // The counter belongs to the caller and is passed by reference. The persistence reads it to
  // decide whether a write is due and sets it to 0 after a write that succeeded, so a count of 0
  // means the stored set is up to date.
  uint32_t changes = 32;  // 32 changes write at once
  p.persist_seen_set_if_dirty(&store, dedup, clock.monotonic(), changes);
  EXPECT_EQ(store.stores, 1);
  EXPECT_EQ(changes, 0u);
  p.persist_seen_set_if_dirty(&store, dedup, clock.monotonic(), changes);
  EXPECT_EQ(store.stores, 1);  // nothing changed
  // With 31 changes, one short of the count that writes at once, time decides. Four seconds after
  // the last write nothing happens; at five the set is written, although no further change came
  // in.
  changes = 31;
  clock.advance(std::chrono::seconds(4));
  p.persist_seen_set_if_dirty(&store, dedup, clock.monotonic(), changes);
  EXPECT_EQ(store.stores, 1);
  clock.advance(std::chrono::seconds(1));
  p.persist_seen_set_if_dirty(&store, dedup, clock.monotonic(), changes);
  EXPECT_EQ(store.stores, 2);

  // The newest 5000, newest first, equal times by id ascending.
  persist::StateRecordStore& rs = p.records();
  // The record is loaded through the record store and not peeked, because the raw bytes in the
  // store need not be the JSON text itself.
  auto loaded = rs.load(store, "dedup_seen_ids", "current", nullptr);
  ASSERT_TRUE(loaded.ok() && loaded.value().found());
  auto rec = persist::seen_set_record_from_json(loaded.value().value);
  ASSERT_TRUE(rec.ok());
  // 5000 entries are the 2500 newest pairs, ids 101000 to 105999. Inside a pair the smaller id
  // comes first, so the list opens with 105998, then 105999, and ends with 101001, the second id
  // of the oldest pair kept.
  ASSERT_EQ(rec.value().entries.size(), 5000u);
  EXPECT_EQ(rec.value().entries[0].id, "id-105998");
  EXPECT_EQ(rec.value().entries[1].id, "id-105999");
  EXPECT_EQ(rec.value().entries.back().id, "id-101001");

  // A failed store keeps the counter, so the next tick tries again.
  store.store_error["dedup_seen_ids"] = storage_error(StateStorageError::Kind::Store, "x");
  // Had the counter been cleared before the outcome was known, these 40 changes would have counted
  // as written, and the set on disk would have stayed behind until new changes arrived.
  changes = 40;
  p.persist_seen_set_if_dirty(&store, dedup, clock.monotonic(), changes);
  EXPECT_EQ(changes, 40u);

  // Restore into a fresh deduplicator.
  Deduplicator fresh(cfg, clock);
  LaunchDeleteBudget b;
  // This reads the record of the second write, as the failed third one left it in place. id-100000
  // is among the 1000 oldest ids that the cut left out, so the fresh deduplicator takes it for
  // new.
  p.restore_seen_set(store, fresh, b, clock.wall_unix_ns(), clock.monotonic());
  EXPECT_EQ(fresh.size(), 5000u);
  EXPECT_TRUE(fresh.is_duplicate("id-105999"));
  EXPECT_FALSE(fresh.is_duplicate("id-100000"));
}

TEST_F(PersistComponentTest, SeenSetRecordReadingAndRestoreDrops) {
  // An entry list is required, and a missing version counts as 1. An unknown key inside an entry
  // is skipped, while a version of 2, a repeated key or text after the object refuses the whole
  // record. A refused record imports nothing and is deleted; an empty list is valid, so it imports
  // nothing and stays.
  struct Case {
    const char* json;
    bool imports;
    bool deleted;
  } cases[] = {
      {R"({"entries":[]})", false, false},  // version missing reads as 1
      {R"({"version":1,"entries":[{"id":"a","seen_at_ms":1699999999000,"x":1}]})", true, false},
      {R"({"version":2,"entries":[{"id":"a","seen_at_ms":1699999999000}]})", false, true},
      {R"({"version":1})", false, true},
      {R"({"entries":[],"entries":[]})", false, true},
      {R"({"entries":[]} x)", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    FaultyStateStore s;
    (void)p.records().store(s, "dedup_seen_ids", "current", as_bytes(c.json));
    Deduplicator d(DedupConfig{}, clock);
    LaunchDeleteBudget b;
    p.restore_seen_set(s, d, b, clock.wall_unix_ns(), clock.monotonic());
    EXPECT_EQ(d.size(), c.imports ? 1u : 0u);
    // The two expectations are kept apart on purpose: nothing imported does not mean deleted, as
    // the first case shows.
    EXPECT_EQ(!s.peek("dedup_seen_ids", "current"), c.deleted);
  }
  // With budget B already spent the corrupt record stays.
  FaultyStateStore s;
  (void)p.records().store(s, "dedup_seen_ids", "current", as_bytes("[]"));
  Deduplicator d(DedupConfig{}, clock);
  LaunchDeleteBudget b;
  // A launch's deletions draw on one shared budget, 512 units at the start, as the counts in the
  // tests below show. At 0 the restore still runs and still imports nothing from the corrupt
  // record, but it leaves the record for a launch that has units to spend.
  b.remaining = 0;
  p.restore_seen_set(s, d, b, clock.wall_unix_ns(), clock.monotonic());
  EXPECT_TRUE(s.peek("dedup_seen_ids", "current"));
}

// An id given to the host is written at once, in a small record of its own
// that a later id rewrites in turn, so a kill before the set's next timed
// write loses none; before a record is rewritten whose id the set lacks,
// the set is written, and the records read back with or without "current".
TEST_F(PersistComponentTest, IdsGivenToTheHostAreWrittenAtOnceAndGoRoundTheirRecords) {
  DedupConfig cfg;
  cfg.max_tracked_messages = 10'000;
  // Stands for a new launch of the same device: nothing is carried over in memory, but the key is
  // the same, so it can read what the earlier persistence wrote.
  auto keyed = [&] {
    auto q = std::make_unique<ProtocolPersistence>(clock.monotonic());
    q->records().install_record_key(kComponentKey);
    return q;
  };
  // The order of an ordinary receive: the deduplicator marks the id, the change is counted for the
  // set's next timed write, and only then does the id go to the host and to its record. The
  // counted change is what keeps the set due even though the id already has a small record.
  auto give = [&](ProtocolPersistence& to, FaultyStateStore& s, Deduplicator& d,
                  const std::string& id) {
    (void)d.check_seen(id);
    to.note_seen_set_change();
    to.give_id(&s, d, id, clock.wall_unix_ms(), clock.monotonic());
  };
  // Restores into an empty deduplicator with a full delete budget, so whatever it knows afterwards
  // came from the store alone.
  auto restored = [&](ProtocolPersistence& from, FaultyStateStore& s) {
    auto fresh = std::make_unique<Deduplicator>(cfg, clock);
    LaunchDeleteBudget b;
    from.restore_seen_set(s, *fresh, b, clock.wall_unix_ns(), clock.monotonic());
    return fresh;
  };

  Deduplicator dedup(cfg, clock);
  for (const char* id : {"given-0", "given-1", "given-2"}) give(p, store, dedup, id);
  // One id given outside a pass takes one record, numbered from 0, so three ids end in received-2.
  // The set itself is not written yet, which leaves these records as the only copy.
  EXPECT_TRUE(store.peek("dedup_seen_ids", "received-2"));
  EXPECT_FALSE(store.peek("dedup_seen_ids", "current"));

  // Restored from those records alone, as after a kill before any timed
  // write; the next launch writes the set before it rewrites any of them.
  {
    auto q = keyed();
    auto d = restored(*q, store);
    EXPECT_EQ(d->size(), 3u);
    EXPECT_TRUE(d->is_duplicate("given-1"));
    // Ids read from the small records alone leave one change counted, since the set on disk lacks
    // them. The next id given therefore writes the set before it touches a record, and the count
    // falls back to 0. Without that, the new launch could overwrite a record holding the only copy
    // of its id.
    EXPECT_EQ(q->seen_set_changes(), 1u);
    q->give_id(&store, *d, "given-3", clock.wall_unix_ms(), clock.monotonic());
    EXPECT_TRUE(store.peek("dedup_seen_ids", "current"));
    EXPECT_EQ(q->seen_set_changes(), 0u);
  }

  // A host that never ticks: the set is written before a record is
  // rewritten, so going round loses no id; the records stay bounded.
  FaultyStateStore round;
  auto r = keyed();
  Deduplicator rd(cfg, clock);
  const size_t n = ProtocolPersistence::kReceivedIdRecords;
  // Going round twice and five further overwrites the records of the first n + 5 ids. Those ids
  // can come back only from the set, which shows that it was written before the records were
  // reused, without a single tick in between.
  for (size_t i = 0; i < 2 * n + 5; ++i) give(*r, round, rd, "round-" + std::to_string(i));
  // However many ids were given, the category holds one entry per ring record and the set. A
  // larger count would mean that records pile up as messages arrive.
  EXPECT_EQ(round.count("dedup_seen_ids"), n + 1);  // the records and "current"
  {
    auto q = keyed();
    auto d = restored(*q, round);
    for (size_t i = 0; i < 2 * n + 5; ++i)
      EXPECT_TRUE(d->is_duplicate("round-" + std::to_string(i))) << i;
  }

  // An unreadable record is dropped; another key is left alone; the set and
  // the other records still restore.
  (void)r->records().store(round, "dedup_seen_ids", "received-7", as_bytes("[]"));
  (void)r->records().store(round, "dedup_seen_ids", "other", as_bytes("[]"));
  {
    // A key that looks like one of the ring's but does not read is removed, whereas a key of
    // another shape is not this code's to judge and stays, even with the same content. The newest
    // id is checked to show that one bad record does not stop the others from being read.
    auto q = keyed();
    auto d = restored(*q, round);
    EXPECT_FALSE(round.peek("dedup_seen_ids", "received-7"));
    EXPECT_TRUE(round.peek("dedup_seen_ids", "other"));
    EXPECT_TRUE(d->is_duplicate("round-" + std::to_string(2 * n + 4)));
  }

  // Records an earlier build left past this build's ring are read, taken
  // into the set written at once, and let go.
  {
    // A ring number past the current size would not be reached by the ring again, so the record
    // would neither be rewritten nor go away by itself. Its id has to reach the set before the
    // record is deleted.
    FaultyStateStore older;
    persist::DedupSeenRecord one;
    one.entries.push_back(SeenId{"from-an-earlier-build", clock.wall_unix_ms()});
    (void)p.records().store(older, "dedup_seen_ids", "received-900",
                            as_bytes(persist::seen_set_record_to_json(one)));
    auto q = keyed();
    auto d = restored(*q, older);
    EXPECT_TRUE(d->is_duplicate("from-an-earlier-build"));
    EXPECT_FALSE(older.peek("dedup_seen_ids", "received-900"));
    ASSERT_TRUE(older.peek("dedup_seen_ids", "current"));
    // By now the old record is gone, so this restore finds the id in the set alone.
    auto again = restored(*keyed(), older);
    EXPECT_TRUE(again->is_duplicate("from-an-earlier-build"));
  }

  // Without protocol-state storage nothing is kept or written.
  ProtocolPersistence none(clock.monotonic());
  // There is no expectation to check: the call has to return without touching the null store.
  none.give_id(nullptr, dedup, "given-x", clock.wall_unix_ms(), clock.monotonic());
}

// One giving pass writes what it gave in one record, however much that is;
// an id given before its road marked it seen (the late-decrypted road)
// still reaches the set the ring writes before it rewrites a record; and in
// Bloom mode, where a filter cannot list what it holds, the ids given come
// back at the next launch all the same.
TEST_F(PersistComponentTest, AGivingPassWritesItsIdsOnceAndEveryModeRestoresThem) {
  struct Case {
    const char* name;
    bool bloom;
  } cases[] = {{"exact", false}, {"bloom", true}};
  // The exact and the Bloom deduplicator run the same steps and must end with the same ids known,
  // since a message taken for new after a restart would be given to the host twice.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DedupConfig cfg;
    cfg.max_tracked_messages = 10'000;
    cfg.use_bloom_filter = c.bloom;
    FaultyStateStore s;
    ProtocolPersistence q(clock.monotonic());
    q.records().install_record_key(kComponentKey);
    Deduplicator d(cfg, clock);

    q.open_pass();
    // While a pass is open the ids are collected and not written one by one. The inner close
    // leaves the write count at 0, and the outer one writes all hundred ids as one record. Every
    // open_pass needs its close_pass, or the ids would stay in memory and be lost to a kill.
    q.open_pass();  // passes nest: only the outermost close writes
    for (int i = 0; i < 100; ++i) {
      const std::string id = "burst-" + std::to_string(i);
      (void)d.check_seen(id);
      q.give_id(&s, d, id, clock.wall_unix_ms(), clock.monotonic());
    }
    q.close_pass(&s, d, clock.monotonic());
    EXPECT_EQ(q.given_id_writes(), 0u);
    q.close_pass(&s, d, clock.monotonic());
    EXPECT_EQ(q.given_id_writes(), 1u);
    // One entry in the category: the pass took a single ring record and did not need the set.
    EXPECT_EQ(s.count("dedup_seen_ids"), 1u);

    // Round the ring to its last record, the next write being the set's,
    // then give an id its road has not marked yet.
    for (size_t i = 1; i + 1 < ProtocolPersistence::kReceivedIdRecords; ++i) {
      const std::string id = "ring-" + std::to_string(i);
      (void)d.check_seen(id);
      q.give_id(&s, d, id, clock.wall_unix_ms(), clock.monotonic());
    }
    EXPECT_FALSE(s.peek("dedup_seen_ids", "current"));
    // This id is deliberately not passed to check_seen first, so the deduplicator cannot supply it
    // when the set is written. It has to be taken from the call itself, and it must still be known
    // after the restart.
    q.give_id(&s, d, "late-decrypted", clock.wall_unix_ms(), clock.monotonic());
    EXPECT_TRUE(s.peek("dedup_seen_ids", "current"));

    // A kill now: nothing else is written. The next launch knows every id.
    Deduplicator fresh(cfg, clock);
    ProtocolPersistence next(clock.monotonic());
    next.records().install_record_key(kComponentKey);
    LaunchDeleteBudget b;
    next.restore_seen_set(s, fresh, b, clock.wall_unix_ns(), clock.monotonic());
    // The loop above stops at kReceivedIdRecords - 2, so this is the last id it gave. Together
    // with burst-0, burst-99 and ring-1 it covers both ends of the pass and of the ring.
    const std::string last_ring =
        "ring-" + std::to_string(ProtocolPersistence::kReceivedIdRecords - 2);
    for (const std::string& id : {std::string("burst-0"), std::string("burst-99"),
                                  std::string("ring-1"), last_ring, std::string("late-decrypted")})
      EXPECT_TRUE(fresh.is_duplicate(id)) << id;
    // A Bloom filter may answer yes for an id it does not hold, so this guards against a restore
    // that makes everything look known.
    EXPECT_FALSE(fresh.is_duplicate("never-given"));

    // Two more ids rewrite the burst's record: its ids are now only in the
    // set written before the ring came round, taken from the deduplicator
    // (in Bloom mode, the ids it keeps beside the filter). A launch knows
    // them, and so does the launch after one that wrote the set it had
    // restored.
    for (const char* id : {"after-0", "after-1"}) {
      (void)d.check_seen(id);
      // The ring has come round: after-0 takes record 0 from the burst, and after-1 takes record 1
      // from ring-1.
      q.give_id(&s, d, id, clock.wall_unix_ms(), clock.monotonic());
    }
    Deduplicator second(cfg, clock);
    ProtocolPersistence second_launch(clock.monotonic());
    second_launch.records().install_record_key(kComponentKey);
    LaunchDeleteBudget b2;
    second_launch.restore_seen_set(s, second, b2, clock.wall_unix_ns(), clock.monotonic());
    // An empty store, so that the third launch reads nothing but the set the second one could list
    // from its own deduplicator. With the old store, ids lost in that listing could still have
    // come back from the ring records and hidden the loss.
    FaultyStateStore rewritten;
    second_launch.persist_seen_set(&rewritten, second, clock.monotonic());
    Deduplicator third(cfg, clock);
    ProtocolPersistence third_launch(clock.monotonic());
    third_launch.records().install_record_key(kComponentKey);
    LaunchDeleteBudget b3;
    third_launch.restore_seen_set(rewritten, third, b3, clock.wall_unix_ns(), clock.monotonic());
    for (const char* id : {"burst-0", "burst-99", "after-1"}) {
      EXPECT_TRUE(second.is_duplicate(id)) << id << " at the next launch";
      EXPECT_TRUE(third.is_duplicate(id)) << id << " at the launch after";
    }
  }
}

// A pass gives as many ids as the host is handed in one call: with a
// decryption queue allowed more than 5,000 messages a peer, one session's
// release hands over more than a launch reads from one record. Every id of
// such a pass must come back, whether the pass starts at the head of the
// ring or at its last record (where the set is written first); a pass
// within the cap stays one record.
TEST_F(PersistComponentTest, APassOfMoreIdsThanOneRecordHoldsComesBackWhole) {
  // The number of ids a launch reads from one record, the same cap the set is cut to. A pass
  // record holding more would lose the ids past it at the next launch, so a pass has to be split.
  constexpr size_t kCap = ProtocolPersistence::kSeenSetEntries;
  struct Case {
    const char* name;
    size_t given;
    size_t ring_before;  // ids given one at a time before the pass
    // With the cap at 5000, 5000 ids take one record, 5001 take two, and 12'500 take three: 5000,
    // 5000 and 2500. From the ring's last record the count is still three with the set's write
    // among them, so the other two hold at most 10'000 ids and the set has to carry at least 2500
    // of the pass.
    uint64_t writes;     // records (the set's among them) the pass took
  } cases[] = {
      {"at the cap", kCap, 0, 1},
      {"one past the cap", kCap + 1, 0, 2},
      {"two and a half caps", 2 * kCap + kCap / 2, 0, 3},
      {"two and a half caps from the ring's last record", 2 * kCap + kCap / 2,
       ProtocolPersistence::kReceivedIdRecords - 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DedupConfig cfg;
    // Above the 12'500 ids of the largest pass, so an id unknown after the restore was lost in
    // storage and not dropped by the deduplicator's own limit.
    cfg.max_tracked_messages = 20'000;
    FaultyStateStore s;
    ProtocolPersistence q(clock.monotonic());
    q.records().install_record_key(kComponentKey);
    Deduplicator d(cfg, clock);
    auto give = [&](const std::string& id) {
      (void)d.check_seen(id);
      q.give_id(&s, d, id, clock.wall_unix_ms(), clock.monotonic());
    };
    // These ids are given with no pass open, so they take one record each. kReceivedIdRecords - 1
    // of them bring the ring to its last record.
    for (size_t i = 0; i < c.ring_before; ++i) give("before-" + std::to_string(i));

    // Taken after the ids that move the ring, so the difference below counts the pass alone.
    const uint64_t writes_before = q.given_id_writes();
    q.open_pass();
    for (size_t i = 0; i < c.given; ++i) give("pass-" + std::to_string(i));
    q.close_pass(&s, d, clock.monotonic());
    EXPECT_EQ(q.given_id_writes() - writes_before, c.writes);

    // Killed now. The next launch drops nothing and knows every id given.
    Deduplicator fresh(cfg, clock);
    ProtocolPersistence next(clock.monotonic());
    next.records().install_record_key(kComponentKey);
    LaunchDeleteBudget b;
    ScopedLogCapture logs(LogLevel::Warn);
    next.restore_seen_set(s, fresh, b, clock.wall_unix_ns(), clock.monotonic());
    EXPECT_EQ(count_logs(logs, "Dropping"), 0u);
    // Counting the missing ids gives one failure with a total, in place of up to 12'500 separate
    // ones.
    size_t unknown = 0;
    for (size_t i = 0; i < c.given; ++i)
      unknown += !fresh.is_duplicate("pass-" + std::to_string(i));
    EXPECT_EQ(unknown, 0u) << "of " << c.given;
  }
}

// A final report is written down before the outbox record of the entry it
// ends goes, is given again by a launch that finds it, and is forgotten
// once a tick has passed after the call that raised it.
TEST_F(PersistComponentTest, FinalReportsAreWrittenBeforeTheirEntriesGoAndOutliveAKill) {
  // Three ways an entry can end: with a delivery, with a failure, and with no final report at all.
  // The last matters because no report will come along to release its outbox record.
  const std::string delivered_id = "11111111-1111-4111-8111-111111111111";
  const std::string failed_id = "22222222-2222-4222-8222-222222222222";
  const std::string silent_id = "33333333-3333-4333-8333-333333333333";
  // The content does not matter here. These records are only deleted by key and are not read as
  // outbox entries.
  for (const std::string& id : {delivered_id, failed_id, silent_id})
    store.poke("outbox", id, as_bytes("{}"));

  for (const std::string& id : {delivered_id, failed_id, silent_id})
    p.outbox_entry_ended(&store, id);
  // Nothing goes before its report is down.
  EXPECT_EQ(store.count("outbox"), 3u);
  // Only the first two are final reports about a message. The identity event is in the same batch
  // to show that it is not written: a later launch brings back exactly two events.
  const std::vector<ProtocolEvent> reports{
      ProtocolEvent(event::MessageDelivered{delivered_id, 12, 1, "ble"}),
      ProtocolEvent(event::MessageFailed{failed_id, "Max retries exceeded", 10}),
      ProtocolEvent(event::IdentityReady{"someone"})};
  // This writes the batch's final reports as one record and then deletes the outbox records of the
  // entries they end. A kill between the two steps leaves both, so the report may be given twice
  // but is not lost. The entry without a report keeps its record for now.
  p.keep_reports(&store, reports);
  EXPECT_EQ(store.count("owed_reports"), 1u);
  EXPECT_FALSE(store.peek("outbox", delivered_id));
  EXPECT_FALSE(store.peek("outbox", failed_id));
  EXPECT_TRUE(store.peek("outbox", silent_id));
  // The same report again writes nothing more.
  p.keep_reports(&store, std::span(reports.data(), 1));
  // A report already owed is recognised and not written again, so raising it twice does not grow
  // the category.
  EXPECT_EQ(store.count("owed_reports"), 1u);
  // Deletes the records of ended entries that no report claimed. It has to run after keep_reports:
  // run earlier, it could remove an entry whose report is not yet on disk, and a kill would then
  // lose both.
  p.settle_ended(&store);
  EXPECT_FALSE(store.peek("outbox", silent_id));

  // Killed now: the next launch gives both reports again, as they were.
  {
    ProtocolPersistence next(clock.monotonic());
    next.records().install_record_key(kComponentKey);
    LaunchDeleteBudget b;
    auto share = persist::DeleteShare::whole(b, true);
    // The restored events must equal the originals field by field and keep their order, because
    // the host is given them as if they had just been raised. Restoring also marks them as owed
    // again in the new persistence.
    const std::vector<ProtocolEvent> again = next.restore_owed_reports(&store, share);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0], reports[0]);
    EXPECT_EQ(again[1], reports[1]);
    EXPECT_TRUE(next.report_owed(failed_id));
  }

  // Forgotten at the second tick after it was written, not the first.
  p.forget_given_reports(&store);
  EXPECT_EQ(store.count("owed_reports"), 1u);
  p.forget_given_reports(&store);
  EXPECT_EQ(store.count("owed_reports"), 0u);
  EXPECT_FALSE(p.report_owed(delivered_id));

  // A release forgets every report: the host has had them all.
  p.keep_reports(&store, std::span(reports.data() + 1, 1));
  EXPECT_EQ(store.count("owed_reports"), 1u);
  p.forget_all_reports(&store);
  EXPECT_EQ(store.count("owed_reports"), 0u);

  // An unreadable record is dropped; nothing is raised for it.
  store.poke("owed_reports", "reports-9", as_bytes("not json"));
  store.poke("owed_reports", "stray", as_bytes("{}"));
  ProtocolPersistence next(clock.monotonic());
  next.records().install_record_key(kComponentKey);
  LaunchDeleteBudget b;
  auto share = persist::DeleteShare::whole(b, true);
  EXPECT_TRUE(next.restore_owed_reports(&store, share).empty());
  EXPECT_EQ(store.count("owed_reports"), 0u);
}

// ------------------------------------------------- Welcome lifecycles

Message persist_welcome_for(const std::string& peer) {
  // Builds the stored Welcome message that a lifecycle record has to contain. The lifecycle tests
  // look at state, times and attempts, so the body is just the marker and an empty object.
  Message m;
  m.id = new_message_id();
  m.sender = "me";
  m.recipient = peer;
  m.content = "__MLS_WELCOME__{}";
  m.app_id = "demo.chat";
  m.timestamp = 1'700'000'000'000;
  return m;
}

// ------------------------------------------------ owed group changes

TEST_F(PersistComponentTest, OwedGroupChangeRecordReadsStrictly) {
  // A removal names the leaving member, while a key update carries the epoch, if one was read. A
  // part that is absent is left out of the text and not written as null, so the third change has
  // no local_epoch key and reads back without one.
  const OwedGroupChange removal{OwedGroupChange::Kind::Removal, "g1", "zed", std::nullopt, 7};
  const OwedGroupChange key_update{OwedGroupChange::Kind::KeyUpdate, "g1", "", 4, 8};
  const OwedGroupChange unread_epoch{OwedGroupChange::Kind::KeyUpdate, "g1", "", std::nullopt, 9};
  EXPECT_EQ(persist::owed_group_change_to_json(removal),
            R"({"kind":"removal","group_id":"g1","leaving_member":"zed","since_ms":7})");
  EXPECT_EQ(persist::owed_group_change_to_json(key_update),
            R"({"kind":"key_update","group_id":"g1","local_epoch":4,"since_ms":8})");
  for (const OwedGroupChange& c : {removal, key_update, unread_epoch}) {
    auto back =
        persist::owed_group_change_from_json(as_bytes(persist::owed_group_change_to_json(c)));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c);
  }
  // One key per change: the kind, the group, and a removal's leaver.
  const std::set<std::string> keys = {
      persist::owed_group_change_key(removal), persist::owed_group_change_key(key_update),
      persist::owed_group_change_key({OwedGroupChange::Kind::Removal, "g1", "amy", {}, 7}),
      persist::owed_group_change_key({OwedGroupChange::Kind::Removal, "g2", "zed", {}, 7})};
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_EQ(persist::owed_group_change_key(key_update),
            persist::owed_group_change_key(unread_epoch));

  // The fields must fit the kind: a removal without a leaver and a key update with one are both
  // refused. So are an empty group, an unknown kind, a negative epoch, a missing time, a repeated
  // key, text after the object and a plain array. Accepting a half-read record would make this
  // device carry out a change nobody asked for.
  const char* refused[] = {
      R"({"kind":"removal","group_id":"g1","since_ms":7})",  // no leaver
      R"({"kind":"removal","group_id":"","leaving_member":"zed","since_ms":7})",
      R"({"kind":"key_update","group_id":"g1","leaving_member":"zed","since_ms":7})",
      R"({"kind":"merge","group_id":"g1","since_ms":7})",
      R"({"kind":"key_update","group_id":"g1","local_epoch":-1,"since_ms":7})",
      R"({"kind":"key_update","group_id":"g1"})",
      R"({"kind":"key_update","group_id":"g1","group_id":"g2","since_ms":7})",
      R"({"kind":"key_update","group_id":"g1","since_ms":7}x)",
      R"([])",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(persist::owed_group_change_from_json(as_bytes(std::string_view(text))).ok());
  }
  // Skipping unknown keys, here one with an array value, lets a record with extra fields still be
  // read. Strictness applies to the keys this code knows.
  EXPECT_TRUE(persist::owed_group_change_from_json(
                  as_bytes(std::string_view(
                      R"({"x":[1],"kind":"key_update","group_id":"g1","since_ms":7})")))
                  .ok())
      << "an unknown key is skipped";
}

TEST(KeptReachRecord, ReadsBackWhatItWroteAndRefusesWhatNoSenderWrites) {
  // The second commit's time was kept; the first is of a record written
  // before times were.
  const persist::KeptReach kept{
      {{"00112233445566ff", "__GRP_MLS_COMMIT__{\"a\":1}", std::nullopt},
       {"0123456789abcdef", "c2", 1'700'000'000'000}},
      {"amy", "zed"}};
  // The text is pinned byte for byte. A commit without a time has no kept_at_ms key at all, which
  // is also the form of the older records, and the quotes inside the commit's content are escaped.
  EXPECT_EQ(
      persist::kept_reach_to_json(kept),
      R"({"commits":[{"from_epoch":"00112233445566ff","content":"__GRP_MLS_COMMIT__{\"a\":1}"},)"
      R"({"from_epoch":"0123456789abcdef","content":"c2","kept_at_ms":1700000000000}],)"
      R"("members":["amy","zed"]})");
  auto back = persist::kept_reach_from_json(as_bytes(persist::kept_reach_to_json(kept)));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, kept);

  // from_epoch must be exactly 16 lower-case hex digits, so 14 digits, FF and a g are all refused.
  // There must be at least one commit and one member, no empty content, no empty or repeated
  // member name, no negative time, no repeated key and nothing after the object.
  const char* refused[] = {
      R"({"commits":[],"members":["amy"]})",
      R"({"commits":[{"from_epoch":"0011223344556677","content":"c"}],"members":[]})",
      R"({"commits":[{"from_epoch":"0011223344556677","content":"c"}]})",
      R"({"commits":[{"from_epoch":"00112233445566","content":"c"}],"members":["amy"]})",
      R"({"commits":[{"from_epoch":"00112233445566FF","content":"c"}],"members":["amy"]})",
      R"({"commits":[{"from_epoch":"001122334455667g","content":"c"}],"members":["amy"]})",
      R"({"commits":[{"from_epoch":"0011223344556677","content":""}],"members":["amy"]})",
      R"({"commits":[{"from_epoch":"0011223344556677","content":"c"}],"members":[""]})",
      R"({"commits":[{"from_epoch":"0011223344556677","content":"c"}],"members":["amy","amy"]})",
      R"({"commits":[{"from_epoch":"0011223344556677"}],"members":["amy"]})",
      R"({"commits":[{"from_epoch":"0011223344556677","content":"c","kept_at_ms":-1}],"members":["amy"]})",
      R"({"commits":[{"from_epoch":"0011223344556677","content":"c"}],"members":["amy"],"members":["b"]})",
      R"({"commits":[{"from_epoch":"0011223344556677","content":"c"}],"members":["amy"]}x)",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(persist::kept_reach_from_json(as_bytes(std::string_view(text))).ok());
  }
}

// Owed changes are restored by their since_ms and not in the order they were stored: the change at
// 10 comes back before the one at 20, although it was stored second.
TEST_F(PersistComponentTest, OwedGroupChangesComeBackOldestFirstAndBadRecordsGo) {
  const OwedGroupChange newer{OwedGroupChange::Kind::Removal, "g1", "zed", std::nullopt, 20};
  const OwedGroupChange older{OwedGroupChange::Kind::KeyUpdate, "g2", "", 3, 10};
  p.store_owed_group_change(&store, newer);
  p.store_owed_group_change(&store, older);
  p.store_owed_group_change(&store, older);  // the same change: one record
  // A record under another change's key, one that does not read, and one
  // written in the clear.
  ASSERT_TRUE(p.records()
                  .store(store, "owed_group_changes", "removal-0",
                         as_bytes(persist::owed_group_change_to_json(newer)))
                  .ok());
  // Two different faults: this record went through the record store but holds no change, while the
  // next holds a perfectly good change that did not go through the record store. The second is
  // refused too, so text that merely parses cannot bring a group change into being.
  ASSERT_TRUE(p.records().store(store, "owed_group_changes", "junk", as_bytes("{}")).ok());
  store.poke("owed_group_changes", "clear", as_bytes(persist::owed_group_change_to_json(older)));
  LaunchDeleteBudget budget;
  const std::vector<OwedGroupChange> owed = p.restore_owed_group_changes(&store, budget);
  // Five writes under distinct keys were made and two survive. The copy of the newer change under
  // removal-0 is dropped because its key is not the one its content gives; kept, it would make the
  // same removal come back twice.
  EXPECT_EQ(owed, (std::vector<OwedGroupChange>{older, newer}));
  EXPECT_EQ(store.count("owed_group_changes"), 2u);

  p.delete_owed_group_change(&store, newer);
  p.delete_owed_group_change(&store, newer);  // already gone: nothing to say
  // A new budget stands for another launch. The removal deleted above must not return, and the key
  // update must still be there untouched.
  LaunchDeleteBudget again;
  EXPECT_EQ(p.restore_owed_group_changes(&store, again), std::vector<OwedGroupChange>{older});
}

TEST_F(PersistComponentTest, WelcomeLifecycleRepairs) {
  using S = WelcomeLifecycleState;
  const UnixTime now{kPersistNow, 0};
  const UnixTime hour_ago{kPersistNow - 3600, 0};
  const UnixTime later{kPersistNow + 3600, 0};
  // Five minutes past now. A lifecycle that is still to be retried but has run out gets this new
  // expiry; otherwise its retry would fall after its own end.
  const UnixTime refreshed{kPersistNow + 300, 0};
  // Created and SendAttempted mean the send was cut off, so they become Failed with a retry due
  // now. Failed with no retry is scheduled for now too, unless retries were exhausted, which makes
  // it Expired. The expiry is checked after that: at or before now it is refreshed for a Failed
  // record but left alone for Sent and Expired ones. Sent merely loses a leftover schedule.
  struct Case {
    const char* name;
    S state;
    std::optional<UnixTime> next;
    std::optional<FailureReasonCode> reason;
    UnixTime expires;
    S want_state;
    std::optional<UnixTime> want_next;
    UnixTime want_expires;
    // The number of separate repairs, each with its own log line. A send cut off whose expiry has
    // also passed counts two: the state with its retry, and the new expiry.
    size_t repairs;
  } cases[] = {
      {"created in flight", S::Created, {}, {}, later, S::Failed, now, later, 1},
      {"send attempted, expired an hour ago",
       S::SendAttempted,
       {},
       {},
       hour_ago,
       S::Failed,
       now,
       refreshed,
       2},
      {"failed, retries exhausted",
       S::Failed,
       {},
       FailureReasonCode::RetryExhausted,
       later,
       S::Expired,
       {},
       later,
       1},
      {"failed, exhausted and expired: no refresh once Expired",
       S::Failed,
       {},
       FailureReasonCode::RetryExhausted,
       hour_ago,
       S::Expired,
       {},
       hour_ago,
       1},
      {"failed, no retry, other reason",
       S::Failed,
       {},
       FailureReasonCode::PeerUnreachable,
       later,
       S::Failed,
       now,
       later,
       1},
      {"failed, no retry, no reason, expired",
       S::Failed,
       {},
       {},
       hour_ago,
       S::Failed,
       now,
       refreshed,
       2},
      {"failed with a retry, expired at now",
       S::Failed,
       later,
       {},
       now,
       S::Failed,
       later,
       refreshed,
       1},
      {"failed with a retry, live", S::Failed, later, {}, later, S::Failed, later, later, 0},
      {"sent with a schedule", S::Sent, later, {}, hour_ago, S::Sent, {}, hour_ago, 1},
      {"expired without a schedule", S::Expired, {}, {}, hour_ago, S::Expired, {}, hour_ago, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyStateStore s;
    WelcomeLifecycleRecord rec;
    rec.welcome_message = persist_welcome_for("bob");
    rec.peer_id = "bob";
    rec.group_id = "session:x";
    rec.state = c.state;
    // The attempt count must come through a repair unchanged. Starting again from 0 would let a
    // peer that does not answer be retried without end, one restart after another.
    rec.attempt = 3;
    rec.next_retry_at = c.next;
    rec.last_reason_code = c.reason;
    rec.created_at = UnixTime{kPersistNow - 7200, 5};
    rec.expires_at = c.expires;
    // Poked as plain JSON, and read back the same way below: this category is stored as readable
    // text. poke does not count as a store, so the write count starts at 0.
    s.poke("welcome_lifecycles", "bob", as_bytes(welcome_lifecycle_to_json(rec)));
    ScopedLogCapture logs(LogLevel::Warn);
    LaunchDeleteBudget budget;
    auto table = p.restore_welcome_lifecycles(&s, budget, now);
    ASSERT_TRUE(table.ok());
    ASSERT_EQ(table.value().count("bob"), 1u);
    const WelcomeLifecycleRecord& got = table.value().at("bob");
    EXPECT_EQ(got.state, c.want_state);
    EXPECT_EQ(got.next_retry_at, c.want_next);
    EXPECT_EQ(got.expires_at, c.want_expires);
    EXPECT_EQ(got.attempt, 3u);
    EXPECT_EQ(got.created_at, rec.created_at);
    EXPECT_EQ(count_logs(logs, "welcome_lifecycle_repaired"), c.repairs);
    // Two repairs to one record still make one write, and a record that needed none is not written
    // at all.
    EXPECT_EQ(s.stores, c.repairs > 0 ? 1 : 0);
    auto stored = welcome_lifecycle_from_json(*s.peek("welcome_lifecycles", "bob"));
    ASSERT_TRUE(stored.ok());
    // The table in memory and the record on disk must agree after the repair, or the next launch
    // would repair the same record again from its old state.
    EXPECT_EQ(stored.value(), got);
  }
}

TEST_F(PersistComponentTest, WelcomeLifecycleRestoreDropsAndFailures) {
  const UnixTime now{kPersistNow, 0};
  // A record of no bytes and one of blanks are both deleted without failing the restore, and each
  // costs a unit: 512 - 2 = 510.
  store.poke("welcome_lifecycles", "empty", Bytes{});
  store.poke("welcome_lifecycles", "blank", as_bytes("  "));
  LaunchDeleteBudget budget;
  auto table = p.restore_welcome_lifecycles(&store, budget, now);
  ASSERT_TRUE(table.ok());
  EXPECT_TRUE(table.value().empty());
  EXPECT_EQ(store.count("welcome_lifecycles"), 0u);
  EXPECT_EQ(budget.remaining, 510u);

  // A listing that fails ends the restore with an error, its text wrapped in what was being
  // listed. An empty table in its place would look as if no Welcome were under way.
  store.list_error["welcome_lifecycles"] = storage_error(StateStorageError::Kind::Load, "io");
  auto failed = p.restore_welcome_lifecycles(&store, budget, now);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "Failed to list welcome lifecycles: Failed to load protocol state: io");
  // NotFound is the exception: a category that nobody has written yet is simply empty, as on a
  // first launch.
  store.list_error["welcome_lifecycles"] = storage_error(StateStorageError::Kind::NotFound, "none");
  EXPECT_TRUE(p.restore_welcome_lifecycles(&store, budget, now).ok());
}

// ------------------------------------------------------------- outbox

Message persist_outgoing(const std::string& to, std::string content = "hello") {
  // An ordinary user message with a new id on each call, so entries made in a loop do not collide
  // under one outbox key.
  Message m;
  m.id = new_message_id();
  m.sender = "me";
  m.recipient = to;
  m.content = std::move(content);
  m.app_id = "demo.chat";
  m.timestamp = 1'700'000'000'000;
  m.requires_ack = true;
  return m;
}

// Takes seconds for the two send times so that the lifetime cases can be written as plain
// differences from kPersistNow.
OutboxEntry persist_entry_of(const Message& m, int64_t first_s, int64_t last_s,
                             uint32_t attempts = 2, bool relay_pushed = false) {
  OutboxEntry e;
  e.message = m;
  // The odd nanoseconds are there to be lost: a writer or reader that rounds to milliseconds would
  // change first_sent_at and fail the round trip. The last send falls on a whole second, which
  // covers the text without a fraction.
  e.first_sent_at_ns = first_s * 1'000'000'000 + 123'456'789;
  e.last_sent_at_ns = last_s * 1'000'000'000;
  e.attempt_count = attempts;
  e.relay_pushed = relay_pushed;
  e.last_transport = TransportType::Ble;
  return e;
}

// The store writes the record straight from the outbox entry; its text must
// be the record's own, byte for byte, whatever the optional parts hold.
TEST_F(PersistComponentTest, OutboxEntryTextIsTheRecordText) {
  // Quotes, a line break and a letter outside ASCII are where two JSON writers are most likely to
  // differ in escaping.
  Message quoted = persist_outgoing("bob", "say \"hi\"\n\u00e9");
  quoted.metadata["k"] = "v";
  struct Case {
    Message m;
    std::optional<TransportType> last_transport;
    bool relay_pushed;
    uint32_t attempts;
    int64_t copy_out_until_ns = 0;
  };
  // The cases cover a present and an absent transport, both relay states, and an attempt count of
  // 4'000'000'000, which fits 32 unsigned bits but not 32 signed ones. The last one sets
  // copy_out_until_ns; in the others it is 0 and must come back as 0.
  const std::vector<Case> cases = {
      {persist_outgoing("bob"), TransportType::Ble, false, 2},
      {persist_outgoing("bob"), std::nullopt, true, 0},
      {quoted, TransportType::Nostr, true, 4'000'000'000u},
      {persist_outgoing("bob"), TransportType::Ble, true, 1, kPersistNow * 1'000'000'000 + 5},
  };
  for (const Case& c : cases) {
    OutboxEntry e = persist_entry_of(c.m, kPersistNow, kPersistNow + 7, c.attempts, c.relay_pushed);
    e.last_transport = c.last_transport;
    e.copy_out_until_ns = c.copy_out_until_ns;
    const std::string json = persist::outbox_entry_to_json(e);
    // There are two writers, one going straight from the entry and one through OutboxRecord. A
    // field added to just one of them shows up here as a difference in the text.
    EXPECT_EQ(json, persist::outbox_record_to_json(persist::OutboxRecord::from_entry(e)));
    // Until when a copy that left may arrive comes back with the entry.
    auto back = persist::outbox_record_from_json(as_bytes(json));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(std::move(back).value().to_entry().copy_out_until_ns, c.copy_out_until_ns) << json;
  }
}

// What a resend seals again is stored with the entry, written by both
// writers alike and read back whole; where the stored copy sits is not kept,
// so a restored copy is sealed again on its first resend. A record without
// these keys (an earlier build's) still reads, as an entry without them.
TEST_F(PersistComponentTest, OutboxRecordKeepsWhatAResendSealsAgain) {
  // The first entry holds what a direct send seals again, the second what a group send does. Both
  // carry a seal position, so the checks for its absence after a restore have something to detect.
  OutboxEntry sealed = persist_entry_of(persist_outgoing("bob"), kPersistNow, kPersistNow + 7, 3);
  ForwardInfo forward{"carol", MessageId{}, 1700000000000, 2};
  sealed.sent_record = SentRecord{.rich = RichSendExtras{std::nullopt, std::nullopt, forward},
                                  .content = "the plaintext \"quoted\"",
                                  .forwarded_from = forward,
                                  .reply_to_msg = MessageId{},
                                  .priority = MessagePriority::High,
                                  .content_type = ContentType::Text,
                                  .seal = mls::SealPosition{{1, 2, 3, 4, 5, 6, 7, 8}, 41}};
  OutboxEntry group = persist_entry_of(persist_outgoing("bob"), kPersistNow, kPersistNow);
  group.group_seal = ResealableCopy{};
  group.group_seal->seal = mls::SealPosition{{8, 7, 6, 5, 4, 3, 2, 1}, 9};
  group.group_seal->group_id = "0a0b";
  group.group_seal->plain = std::make_shared<const GroupPlaintext>(
      GroupPlaintext{"group text", std::string("reply-id"), forward});
  // A callable cannot be written to storage. It is set here so that the check below shows the
  // restored entry comes back without one, rather than passing because there was none to begin
  // with.
  group.group_seal->reseal = [] { return std::nullopt; };

  for (const OutboxEntry* e : {&sealed, &group}) {
    const std::string json = persist::outbox_entry_to_json(*e);
    EXPECT_EQ(json, persist::outbox_record_to_json(persist::OutboxRecord::from_entry(*e)));
    auto back = persist::outbox_record_from_json(as_bytes(json));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    const OutboxEntry restored = std::move(back).value().to_entry();
    EXPECT_EQ(restored.message, e->message);
    EXPECT_EQ(restored.sent_record.has_value(), e->sent_record.has_value());
    if (e->sent_record) {
      SentRecord want = *e->sent_record;
      // The position is taken out of the expected copy because it is not stored. If a restored
      // entry claimed a position, the resend would trust a sealed copy from before the restart in
      // place of sealing the plaintext again.
      want.seal.reset();
      EXPECT_EQ(restored.sent_record->content, want.content);
      EXPECT_EQ(restored.sent_record->rich, want.rich);
      EXPECT_EQ(restored.sent_record->forwarded_from, want.forwarded_from);
      EXPECT_EQ(restored.sent_record->reply_to_msg, want.reply_to_msg);
      EXPECT_EQ(restored.sent_record->priority, want.priority);
      EXPECT_FALSE(restored.sent_record->seal) << "where the copy sat is not kept";
    }
    EXPECT_EQ(restored.group_seal.has_value(), e->group_seal.has_value());
    if (e->group_seal) {
      EXPECT_EQ(restored.group_seal->group_id, "0a0b");
      ASSERT_TRUE(restored.group_seal->plain);
      // The plaintext is held by shared pointer, so the objects behind the two pointers are
      // compared; the pointers themselves differ after a restore.
      EXPECT_EQ(*restored.group_seal->plain, *e->group_seal->plain);
      EXPECT_FALSE(restored.group_seal->seal);
      EXPECT_FALSE(restored.group_seal->reseal) << "bound by the group mesh once restored";
    }
  }

  // An earlier build's record: the same keys less the new ones.
  const OutboxEntry plain = persist_entry_of(persist_outgoing("bob"), kPersistNow, kPersistNow);
  // An entry with neither part is written without their keys, so today's text for it can stand in
  // for the earlier form.
  auto old = persist::outbox_record_from_json(as_bytes(persist::outbox_entry_to_json(plain)));
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old.value().sent);
  EXPECT_FALSE(old.value().group_resend);
}

TEST_F(PersistComponentTest, OutboxRecordRoundTripAndStrictReading) {
  const Message m = persist_outgoing("bob");
  const OutboxEntry e = persist_entry_of(m, kPersistNow, kPersistNow);
  const std::string json = persist::outbox_record_to_json(persist::OutboxRecord::from_entry(e));
  // A fraction is written out in full, nine digits here, and left away when it is zero. The reader
  // must restore the same nanoseconds from either form.
  EXPECT_NE(json.find("\"first_sent_at\":\"2023-11-14T22:13:20.123456789Z\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"last_sent_at\":\"2023-11-14T22:13:20Z\""), std::string::npos);
  auto back = persist::outbox_record_from_json(as_bytes(json));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), persist::OutboxRecord::from_entry(e));
  EXPECT_EQ(back.value().to_entry().first_sent_at_ns, e.first_sent_at_ns);

  // The opening {"message": is 11 characters long, so the slice from there to the attempt_count
  // key is the message object alone. The cases below build records around it by hand and so
  // control every other field. This relies on the message being the first key and attempt_count
  // the second.
  const std::string msg = json.substr(11, json.find(",\"attempt_count\"") - 11);
  // Accepted are leading blanks, an unknown key, a time with an offset (23:13:20+01:00 is
  // 22:13:20Z) and the fields as a plain array in order. Refused are a missing time, an attempt
  // count of 4294967296, one more than 32 bits hold, an unknown transport, a number where a
  // boolean belongs, trailing text and a repeated key.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"  {\"message\":" + msg +
           ",\"attempt_count\":1,\"first_sent_at\":\"2023-11-14T23:13:20+01:00\","
           "\"last_sent_at\":\"2023-11-14T22:13:20Z\",\"extra\":[1]}",
       true},
      {"[" + msg + ",1,\"2023-11-14T22:13:20Z\",\"2023-11-14T22:13:20Z\"]", true},
      {"{\"message\":" + msg + ",\"attempt_count\":1,\"first_sent_at\":\"2023-11-14T22:13:20Z\"}",
       false},
      {"{\"message\":" + msg +
           ",\"attempt_count\":4294967296,\"first_sent_at\":\"2023-11-14T22:13:20Z\","
           "\"last_sent_at\":\"2023-11-14T22:13:20Z\"}",
       false},
      {"{\"message\":" + msg +
           ",\"attempt_count\":1,\"first_sent_at\":\"2023-11-14T22:13:20Z\","
           "\"last_sent_at\":\"2023-11-14T22:13:20Z\",\"last_transport\":\"lora\"}",
       false},
      {"{\"message\":" + msg +
           ",\"attempt_count\":1,\"first_sent_at\":\"2023-11-14T22:13:20Z\","
           "\"last_sent_at\":\"2023-11-14T22:13:20Z\",\"relay_pushed\":1}",
       false},
      {json + ",", false},
      {json.substr(0, json.size() - 1) + ",\"attempt_count\":3}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(persist::outbox_record_from_json(as_bytes(c.text)).ok(), c.ok);
  }
}

TEST_F(PersistComponentTest, OutboxRestoreLifetimesCapacityAndLostRecords) {
  const UnixTime now{kPersistNow, 0};
  constexpr int64_t kDay = 86'400;
  // Seven days, 604'800'000 ms. An entry pushed to a relay lives this long from its first send,
  // and others four times as long, 28 days.
  const uint64_t l_ms = 7 * kDay * 1000;
  Outbox outbox;
  auto put = [&](const OutboxEntry& e) { ASSERT_TRUE(p.store_outbox_record(&store, e)); };
  const Message keep = persist_outgoing("bob");
  const Message expired = persist_outgoing("bob");
  const Message refreshed = persist_outgoing("bob");
  const Message relay_closed = persist_outgoing("bob");
  const Message relay_open = persist_outgoing("bob");
  // One record for each outcome. keep is recent. expired is past 28 days and is reported.
  // refreshed is 27 days old and was last sent a full lifetime ago, so it stays and its last send
  // moves to now. relay_closed is a second past seven days and goes without a failure report;
  // relay_open, at six days, stays.
  put(persist_entry_of(keep, kPersistNow - 10, kPersistNow - 5, 4));
  put(persist_entry_of(expired, kPersistNow - 28 * kDay - 1, kPersistNow - 7 * kDay, 6));
  put(persist_entry_of(refreshed, kPersistNow - 27 * kDay, kPersistNow - 7 * kDay));
  put(persist_entry_of(relay_closed, kPersistNow - 7 * kDay - 1, kPersistNow - 10, 1, true));
  put(persist_entry_of(relay_open, kPersistNow - 6 * kDay, kPersistNow - 10, 1, true));
  // A chunk and a probe are never written; found ones are deleted silently.
  Message chunk = persist_outgoing("bob");
  chunk.content_type = ContentType::FileChunk;
  // The store call answers false for a message it does not write, so a caller can tell that no
  // record exists. The probe is then written past that check to show that the restore removes one
  // it finds.
  EXPECT_FALSE(p.store_outbox_record(&store, persist_entry_of(chunk, kPersistNow, kPersistNow)));
  Message probe = persist_outgoing("bob", "__MLS_CONFIRM_PROBE__x");
  EXPECT_FALSE(p.store_outbox_record(&store, persist_entry_of(probe, kPersistNow, kPersistNow)));
  (void)p.records().store(store, "outbox", display_message_id(probe.id),
                          as_bytes(persist::outbox_record_to_json(persist::OutboxRecord::from_entry(
                              persist_entry_of(probe, kPersistNow, kPersistNow)))));
  // Unreadable records: under a message-id key and under another key.
  const MessageId lost_id = new_message_id();
  // What can be said about an unreadable record depends on its key. A key that is a message id
  // still names the message, so the host hears that this message failed; under abc there is no
  // message to name, and a diagnostic event carries the raw key in its place.
  store.poke("outbox", display_message_id(lost_id), as_bytes("garbage"));
  store.poke("outbox", "abc", as_bytes("garbage"));
  // Queued before the restore and not in the store: written to it.
  const Message early = persist_outgoing("carol");
  outbox.insert(early, kPersistNow * 1'000'000'000);

  LaunchDeleteBudget d;
  auto r = p.restore_outbox(&store, outbox, d, l_ms, now);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The count covers records read from storage: keep, refreshed and relay_open. The early message
  // was in the outbox before and is not counted, though it is written to the store.
  EXPECT_EQ(r.value().restored, 3u);
  EXPECT_TRUE(outbox.contains(keep.id));
  EXPECT_TRUE(outbox.contains(refreshed.id));
  EXPECT_TRUE(outbox.contains(relay_open.id));
  EXPECT_FALSE(outbox.contains(expired.id));
  EXPECT_FALSE(outbox.contains(relay_closed.id));
  EXPECT_EQ(outbox.find(keep.id)->attempt_count, 4u);
  EXPECT_EQ(outbox.find(refreshed.id)->last_sent_at_ns, kPersistNow * 1'000'000'000);
  ASSERT_EQ(r.value().lifetime_failures.size(), 1u);
  const auto* f = r.value().lifetime_failures[0].get_if<event::MessageFailed>();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message_id, display_message_id(expired.id));
  EXPECT_EQ(f->reason, "Outbox lifetime exceeded");
  // The report takes its retry count from the record's attempts, 6 here. For the unreadable record
  // below it is 0, as nothing could be read.
  EXPECT_EQ(f->retry_count, 6u);
  ASSERT_EQ(r.value().lost.size(), 2u);
  const event::ConvergenceDiag* diag = nullptr;
  const event::MessageFailed* lost = nullptr;
  // Looks for one event of each kind without assuming which comes first, since that follows the
  // listing order of the keys.
  for (const ProtocolEvent& e : r.value().lost) {
    if (!diag) diag = e.get_if<event::ConvergenceDiag>();
    if (!lost) lost = e.get_if<event::MessageFailed>();
  }
  ASSERT_TRUE(diag && lost);
  EXPECT_EQ(diag->peer_id, "abc");
  EXPECT_EQ(diag->stage, "pending_state_lost");
  EXPECT_EQ(diag->detail,
            "Outbox entry could not be recovered from protocol-state storage, and its message id "
            "could not be recovered from the record key");
  EXPECT_EQ(lost->message_id, display_message_id(lost_id));
  EXPECT_EQ(lost->retry_count, 0u);
  // What stays on disk: the three restored entries and the early one.
  EXPECT_EQ(store.count("outbox"), 4u);
  EXPECT_TRUE(store.peek("outbox", display_message_id(early.id)));
  // The new last send has to be on disk as well as in memory. Otherwise a further restart would
  // find the old time again.
  auto refreshed_rec = p.records().load(store, "outbox", display_message_id(refreshed.id), nullptr);
  ASSERT_TRUE(refreshed_rec.ok() && refreshed_rec.value().found());
  EXPECT_EQ(persist::outbox_record_from_json(refreshed_rec.value().value).value().last_sent_at,
            now);
}

// Presence and typing signals are ephemeral: their outbox entries stay in
// memory only, and ones an earlier version wrote are dropped at restore
// without an event. Every other control kind and user text is written
// through and restored; a marker only counts at the start of the content.
TEST_F(PersistComponentTest, OutboxWriteThroughSkipsEphemeralSignals) {
  struct Case {
    const char* content;
    bool stored;
  } cases[] = {
      {"__PRESENCE__{\"status\":\"online\",\"timestamp_ms\":1}", false},
      {"__TYPING__{\"conversation_id\":\"c\",\"is_typing\":true,\"timestamp_ms\":1}", false},
      {"__READ_RECEIPT__{\"message_ids\":[\"a\"],\"timestamp_ms\":1}", true},
      {"__CONN_REQ__{}", true},
      {"hello __PRESENCE__", true},
  };
  std::vector<Message> sent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const Message m = persist_outgoing("bob", c.content);
    sent.push_back(m);
    const OutboxEntry e = persist_entry_of(m, kPersistNow, kPersistNow);
    // The predicate and the store call must agree: a caller that asks the first and then expects a
    // record from the second would otherwise wait for or delete something that is not there.
    EXPECT_EQ(ProtocolPersistence::has_outbox_record(m), c.stored);
    const int writes = store.stores;
    EXPECT_EQ(p.store_outbox_record(&store, e), c.stored);
    EXPECT_EQ(store.stores, writes + (c.stored ? 1 : 0));
    EXPECT_EQ(store.peek("outbox", display_message_id(m.id)).has_value(), c.stored);
    // As an earlier version wrote every entry.
    if (!c.stored)
      (void)p.records().store(
          store, "outbox", display_message_id(m.id),
          as_bytes(persist::outbox_record_to_json(persist::OutboxRecord::from_entry(e))));
  }
  ScopedLogCapture logs;
  Outbox outbox;
  LaunchDeleteBudget d;
  auto r = p.restore_outbox(&store, outbox, d, 604'800'000, UnixTime{kPersistNow, 0});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The two signals written by hand count neither as restored nor as lost, and no failure is
  // raised for them. The host is told nothing about a typing signal from an earlier run.
  EXPECT_EQ(r.value().restored, 3u);
  EXPECT_TRUE(r.value().lost.empty());
  EXPECT_TRUE(r.value().lifetime_failures.empty());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].content);
    EXPECT_EQ(outbox.contains(sent[i].id), cases[i].stored);
    EXPECT_EQ(store.peek("outbox", display_message_id(sent[i].id)).has_value(), cases[i].stored);
  }
  size_t dropped = 0;
  for (const auto& e : logs.entries())
    dropped += e.message.find("legacy_ephemeral_signal") != std::string::npos;
  // Two records were dropped but there is a single line: the restore sums them up, so storage full
  // of old signals does not fill the log.
  EXPECT_EQ(dropped, 1u);
}

TEST_F(PersistComponentTest, OutboxRecordUnderAForeignKeyMovesToItsCanonicalKey) {
  // A record whose key is not the canonical text of its id (upper case, as
  // another writer may have produced) stands under the canonical key after
  // one launch; once delivery deletes that key nothing brings it back.
  const Message m = persist_outgoing("bob");
  const std::string canonical = display_message_id(m.id);
  std::string upper = canonical;
  // Changes the text of the key but not the id it stands for, which gives one message two possible
  // keys.
  for (char& ch : upper) ch = char(std::toupper(ch));
  (void)p.records().store(store, "outbox", upper,
                          as_bytes(persist::outbox_record_to_json(persist::OutboxRecord::from_entry(
                              persist_entry_of(m, kPersistNow, kPersistNow)))));
  Outbox first;
  LaunchDeleteBudget d1;
  ASSERT_TRUE(p.restore_outbox(&store, first, d1, 604'800'000, UnixTime{kPersistNow, 0}).ok());
  EXPECT_TRUE(first.contains(m.id));
  EXPECT_FALSE(store.peek("outbox", upper));
  EXPECT_TRUE(store.peek("outbox", canonical));
  // The move costs one unit, for deleting the record under the old key.
  EXPECT_EQ(d1.remaining, 511u);

  // Delivery deletes by the canonical key alone. Had the upper-case record been left in place, the
  // delivered message would be restored and sent again at the next launch.
  p.delete_outbox_record(&store, canonical);  // delivered
  Outbox second;
  LaunchDeleteBudget d2;
  ASSERT_TRUE(p.restore_outbox(&store, second, d2, 604'800'000, UnixTime{kPersistNow, 0}).ok());
  EXPECT_FALSE(second.contains(m.id));
}

TEST_F(PersistComponentTest, OutboxRestoreCapsAndBudget) {
  // 501 survivors: the oldest last_sent_at goes; equal times, the later listed.
  Outbox outbox;
  std::vector<Message> msgs;
  // The first two messages share the oldest last send, 100 s back; the others lie 4 to 10 s back.
  // One of the two must go to get from 501 to the cap of 500, and the tie is broken by the listing
  // order of their keys, not by the order in which they were stored.
  for (int i = 0; i < 501; ++i) {
    msgs.push_back(persist_outgoing("bob"));
    const int64_t last = i < 2 ? kPersistNow - 100 : kPersistNow - 10 + (i % 7);
    ASSERT_TRUE(
        p.store_outbox_record(&store, persist_entry_of(msgs.back(), kPersistNow - 200, last, 1)));
  }
  LaunchDeleteBudget d;
  auto r = p.restore_outbox(&store, outbox, d, 604'800'000, UnixTime{kPersistNow, 0});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(outbox.entries().size(), 500u);
  ASSERT_EQ(r.value().capacity_failures.size(), 1u);
  const auto* f = r.value().capacity_failures[0].get_if<event::MessageFailed>();
  const std::string a = display_message_id(msgs[0].id), b = display_message_id(msgs[1].id);
  // Ids are not made in key order, so either of the two may be the later one in the listing. The
  // larger key text is the one dropped.
  EXPECT_EQ(f->message_id, std::max(a, b));  // listing order is ascending key order
  EXPECT_EQ(f->reason, "Outbox capacity exceeded");

  // No unit left at the start: nothing is loaded.
  Outbox none;
  LaunchDeleteBudget spent;
  // A restore that can delete nothing does not load the outbox at all, and says so in the log. The
  // records stay in storage for a later launch.
  spent.remaining = 0;
  ScopedLogCapture logs(LogLevel::Warn);
  ASSERT_TRUE(p.restore_outbox(&store, none, spent, 604'800'000, UnixTime{kPersistNow, 0}).ok());
  EXPECT_TRUE(none.entries().empty());
  EXPECT_EQ(count_logs(logs, "Outbox restore spent its delete budget"), 1u);

  // Listing failures.
  store.list_error["outbox"] = storage_error(StateStorageError::Kind::Load, "io");
  auto failed = p.restore_outbox(&store, none, d, 604'800'000, UnixTime{kPersistNow, 0});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "Failed to list outbox entries: Failed to load protocol state: io");
  // As with the lifecycles, a missing category is an empty outbox, while another listing error is
  // passed on with its cause.
  store.list_error["outbox"] = storage_error(StateStorageError::Kind::NotFound, "none");
  EXPECT_TRUE(p.restore_outbox(&store, none, d, 604'800'000, UnixTime{kPersistNow, 0}).ok());
}

// ------------------------------------------------- pending decryption

class DecryptQueueDouble : public persist::PendingDecryptRestoreHook {
 public:
  // Reports nothing as already waiting, so the restore treats the stored records as the whole
  // queue.
  std::vector<std::string> enumerate() const override { return {}; }
  // Makes room before adding: at capacity the first entry leaves, and its id, sender and reason go
  // back to the caller, which turns them into an event and deletes the record. The capacity has to
  // be at least 1, since the first entry is read without asking whether there is one.
  Enqueued restore_entry(persist::PendingDecryptRecord r) override {
    Enqueued out;
    if (queued.size() == capacity) {
      out.dropped.push_back({display_message_id(queued.front().message.id),
                             queued.front().message.sender, "capacity"});
      queued.erase(queued.begin());
    }
    queued.push_back(std::move(r));
    return out;
  }
  size_t capacity = 100;
  std::vector<persist::PendingDecryptRecord> queued;
};

persist::PendingDecryptRecord persist_decrypt_record(int64_t received_ms) {
  persist::PendingDecryptRecord r;
  r.peer_id = "bob";
  // The outgoing helper writes "me" as the sender, so the recipient is set to "me" here and the
  // sender replaced by the peer. The result is a message received from bob.
  r.message = persist_outgoing("me", "ciphertext");
  r.message.sender = "bob";
  r.first_received_at_ms = received_ms;
  r.received_via = TransportType::Internet;
  return r;
}

TEST_F(PersistComponentTest, PendingDecryptRecordCodec) {
  const persist::PendingDecryptRecord r = persist_decrypt_record(1234);
  const std::string json = persist::pending_decrypt_record_to_json(r);
  EXPECT_EQ(json.rfind("{\"version\":1,\"peer_id\":\"bob\",\"message\":{", 0), 0u) << json;
  auto back = persist::pending_decrypt_record_from_json(as_bytes(json));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), r);
  // Cuts the message object out of the text, from after the 10 characters of "message": up to the
  // next key, so that the cases below can put it into records of their own.
  const std::string msg =
      json.substr(json.find("\"message\":") + 10,
                  json.find(",\"first_received_at_ms\"") - json.find("\"message\":") - 10);
  // A missing version is accepted, and so is a transport given as null. A missing receive time is
  // not, as the entry's age could not be judged; nor are a peer id that is a number, a repeated
  // key and an unknown transport.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"peer_id\":\"bob\",\"message\":" + msg + ",\"first_received_at_ms\":5}", true},
      {"{\"peer_id\":\"bob\",\"message\":" + msg +
           ",\"first_received_at_ms\":5,\"received_via\":null}",
       true},
      {"{\"peer_id\":\"bob\",\"message\":" + msg + "}", false},
      {"{\"peer_id\":1,\"message\":" + msg + ",\"first_received_at_ms\":5}", false},
      {"{\"peer_id\":\"bob\",\"peer_id\":\"bob\",\"message\":" + msg +
           ",\"first_received_at_ms\":5}",
       false},
      {"{\"peer_id\":\"bob\",\"message\":" + msg +
           ",\"first_received_at_ms\":5,\"received_via\":\"radio\"}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(persist::pending_decrypt_record_from_json(as_bytes(c.text)).ok(), c.ok);
  }
}

TEST_F(PersistComponentTest, PendingMessageRecordCodecs) {
  PendingMessage m;
  m.content = "waiting";
  m.message_id = new_message_id();
  m.queued_at = UnixTime{kPersistNow, 1'000};
  const persist::PendingMessageRecord rec{"bob", m};
  const std::string json = persist::pending_message_record_to_json(rec);
  EXPECT_EQ(json.rfind("{\"recipient\":\"bob\",\"message\":{", 0), 0u) << json;
  auto back = persist::pending_message_record_from_json(as_bytes(json));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), rec);
  // The message is the last key of this record, so dropping the final brace leaves the message
  // object. Adding a key after it in the writer would break this slice.
  const std::string inner = json.substr(json.find("\"message\":") + 10);
  const std::string msg = inner.substr(0, inner.size() - 1);
  EXPECT_TRUE(persist::pending_message_record_from_json(as_bytes("[\"bob\"," + msg + "]")).ok());
  EXPECT_FALSE(persist::pending_message_record_from_json(as_bytes("{\"recipient\":\"bob\"}")).ok());
  EXPECT_FALSE(persist::pending_message_record_from_json(as_bytes(json + "x")).ok());

  // The older form is one array of messages with no recipient in it. Equal messages are both kept,
  // so the count is two. A single bad element or anything after the array refuses the whole list.
  auto legacy = persist::legacy_pending_queue_from_json(as_bytes(" [" + msg + "," + msg + "]"));
  ASSERT_TRUE(legacy.ok()) << legacy.error().to_string();
  EXPECT_EQ(legacy.value().size(), 2u);
  EXPECT_FALSE(persist::legacy_pending_queue_from_json(as_bytes("{}")).ok());
  EXPECT_FALSE(persist::legacy_pending_queue_from_json(as_bytes("[" + msg + ",1]")).ok());
  EXPECT_FALSE(persist::legacy_pending_queue_from_json(as_bytes("[] ]")).ok());
}

TEST_F(PersistComponentTest, PendingDecryptRestore) {
  const int64_t now_ms = kPersistNow * 1000;
  auto put = [&](const std::string& key, const persist::PendingDecryptRecord& r) {
    (void)p.records().store(store, "pending_decrypt_entries", key,
                            as_bytes(persist::pending_decrypt_record_to_json(r)));
  };
  const auto young = persist_decrypt_record(now_ms - 1000);
  const auto older = persist_decrypt_record(now_ms - 2000);
  // Exactly seven days old, which already counts as too old: the limit itself is outside.
  const auto aged = persist_decrypt_record(now_ms - 604'800'000);
  // The version-2 record and the one whose key does not match its message are both young enough,
  // so only these faults can be why they go. Neither raises an event.
  auto v2 = persist_decrypt_record(now_ms - 10);
  v2.version = 2;
  const auto mismatched = persist_decrypt_record(now_ms - 10);
  put(display_message_id(young.message.id), young);
  put(display_message_id(older.message.id), older);
  put(display_message_id(aged.message.id), aged);
  put(display_message_id(v2.message.id), v2);
  put("not-the-id", mismatched);
  DecryptQueueDouble queue;
  // With room for one, the outcome shows the order: the records must be offered by receive time,
  // the older first, for the younger to be the one left. The keys are message ids, so the listing
  // order says nothing about age.
  queue.capacity = 1;  // the older one is evicted by the younger
  LaunchDeleteBudget b;
  auto events = p.restore_pending_decrypt_entries(&store, queue, b, now_ms);
  ASSERT_EQ(queue.queued.size(), 1u);
  EXPECT_EQ(queue.queued[0], young);
  // What the host hears: the aged-out one and the evicted one, both as a
  // pending-queue drop.
  ASSERT_EQ(events.size(), 2u);
  for (const ProtocolEvent& e : events) {
    const auto* f = e.get_if<event::MessageDecryptionFailed>();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, DecryptionFailureCode::PendingQueueDropped);
    EXPECT_EQ(f->sender, "bob");
  }
  // The aged-out record is reported first, as it is dropped before anything is offered to the
  // queue; the eviction follows. The reason text is pinned because it goes to the host.
  const auto* aged_event = events[0].get_if<event::MessageDecryptionFailed>();
  EXPECT_EQ(aged_event->message_id, display_message_id(aged.message.id));
  EXPECT_EQ(aged_event->reason,
            "encrypted message evicted from pending queue (expired_persisted); recoverable only "
            "if the sender resends");
  EXPECT_NE(serialize_event_json(events[0]).find("PENDING_QUEUE_DROPPED"), std::string::npos)
      << serialize_event_json(events[0]);
  // Four of the five records are gone, the evicted one included. If its record stayed, the next
  // launch would offer it again and report the same drop a second time.
  EXPECT_EQ(store.count("pending_decrypt_entries"), 1u);
  EXPECT_TRUE(store.peek("pending_decrypt_entries", display_message_id(young.message.id)));
}

// ---------------------------------------------------- media descriptors

MediaTransferDescriptor persist_descriptor(const std::string& file_id, int64_t queued_ns) {
  // The last two values are the optional ones, left empty so that the basic text can be checked
  // without them.
  return MediaTransferDescriptor{file_id,   "bob",        "photo.jpg",
                                 4096,      "ab12",       ContentType::Image,
                                 queued_ns, std::nullopt, std::nullopt};
}

TEST_F(PersistComponentTest, MediaDescriptorRecord) {
  // A quarter of a second is written as .250, so the fraction has three digits where these are
  // enough. The extra nanosecond added further down needs the finer form and must survive as well.
  MediaTransferDescriptor d = persist_descriptor("f1", kPersistNow * 1'000'000'000 + 250'000'000);
  const std::string json = persist::media_descriptor_to_json(d);
  EXPECT_EQ(json,
            "{\"file_id\":\"f1\",\"recipient\":\"bob\",\"file_name\":\"photo.jpg\",\"file_size\":"
            "4096,\"file_checksum\":\"ab12\",\"content_type\":\"image\",\"queued_at\":"
            "\"2023-11-14T22:13:20.250Z\"}");
  auto back = persist::media_descriptor_from_json(as_bytes(json));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), d);
  d.queued_at_ns += 1;  // nanoseconds survive
  d.app_id = "demo.chat";
  EXPECT_EQ(
      persist::media_descriptor_from_json(as_bytes(persist::media_descriptor_to_json(d))).value(),
      d);
  // Announced to the host after a restart: written only then, and kept.
  d.announced = true;
  const std::string announced = persist::media_descriptor_to_json(d);
  EXPECT_TRUE(announced.ends_with(",\"app_id\":\"demo.chat\",\"announced\":true}")) << announced;
  EXPECT_EQ(persist::media_descriptor_from_json(as_bytes(announced)).value(), d);
  // The text without its closing brace, to which the cases add further keys. The optional fields
  // may be null, and announced may be false although the writer leaves it out then. A repeated
  // key, missing fields, trailing text and an empty or blank text are refused.
  const std::string head = json.substr(0, json.size() - 1);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {head + ",\"data_purpose\":null,\"app_id\":null}", true},
      {head + ",\"announced\":false}", true},
      {head + ",\"content_type\":\"image\"}", false},
      {"{\"file_id\":\"f1\"}", false},
      {json + " x", false},
      {"", false},
      {"  ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(persist::media_descriptor_from_json(as_bytes(c.text)).ok(), c.ok);
  }
}

TEST_F(PersistComponentTest, MediaDescriptorRestoreKeepsTheSixteenNewestAndReturnsTheRest) {
  const int64_t now_ns = kPersistNow * 1'000'000'000;
  const uint64_t lifetime_ms = 604'800'000;
  // f10 to f27 are 1 to 18 seconds old, so a higher number means an older one. Sixteen fit, f10 to
  // f25, which leaves f26 and f27 over.
  for (int i = 0; i < 18; ++i)
    p.store_media_descriptor(&store, persist_descriptor("f" + std::to_string(10 + i),
                                                        now_ns - int64_t(i + 1) * 1'000'000'000));
  // Its age is exactly the lifetime, which counts as expired. It is deleted but not handed back:
  // over_cap holds the two that were still live and went for lack of room.
  p.store_media_descriptor(
      &store, persist_descriptor("expired", now_ns - int64_t(lifetime_ms) * 1'000'000));
  store.poke("media_descriptors", "bad", as_bytes("{}"));
  LaunchDeleteBudget c;
  ScopedLogCapture logs;
  auto r = p.restore_media_descriptors(&store, c, lifetime_ms, now_ns);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().kept.size(), 16u);
  EXPECT_EQ(r.value().kept[0].file_id, "f10");
  // The two oldest are gone from storage and handed back for their report.
  ASSERT_EQ(r.value().over_cap.size(), 2u);
  EXPECT_EQ(r.value().over_cap[0].file_id, "f26");
  EXPECT_EQ(r.value().over_cap[1].file_id, "f27");
  EXPECT_FALSE(store.peek("media_descriptors", "f26"));
  EXPECT_FALSE(store.peek("media_descriptors", "expired"));
  EXPECT_FALSE(store.peek("media_descriptors", "bad"));
  EXPECT_EQ(store.count("media_descriptors"), 16u);
  size_t restored_lines = 0;
  for (const auto& e : logs.entries())
    if (e.message.starts_with("Restored media transfer descriptors from storage")) {
      ++restored_lines;
      // The count in the line is what was kept, 16, and not the 20 records found.
      EXPECT_EQ(e.message, "Restored media transfer descriptors from storage count=16");
    }
  EXPECT_EQ(restored_lines, 1u);

  store.list_error["media_descriptors"] = storage_error(StateStorageError::Kind::Corrupted, "x");
  auto failed = p.restore_media_descriptors(&store, c, lifetime_ms, now_ns);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "Failed to list media descriptors: Protocol state entry corrupted: x");
}

// Each media category logs its own lines: a descriptor that cannot be
// deleted keeps the descriptors' text, an inbound record its own.
TEST_F(PersistComponentTest, MediaRecordDeleteFailuresLogTheirCategorysText) {
  const int64_t now_ns = kPersistNow * 1'000'000'000;
  (void)p.records().store(store, "media_descriptors", "bad", as_bytes("{}"));
  (void)p.records().store(store, "inbound_media", "worse", as_bytes("[]"));
  // Both records are unreadable, so each restore tries to delete its own and is refused. A refused
  // delete is logged and does not fail the restore; the record stays and can be tried again at the
  // next launch.
  store.delete_error["media_descriptors"] = storage_error(StateStorageError::Kind::Delete, "busy");
  store.delete_error["inbound_media"] = storage_error(StateStorageError::Kind::Delete, "busy");
  ScopedLogCapture logs(LogLevel::Warn);
  LaunchDeleteBudget c;
  ASSERT_TRUE(p.restore_media_descriptors(&store, c, 604'800'000, now_ns).ok());
  ASSERT_TRUE(p.restore_inbound_records(&store, c, 604'800'000, now_ns).ok());
  EXPECT_EQ(count_logs(logs, "Failed to delete media descriptor key file_id=\"bad\""), 1u);
  EXPECT_EQ(count_logs(logs, "Failed to delete inbound transfer record file_id=\"worse\""), 1u);
  // A general text shared by both categories would show up here. Without the category in the line,
  // a reader of the log could not tell which record is stuck.
  EXPECT_EQ(count_logs(logs, "Failed to delete media transfer record"), 0u);
  EXPECT_TRUE(store.peek("media_descriptors", "bad"));
}

// An inbound record in each state reads back as written; of the files
// delivered only the newest are kept by a restore, the rest are deleted.
TEST_F(PersistComponentTest, InboundTransferRecordsRoundTripAndCompletedOnesAreCapped) {
  const int64_t now_ns = kPersistNow * 1'000'000'000;
  InboundTransferRecord r{"f1",
                          "bob",
                          "a.bin",
                          9,
                          "abc",
                          ContentType::Image,
                          now_ns - 1000,
                          DataPurpose{DataPurpose::Snapshot{"doc"}},
                          "demo.chat",
                          InboundTransferRecord::State::Lost,
                          1'700'000'000'123,
                          {}};
  // Runs the three states with and without the optional parts. The flag also decides whether
  // refused messages are listed, so the check on the text below can use it for both.
  for (auto state : {InboundTransferRecord::State::Receiving, InboundTransferRecord::State::Lost,
                     InboundTransferRecord::State::Completed}) {
    for (bool purpose : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << int(state) << (purpose ? " with" : " without") << " a purpose");
      InboundTransferRecord w = r;
      w.state = state;
      if (!purpose) {
        w.data_purpose.reset();
        w.app_id.reset();
      } else {
        w.refused_messages = {"0d6f1c2e-4b7a-4f1e-9a3c-2b8d5e6f7a81", "m2"};
      }
      const std::string json = persist::inbound_transfer_to_json(w);
      EXPECT_EQ(json.find("refused_messages") != std::string::npos, purpose)
          << "an empty list is left out";
      auto back = persist::inbound_transfer_from_json(as_bytes(json));
      ASSERT_TRUE(back.ok()) << back.error().to_string();
      EXPECT_EQ(back.value(), w);
    }
  }
  EXPECT_FALSE(persist::inbound_transfer_from_json(as_bytes("{\"file_id\":\"f1\"}")).ok());

  const size_t cap = ProtocolPersistence::kCompletedInboundKept;
  for (size_t i = 0; i < cap + 2; ++i) {
    InboundTransferRecord done = r;
    done.file_id = "done" + std::to_string(i);
    done.state = InboundTransferRecord::State::Completed;
    done.data_purpose.reset();
    // done0 is the newest, and each one after it is a millisecond older. With cap + 2 of them, the
    // last two, cap and cap + 1, are the ones to go.
    done.recorded_at_ns = now_ns - int64_t(i + 1) * 1'000'000;
    p.store_inbound_record(&store, done);
  }
  p.store_inbound_record(&store, r);
  LaunchDeleteBudget c;
  auto restored = p.restore_inbound_records(&store, c, 604'800'000, now_ns);
  ASSERT_TRUE(restored.ok());
  // The cap delivered records that stay, and the one lost record. It is counted on its own and
  // takes no place from the delivered ones.
  EXPECT_EQ(restored.value().size(), cap + 1);  // the lost one is never pruned
  // The two oldest delivered records go; the newest are kept.
  EXPECT_FALSE(store.peek("inbound_media", "done" + std::to_string(cap + 1)));
  EXPECT_FALSE(store.peek("inbound_media", "done" + std::to_string(cap)));
  EXPECT_TRUE(store.peek("inbound_media", "done" + std::to_string(cap - 1)));
  EXPECT_TRUE(store.peek("inbound_media", "done0"));
  EXPECT_TRUE(store.peek("inbound_media", "f1"));
}

// Sends reported lost are capped by a restore as they are while running:
// storage an earlier run left with more of them (or one whose deletions
// were refused) comes back with the newest only, the others deleted;
// transfers under way and delivered files are counted apart. The records
// come back oldest first.
TEST_F(PersistComponentTest, LostInboundRecordsAreCappedByARestore) {
  const int64_t now_ns = kPersistNow * 1'000'000'000;
  const size_t cap = ProtocolPersistence::kLostInboundKept;
  InboundTransferRecord r{"",
                          "bob",
                          "a.bin",
                          9,
                          "abc",
                          ContentType::File,
                          0,
                          std::nullopt,
                          std::nullopt,
                          InboundTransferRecord::State::Lost,
                          1,
                          {}};
  // Takes the age in milliseconds, so a larger age is an older record.
  auto put = [&](std::string id, InboundTransferRecord::State state, int64_t age_ms) {
    InboundTransferRecord w = r;
    w.file_id = std::move(id);
    w.state = state;
    w.recorded_at_ns = now_ns - age_ms * 1'000'000;
    p.store_inbound_record(&store, w);
  };
  for (size_t i = 0; i < cap + 3; ++i)
    put("lost" + std::to_string(i), InboundTransferRecord::State::Lost, int64_t(i) + 10);
  // Both are far older than the lost records, about 17 and 33 minutes against a few milliseconds.
  // If the states shared one cap by age, these two would be the first to go; that they stay shows
  // each state is counted apart.
  put("done", InboundTransferRecord::State::Completed, 1'000'000);
  put("open", InboundTransferRecord::State::Receiving, 2'000'000);
  LaunchDeleteBudget c;
  auto restored = p.restore_inbound_records(&store, c, 604'800'000, now_ns);
  ASSERT_TRUE(restored.ok());
  // cap lost records, the delivered one and the open one. The three oldest lost ones, numbered cap
  // to cap + 2, are deleted from storage too and not just left out of the result.
  EXPECT_EQ(restored.value().size(), cap + 2);
  for (size_t i = cap; i < cap + 3; ++i)
    EXPECT_FALSE(store.peek("inbound_media", "lost" + std::to_string(i))) << i;
  EXPECT_TRUE(store.peek("inbound_media", "lost" + std::to_string(cap - 1)));
  EXPECT_TRUE(store.peek("inbound_media", "lost0"));
  EXPECT_TRUE(store.peek("inbound_media", "done"));
  EXPECT_TRUE(store.peek("inbound_media", "open"));
  // Compares neighbours and not fixed positions, so the check holds whatever the cap is.
  for (size_t i = 1; i < restored.value().size(); ++i)
    EXPECT_LE(restored.value()[i - 1].recorded_at_ns, restored.value()[i].recorded_at_ns) << i;
}

}  // namespace
}  // namespace brenvik::testing
