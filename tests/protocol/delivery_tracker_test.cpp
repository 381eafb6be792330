// The delivery tracker on a manual clock: each step that changes the
// user-message table writes its stored record through (chunks never have
// one), settling ends the retry slot and the wait with the entry, and the
// due work reports only what fell due.
#include "protocol/delivery/delivery_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
