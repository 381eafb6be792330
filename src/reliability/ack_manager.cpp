/*
 * Tracks acknowledgement waits in pending_, which alone holds their true state; the two heaps
 * carry only an instant and an id, checked against it when read. A tracked wait starts on the live
 * heap, check_timeouts moves it to the reported one, and expire removes it from there. A resend
 * makes a reported wait live again, and an acknowledgement ends it in either state. Code that
 * changes a wait's send time, time allowed or mark must update pending_ first and then call order.
 */
#include "reliability/ack_manager.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/log.h"

namespace brenvik {

namespace {

constexpr std::string_view kAckLogTarget = "brenvik_protocol::reliability::ack";

int64_t elapsed_ms(int64_t from_ns, int64_t to_ns) {
  // Signed difference without overflow for any two readings.
  __int128 d = __int128(to_ns) - __int128(from_ns);
  return int64_t(d / 1'000'000);
}

}  // namespace

size_t AckManager::IdHash::operator()(const MessageId& id) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return size_t(a ^ (b * 0x9E3779B97F4A7C15ull));
}

AckManager::AckManager(uint64_t default_timeout_ms, uint64_t max_pending_acks, const Clock& clock)
    : default_timeout_ms_(default_timeout_ms), max_pending_(max_pending_acks), clock_(clock) {}

bool AckManager::ran_out(const PendingAck& a, int64_t now_ns) {
  // Without the clamp a very large time allowed would turn negative in the cast and run out at
  // once. Clamped, it exceeds any elapsed time two readings can give, so the wait never runs out.
  const uint64_t limit = std::min<uint64_t>(a.timeout_ms, std::numeric_limits<int64_t>::max());
  return elapsed_ms(a.sent_at_ns, now_ns) >= int64_t(limit);
}

__int128 AckManager::runs_out_at(const PendingAck& a) {
  const uint64_t limit = std::min<uint64_t>(a.timeout_ms, std::numeric_limits<int64_t>::max());
  // elapsed_ms truncates toward zero: with no time allowed, a send up to
  // 999,999 ns in the future has already run out.
  if (limit == 0) return __int128(a.sent_at_ns) - 999'999;
  // Must agree with ran_out to the nanosecond: 10,000 ms sent at instant 0 gives 10,000,000,000,
  // the first reading whose elapsed time truncates to 10,000.
  return __int128(a.sent_at_ns) + __int128(limit) * 1'000'000;
}

// Comparing the instant as well as the mark rules out items left by an earlier arming with another
// deadline.
bool AckManager::live_wait(__int128 runs_out, const MessageId& id) const {
  auto it = pending_.find(id);
  return it != pending_.end() && !it->second.timed_out && runs_out_at(it->second) == runs_out;
}

bool AckManager::reported_wait(int64_t sent_at_ns, const MessageId& id) const {
  auto it = pending_.find(id);
  return it != pending_.end() && it->second.timed_out && it->second.sent_at_ns == sent_at_ns;
}

void AckManager::order(const PendingAck& a) {
  if (a.timed_out)
    reported_by_send_.push(
        a.sent_at_ns, a.message_id, pending_.size(),
        [this](int64_t at, const MessageId& id) { return reported_wait(at, id); });
  else
    live_by_deadline_.push(runs_out_at(a), a.message_id, pending_.size(),
                           [this](__int128 at, const MessageId& id) { return live_wait(at, id); });
}

Result<std::optional<AckEviction>, ReliabilityError> AckManager::track(
    const MessageId& id, std::optional<uint64_t> timeout_ms) {
  return track_with_priority(id, timeout_ms, MessagePriority::Medium);
}

Result<std::optional<AckEviction>, ReliabilityError> AckManager::track_with_priority(
    const MessageId& id, std::optional<uint64_t> timeout_ms, MessagePriority priority) {
  const int64_t now = clock_.wall_unix_ns();
  std::optional<AckEviction> evicted;
  // An id already in the table is restarted in place, so even a full table neither evicts nor
  // refuses for it.
  if (pending_.size() >= max_pending_ && !pending_.contains(id)) {
    // 1. A wait that already timed out and was reported: the core has its
    //    retry in hand, the entry only waits for expire().
    auto stale = pending_.end();
    // 2. Otherwise a live wait of lower priority.
    auto live = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      const PendingAck& a = it->second;
      if (a.timed_out) {
        if (stale == pending_.end() || a.sent_at_ns < stale->second.sent_at_ns) stale = it;
      } else if (!ran_out(a, now)) {
        if (live == pending_.end() || a.priority < live->second.priority ||
            (a.priority == live->second.priority && a.sent_at_ns < live->second.sent_at_ns)) {
          live = it;
        }
      }
    }
    // A reported wait gives way whatever its priority, a live one only to a strictly higher
    // priority: if all waits are live at Medium, a new Medium is refused.
    auto victim = stale != pending_.end()                                        ? stale
                  : (live != pending_.end() && live->second.priority < priority) ? live
                                                                                 : pending_.end();
    if (victim == pending_.end()) {
      ++refused_;
      BRENVIK_LOG(LogLevel::Warn, kAckLogTarget,
                  {"message", "Acknowledgement table full; wait not tracked"},
                  {"message_id", display_message_id(id)}, {"pending", uint64_t(pending_.size())},
                  {"refused_total", refused_});
      return Err(ReliabilityError::capacity(std::string(kAckCapacityText)));
    }
    evicted =
        AckEviction{victim->second.message_id, victim->second.priority, victim->second.timed_out};
    BRENVIK_LOG(LogLevel::Debug, kAckLogTarget,
                {"message", "Acknowledgement wait evicted to make room"},
                {"message_id", display_message_id(evicted->message_id)},
                {"timed_out", evicted->was_timed_out});
    pending_.erase(victim);
  }
  PendingAck wait{id, timeout_ms.value_or(default_timeout_ms_), 0, now, priority, false};
  if (auto it = pending_.find(id); it != pending_.end()) {
    // A live wait whose deadline is unchanged still has a valid heap item, so another push would
    // only add a duplicate. The restart also sets attempts back to 0.
    const bool moved = it->second.timed_out || runs_out_at(it->second) != runs_out_at(wait);
    it->second = wait;
    if (moved) order(wait);
  } else {
    pending_.emplace(id, wait);
    order(wait);
  }
  return evicted;
}

