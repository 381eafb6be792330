// Messages to be sent again later, each with the time its next attempt falls
// due: a binary heap (earliest due first; equal times by higher priority,
// then in the order they were queued) beside a map of the queued ids, so the
// duplicate check never scans. Removal is lazy: the id leaves the map and its
// heap node is skipped when it surfaces, so that an outbox evicting one
// message per send does not rebuild the heap each time; the stale nodes are
// swept out whole once they outnumber the live ones.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "message_model/message.h"
#include "reliability/deduplicator.h"
#include "util/clock.h"

namespace brenvik {

// The retry section of the core's configuration; the queue reads the first
// four fields.
struct RetryConfig {
  uint64_t initial_delay_ms = 1'000;
  uint64_t max_delay_ms = 300'000;
  float backoff_multiplier = 2.0f;
  uint64_t outbox_max_lifetime_ms = 604'800'000;
  uint64_t pending_message_max_lifetime_ms = 604'800'000;
  uint32_t max_retries = 10;
  bool park_retry_once = false;
  // Whether the core's retry pass is paced by its token bucket (the queue
  // itself does not read it).
  bool pacing_enabled = false;

  bool operator==(const RetryConfig&) const = default;
};

// min(multiplier^min(attempt, 2^31 - 1) * initial, max) in double precision,
// truncated to milliseconds (NaN gives max; negative gives 0).
uint64_t backoff_delay_ms(const RetryConfig& config, uint32_t attempt);

struct RetryEntry {
  Message message;
  int64_t created_at_ns = 0;    // wall clock, Unix nanoseconds
  int64_t next_attempt_ns = 0;  // wall clock, Unix nanoseconds
  uint32_t attempt = 0;
  // Tries since the last copy left that nothing took (no transport, no
  // neighbour): they space the tries out like retries but are not retries,
  // so a copy that leaves after a long time alone is not its last.
  uint32_t refusals = 0;
};

struct RetryQueueStats {
  uint64_t total = 0;
  uint64_t due = 0;
  uint64_t critical = 0;
  uint64_t high = 0;
  uint64_t medium = 0;
  uint64_t low = 0;

  bool operator==(const RetryQueueStats&) const = default;
};

class RetryQueue {
 public:
  explicit RetryQueue(RetryConfig config = {}, const Clock& clock = system_clock());

  // Queues the message to fall due `delay_ms` from now; returns the due
  // time, or nothing when its id is already queued (the queue is unchanged).
  std::optional<int64_t> schedule(Message message, uint32_t attempt, uint64_t delay_ms);
  // schedule with backoff_delay_ms(attempt).
  std::optional<int64_t> schedule_backoff(Message message, uint32_t attempt);
  // A try nothing took: queued again with its `attempt` unchanged and
  // `refusals` noted, after backoff_delay_ms(attempt + refusals).
  std::optional<int64_t> schedule_refused(Message message, uint32_t attempt, uint32_t refusals);
  // The earliest entry when it is due (removed), else nothing.
  std::optional<RetryEntry> pop_due();
  // Removes the id's entry; false when it is not queued.
  bool remove(std::string_view message_id);
  // Drops entries whose age reached outbox_max_lifetime_ms; returns how many.
  size_t expire();
  // Everything, earliest due first; the queue is left empty.
  std::vector<RetryEntry> drain();
  RetryQueueStats stats() const;
  // Applies a new retry configuration in place. Scheduled retries stay, with
  // their attempt and creation time, so a message in flight is still
  // retried; a due time further ahead than the new max_delay_ms from now is
  // brought forward to now + max_delay_ms, so that a lowered ceiling holds
  // for retries already waiting.
  void reconfigure(const RetryConfig& config);

  size_t size() const { return live_.size(); }
  bool contains(std::string_view message_id) const { return live_.find(message_id) != live_.end(); }
  const RetryConfig& config() const { return config_; }

 private:
  std::optional<int64_t> schedule_entry(Message message, uint32_t attempt, uint64_t delay_ms,
                                        uint32_t refusals);
  struct Node {
    RetryEntry entry;
    std::string id;  // display_message_id(entry.message.id)
    uint64_t seq = 0;
  };
  struct Later {
    bool operator()(const Node& a, const Node& b) const;
  };
  // Queued id -> the sequence number of its live node; a node whose id is
  // absent or maps to another number was removed.
  using LiveIds = std::unordered_map<std::string, uint64_t, TextKeyHash, std::equal_to<>>;

  bool is_live(const Node& n) const;
  // Pops removed nodes off the top, so that front() is live (or none is left).
  void drop_stale_top();
  // Rebuilds the heap from the live nodes once removed ones outnumber them.
  void sweep_if_mostly_stale();

  RetryConfig config_;
  const Clock& clock_;
  std::vector<Node> heap_;
  LiveIds live_;
  uint64_t next_seq_ = 0;
  // No node in heap_ was created before this: expire() finds nothing to do
  // until it is a lifetime old, without walking the queue on every pass.
  int64_t oldest_created_ns_ = std::numeric_limits<int64_t>::max();
};

}  // namespace brenvik
