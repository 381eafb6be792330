// The record buffer and the session pairer. The pairer owns the current
// telemetry session: it stamps every record with the session id, counts
// routing switches, escalations and MLS encryptions, measures how long 1:1
// MLS sessions take to become ready, routes samples and send counts to the
// metrics bucket and, when a session closes, queues one session summary.
// Not thread-safe: the pipe keeps it under its buffer mutex.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "telemetry/metrics_bucket.h"
#include "telemetry/rate_gate.h"
#include "telemetry/record.h"
#include "telemetry/record_ring.h"

namespace brenvik::telemetry {

class SessionPairer {
 public:
  static constexpr size_t kMaxPendingStarts = 256;
  static constexpr size_t kMaxLatencySamples = 1024;
  static constexpr int64_t kPendingStartLifetimeMs = 600000;

  // REQUIRES: capacity >= 1.
  SessionPairer(uint64_t capacity, uint64_t flush_threshold_bytes, SessionId session,
                int64_t session_start_ms, bool backgrounded);

  // ---- record buffer ----
  // Appends a record stamped with the current session, dropping the oldest
  // when full; true when the running size estimate reached the threshold
  // (the caller then asks the worker to flush).
  bool push_record(RecordBody body, int64_t ts_ms);
  // Takes every buffered record and resets the size estimate.
  std::vector<QueuedRecord> take_records();
  // Puts records back at the front (records whose batch could not be cut).
  void requeue_front(std::vector<QueuedRecord> records);
  size_t buffered() const { return records_.size(); }
  uint64_t overflow_drops() const { return overflow_drops_; }
  void count_overflow_drop() { ++overflow_drops_; }
  // A failure event its reason's bucket suppressed: it still counts one
  // failed send and one dropped record.
  void count_suppressed_failure() {
    buckets_.count_send_failed();
    ++overflow_drops_;
  }

  // ---- inputs ----
  // A delivered/failed record counts a send, a routing switch or escalation
  // counts for the summary; then the record is pushed.
  bool feed_counted(RecordBody body, int64_t ts_ms);
  void send_attempted() { buckets_.count_send_attempted(); }
  bool feed_sample(const MetricsSample& sample);
  void mls_start(const std::string& key, int64_t time_ms, int64_t now_ms);
  void mls_stop(const std::string& key, int64_t time_ms, int64_t now_ms);
  void encryption_used() { ++encryption_used_; }
  FailureBuckets& failure_buckets() { return failure_buckets_; }

  // ---- sessions ----
  bool emit_summary(int64_t now_ms);
  // Closes the open bucket early (queuing its rollup) and queues a summary
  // unless one was already emitted and nothing was counted since.
  bool close_session(int64_t now_ms);
  bool has_activity() const;
  // Resets counters and samples and starts `session` at now_ms.
  void start_session(SessionId session, int64_t now_ms);
  const SessionId& session() const { return session_; }
  void set_session_start(int64_t now_ms) { session_start_ms_ = now_ms; }
  bool backgrounded() const { return backgrounded_; }
  void set_backgrounded(bool b) { backgrounded_ = b; }

 private:
  void reset_counts();

  // Record buffer.
  RecordRing records_;
  uint64_t capacity_;
  uint64_t threshold_;
  uint64_t estimate_ = 0;
  uint64_t overflow_drops_ = 0;

  SessionId session_;
  int64_t session_start_ms_;
  bool backgrounded_;
  bool summary_emitted_ = false;
  // poor_signal, low_success_rate, retry_threshold, congestion, low_ttl,
  // current_unavailable.
  std::array<uint32_t, 6> escalations_{};
  uint32_t switches_ = 0;
  uint32_t encryption_used_ = 0;
  std::map<std::string, int64_t> pending_starts_;
  std::deque<uint64_t> samples_;
  MetricsBuckets buckets_;
  FailureBuckets failure_buckets_;
};

}  // namespace brenvik::telemetry
