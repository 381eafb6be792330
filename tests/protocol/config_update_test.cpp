/*
 * Runs configuration updates against real acknowledgement, retry and dedup components and checks
 * what each change does to work already in progress. A fixture wires one `ConfigUpdates` to a
 * shared config record, the components built from it, and a recorder standing in for the
 * session-pending queue. The tests start waits or schedule retries, apply an update, then move a
 * manual clock to the exact millisecond at which something should fall due. Refused updates are
 * checked on both sides: the shared record and the running component must still hold the old
 * values. The last test covers the battery reading by itself, without the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_support.h"
#include "message_model/message.h"
#include "protocol/config/config_updates.h"
#include "protocol/persist/persistence.h"
#include "util/log.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;

// Records what a retry update asks of the session-pending queue.
class RecordingSessionPending final : public SessionPendingLifetime {
 public:
  void recompute_deadline(uint64_t max_lifetime_ms) override {
    calls.push_back("deadline " + std::to_string(max_lifetime_ms));
  }
  void expire(int64_t now_unix_ms) override {
    calls.push_back("expire " + std::to_string(now_unix_ms));
  }
  // Both overrides append to this one list, so a test can check the order of the two calls as well
  // as their arguments.
  std::vector<std::string> calls;
};

// Sender and app id match those of `valid_protocol_config()`, so the message looks like one from
// the local user.
Message message_to(const std::string& recipient,
                   MessagePriority priority = MessagePriority::Medium) {
  return MessageBuilder("alice", recipient, "com.example.chat").with_priority(priority).build();
}

class ConfigUpdateTest : public ::testing::Test {
 protected:
  ConfigUpdateTest()
      : config(testing::valid_protocol_config()),
        acks(config.ack.default_timeout_ms, config.ack.max_pending_acks, clock),
        retries(config.retry, clock),
        dedup(config.reliability.dedup, clock),
        updates(ConfigTargets{config, acks, retries, dedup,
                              [this] { persist.note_seen_set_change(); }, session_pending, clock}) {
  }

  // Declared first because the acknowledgement table, retry queue and deduplicator are built with
  // it. Members are initialised in declaration order, whatever the order of the initialiser list.
  ManualClock clock;
  // Has to precede the components below, whose constructors read their starting values from it.
  ProtocolConfig config;
  AckManager acks;
  RetryQueue retries;
  Deduplicator dedup;
  persist::ProtocolPersistence persist{MonoTime{}};
  RecordingSessionPending session_pending;
  // Has to stay last: it is constructed from the members above, including `persist` and
  // `session_pending`, which the initialiser list does not name.
  ConfigUpdates updates;
};

TEST_F(ConfigUpdateTest, RefusedAckUpdateChangesNothing) {
  const Message m = message_to("bob");
  ASSERT_TRUE(acks.track(m.id).ok());
  const AckConfig before = config.ack;

  // Only the time-out is at fault here. The capacity of 10 must not be applied by itself, which is
  // why both values are checked below, in the record and in the table.
  auto r = updates.update_ack_config(0, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            ProtocolError::invalid_config("ack.default_timeout_ms must be greater than 0"));
  EXPECT_EQ(config.ack, before);
  EXPECT_TRUE(acks.is_pending(m.id));
  EXPECT_EQ(acks.default_timeout_ms(), before.default_timeout_ms);
  EXPECT_EQ(acks.max_pending_acks(), before.max_pending_acks);
}

TEST_F(ConfigUpdateTest, AckWaitInFlightIsStillTimedOutAndSettledAfterAnUpdate) {
  const Message m = message_to("bob");
  ASSERT_TRUE(acks.track(m.id).ok());  // waits 10 s under the running default
  clock.advance(1s);

  ASSERT_TRUE(updates.update_ack_config(2'000, 500).ok());
  EXPECT_EQ(config.ack, (AckConfig{2'000, 500}));
  ASSERT_TRUE(acks.is_pending(m.id));

  // The wait keeps the time-out it was started with.
  clock.advance(8'999ms);
  // 1 s before the update plus 8.999 s after it makes 9.999 s, 1 ms short of the original 10 s.
  // Had the wait taken on the new 2 s default, it would have run out here.
  EXPECT_TRUE(acks.check_timeouts().empty());
  clock.advance(1ms);
  auto timed_out = acks.check_timeouts();
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].message_id, m.id);

  // The resend is awaited again and the acknowledgement settles it.
  acks.record_resend(m.id);
  auto settled = acks.acknowledge(m.id);
  ASSERT_TRUE(settled.has_value());
  // Counts resends, not the first send: `record_resend` was called once.
  EXPECT_EQ(settled->attempts, 1u);

  // Waits started after the update get the new default.
  const Message later = message_to("carol");
  ASSERT_TRUE(acks.track(later.id).ok());
  EXPECT_EQ(acks.get(later.id)->timeout_ms, 2'000u);
}

TEST_F(ConfigUpdateTest, UnchangedAckValuesKeepEveryWait) {
  std::vector<MessageId> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(message_to("bob").id);
    ASSERT_TRUE(acks.track(ids.back()).ok());
  }
  ASSERT_TRUE(
      updates.update_ack_config(config.ack.default_timeout_ms, config.ack.max_pending_acks).ok());
  for (const MessageId& id : ids) EXPECT_TRUE(acks.is_pending(id));
}

TEST_F(ConfigUpdateTest, LowerAckCapacityDropsTheWaitsEvictionWouldGiveUpFirst) {
  const MessageId reported = message_to("a").id;
  // Given its own 1 s time-out so that it runs out before the other waits are started. A timed-out
  // wait stays in the table, so it still takes up room when the capacity is lowered.
  ASSERT_TRUE(acks.track_with_priority(reported, 1'000, MessagePriority::Critical).ok());
  clock.advance(1s);
  ASSERT_EQ(acks.check_timeouts().size(), 1u);  // reported: first to go despite its priority

  const MessageId low = message_to("b").id;
  const MessageId high_old = message_to("c").id;
  const MessageId high_new = message_to("d").id;
  ASSERT_TRUE(acks.track_with_priority(low, std::nullopt, MessagePriority::Low).ok());
  // The 1 ms steps give the two High waits different start times, so age can decide between equal
  // priorities.
  clock.advance(1ms);
  ASSERT_TRUE(acks.track_with_priority(high_old, std::nullopt, MessagePriority::High).ok());
  clock.advance(1ms);
  ASSERT_TRUE(acks.track_with_priority(high_new, std::nullopt, MessagePriority::High).ok());

  ScopedLogCapture logs(LogLevel::Warn);
  ASSERT_TRUE(updates.update_ack_config(10'000, 1).ok());
  EXPECT_EQ(acks.size(), 1u);
  // Four waits must shrink to one. The reported one goes, then the Low one, then the older of the
  // two High ones, leaving the newest High wait.
  EXPECT_TRUE(acks.is_pending(high_new));

  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  // All three drops are summed up in a single warning, not logged one by one.
  EXPECT_NE(entries[0].message.find("dropped=3"), std::string::npos) << entries[0].message;
}

TEST_F(ConfigUpdateTest, RefusedRetryUpdateKeepsEveryScheduledRetry) {
  ASSERT_TRUE(retries.schedule_backoff(message_to("bob"), 0).has_value());
  ASSERT_TRUE(retries.schedule_backoff(message_to("carol"), 2).has_value());
  const RetryConfig before = config.retry;

  RetryConfig bad = config.retry;
  bad.initial_delay_ms = 2'000;
  bad.max_delay_ms = 1'000;
  auto r = updates.update_retry_config(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            ProtocolError::invalid_config("retry.initial_delay_ms must be <= retry.max_delay_ms"));
  EXPECT_EQ(retries.size(), 2u);
  EXPECT_EQ(config.retry, before);
  EXPECT_EQ(retries.config(), before);
  // The refusal must come before the session-pending queue is touched, or messages there could
  // expire under settings that were not accepted.
  EXPECT_TRUE(session_pending.calls.empty());
}

TEST_F(ConfigUpdateTest, MessageInFlightIsRetriedAndSettledAcrossBothUpdates) {
  const Message m = message_to("bob", MessagePriority::High);
  ASSERT_TRUE(acks.track(m.id).ok());
  clock.advance(10s);
  ASSERT_EQ(acks.check_timeouts().size(), 1u);
  // The delay doubles with the attempt number from a 1 s start: 1 s × 2^3 = 8 s.
  ASSERT_TRUE(retries.schedule_backoff(m, 3).has_value());  // due in 8 s

  RetryConfig faster = config.retry;
  faster.initial_delay_ms = 500;
  faster.max_retries = 3;
  ASSERT_TRUE(updates.update_retry_config(faster).ok());
  ASSERT_TRUE(updates.update_ack_config(5'000, 100).ok());
  EXPECT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries.config(), faster);
  EXPECT_EQ(config.retry, faster);

  clock.advance(7'999ms);
  // With the new 500 ms start, attempt 3 would wait only 4 s. Nothing is due at 7.999 s, so the
  // retry kept the time it was given when scheduled.
  EXPECT_FALSE(retries.pop_due().has_value());
  clock.advance(1ms);
  auto due = retries.pop_due();
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->message.id, m.id);
  EXPECT_EQ(due->attempt, 3u);

  // Works only if the wait that timed out before the updates is still in the table; the new
  // capacity of 100 leaves room for it.
  acks.record_resend(m.id);
  ASSERT_TRUE(acks.acknowledge(m.id).has_value());
  EXPECT_EQ(acks.size(), 0u);
  EXPECT_EQ(retries.size(), 0u);
}

TEST_F(ConfigUpdateTest, LoweredRetryCeilingBringsLaterRetriesForward) {
  const Message far = message_to("bob");
  const Message near = message_to("carol");
  ASSERT_TRUE(retries.schedule_backoff(far, 8).has_value());  // 256 s
  ASSERT_TRUE(retries.schedule(near, 1, 2'000).has_value());  // 2 s

  RetryConfig capped = config.retry;
  capped.max_delay_ms = 10'000;
  // The 10 s ceiling pulls the 256 s retry in to 10 s and leaves the 2 s one alone, being already
  // below it.
  ASSERT_TRUE(updates.update_retry_config(capped).ok());

  clock.advance(2s);
  auto first = retries.pop_due();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message.id, near.id);
  clock.advance(7'999ms);
  // 2 s + 7.999 s = 9.999 s since the update, 1 ms before the lowered ceiling.
  EXPECT_FALSE(retries.pop_due().has_value());
  clock.advance(1ms);
  auto second = retries.pop_due();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->message.id, far.id);
  // Moving the due time must not reset the attempt number, which counts towards the retry limit.
  EXPECT_EQ(second->attempt, 8u);
}

TEST_F(ConfigUpdateTest, RetryUpdateExpiresSessionPendingUnderTheNewLifetime) {
  RetryConfig shorter = config.retry;
  shorter.pending_message_max_lifetime_ms = 60'000;
  ASSERT_TRUE(updates.update_retry_config(shorter).ok());
  // The deadline has to be recomputed first, otherwise `expire` would judge messages by the old
  // lifetime. The manual clock has not moved, so reading it here gives the time the update passed
  // on.
  EXPECT_EQ(session_pending.calls,
            (std::vector<std::string>{"deadline 60000",
                                      "expire " + std::to_string(clock.wall_unix_ms())}));
}

TEST_F(ConfigUpdateTest, DedupUpdateRebuildsAndMarksTheSeenSetForPersistence) {
  // True means the id was new; the call also records it, which the duplicate check after the
  // rebuild relies on.
  ASSERT_TRUE(dedup.check_seen("11111111-1111-4111-8111-111111111111"));
  DedupConfig smaller = config.reliability.dedup;
  smaller.max_tracked_messages = 100;
  ASSERT_TRUE(updates.update_dedup_config(smaller).ok());
  EXPECT_EQ(dedup.config(), smaller);
  EXPECT_EQ(config.reliability.dedup, smaller);
  EXPECT_EQ(persist.seen_set_changes(), 1u);
  EXPECT_TRUE(dedup.is_duplicate("11111111-1111-4111-8111-111111111111"));

  persist.TEST_set_seen_set_changes(UINT32_MAX);
  ASSERT_TRUE(updates.update_dedup_config(smaller).ok());
  // The count stays at its maximum; wrapping to 0 would read as no change at all.
  EXPECT_EQ(persist.seen_set_changes(), UINT32_MAX);
}

TEST_F(ConfigUpdateTest, RefusedDedupUpdateChangesNothing) {
  const DedupConfig before = config.reliability.dedup;
  DedupConfig bad = before;
  bad.use_bloom_filter = true;
  bad.bloom_hash_count = 0;
  auto r = updates.update_dedup_config(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ProtocolError::invalid_config(
                           "reliability.dedup.bloom_hash_count must be greater than 0"));
  EXPECT_EQ(dedup.config(), before);
  EXPECT_EQ(config.reliability.dedup, before);
  EXPECT_EQ(persist.seen_set_changes(), 0u);
}

TEST_F(ConfigUpdateTest, RelayPriorityKeepsTheOtherRelayFields) {
  ASSERT_TRUE(updates.update_relay_config(RelayConfig{45, false, RelayPriority::Normal}).ok());
  ASSERT_TRUE(updates.set_relay_priority(RelayPriority::High).ok());
  // 45 and false come from the earlier update, so setting the priority must start from the running
  // relay settings, not from defaults.
  EXPECT_EQ(config.relay, (RelayConfig{45, false, RelayPriority::High}));
}

TEST_F(ConfigUpdateTest, RelayUpdateFailsOnlyWhenTheRestOfTheRecordIsInvalid) {
  config.initial_ttl = 0;  // the running record went bad elsewhere
  const RelayConfig before = config.relay;
  auto r = updates.update_relay_config(RelayConfig{0, false, RelayPriority::Low});
  ASSERT_FALSE(r.ok());
  // The error names `initial_ttl`, not the relay's own 0: the whole record is validated with the
  // new relay settings in it, and a failure leaves the old ones in place.
  EXPECT_EQ(r.error(), ProtocolError::invalid_config("initial_ttl must be greater than 0"));
  EXPECT_EQ(config.relay, before);
}

TEST(BatteryStatusTest, LevelCappedAtOneHundred) {
  struct Case {
    uint8_t level;
    bool charging;
    BatteryReading expected;
  };
  const Case cases[] = {
      {250, false, {true, 100, false}},
      {100, true, {true, 100, true}},
      {40, true, {true, 40, true}},
      {0, false, {true, 0, false}},
  };
  for (const Case& c : cases) {
    BatteryReading r;
    set_battery_status(r, c.level, c.charging);
    // The cast makes a failure print the level as a number; a `uint8_t` would be streamed as a
    // character.
    EXPECT_EQ(r, c.expected) << int(c.level);
  }
}

}  // namespace
}  // namespace brenvik
