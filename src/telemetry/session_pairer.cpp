/*
 * Buffers telemetry records for the running session and gathers the counts and latency samples
 * that go into its closing summary. Finished records, metrics samples and summaries all pass
 * through push_record, which stamps the current session id and returns true when a flush is due.
 * take_records empties the buffer, and requeue_front returns what could not be cut into a batch.
 * On a session change, close_session has to run before start_session, because the last rollup and
 * the summary must still carry the old id.
 */
#include "telemetry/session_pairer.h"

#include <algorithm>
#include <cmath>

namespace brenvik::telemetry {
namespace {

// Reason code of a routing escalation -> its counter; -1 counts nothing.
int escalation_slot(uint8_t reason_code) {
  switch (reason_code) {
    case 7:
      return 0;  // poor_signal
    case 10:
      return 1;  // low_success_rate
    case 6:
      return 2;  // retry_threshold
    case 8:
      return 3;  // congestion
    case 9:
      return 4;  // low_ttl
    case 5:
      return 5;  // current_unavailable
    default:
      return -1;
  }
}

}  // namespace

SessionPairer::SessionPairer(uint64_t capacity, uint64_t flush_threshold_bytes, SessionId session,
                             int64_t session_start_ms, bool backgrounded)
    : capacity_(std::max<uint64_t>(capacity, 1)),
      threshold_(flush_threshold_bytes),
      session_(session),
      session_start_ms_(session_start_ms),
      backgrounded_(backgrounded) {}

bool SessionPairer::push_record(RecordBody body, int64_t ts_ms) {
  // Dropping before pushing keeps the ring at capacity_ or below, and the constructor's floor of 1
  // means there is a record to pop here.
  if (records_.size() >= capacity_) {
    records_.pop_front();
    ++overflow_drops_;
  }
  estimate_ += record_size_estimate(body) + 48;
  records_.push_back(QueuedRecord{std::move(body), ts_ms, session_});
  if (estimate_ >= threshold_) {
    // Starting over from zero makes the request fire once per threshold's worth of new records,
    // not on every push until the records are taken.
    estimate_ = 0;
    return true;
  }
  return false;
}

std::vector<QueuedRecord> SessionPairer::take_records() {
  estimate_ = 0;
  return records_.take_all();
}

void SessionPairer::requeue_front(std::vector<QueuedRecord> records) {
  // Walking from newest to oldest keeps the original order and gives up the oldest when room runs
  // out: with capacity 5 and 3 buffered, requeuing a, b, c, d puts back d and c and counts b and a
  // as drops.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (records_.size() >= capacity_) {
      ++overflow_drops_;
      continue;
    }
    records_.push_front(std::move(*it));
  }
}

bool SessionPairer::feed_counted(RecordBody body, int64_t ts_ms) {
  if (std::holds_alternative<MessageDelivered>(body)) buckets_.count_send_succeeded();
  if (std::holds_alternative<MessageFailed>(body)) buckets_.count_send_failed();
  if (const auto* r = std::get_if<RoutingDecision>(&body)) {
    if (r->phase == 2) ++switches_;
    if (r->phase == 3) {
      if (int slot = escalation_slot(r->reason_code); slot >= 0) ++escalations_[size_t(slot)];
    }
  }
  return push_record(std::move(body), ts_ms);
}

bool SessionPairer::feed_sample(const MetricsSample& sample) {
  if (auto closed = buckets_.observe_sample(sample)) {
    const int64_t start = closed->bucket_start_ms;
    return push_record(std::move(*closed), start);
  }
  return false;
}

void SessionPairer::mls_start(const std::string& key, int64_t time_ms, int64_t now_ms) {
  std::erase_if(pending_starts_,
                [&](const auto& e) { return e.second < now_ms - kPendingStartLifetimeMs; });
  // The first start for a key stands, so a repeated start does not shorten the measured latency.
  if (pending_starts_.count(key)) return;
  if (pending_starts_.size() >= kMaxPendingStarts) {
    auto oldest =
        std::min_element(pending_starts_.begin(), pending_starts_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    pending_starts_.erase(oldest);
  }
  pending_starts_.emplace(key, time_ms);
}

void SessionPairer::mls_stop(const std::string& key, int64_t time_ms, int64_t now_ms) {
  std::erase_if(pending_starts_,
                [&](const auto& e) { return e.second < now_ms - kPendingStartLifetimeMs; });
  auto it = pending_starts_.find(key);
  if (it == pending_starts_.end()) return;
  const int64_t start = it->second;
  pending_starts_.erase(it);
  if (samples_.size() >= kMaxLatencySamples) samples_.pop_front();
  samples_.push_back(uint64_t(std::max<int64_t>(time_ms - start, 0)));
}

bool SessionPairer::has_activity() const {
  if (switches_ || encryption_used_ || !samples_.empty()) return true;
  return std::any_of(escalations_.begin(), escalations_.end(), [](uint32_t c) { return c != 0; });
}

void SessionPairer::reset_counts() {
  // pending_starts_ is left alone, so a start from one session can still be matched by a stop in
  // the next.
  escalations_ = {};
  switches_ = 0;
  encryption_used_ = 0;
  samples_.clear();
}

bool SessionPairer::emit_summary(int64_t now_ms) {
  summary_emitted_ = true;
  SessionSummary s;
  if (!samples_.empty()) {
    std::vector<int64_t> v(samples_.begin(), samples_.end());
    s.mls_ready_latency_p50_ms = uint64_t(median_rounded(std::move(v)));
  }
  // Rounded to the nearest second: 1499 ms gives 1 and 1500 ms gives 2. A clock that went
  // backwards gives 0.
  s.session_duration_s =
      std::max<int64_t>(std::llround(double(now_ms - session_start_ms_) / 1000.0), 0);
  for (size_t i = 0; i < 6; ++i) s.escalations[i] = escalations_[i];
  s.routing_switches = switches_;
  s.mls_encryption_used_count = encryption_used_;
  reset_counts();
  session_start_ms_ = now_ms;
  return push_record(std::move(s), now_ms);
}

bool SessionPairer::close_session(int64_t now_ms) {
  bool flush = false;
  if (buckets_.has_open_bucket()) {
    if (auto closed = buckets_.close_early()) {
      const int64_t start = closed->bucket_start_ms;
      // push_record clears the estimate when it returns true, so the summary's push may then
      // return false; the flag has to be carried over.
      flush |= push_record(std::move(*closed), start);
    }
  } else {
    buckets_.close_early();
  }
  if (summary_emitted_ && !has_activity()) return flush;
  flush |= emit_summary(now_ms);
  return flush;
}

void SessionPairer::start_session(SessionId session, int64_t now_ms) {
  reset_counts();
  session_start_ms_ = now_ms;
  session_ = session;
  summary_emitted_ = false;
}

}  // namespace brenvik::telemetry
