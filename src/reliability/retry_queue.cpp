/*
 * Holds messages waiting for another attempt in a binary heap ordered by due time, while live_
 * maps each queued id to the sequence number of its valid node. Removing a message erases only its
 * live_ entry, so the heap can contain stale nodes; code that reads it must check is_live, and
 * later calls clear them out. Messages enter through schedule_entry and leave through pop_due,
 * remove, expire or drain. Changing a field that the order depends on requires rebuilding the
 * heap.
 */
#include "reliability/retry_queue.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brenvik {

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

}  // namespace

// Attempt 0 gives the initial delay. With 1,000 ms, a multiplier of 2 and a maximum of 5,000 ms,
// attempt 2 waits 4,000 ms and attempt 3 is cut from 8,000 to 5,000.
uint64_t backoff_delay_ms(const RetryConfig& c, uint32_t attempt) {
  const uint32_t n = std::min<uint32_t>(attempt, 2'147'483'647u);
  const double product =
      std::pow(double(c.backoff_multiplier), double(n)) * double(c.initial_delay_ms);
  // Zero times infinity ends up here, for example an initial delay of 0 with a power that
  // overflowed.
  if (std::isnan(product)) return c.max_delay_ms;
  const double d = std::min(product, double(c.max_delay_ms));
  if (!(d > 0)) return 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, and a maximum delay near the top
  // of the range rounds up to that.
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(d);
}

bool RetryQueue::Later::operator()(const Node& a, const Node& b) const {
  // std heap functions keep the "largest" on top: the earliest due time,
  // among equal times the higher priority, then the earlier queued, must
  // compare largest.
  if (a.entry.next_attempt_ns != b.entry.next_attempt_ns)
    return a.entry.next_attempt_ns > b.entry.next_attempt_ns;
  if (a.entry.message.priority != b.entry.message.priority)
    return a.entry.message.priority < b.entry.message.priority;
  return a.seq > b.seq;
}

RetryQueue::RetryQueue(RetryConfig config, const Clock& clock) : config_(config), clock_(clock) {}

bool RetryQueue::is_live(const Node& n) const {
  auto it = live_.find(n.id);
  // The sequence number tells a current node from a stale one with the same id, left behind when a
  // message was removed and then scheduled again.
  return it != live_.end() && it->second == n.seq;
}

void RetryQueue::drop_stale_top() {
  while (!heap_.empty() && !is_live(heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
  }
}

void RetryQueue::sweep_if_mostly_stale() {
  // Amortised: at least half the nodes leave per sweep, so each removal pays
  // for a constant share of it, and the heap never holds more than twice the
  // queued messages (plus a small slack).
  constexpr size_t kSlack = 32;
  // With 10 live messages the sweep starts at 53 nodes.
  if (heap_.size() <= 2 * live_.size() + kSlack) return;
  std::erase_if(heap_, [&](const Node& n) { return !is_live(n); });
  std::make_heap(heap_.begin(), heap_.end(), Later{});
}

std::optional<int64_t> RetryQueue::schedule(Message message, uint32_t attempt, uint64_t delay_ms) {
  return schedule_entry(std::move(message), attempt, delay_ms, 0);
}

std::optional<int64_t> RetryQueue::schedule_refused(Message message, uint32_t attempt,
                                                    uint32_t refusals) {
  // Refusals lengthen the wait without counting as attempts: attempt 2 with 3 refusals waits as
  // long as attempt 5, yet the entry still records attempt 2.
  const uint32_t steps = attempt > UINT32_MAX - refusals ? UINT32_MAX : attempt + refusals;
  return schedule_entry(std::move(message), attempt, backoff_delay_ms(config_, steps), refusals);
}

std::optional<int64_t> RetryQueue::schedule_entry(Message message, uint32_t attempt,
                                                  uint64_t delay_ms, uint32_t refusals) {
  std::string id = display_message_id(message.id);
  // An id already queued keeps its existing entry and due time; the message passed in is
  // discarded.
  if (live_.contains(id)) return std::nullopt;
  const int64_t now = clock_.wall_unix_ns();
  const uint64_t d = std::min<uint64_t>(delay_ms, uint64_t(kI64Max));
  // Saturates at the latest representable time instead of overflowing.
  const __int128 due = __int128(now) + __int128(d) * kNsPerMs;
  const int64_t next = due > kI64Max ? kI64Max : int64_t(due);
  const uint64_t seq = next_seq_++;
  live_.emplace(id, seq);
  oldest_created_ns_ = std::min(oldest_created_ns_, now);
  heap_.push_back(
      Node{RetryEntry{std::move(message), now, next, attempt, refusals}, std::move(id), seq});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  return next;
}

std::optional<int64_t> RetryQueue::schedule_backoff(Message message, uint32_t attempt) {
  const uint64_t delay = backoff_delay_ms(config_, attempt);
  return schedule(std::move(message), attempt, delay);
}

std::optional<RetryEntry> RetryQueue::pop_due() {
  // Afterwards the front is either live or absent, so the due check below never judges a removed
  // message.
  drop_stale_top();
  if (heap_.empty() || heap_.front().entry.next_attempt_ns > clock_.wall_unix_ns())
    return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  Node n = std::move(heap_.back());
  heap_.pop_back();
  live_.erase(n.id);
  return std::move(n.entry);
}

bool RetryQueue::remove(std::string_view message_id) {
  auto it = live_.find(message_id);
  if (it == live_.end()) return false;
  // The node stays in the heap as stale, which avoids searching for it; the id can be scheduled
  // again at once.
  live_.erase(it);
  sweep_if_mostly_stale();
  return true;
}

size_t RetryQueue::expire() {
  const size_t before = live_.size();
  const int64_t lifetime =
      int64_t(std::min<uint64_t>(config_.outbox_max_lifetime_ms, uint64_t(kI64Max)));
  const int64_t now = clock_.wall_unix_ns();
  auto aged = [&](int64_t created_ns) {
    // Compares whole milliseconds, so a lifetime of 0 expires entries immediately.
    return (__int128(now) - created_ns) / kNsPerMs >= lifetime;
  };
  // Called on every maintenance pass: most find nothing aged, and a walk
  // and rebuild of a long queue each time cost more than all else they do.
  if (heap_.empty() || !aged(oldest_created_ns_)) return 0;
  std::erase_if(heap_, [&](const Node& n) {
    if (!is_live(n)) return true;
    if (!aged(n.entry.created_at_ns)) return false;
    live_.erase(n.id);
    return true;
  });
  // Erasing from the middle breaks the heap order, so it is rebuilt.
  std::make_heap(heap_.begin(), heap_.end(), Later{});
  oldest_created_ns_ = std::numeric_limits<int64_t>::max();
  for (const Node& n : heap_)
    oldest_created_ns_ = std::min(oldest_created_ns_, n.entry.created_at_ns);
  return before - live_.size();
}

std::vector<RetryEntry> RetryQueue::drain() {
  std::vector<RetryEntry> out;
  out.reserve(live_.size());
  // Popping one by one yields the live entries in the order they would fall due, with ties by
  // priority and then age in the queue.
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    if (is_live(heap_.back())) out.push_back(std::move(heap_.back().entry));
    heap_.pop_back();
  }
  live_.clear();
  return out;
}

RetryQueueStats RetryQueue::stats() const {
  RetryQueueStats s;
  s.total = live_.size();
  for (const Node& n : heap_) {
    if (!is_live(n)) continue;
    const RetryEntry& e = n.entry;
    if (e.next_attempt_ns <= clock_.wall_unix_ns()) ++s.due;
    switch (e.message.priority) {
      case MessagePriority::Critical:
        ++s.critical;
        break;
      case MessagePriority::High:
        ++s.high;
        break;
      case MessagePriority::Medium:
        ++s.medium;
        break;
      case MessagePriority::Low:
        ++s.low;
        break;
    }
  }
  return s;
}

// Brings waits beyond the new maximum forward and never postpones any: with a maximum of 10 s, an
// entry due in 45 s becomes due in 10 s, and one due in 3 s stays.
void RetryQueue::reconfigure(const RetryConfig& config) {
  config_ = config;
  const int64_t now = clock_.wall_unix_ns();
  const uint64_t ceiling_ms = std::min<uint64_t>(config_.max_delay_ms, uint64_t(kI64Max));
  const __int128 latest_wide = __int128(now) + __int128(ceiling_ms) * kNsPerMs;
  const int64_t latest = latest_wide > kI64Max ? kI64Max : int64_t(latest_wide);
  bool moved = false;
  for (Node& n : heap_) {
    if (n.entry.next_attempt_ns > latest) {
      n.entry.next_attempt_ns = latest;
      moved = true;
    }
  }
  // Entries cut to the same time now rank by priority, so the old heap order may no longer hold.
  if (moved) std::make_heap(heap_.begin(), heap_.end(), Later{});
}

}  // namespace brenvik
