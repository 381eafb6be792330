// The one-minute metrics bucket: samples of the mesh's state and counts of
// sends are gathered per minute of sample time and closed into one rollup
// record when a sample of a later minute arrives or the session ends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "telemetry/record.h"

namespace brenvik::telemetry {

// One observation of the core's state.
struct MetricsSample {
  int64_t time_ms = 0;
  int64_t neighbor_count = 0;
  int64_t ack_pending = 0;
  int64_t retry_queue_total = 0;
  int64_t retry_queue_critical_count = 0;
  uint8_t transport = kNoTransport;  // telemetry transport code
  bool is_local_relay = false;
};

// The open bucket and the send counts that wait for one. Not thread-safe:
// the pipe keeps it under its buffer mutex.
class MetricsBuckets {
 public:
  static constexpr int64_t kMinuteMs = 60000;

  // Feeds one sample; when it closes the open bucket (a later minute) and
  // that bucket qualifies, returns the closed bucket.
  std::optional<MetricsBucket> observe_sample(const MetricsSample& s);
  void count_send_attempted();
  void count_send_succeeded();
  void count_send_failed();
  // Session end: closes the open bucket early (no tail, duration from its
  // last sample); with no bucket open, forgets the pending send counts.
  std::optional<MetricsBucket> close_early();
  bool has_open_bucket() const { return open_.has_value(); }

 private:
  struct Open {
    std::vector<int64_t> neighbors, ack_pending, retry_total, retry_critical;
    int64_t bucket_start_ms = 0;
    int64_t last_sample_ms = 0;
    std::array<uint64_t, 4> transport_time_ms{};
    uint64_t relay_ms = 0;
    uint64_t attempted = 0, succeeded = 0, failed = 0;
    uint32_t sample_count = 0;
    bool is_local_relay = false;
    uint8_t current_transport = 3;
  };
  std::optional<MetricsBucket> close(bool full);
  void start(int64_t minute, int64_t t);
  void accumulate(const MetricsSample& s);

  std::optional<Open> open_;
  uint64_t pending_attempted_ = 0, pending_succeeded_ = 0, pending_failed_ = 0;
};

// Median of the values: the middle one, or the two middle ones' mean
// rounded half away from zero; 0 when empty.
int64_t median_rounded(std::vector<int64_t> values);

}  // namespace brenvik::telemetry
