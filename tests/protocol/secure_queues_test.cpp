// The queues and tables of secure messaging: the decryption queue's limits,
// policies, expiry and invariants; the session-pending queue's eviction and
// bounded expiry; the received key-package table; the Welcome tie-break.
#include <gtest/gtest.h>

#include <random>

#include "core_test_support.h"
#include "protocol/decrypt_queue/decryption_queue.h"
#include "protocol/key_packages/peer_key_packages.h"
#include "protocol/secure/inbound_sessions.h"
#include "protocol/session_pending/session_pending_queue.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace {

// Each call makes a new id, so equal contents still count as separate messages. With sender "p"
// the default message has a footprint of 1 + 2 + 10 = 13 bytes, far from any byte budget.
Message msg(const std::string& sender, size_t content_bytes = 10) {
  Message m;
  m.id = new_message_id();
  m.sender = sender;
  m.recipient = "me";
  m.content = std::string(content_bytes, 'x');
  return m;
}

// The global count of 10,000 is set well above what these tests queue, so that the per-peer limit
// is the one that trips. The byte budgets keep their defaults; a test that wants them or the
// global count tighter sets them on the result.
DecryptionQueueLimits limits(uint64_t per_peer, OverflowPolicy policy, uint64_t ttl_ms = 60'000) {
  DecryptionQueueLimits l;
  l.max_pending_per_peer = per_peer;
  l.max_pending_global = 10'000;
  l.pending_ttl_ms = ttl_ms;
  l.overflow_policy = policy;
  return l;
}

// Fills a peer to its limit of two and then offers a third message. An ordinary third one follows
// the policy: the oldest goes, or the newcomer is refused. One that exceeds the byte budget by
// itself is refused under both policies and evicts nothing, since no eviction could make room for
// it.
TEST(DecryptionQueueTest, LimitsPoliciesAndExpiry) {
  struct Case {
    std::string name;
    OverflowPolicy policy;
    size_t third_content;  // bytes of the third message's content
    bool third_inserted;
    std::optional<QueueLimit> refused_limit;
    std::optional<QueueLimit> evicted_limit;
    size_t left;
  };
  // sender "p" (1) + recipient "me" (2): a content of 4,194,302 bytes is a
  // footprint of 4,194,305, one over the per-peer byte budget.
  const std::vector<Case> cases{
      {"drop_oldest", OverflowPolicy::DropOldest, 10, true, std::nullopt, QueueLimit::PerPeer, 2},
      {"drop_newest", OverflowPolicy::DropNewest, 10, false, QueueLimit::PerPeer, std::nullopt, 2},
      {"too_large_oldest", OverflowPolicy::DropOldest, 4'194'302, false, QueueLimit::PerPeerBytes,
       std::nullopt, 2},
      {"too_large_newest", OverflowPolicy::DropNewest, 4'194'302, false, QueueLimit::PerPeerBytes,
       std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    DecryptionQueue q(clock);
    auto l = limits(2, c.policy);
    Message first = msg("p");
    ASSERT_TRUE(q.enqueue(l, "p", first, TransportType::Ble).inserted);
    ASSERT_TRUE(q.enqueue(l, "p", msg("p"), TransportType::Ble).inserted);
    auto out = q.enqueue(l, "p", msg("p", c.third_content), TransportType::Ble);
    EXPECT_EQ(out.inserted, c.third_inserted);
    EXPECT_EQ(out.refused.has_value(), c.refused_limit.has_value());
    if (out.refused) {
      EXPECT_EQ(out.refused->limit, *c.refused_limit);
    }
    // Under DropOldest the message pushed out must be the first one queued, and it comes back to
    // the caller whole, with the reason and the limit that caused it.
    if (c.evicted_limit) {
      ASSERT_EQ(out.dropped.size(), 1u);
      EXPECT_EQ(out.dropped[0].message.id, first.id);
      EXPECT_EQ(out.dropped[0].reason, QueueDropReason::OverflowDropOldest);
      EXPECT_EQ(out.dropped[0].limit, *c.evicted_limit);
    } else {
      EXPECT_TRUE(out.dropped.empty());
    }
    EXPECT_EQ(q.size(), c.left);
    EXPECT_EQ(q.counters().invariant_violations, 0u);
  }
}

// The two entries are queued 1 ms apart, so a single check sees both sides of the boundary: an age
// of 1000 ms is expired, an age of 999 ms is not.
TEST(DecryptionQueueTest, EntryExpiresAtExactlyItsTimeToLive) {
  ManualClock clock;
  DecryptionQueue q(clock);
  auto l = limits(10, OverflowPolicy::DropOldest, 1'000);
  ASSERT_TRUE(q.enqueue(l, "p", msg("p"), std::nullopt).inserted);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(q.enqueue(l, "p", msg("p"), std::nullopt).inserted);
  clock.advance(std::chrono::milliseconds(999));  // first at 1000 ms, second at 999 ms
  auto gone = q.evict_expired(l, "p", clock.monotonic());
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].reason, QueueDropReason::TtlExpired);
  EXPECT_EQ(q.size(), 1u);
}

