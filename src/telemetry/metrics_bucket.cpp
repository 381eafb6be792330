/*
 * Gathers samples and send counts into one open minute and turns them into a rollup. A sample
 * either joins the open minute or closes it and opens its own; sends go to the open minute, or
 * wait in the pending counts until one opens. Each sample's transport and relay state is taken to
 * hold until the next sample, so time is credited backwards, when the next sample or the end of
 * the minute is known.
 */
#include "telemetry/metrics_bucket.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include "util/saturate.h"

namespace brenvik::telemetry {
namespace {

uint8_t bucket_transport(uint8_t code) {
  // ble, wifi_direct and internet keep their place; reticulum, nostr and
  // no transport all count as "none".
  return code <= 2 ? code : 3;
}

int64_t floor_minute(int64_t t) {
  int64_t q = t / MetricsBuckets::kMinuteMs;
  // Division truncates towards zero, so negative times need one step down: -1 belongs to the
  // minute starting at -60000, not to the one at 0.
  if (t % MetricsBuckets::kMinuteMs != 0 && t < 0) --q;
  return q * MetricsBuckets::kMinuteMs;
}

double mean(const std::vector<int64_t>& v) {
  if (v.empty()) return 0;
  int64_t sum = 0;
  for (int64_t x : v) sum += x;
  return double(sum) / double(v.size());
}
int64_t max_of(const std::vector<int64_t>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace

// Takes a copy because it sorts. For 1, 2, 3, 4 the middle pair's mean is 2.5, which gives 3.
int64_t median_rounded(std::vector<int64_t> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return static_cast<int64_t>(
      std::llround((double(values[n / 2 - 1]) + double(values[n / 2])) / 2));
}

void MetricsBuckets::start(int64_t minute, int64_t t) {
  open_.emplace(Open{});
  open_->bucket_start_ms = minute;
  open_->last_sample_ms = t;
  // Sends counted while no bucket was open move into this one; the exchange zeroes them so that
  // they are not counted twice.
  open_->attempted = std::exchange(pending_attempted_, 0);
  open_->succeeded = std::exchange(pending_succeeded_, 0);
  open_->failed = std::exchange(pending_failed_, 0);
}

void MetricsBuckets::accumulate(const MetricsSample& s) {
  Open& b = *open_;
  // The first sample has no predecessor, so the time between the start of the minute and it is
  // credited to no transport.
  if (b.sample_count > 0) {
    const uint64_t elapsed = uint64_t(std::max<int64_t>(s.time_ms - b.last_sample_ms, 0));
    add_saturating(b.transport_time_ms[b.current_transport], elapsed);
    if (b.is_local_relay) add_saturating(b.relay_ms, elapsed);
  }
  // A late sample of the same minute adds no time and must not move the clock back, or the next
  // interval would be counted twice.
  b.last_sample_ms = std::max(b.last_sample_ms, s.time_ms);
  b.current_transport = bucket_transport(s.transport);
  b.is_local_relay = s.is_local_relay;
  ++b.sample_count;
  b.neighbors.push_back(s.neighbor_count);
  b.ack_pending.push_back(s.ack_pending);
  b.retry_total.push_back(s.retry_queue_total);
  b.retry_critical.push_back(s.retry_queue_critical_count);
}

std::optional<MetricsBucket> MetricsBuckets::observe_sample(const MetricsSample& s) {
  const int64_t minute = floor_minute(s.time_ms);
  std::optional<MetricsBucket> closed;
  if (open_) {
    // A sample from before the open minute is ignored entirely.
    if (minute < open_->bucket_start_ms) return std::nullopt;
    if (minute > open_->bucket_start_ms) closed = close(true);
  }
  if (!open_) start(minute, s.time_ms);
  accumulate(s);
  return closed;
}

void MetricsBuckets::count_send_attempted() {
  add_saturating(open_ ? open_->attempted : pending_attempted_, 1);
}
void MetricsBuckets::count_send_succeeded() {
  add_saturating(open_ ? open_->succeeded : pending_succeeded_, 1);
}
void MetricsBuckets::count_send_failed() {
  add_saturating(open_ ? open_->failed : pending_failed_, 1);
}

std::optional<MetricsBucket> MetricsBuckets::close_early() {
  if (!open_) {
    pending_attempted_ = pending_succeeded_ = pending_failed_ = 0;
    return std::nullopt;
  }
  return close(false);
}

std::optional<MetricsBucket> MetricsBuckets::close(bool full) {
  Open b = std::move(*open_);
  open_.reset();
  MetricsBucket m;
  if (full) {
    // The last state holds to the end of the minute: with a bucket at 60000 and a last sample at
    // 75500, 44500 ms are added.
    const uint64_t tail =
        uint64_t(std::max<int64_t>(b.bucket_start_ms + kMinuteMs - b.last_sample_ms, 0));
    add_saturating(b.transport_time_ms[b.current_transport], tail);
    if (b.is_local_relay) add_saturating(b.relay_ms, tail);
    m.bucket_duration_s = 60;
  } else {
    m.bucket_duration_s = std::llround(double(b.last_sample_ms - b.bucket_start_ms) / 1000.0);
  }
  const uint64_t sends = b.attempted + b.succeeded + b.failed;
  // A lone sample without sends is not worth a record; the bucket is already gone by now, so its
  // data is discarded.
  if (b.sample_count < 2 && sends == 0) return std::nullopt;
  m.bucket_start_ms = b.bucket_start_ms;
  m.neighbor_count_avg = mean(b.neighbors);
  m.neighbor_count_max = max_of(b.neighbors);
  m.neighbor_count_p50 = median_rounded(b.neighbors);
  m.ack_pending_avg = mean(b.ack_pending);
  m.ack_pending_max = max_of(b.ack_pending);
  m.retry_queue_total_avg = mean(b.retry_total);
  m.retry_queue_total_max = max_of(b.retry_total);
  m.retry_queue_critical_count_max = max_of(b.retry_critical);
  m.transport_time_ms = b.transport_time_ms;
  m.is_local_relay_duration_s = std::llround(double(b.relay_ms) / 1000.0);
  m.sends_attempted_sum = b.attempted;
  m.sends_succeeded_sum = b.succeeded;
  m.sends_failed_sum = b.failed;
  m.current_transport_at_bucket_end = b.current_transport;
  return m;
}

}  // namespace brenvik::telemetry