// Also finds a wait already reported but not yet expired, returned with timed_out set. Its heap
// item may stay, since the id is no longer found.
std::optional<PendingAck> AckManager::acknowledge(const MessageId& id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  PendingAck a = it->second;
  pending_.erase(it);
  return a;
}

std::optional<PendingAck> AckManager::get(const MessageId& id) const {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

std::vector<PendingAck> AckManager::check_timeouts() {
  const int64_t now = clock_.wall_unix_ns();
  std::vector<PendingAck> out;
  auto live = [this](__int128 at, const MessageId& id) { return live_wait(at, id); };
  for (auto* due = live_by_deadline_.front(live); due != nullptr && due->key <= now;
       due = live_by_deadline_.front(live)) {
    // Copied because due points into the heap and pop removes that item. The lookup below finds
    // the wait, since live_wait has just accepted it.
    const MessageId id = due->id;
    live_by_deadline_.pop();
    PendingAck& a = pending_.at(id);
    // Must precede order, which picks the heap by this mark. It also invalidates any duplicate
    // live item, so the wait is returned once.
    a.timed_out = true;
    order(a);
    out.push_back(a);
  }
  return out;
}

void AckManager::set_attempts(const MessageId& id, uint32_t attempts) {
  if (auto it = pending_.find(id); it != pending_.end()) it->second.attempts = attempts;
}

void AckManager::record_resend(const MessageId& id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // The old state shows whether the wait moves: with 10 s allowed, sent at 0 s and resent at 4 s,
  // its deadline goes from 10 s to 14 s.
  const PendingAck before = it->second;
  it->second.attempts += 1;
  it->second.sent_at_ns = clock_.wall_unix_ns();
  it->second.timed_out = false;
  if (before.timed_out || runs_out_at(before) != runs_out_at(it->second)) order(it->second);
}

size_t AckManager::expire(Nanos age) {
  const int64_t now = clock_.wall_unix_ns();
  // A negative age counts as 0; the subtraction saturates at the earliest time.
  const int64_t d = std::max<int64_t>(age.count(), 0);
  const int64_t cutoff =
      now < std::numeric_limits<int64_t>::min() + d ? std::numeric_limits<int64_t>::min() : now - d;
  size_t removed = 0;
  auto reported = [this](int64_t at, const MessageId& id) { return reported_wait(at, id); };
  // With now at 100 s and an age of 60 s the cutoff is 40 s: a reported wait sent at exactly 40 s
  // goes, and the first one sent later ends the loop.
  for (auto* due = reported_by_send_.front(reported); due != nullptr && due->key <= cutoff;
       due = reported_by_send_.front(reported)) {
    // The id is read out of the heap item, so the erase must come before pop.
    pending_.erase(due->id);
    reported_by_send_.pop();
    ++removed;
  }
  return removed;
}

std::vector<PendingAck> AckManager::reconfigure(uint64_t default_timeout_ms,
                                                uint64_t max_pending_acks) {
  default_timeout_ms_ = default_timeout_ms;
  max_pending_ = max_pending_acks;
  std::vector<PendingAck> dropped;
  if (pending_.size() <= max_pending_) return dropped;

  std::vector<PendingAck> order;
  order.reserve(pending_.size());
  for (const auto& [id, a] : pending_) order.push_back(a);
  // The eviction preference of track_with_priority, as one order: reported
  // time-outs before live waits, then lower priority, then older send.
  std::sort(order.begin(), order.end(), [](const PendingAck& a, const PendingAck& b) {
    // Priority is ignored between two reported waits. The id bytes settle the last tie, so the
    // result does not depend on the map's iteration order.
    if (a.timed_out != b.timed_out) return a.timed_out;
    if (!a.timed_out && a.priority != b.priority) return a.priority < b.priority;
    if (a.sent_at_ns != b.sent_at_ns) return a.sent_at_ns < b.sent_at_ns;
    return a.message_id.bytes < b.message_id.bytes;
  });
  const size_t excess = pending_.size() - max_pending_;
  // With 5 waits and a new capacity of 3, the first 2 in this order go.
  for (size_t i = 0; i < excess; ++i) {
    pending_.erase(order[i].message_id);
    dropped.push_back(order[i]);
  }
  return dropped;
}

}  // namespace brenvik