// A rollback takes out exactly what came in after the snapshot: the
// entries queued before keep their place in the global order (the oldest
// is still swept first) and the counts and bytes are as before.
TEST(DecryptionQueueTest, RollbackTakesOutOnlyWhatCameAfterTheSnapshot) {
  ManualClock clock;
  DecryptionQueue q(clock);
  auto l = limits(10, OverflowPolicy::DropOldest, 1'000);
  Message first = msg("a"), second = msg("b");
  ASSERT_TRUE(q.enqueue(l, "a", first, std::nullopt).inserted);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(q.enqueue(l, "b", second, std::nullopt).inserted);
  const uint64_t bytes = q.bytes();
  q.snapshot();
  // Peers "a" and "b" already hold an entry and "c" holds none, so the rollback has to shorten two
  // existing queues and also remove a peer that came in after the snapshot.
  for (const char* peer : {"a", "b", "c"})
    ASSERT_TRUE(q.enqueue(l, peer, msg(peer), std::nullopt).inserted);
  q.rollback();
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.bytes(), bytes);
  EXPECT_EQ(q.peer_count("c"), 0u);
  EXPECT_TRUE(q.invariants_hold());
  // The first entry is now 1000 ms old and the second 999 ms, so the first alone is due. Had the
  // rollback lost its place at the front of the global order, the sweep would not return it.
  clock.advance(std::chrono::milliseconds(999));
  auto gone = q.sweep_expired(l, clock.monotonic(), 1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].message.id, first.id);
}

