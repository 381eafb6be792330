#include "reliability/ack_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include "util/log.h"

namespace brenvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

MessageId id_n(uint8_t n) {
  MessageId id;
  id.bytes[15] = n;
  id.bytes[0] = 0x40;
  return id;
}

TEST(AckManagerTest, FullTableOfMediumWaits) {
  ManualClock clock;
  AckManager acks(10'000, 2, clock);
  ASSERT_TRUE(acks.track(id_n(1)).ok());
  clock.advance(milliseconds(5));
  ASSERT_TRUE(acks.track(id_n(2)).ok());

  ScopedLogCapture cap;
  auto refused = acks.track(id_n(3));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Maximum pending ACKs limit reached (no lower priority ACKs to evict)");
  EXPECT_EQ(acks.refused_tracks(), 1u);
  bool warned = false;
  for (auto& e : cap.entries()) warned |= e.level == LogLevel::Warn;
  EXPECT_TRUE(warned);
  EXPECT_EQ(acks.size(), 2u);

  // A higher priority evicts the medium wait with the earlier send.
  auto high = acks.track_with_priority(id_n(4), std::nullopt, MessagePriority::High);
  ASSERT_TRUE(high.ok());
  ASSERT_TRUE(high.value());
  EXPECT_EQ(high.value()->message_id, id_n(1));
  EXPECT_EQ(high.value()->priority, MessagePriority::Medium);
  EXPECT_FALSE(high.value()->was_timed_out);
  EXPECT_FALSE(acks.is_pending(id_n(1)));
}

TEST(AckManagerTest, ReportedTimeoutsMakeRoomBeforeRefusing) {
  ManualClock clock;
  AckManager acks(1'000, 2, clock);
  ASSERT_TRUE(acks.track(id_n(1)).ok());
  clock.advance(milliseconds(10));
  ASSERT_TRUE(acks.track(id_n(2)).ok());
  clock.advance(milliseconds(1'000));
  // Both waits have run out but the tick has not looked yet: they must not
  // vanish before their time-out is reported, so the track is refused.
  EXPECT_FALSE(acks.track_with_priority(id_n(3), std::nullopt, MessagePriority::Critical).ok());
  auto reported = acks.check_timeouts();
  EXPECT_EQ(reported.size(), 2u);
  // Now the oldest reported wait gives way, even to a medium track.
  auto r = acks.track(id_n(3));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value());
  EXPECT_EQ(r.value()->message_id, id_n(1));
  EXPECT_TRUE(r.value()->was_timed_out);
  EXPECT_EQ(acks.size(), 2u);
}

TEST(AckManagerTest, RetrackResetsTheEntry) {
  ManualClock clock;
  AckManager acks(1'000, 10, clock);
  ASSERT_TRUE(acks.track(id_n(1)).ok());
  acks.set_attempts(id_n(1), 4);
  clock.advance(seconds(2));
  ASSERT_EQ(acks.check_timeouts().size(), 1u);
  ASSERT_TRUE(acks.track(id_n(1), 5'000).ok());
  auto a = acks.get(id_n(1)).value();
  EXPECT_EQ(a.attempts, 0u);
  EXPECT_FALSE(a.timed_out);
  EXPECT_EQ(a.timeout_ms, 5'000u);
  EXPECT_EQ(a.sent_at_ns, clock.wall_unix_ns());
  EXPECT_EQ(acks.size(), 1u);
}

TEST(AckManagerTest, TimeoutBoundaryReportedOnceAndRearmedByResend) {
  ManualClock clock;
  AckManager acks(10'000, 10, clock);
  ASSERT_TRUE(acks.track(id_n(1)).ok());
  clock.advance(milliseconds(9'999));
  EXPECT_TRUE(acks.check_timeouts().empty());
  clock.advance(milliseconds(1));
  auto t = acks.check_timeouts();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t[0].timed_out);
  EXPECT_TRUE(acks.check_timeouts().empty());
  acks.record_resend(id_n(1));
  EXPECT_EQ(acks.get(id_n(1))->attempts, 1u);
  clock.advance(milliseconds(9'999));
  EXPECT_TRUE(acks.check_timeouts().empty());
  clock.advance(milliseconds(1));
  EXPECT_EQ(acks.check_timeouts().size(), 1u);
}

TEST(AckManagerTest, ExpireRemovesOnlyOldTimedOutWaits) {
  ManualClock clock;
  AckManager acks(1'000, 10, clock);
  ASSERT_TRUE(acks.track(id_n(1)).ok());             // timed out, 300 s old at expiry
  ASSERT_TRUE(acks.track(id_n(2), 3'600'000).ok());  // waiting, never expired here
  clock.advance(seconds(1));
  ASSERT_TRUE(acks.track(id_n(3)).ok());  // timed out, 299 s old at expiry
  clock.advance(seconds(1));
  ASSERT_EQ(acks.check_timeouts().size(), 2u);
  clock.advance(seconds(298));
  EXPECT_EQ(acks.expire(seconds(300)), 1u);
  EXPECT_FALSE(acks.is_pending(id_n(1)));
  EXPECT_TRUE(acks.is_pending(id_n(2)));
  EXPECT_TRUE(acks.is_pending(id_n(3)));
  clock.advance(seconds(3600));
  EXPECT_EQ(acks.expire(seconds(300)), 1u);
  EXPECT_TRUE(acks.is_pending(id_n(2)));  // never marked: kept however old
  EXPECT_EQ(acks.acknowledge(id_n(2))->message_id, id_n(2));
  EXPECT_FALSE(acks.acknowledge(id_n(2)));
  EXPECT_EQ(acks.size(), 0u);
}

// A wait runs out once whole milliseconds since its send (truncated toward
// zero) reach its time-out, also for a send that lies in the future after
// the wall clock stepped back, and for time-outs no clock reaches.
struct RunOutCase {
  const char* name;
  uint64_t timeout_ms;
  int64_t checked_after_ns;  // wall time of the check minus the send's
  bool reported;
};

class AckRunOutTable : public ::testing::TestWithParam<RunOutCase> {};

TEST_P(AckRunOutTable, ReportsExactlyAtItsTime) {
  const RunOutCase& c = GetParam();
  ManualClock clock;
  AckManager acks(1'000, 10, clock);
  ASSERT_TRUE(acks.track(id_n(1), c.timeout_ms).ok());
  clock.set_wall_unix_ns(clock.wall_unix_ns() + c.checked_after_ns);
  EXPECT_EQ(acks.check_timeouts().size(), c.reported ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AckRunOutTable,
    ::testing::Values(RunOutCase{"zero_send_just_ahead", 0, -999'999, true},
                      RunOutCase{"zero_send_a_millisecond_ahead", 0, -1'000'000, false},
                      RunOutCase{"one_ms_not_yet", 1, 999'999, false},
                      RunOutCase{"one_ms_reached", 1, 1'000'000, true},
                      RunOutCase{"never_with_max_timeout", std::numeric_limits<uint64_t>::max(),
                                 std::numeric_limits<int64_t>::max() / 2, false},
                      RunOutCase{"clock_stepped_back", 10, -5'000'000'000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The time-out check and the expiry take waits from their own orders; a
// random run of every operation must report and remove exactly the waits a
// plain look at each wait would.
TEST(AckManagerTest, OrdersAgreeWithEveryWaitUnderRandomOperations) {
  struct Wait {
    int64_t sent = 0;
    uint64_t timeout_ms = 0;
    bool timed_out = false;
  };
  ManualClock clock;
  AckManager acks(50, 64, clock);
  std::map<uint8_t, Wait> model;
  std::mt19937 rng(7);
  auto ids_of = [](const std::vector<PendingAck>& v) {
    std::vector<uint8_t> ids;
    for (const PendingAck& a : v) ids.push_back(a.message_id.bytes[15]);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (int step = 0; step < 4'000; ++step) {
    const auto n = uint8_t(rng() % 48);
    switch (rng() % 7) {
      case 0:
      case 1: {
        const uint64_t timeout = rng() % 3 == 0 ? 0 : 1 + rng() % 200;
        ASSERT_TRUE(acks.track(id_n(n), timeout).ok());
        model[n] = Wait{clock.wall_unix_ns(), timeout, false};
        break;
      }
      case 2:
        EXPECT_EQ(acks.acknowledge(id_n(n)).has_value(), model.erase(n) == 1);
        break;
      case 3:
        acks.record_resend(id_n(n));
        if (auto it = model.find(n); it != model.end())
          it->second = {clock.wall_unix_ns(), it->second.timeout_ms, false};
        break;
      case 4: {
        std::vector<uint8_t> want;
        const int64_t now = clock.wall_unix_ns();
        for (auto& [k, w] : model) {
          const int64_t elapsed_ms = (now - w.sent) / 1'000'000;
          if (!w.timed_out && elapsed_ms >= int64_t(w.timeout_ms)) {
            w.timed_out = true;
            want.push_back(k);
          }
        }
        ASSERT_EQ(ids_of(acks.check_timeouts()), want) << "step " << step;
        break;
      }
      case 5: {
        const auto age = milliseconds(rng() % 300);
        const int64_t cutoff = clock.wall_unix_ns() - std::chrono::nanoseconds(age).count();
        const size_t want = std::erase_if(
            model, [&](const auto& kv) { return kv.second.timed_out && kv.second.sent <= cutoff; });
        ASSERT_EQ(acks.expire(age), want) << "step " << step;
        break;
      }
      case 6:
        // Forward mostly, sometimes a wall-clock step back.
        if (rng() % 10 == 0)
          clock.set_wall_unix_ns(clock.wall_unix_ns() - int64_t(rng() % 20) * 1'000'000);
        else
          clock.advance(milliseconds(rng() % 40));
        break;
    }
    ASSERT_EQ(acks.size(), model.size());
  }
}

TEST(ReliabilityErrorTest, Texts) {
  EXPECT_EQ(ReliabilityError::ack_timeout("abc").message(), "ACK timeout for message abc");
  EXPECT_EQ(ReliabilityError::from_core(CoreError::invalid_ttl(0)).message(),
            "Core error: " + CoreError::invalid_ttl(0).message());
}

}  // namespace
}  // namespace brenvik
