// The delivery tracker on a manual clock: each step that changes the
// user-message table writes its stored record through (chunks never have
// one), settling ends the retry slot and the wait with the entry, and the
// due work reports only what fell due.
#include "protocol/delivery/delivery_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/persist/outbox_record.h"
#include "util/uuid.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;

Message acked(ContentType type = ContentType::Text) {
  Message m;
  m.id = MessageId{Uuid::random_v4().bytes};
  m.recipient = "bob";
  m.requires_ack = true;
  m.content_type = type;
  return m;
}

class DeliveryTrackerTest : public ::testing::Test {
 protected:
  // "store <attempts>" or "erase", per call, in order.
  std::vector<std::string> log;
  ManualClock clock;
  DeliveryTracker tracker{
      1'000, 10, RetryConfig{}, clock,
      OutboxRecordHooks{[this](const OutboxEntry& e) {
                          log.push_back("store " + std::to_string(e.attempt_count) +
                                        (e.relay_pushed ? " pushed" : ""));
                          return true;
                        },
                        [this](const OutboxEntry&) { log.push_back("erase"); }}};
};

TEST_F(DeliveryTrackerTest, EveryChangeOfAUserEntryReachesItsRecord) {
  const Message m = acked();
  tracker.admit(m);
  tracker.admit(m);  // already there: nothing new to store
  tracker.record_send(m, TransportType::Ble, 1);
  tracker.mark_relay_pushed(m.id);
  EXPECT_TRUE(tracker.clear(m.id));
  EXPECT_FALSE(tracker.clear(m.id));
  EXPECT_EQ(log, (std::vector<std::string>{"store 0", "store 1", "store 1 pushed", "erase"}));
}

// A copy a neighbour took may be under way long after the sender's own
// tries: its time reaches the record before the copy leaves, and a tracker
// restored from that record still waits for it.
TEST_F(DeliveryTrackerTest, ACopyANeighbourTookIsWaitedForAfterARestore) {
  Message m = acked();
  m.sender = "alice";
  m.app_id = "chat";
  tracker.record_send(m, TransportType::Ble, 1);
  log.clear();
  tracker.note_handed(m.id, 3);
  const int64_t until = tracker.copy_out_until(m.id);
  EXPECT_GT(until, clock.wall_unix_ns() + int64_t(10'000) * 1'000'000)
      << "a relayed copy lives longer than a wait for one carried straight";
  EXPECT_EQ(log, (std::vector<std::string>{"store 1"}));
  tracker.note_handed(m.id, 3);  // the same time: nothing new to store
  EXPECT_EQ(log.size(), 1u);
  clock.advance(5s);
  tracker.note_handed(m.id, 3);
  EXPECT_EQ(log.size(), 2u) << "a later copy moves the stored time on";

  const OutboxEntry* e = tracker.entry(m.id);
  ASSERT_NE(e, nullptr);
  const std::string json = persist::outbox_entry_to_json(*e);
  DeliveryTracker restored{1'000, 10, RetryConfig{}, clock, OutboxRecordHooks{}};
  auto record = persist::outbox_record_from_json(as_bytes(json));
  ASSERT_TRUE(record.ok()) << record.error().to_string() << json;
  restored.restore_outbox(
      [&](Outbox& outbox) { outbox.restore_entry(std::move(record).value().to_entry()); });
  EXPECT_EQ(restored.copy_out_until(m.id), tracker.copy_out_until(m.id));
}

TEST_F(DeliveryTrackerTest, ChunksAreNeverStored) {
  const Message chunk = acked(ContentType::FileChunk);
  tracker.admit(chunk);
  tracker.record_send(chunk, TransportType::Ble, 1);
  EXPECT_TRUE(log.empty());
  ASSERT_TRUE(tracker.clear(chunk.id));
  // Whether a removed entry had a record is the hook's to decide.
  EXPECT_EQ(log, (std::vector<std::string>{"erase"}));
}

TEST_F(DeliveryTrackerTest, SettlingEndsTheRetrySlotAndTheWait) {
  const Message m = acked();
  tracker.record_send(m, TransportType::Ble, 1);
  ASSERT_TRUE(tracker.wait_for_ack(m).ok());
  ASSERT_TRUE(tracker.schedule_retry(m, 1, 5'000));
  ASSERT_TRUE(tracker.settle(m.id));
  EXPECT_FALSE(tracker.awaiting_ack(m.id));
  EXPECT_EQ(tracker.retry_count(), 0u);
  EXPECT_FALSE(tracker.entry(m.id));
  EXPECT_EQ(log.back(), "erase");
}

TEST_F(DeliveryTrackerTest, DueWorkReportsOnlyWhatFellDue) {
  const Message waiting = acked();
  const Message idle = acked();
  tracker.record_send(waiting, TransportType::Ble, 1);
  tracker.record_send(idle, TransportType::Ble, 1);
  ASSERT_TRUE(tracker.wait_for_ack(waiting).ok());
  constexpr uint64_t kLifetimeMs = 60'000;
  EXPECT_TRUE(tracker.ack_timeouts().empty());
  EXPECT_TRUE(tracker.expiring_entries(clock.wall_unix_ns(), kLifetimeMs).empty());
  clock.advance(1s);
  ASSERT_EQ(tracker.ack_timeouts().size(), 1u);
  EXPECT_TRUE(tracker.ack_timeouts().empty()) << "a time-out is reported once";
  clock.advance(60s);
  // Past the lifetime: the entry whose wait still runs (reported, not yet
  // forgotten) stays.
  auto expiring = tracker.expiring_entries(clock.wall_unix_ns(), kLifetimeMs);
  ASSERT_EQ(expiring.size(), 1u);
  EXPECT_EQ(expiring[0].id, idle.id);
  EXPECT_EQ(tracker.forget_timed_out_acks(61s), 1u);
  EXPECT_EQ(tracker.expiring_entries(clock.wall_unix_ns(), kLifetimeMs).size(), 2u);
}

}  // namespace
}  // namespace brenvik