TEST(DecryptionQueueTest, SweepIsBounded) {
  ManualClock clock;
  DecryptionQueue q(clock);
  auto l = limits(1'000, OverflowPolicy::DropOldest, 1'000);
  // All hundred entries are queued at the same instant, spread over seven peers, so they fall due
  // together. The bound of 64 then counts across peers: 64 go in the first sweep and the other 36
  // in the second.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(q.enqueue(l, "p" + std::to_string(i % 7), msg("x"), std::nullopt).inserted);
  clock.advance(std::chrono::milliseconds(1'000));
  EXPECT_EQ(q.sweep_expired(l, clock.monotonic(), 64).size(), 64u);
  EXPECT_EQ(q.size(), 36u);
  EXPECT_EQ(q.sweep_expired(l, clock.monotonic(), 64).size(), 36u);
  EXPECT_EQ(q.size(), 0u);
}

TEST(DecryptionQueueTest, RandomRunKeepsInvariants) {
  ManualClock clock;
  DecryptionQueue q(clock);
  // A fixed seed gives the same run each time, so a failing step number can be reproduced. The
  // queue is shared by both policies: the second one starts with whatever the first left behind.
  std::mt19937 rng(7);
  for (OverflowPolicy policy : {OverflowPolicy::DropOldest, OverflowPolicy::DropNewest}) {
    DecryptionQueueLimits l = limits(5, policy, 500);
    // Six peers of five entries could hold 30, so a global count of 20 can be reached. Contents
    // run up to 299 bytes, a footprint of 303 with the ids, so seven large messages already exceed
    // 2,000 bytes and the byte limit is exercised too.
    l.max_pending_global = 20;
    l.max_pending_bytes_global = 2'000;
    for (int step = 0; step < 3'000; ++step) {
      const std::string peer = "p" + std::to_string(rng() % 6);
      // Two of the five outcomes enqueue, so that the queue tends to fill faster than single
      // drains empty it. The sweep bound can be drawn as 0, which covers a sweep that may take
      // nothing.
      switch (rng() % 5) {
        case 0:
        case 1:
          (void)q.enqueue(l, peer, msg(peer, rng() % 300), std::nullopt);
          break;
        case 2:
          (void)q.drain_for_peer(l, peer);
          break;
        case 3:
          (void)q.evict_expired(l, peer, clock.monotonic());
          break;
        case 4:
          (void)q.sweep_expired(l, clock.monotonic(), rng() % 8);
          break;
      }
      clock.advance(std::chrono::milliseconds(rng() % 40));
      // Checked after each step, not once at the end, so that a broken count is caught at the
      // operation that caused it. The per-peer limit is checked for the peer just touched.
      ASSERT_TRUE(q.invariants_hold()) << "step " << step;
      ASSERT_LE(q.size(), l.max_pending_global);
      ASSERT_LE(q.bytes(), l.max_pending_bytes_global);
      ASSERT_LE(q.peer_count(peer), l.max_pending_per_peer);
    }
  }
  EXPECT_EQ(q.counters().invariant_violations, 0u);
}

// ------------------------------------------------------ session-pending queue

PendingMessage pending(int64_t queued_s) {
  // The queue time is given in whole seconds by the caller, so a test decides age and order
  // without a clock.
  PendingMessage m;
  m.message_id = new_message_id();
  m.content = "hello";
  m.queued_at = UnixTime{queued_s, 0};
  return m;
}

TEST(SessionPendingQueueTest, SixtyFifthMessageEvictsTheOldest) {
  SessionPendingQueue q;
  std::vector<MessageId> ids;
  for (int i = 0; i < 64; ++i) {
    PendingMessage m = pending(1'000 + i);
    ids.push_back(m.message_id);
    EXPECT_TRUE(q.enqueue("bob", m, 60'000).empty());
  }
  // The new message is stamped far past the 60 s lifetime of the earlier ones, yet exactly one
  // leaves: enqueueing evicts by count, and expiry is a separate call.
  auto evicted = q.enqueue("bob", pending(2'000), 60'000);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].message.message_id, ids[0]);
  EXPECT_EQ(q.count_for("bob"), 64u);
}

TEST(SessionPendingQueueTest, GlobalEvictionTakesTheOldestByTimeThenIdText) {
  SessionPendingQueue q;
  PendingMessage x = pending(5), y = pending(5);
  // Both messages carry the same time and their ids are newly made, so which one sorts first
  // differs from run to run. The test works out the winner from the id text instead of relying on
  // the order of insertion.
  const bool x_first = display_message_id(x.message_id) < display_message_id(y.message_id);
  q.enqueue("r1", x, 60'000);
  q.enqueue("r2", y, 60'000);
  auto oldest = q.evict_oldest();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->message.message_id, x_first ? x.message_id : y.message_id);
  EXPECT_EQ(oldest->recipient, x_first ? "r1" : "r2");
}

TEST(SessionPendingQueueTest, ExpiryTakesAtMostSixtyFourPerCall) {
  SessionPendingQueue q;
  // Three recipients share the hundred messages, about 33 each, so none reaches its own limit of
  // 64 and nothing is evicted on the way in. The oldest is queued at 100 s with a lifetime of 1000
  // ms, hence the deadline of 101 s.
  for (int i = 0; i < 100; ++i) q.enqueue("r" + std::to_string(i % 3), pending(100 + i), 1'000);
  ASSERT_TRUE(q.deadline());
  EXPECT_EQ(q.deadline()->seconds, 101);
  const UnixTime now{10'000, 0};
  EXPECT_EQ(q.expire(now, 1'000).size(), 64u);
  EXPECT_EQ(q.size(), 36u);
  ASSERT_TRUE(q.deadline());  // still due: the rest goes on the next call
  EXPECT_EQ(q.expire(now, 1'000).size(), 36u);
  EXPECT_TRUE(q.empty());
  // An empty queue has no deadline, so there is nothing left to wake up for.
  EXPECT_FALSE(q.deadline());
}

TEST(SessionPendingQueueTest, PutBackRestoresThePreFlushOrder) {
  SessionPendingQueue q;
  PendingMessage m1 = pending(1), m2 = pending(2), m3 = pending(3);
  for (auto* m : {&m1, &m2, &m3}) q.enqueue("bob", *m, 60'000);
  auto taken = q.take("bob");
  const std::vector<MessageId> order{m1.message_id, m2.message_id, m3.message_id};
  q.enqueue("bob", m2, 60'000);  // re-queued during the flush
  // The messages are handed back in the wrong order and m2 is already in the queue again. The
  // order list decides the result: m3 and m1 are placed around m2 and the queue reads m1, m2, m3.
  q.put_back("bob", {m3, m1}, order, 60'000);
  std::vector<MessageId> now;
  for (const auto& [r, m] : q.entries()) now.push_back(m->message_id);
  EXPECT_EQ(now, order);
}

class SessionPendingCore : public CoreFixture {};

// Takes the same queue through the core, to show that a message leaving it by eviction or by age
// reaches the host as a MessageFailed event with a reason of its own.
TEST_F(SessionPendingCore, EvictionAndExpiryAreReportedAsFailures) {
  make_core();
  start();
  PrepareRequest req;
  req.recipient = "bob";
  req.content = "hi";
  req.source_event = "send_message_session_pending";
  std::vector<MessageId> ids;
  // One more than a recipient may have waiting, so the 65th call still succeeds and the first
  // message pays for it.
  for (int i = 0; i < 65; ++i) {
    auto id = ProtocolCoreTestAccess::enqueue_session_pending(*core, req);
    ASSERT_TRUE(id.ok()) << id.error().message();
    ids.push_back(*id);
  }
  auto failed = events_of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "Pending session queue capacity exceeded");
  EXPECT_EQ(failed[0].message_id, display_message_id(ids[0]));

  advance_ms(int64_t(core->config().retry.pending_message_max_lifetime_ms));
  // The expiry call takes its time as an argument, in seconds and nanoseconds, so the clock's
  // single nanosecond count is split in two.
  const int64_t ns = clock.wall_unix_ns();
  ProtocolCoreTestAccess::secure(*core).expire_session_pending(
      UnixTime{ns / 1'000'000'000, uint32_t(ns % 1'000'000'000)});
  failed = events_of<event::MessageFailed>();
  // The events add up over the whole test: one eviction from before plus 64 expiries, which is
  // also the most that a single expiry call takes.
  ASSERT_EQ(failed.size(), 65u);
  EXPECT_EQ(failed.back().reason, "Pending session lifetime exceeded");
  EXPECT_TRUE(ProtocolCoreTestAccess::session_pending(*core).empty());
}

// --------------------------------------------------------- key-package table

TEST(PeerKeyPackagesTest, FullTableEvictsTheSoonestToExpire) {
  PeerKeyPackages t;
  // 7919 shares no factor with 1000, so the expiries are the thousand different values from 5,000
  // to 5,999 in scrambled order. No two tie, and the order of insertion says nothing about which
  // expires first.
  for (uint64_t i = 0; i < 1000; ++i)
    EXPECT_FALSE(t.put("p" + std::to_string(i), {{1}, 5'000 + (i * 7919) % 1000}));
  std::string soonest;
  uint64_t soonest_at = UINT64_MAX;
  for (const auto& [peer, kp] : t.entries())
    if (kp.local_expires_at_ms < soonest_at) soonest_at = kp.local_expires_at_ms, soonest = peer;
  // The same peer replaces without eviction.
  EXPECT_FALSE(t.put("p3", {{2}, 1}));
  EXPECT_EQ(t.find("p3")->key_package_data, Bytes{2});
  // p3 now expires soonest: a new peer evicts exactly it.
  auto evicted = t.put("new", {{3}, 9'999});
  ASSERT_TRUE(evicted);
  EXPECT_EQ(*evicted, "p3");
  EXPECT_EQ(t.size(), 1000u);
  EXPECT_EQ(t.find("p3"), nullptr);
}

// Re-key windows run on the wall clock: 30 s from an allowed re-key, open
// again at exactly 30 s; a new peer meeting 1000 windows empties the table.
TEST(PeerKeyPackagesTest, RekeyWindowsAndTheirCap) {
  PeerKeyPackages t;
  const int64_t t0 = 1'700'000'000'000;
  EXPECT_TRUE(t.take_rekey_window("p", t0));
  EXPECT_FALSE(t.take_rekey_window("p", t0 + 10'000));
  EXPECT_FALSE(t.take_rekey_window("p", t0 + 29'999));
  // This allowed re-key opens a new window of its own from t0 + 30 s. Without the release on the
  // next line, the request 1 ms later would be refused.
  EXPECT_TRUE(t.take_rekey_window("p", t0 + 30'000));
  t.release_rekey_window("p");
  EXPECT_TRUE(t.take_rekey_window("p", t0 + 30'001)) << "a window given back";

  // With "p" these 999 peers make exactly 1000 windows, the most the table holds before a new peer
  // clears it.
  for (int i = 1; i < 1000; ++i) EXPECT_TRUE(t.take_rekey_window("q" + std::to_string(i), t0));
  ASSERT_EQ(t.rekey_window_count(), 1000u);
  EXPECT_FALSE(t.take_rekey_window("q1", t0 + 1)) << "a held peer is not a new one";
  EXPECT_EQ(t.rekey_window_count(), 1000u);
  // The table is emptied first and then takes the new peer's window, which leaves a count of 1.
  // The price is that "q1" may re-key again 2 ms after its last time.
  EXPECT_TRUE(t.take_rekey_window("new", t0 + 1));
  EXPECT_EQ(t.rekey_window_count(), 1u);
  EXPECT_TRUE(t.take_rekey_window("q1", t0 + 2)) << "its window went with the table";
}

TEST(PeerKeyPackagesTest, LocalLifetimeAndCapabilityRecord) {
  // A lifetime of 0 falls back to 30 days (2,592,000,000 ms), and 1 ms less than that is kept as
  // given.
  EXPECT_EQ(PeerKeyPackages::local_lifetime_ms(0), 2'592'000'000u);
  EXPECT_EQ(PeerKeyPackages::local_lifetime_ms(2'591'999'999), 2'591'999'999u);
  EXPECT_EQ(PeerKeyPackages::local_lifetime_ms(2'592'000'000), 2'592'000'000u);
  KeyPackagePayload p;
  p.env_versions = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto rec = PeerKeyPackages::capability_record(p, std::string(64, 'A'));
  // Ten announced versions are cut to eight. The key is kept only as 64 hex digits and stored in
  // lower case; a wrong length or a "g" leaves the field empty, without failing the record.
  EXPECT_EQ(rec.env_versions.size(), 8u);
  EXPECT_EQ(rec.nostr_pubkey, std::string(64, 'a'));
  EXPECT_FALSE(PeerKeyPackages::capability_record(p, std::string(63, 'a')).nostr_pubkey);
  EXPECT_FALSE(PeerKeyPackages::capability_record(p, std::string(63, 'a') + "g").nostr_pubkey);
}

// A group's attestation counts at once for what the peer did not announce
// itself, and the peer's next key package replaces it.
TEST(PeerKeyPackagesTest, AttestationsCountAtOnceUntilThePeerAnnouncesAgain) {
  const PeerKeyPackages::Switches on{true, true, true};
  KeyPackagePayload none;
  KeyPackagePayload data_v2;
  data_v2.data_versions = {1, 2};
  PeerKeyPackages t;
  // The return value tells whether the attestation is to be stored, not whether it counts: with
  // the switches off it is still true while the lookups answer false.
  EXPECT_TRUE(t.attest_data("p", {2, 6}, on));
  EXPECT_TRUE(t.data_attested("p", 2));
  EXPECT_TRUE(t.data_attested("p", 6));
  EXPECT_TRUE(t.attest_rich("p", {1}, on));
  EXPECT_TRUE(t.rich_known("p"));
  EXPECT_FALSE(t.rich_capable("p")) << "the 1:1 road reads announcements only";
  // An announcement that lists no versions is still an announcement, so it wipes what the group
  // had attested for this peer.
  t.record_capabilities("p", none, on);
  EXPECT_FALSE(t.rich_known("p"));
  EXPECT_FALSE(t.data_attested("p", 2));
  EXPECT_FALSE(t.data_attested("p", 6));

  EXPECT_FALSE(t.attest_rich("p", {2}, on)) << "without version 1";
  EXPECT_FALSE(t.attest_data("p", {6}, on)) << "without version 2";
  EXPECT_FALSE(t.rich_known("p"));
  EXPECT_FALSE(t.data_attested("p", 6));

  // Switches off: nothing counts, but the attestation is still to be stored.
  EXPECT_TRUE(t.attest_rich("p", {1}, {}));
  EXPECT_TRUE(t.attest_data("p", {2}, {}));
  EXPECT_FALSE(t.rich_known("p"));
  EXPECT_FALSE(t.data_attested("p", 2));

  // What the peer announced itself is not overridden or restated.
  t.record_capabilities("p", data_v2, on);
  // The peer has announced data versions itself, so the group's list is refused as a whole:
  // version 6, which the peer did not name, is not added either.
  EXPECT_FALSE(t.attest_data("p", {2, 6}, on));
  EXPECT_FALSE(t.data_attested("p", 6));
}

TEST(PeerKeyPackagesTest, PushLogIsClearedWholeWhenFull) {
  PeerKeyPackages t;
  for (int i = 0; i < 1000; ++i) t.note_push("p" + std::to_string(i), MonoTime{}, false);
  // "p1" is already in the full log, so noting it again changes nothing in size. Only a peer not
  // yet in it triggers the clearing, after which the log holds that peer alone.
  t.note_push("p1", MonoTime{}, false);
  EXPECT_EQ(t.push_log_size(), 1000u);
  t.note_push("p1001", MonoTime{}, false);
  EXPECT_EQ(t.push_log_size(), 1u);
}

// Swapping the two ids swaps the answer, so two devices that each compare their own id with the
// other's agree on one winner without a further message. Equal ids give no winner.
TEST(WelcomeTieBreakTest, GreaterAdoptsEqualKeeps) {
  EXPECT_TRUE(local_id_wins_tiebreak("bob", "alice"));
  EXPECT_FALSE(local_id_wins_tiebreak("alice", "bob"));
  EXPECT_FALSE(local_id_wins_tiebreak("alice", "alice"));
  EXPECT_FALSE(local_id_wins_tiebreak("ali", "alice"));  // a prefix is smaller
}

}  // namespace
}  // namespace brenvik::testing
