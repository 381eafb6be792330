/*
 * Checks the parts that shape telemetry before upload, each on its own: metric samples folded into
 * minute buckets, session events paired and summed into a summary, a ring that holds records in
 * order, and two limiters that decide which failures are admitted. Times are handed in as plain
 * numbers, so the tests cross minutes, windows and refills without waiting. Only one limiter test
 * uses threads.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "telemetry/metrics_bucket.h"
#include "telemetry/rate_gate.h"
#include "telemetry/record_ring.h"
#include "telemetry/session_pairer.h"

namespace brenvik::telemetry {
namespace {

constexpr int64_t kTen = 36000000;  // 10:00:00 on day 0

MetricsSample sample(int64_t t, int64_t neighbors = 1, uint8_t transport = 0) {
  MetricsSample s;
  s.time_ms = t;
  s.neighbor_count = neighbors;
  s.transport = transport;
  return s;
}

// Bounds of 4096 records and 1 MiB are far above what the callers push. The session starts at 0,
// so closing at 30000 gives a duration of 30 s.
SessionPairer pairer() {
  return SessionPairer(4096, 1 << 20, SessionId{1}, 0, false);
}

// Kinds are positions in the body variant. The callers' 13 is SessionSummary and must change if an
// alternative is inserted before it.
std::vector<QueuedRecord> of_kind(std::vector<QueuedRecord> recs, size_t kind) {
  std::erase_if(recs, [&](const QueuedRecord& r) { return r.body.index() != kind; });
  return recs;
}

TEST(TelemetryBuckets, FullMinuteCountsIntervalsAndTail) {
  MetricsBuckets b;
  EXPECT_FALSE(b.observe_sample(sample(kTen + 5000)));
  EXPECT_FALSE(b.observe_sample(sample(kTen + 20000)));
  EXPECT_FALSE(b.observe_sample(sample(kTen + 50000)));
  EXPECT_FALSE(b.observe_sample(sample(kTen - 1000)));  // earlier minute: ignored
  // The first sample of a later minute closes the current one; it belongs to the next bucket.
  auto closed = b.observe_sample(sample(kTen + 70000));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->bucket_start_ms, kTen);
  EXPECT_EQ(closed->bucket_duration_s, 60);
  // 15000 from 5 s to 20 s, 30000 up to 50 s, and a tail of 10000 to the end of the minute. The 5
  // s before the first sample are not counted.
  EXPECT_EQ(closed->transport_time_ms[0], 55000u);
  EXPECT_EQ(closed->neighbor_count_avg, 1.0);
}

TEST(TelemetryBuckets, EarlyCloseAndEmissionRule) {
  MetricsBuckets one;
  one.observe_sample(sample(kTen));
  EXPECT_FALSE(one.close_early());  // one sample, no sends

  MetricsBuckets counted;
  counted.count_send_attempted();  // pending, carried into the next bucket
  counted.observe_sample(sample(kTen, 1, 4));
  auto c = counted.close_early();
  // One sample is enough here because a send was counted, unlike in the bucket before.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sends_attempted_sum, 1u);
  EXPECT_EQ(c->current_transport_at_bucket_end, 3);  // nostr counts as none

  MetricsBuckets early;
  early.observe_sample(sample(kTen, 2));
  early.observe_sample(sample(kTen + 29500, 3));
  auto e = early.close_early();
  ASSERT_TRUE(e);
  // The 29500 ms between the samples become 30 s, not 29.
  EXPECT_EQ(e->bucket_duration_s, 30);
  EXPECT_EQ(e->neighbor_count_p50, 3);  // 2.5 rounded away from zero
}

TEST(TelemetryBuckets, Medians) {
  // An even count takes the mean of the middle two, here 150.5, and a half goes up. An empty list
  // gives 0.
  EXPECT_EQ(median_rounded({100, 201}), 151);
  EXPECT_EQ(median_rounded({80}), 80);
  EXPECT_EQ(median_rounded({2, 3}), 3);
  EXPECT_EQ(median_rounded({4, 2}), 3);
  EXPECT_EQ(median_rounded({}), 0);
}

TEST(TelemetryPairer, SummaryLatencyAndCounters) {
  SessionPairer p = pairer();
  p.mls_start("peer", 1000, 1000);
  p.mls_stop("peer", 1100, 1100);
  p.mls_start("peer2", 2000, 2000);
  p.mls_stop("peer2", 2201, 2201);
  p.mls_stop("nobody", 2300, 2300);  // unmatched: no sample
  RoutingDecision esc;
  esc.phase = 3;
  esc.reason_code = 8;
  p.feed_counted(esc, 10);
  // Has no reason code and counts as a routing switch, while the escalation above does not:
  // routing_switches ends at 1, not 2.
  RoutingDecision sw;
  sw.phase = 2;
  p.feed_counted(sw, 10);
  p.encryption_used();
  p.close_session(30000);
  auto recs = of_kind(p.take_records(), 13);
  ASSERT_EQ(recs.size(), 1u);
  const auto& s = std::get<SessionSummary>(recs[0].body);
  // The latencies are 100 and 201, so this is the rounded median 151; the stop without a start
  // adds nothing.
  EXPECT_EQ(s.mls_ready_latency_p50_ms, 151u);
  EXPECT_EQ(s.escalations[3], 1u);
  EXPECT_EQ(s.routing_switches, 1u);
  EXPECT_EQ(s.mls_encryption_used_count, 1u);
  EXPECT_EQ(s.session_duration_s, 30);
  // Nothing new: a second close queues nothing.
  p.close_session(31000);
  EXPECT_TRUE(p.take_records().empty());
}

TEST(TelemetryPairer, StaleStartsAreForgotten) {
  SessionPairer p = pairer();
  p.mls_start("peer", 0, 0);
  // The stop comes 700 s after its start, which has been dropped by then. The summary is still
  // queued, with the median absent and not 0.
  p.mls_stop("peer", 700000, 700000);
  p.close_session(700000);
  auto recs = of_kind(p.take_records(), 13);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(std::get<SessionSummary>(recs[0].body).mls_ready_latency_p50_ms);
}

TEST(TelemetryPairer, BufferDropsOldestAndSignalsThreshold) {
  SessionPairer p(3, 200, SessionId{1}, 0, false);
  EXPECT_FALSE(p.push_record(SessionMissing{}, 1));  // 78
  EXPECT_FALSE(p.push_record(SessionMissing{}, 2));  // 156
  EXPECT_TRUE(p.push_record(SessionMissing{}, 3));   // 234 >= 200
  p.push_record(SessionMissing{}, 4);
  // The fourth record exceeds the capacity of 3, so the one stamped 1 goes. Reaching the byte
  // threshold only signals and drops nothing.
  EXPECT_EQ(p.overflow_drops(), 1u);
  auto recs = p.take_records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].ts_ms, 2);
}

// The ring keeps order across wrap-around, growth and records put back at
// the front, and hands everything out oldest first.
TEST(TelemetryRecordRing, OrderSurvivesWrapGrowthAndRequeue) {
  RecordRing ring;
  // The deque gets the same operations as the ring and serves as the reference; the time stamp
  // identifies each record.
  std::deque<int64_t> model;
  auto rec = [](int64_t t) { return QueuedRecord{MessageRelayed{1, 2}, t, SessionId{}}; };
  int64_t next = 0;
  for (int round = 0; round < 300; ++round) {
    // Mostly appends, some drops at the front, some put back at the front.
    if (round % 7 == 3 && !model.empty()) {
      ring.pop_front();
      model.pop_front();
    } else if (round % 11 == 5) {
      // Negative stamps keep the records put back distinct from the appended ones, which count up
      // from 0.
      ring.push_front(rec(-round));
      model.push_front(-round);
    } else {
      ring.push_back(rec(next));
      model.push_back(next++);
    }
    // True in rounds 96, 193 and 290. The nine rounds after the last drain leave 7 records for the
    // final size check.
    if (round % 97 == 96) {
      std::vector<int64_t> got;
      for (auto& r : ring.take_all()) got.push_back(r.ts_ms);
      EXPECT_EQ(got, std::vector<int64_t>(model.begin(), model.end())) << round;
      model.clear();
      EXPECT_TRUE(ring.empty());
    }
  }
  EXPECT_EQ(ring.size(), model.size());
}

TEST(TelemetryRateGate, WindowsAndKeyBound) {
  RateGate gate;
  int admitted = 0;
  for (int i = 0; i < 11; ++i) admitted += gate.allow(session_missing_gate_key("p"), 100 + i);
  EXPECT_EQ(admitted, 10);
  // The window began at 100 and lasts 1000 ms, so 1100 is the first time that opens a new one.
  EXPECT_TRUE(gate.allow(session_missing_gate_key("p"), 1100));  // new window
  EXPECT_TRUE(gate.allow(decryption_failed_gate_key("InvalidCiphertext", "p"), 100));
  EXPECT_EQ(session_missing_gate_key(""), "session_missing:none");

  RateGate full;
  for (int i = 0; i < 4096; ++i) full.allow("k" + std::to_string(i), 0);
  EXPECT_EQ(full.TEST_key_count(), 4096u);
  // At 500 none of the 4096 windows has ended, so there is nothing old to remove; the whole map is
  // cleared and only the new key remains.
  EXPECT_TRUE(full.allow("new", 500));
  EXPECT_EQ(full.TEST_key_count(), 1u);
}

// At the bound, windows that ended go first and the live ones keep their
// counts; several recording threads never hold more than 4096 keys between
// them, and each still gets its own key's admissions.
TEST(TelemetryRateGate, TheBoundKeepsLiveWindowsAndHoldsAcrossThreads) {
  RateGate gate;
  for (int i = 0; i < 4000; ++i) gate.allow("old" + std::to_string(i), 0);
  for (int i = 0; i < 96; ++i) gate.allow("live" + std::to_string(i), 900);
  ASSERT_EQ(gate.TEST_key_count(), 4096u);
  EXPECT_TRUE(gate.allow("new", 1500));
  // The windows from 0 ended at 1000, those from 900 run until 1900: 96 live keys plus the new
  // one.
  EXPECT_EQ(gate.TEST_key_count(), 97u) << "the 4000 windows of 1500 ms ago ended";
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += gate.allow("live0", 1500);
  EXPECT_EQ(admitted, 9) << "live0's window kept its first admission";

  RateGate shared;
  // Each thread writes only its own element and the main thread reads after the joins, so the
  // vector needs no lock.
  std::vector<int> own(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::string mine = "own" + std::to_string(t);
      for (int i = 0; i < 3000; ++i) {
        // Each thread tries its own key 30 times. All calls use time 5000, so no window ends, and
        // the 12000 other keys force the map to be cleared, which can raise the count above 10.
        if (i % 100 == 0) own[size_t(t)] += shared.allow(mine, 5000);
        shared.allow("t" + std::to_string(t) + "-" + std::to_string(i), 5000);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(shared.TEST_key_count(), 4096u);
  for (int t = 0; t < 4; ++t) EXPECT_GE(own[size_t(t)], 10) << "cleared maps start new windows";
}

TEST(TelemetryRateGate, FailureBuckets) {
  FailureBuckets b;
  int admitted = 0;
  for (int i = 0; i < 501; ++i) admitted += b.admit("timeout", 1000);
  // A full bucket holds 500 tokens, and the 501st call at the same moment finds it empty.
  EXPECT_EQ(admitted, 500);
  EXPECT_TRUE(b.admit("timeout", 11000));  // one token back after 10 s
  EXPECT_FALSE(b.admit("timeout", 11000));
  // With "timeout" these 31 make 32 reasons, each with a bucket of its own.
  for (int i = 0; i < 31; ++i) EXPECT_TRUE(b.admit("r" + std::to_string(i), 0));
  // The 33rd reason and every further one share one bucket of 500.
  int shared = 0;
  // Three separate buckets would admit all 600, 200 for each name; 500 shows that they share one.
  for (int i = 0; i < 600; ++i) shared += b.admit("extra" + std::to_string(i % 3), 0);
  EXPECT_EQ(shared, 500);
}

}  // namespace
}  // namespace brenvik::telemetry
