/*
 * Holds pending messages per peer, bounded by count, bytes and age, until the peer's batch is
 * drained. An enqueue first drops what has expired, then ignores duplicates, makes room or
 * refuses, and finally inserts. The per-peer queues own the entries, while a global arrival-order
 * list holds references that may outlive them, with a set of live sequence numbers telling which
 * still count. Sizes and byte totals are kept beside the queues, so insertion, removal and
 * draining have to update them together. Dropped messages are returned to the caller as well as
 * tallied, except those that expire during a drain.
 */
#include "protocol/decrypt_queue/decryption_queue.h"

#include <algorithm>

#include "message_model/message_id.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

namespace {

// More expiries than this in one call are worth a warning.
constexpr size_t kTtlSpikeThreshold = 24;
std::string_view policy_name(OverflowPolicy p) {
  return p == OverflowPolicy::DropOldest ? "DropOldest" : "DropNewest";
}

}  // namespace

// The values are matched by position, so their order has to follow the order in which
// DecryptionQueueLimits takes them. Swapping two numeric limits could still compile and silently
// bound the wrong thing.
DecryptionQueueLimits DecryptionQueueLimits::from_config(const PendingQueueConfig& c) {
  return {c.max_pending_per_peer,     c.max_pending_global, c.max_pending_bytes_per_peer,
          c.max_pending_bytes_global, c.pending_ttl_ms,     c.overflow_policy};
}

// The text is also the first half of the drop tally key, so two reasons sharing a name would share
// a tally.
std::string_view queue_drop_reason_name(QueueDropReason r) {
  switch (r) {
    case QueueDropReason::OverflowDropOldest:
      return "overflow_drop_oldest";
    case QueueDropReason::OverflowDropNewest:
      return "overflow_drop_newest";
    case QueueDropReason::TtlExpired:
      return "ttl_expired";
  }
  // Reached only by a value outside the enumerators, since the switch returns for the named ones.
  return "ttl_expired";
}

// Forms the second half of the tally key, as in "overflow_drop_oldest:per_peer".
std::string_view queue_limit_name(QueueLimit l) {
  switch (l) {
    case QueueLimit::PerPeer:
      return "per_peer";
    case QueueLimit::Global:
      return "global";
    case QueueLimit::PerPeerBytes:
      return "per_peer_bytes";
    case QueueLimit::GlobalBytes:
      return "global_bytes";
    case QueueLimit::Ttl:
      return "ttl";
  }
  return "ttl";
}

// Adds up the lengths of the text and binary fields, leaving out the message id and container
// overhead. A sender of 5 bytes, a recipient of 3 and content of 100, with the rest empty, give
// 108. The result is stored in the entry, so removal subtracts exactly what insertion added.
uint64_t DecryptionQueue::footprint(const Message& m) {
  uint64_t f = m.sender.size() + m.recipient.size() + m.app_id.size() + m.content.size();
  if (m.binary_content) f += m.binary_content->size();
  if (m.media_metadata) {
    f += m.media_metadata->mime_type.size() + m.media_metadata->file_name.size();
    if (m.media_metadata->thumbnail_base64) f += m.media_metadata->thumbnail_base64->size();
  }
  for (const auto& [k, v] : m.metadata) f += k.size() + v.size();
  return f;
}

size_t DecryptionQueue::peer_count(const std::string& peer) const {
  auto it = peer_counts_.find(peer);
  return it == peer_counts_.end() ? 0 : it->second;
}

// An entry expires once its age in whole milliseconds reaches the limit. With a limit of 5000, an
// age of 4999.9 ms is cut to 4999 and stays, while 5000 goes. A limit of 0 expires an entry at
// once.
bool DecryptionQueue::expired(const PendingDecryptEntry& e, const DecryptionQueueLimits& limits,
                              MonoTime now) const {
  Nanos age = now - e.received_at;
  // A negative age would turn into a huge number in the unsigned cast below and expire a fresh
  // entry.
  if (age.count() < 0) age = Nanos(0);
  const uint64_t age_ms = uint64_t(age.count()) / 1'000'000;
  return age_ms >= limits.pending_ttl_ms;
}

QueueDrop DecryptionQueue::drop_of(PendingDecryptEntry e, QueueDropReason reason,
                                   QueueLimit limit) const {
  return QueueDrop{std::move(e.message), std::move(e.peer_id), e.received_via, reason, limit};
}

// Takes one entry out of its peer's queue and out of the live set and totals, and returns it, or
// nothing if it is not there. The reference in order_ is left behind, so callers follow up with
// pop_stale_refs(). The peer argument must not refer to the key inside per_peer_, because it is
// still read after that key may have been erased.
std::optional<PendingDecryptEntry> DecryptionQueue::remove(const std::string& peer,
                                                           uint64_t sequence) {
  auto it = per_peer_.find(peer);
  if (it == per_peer_.end()) return std::nullopt;
  auto& q = it->second;
  auto pos = std::find_if(q.begin(), q.end(),
                          [&](const PendingDecryptEntry& e) { return e.sequence == sequence; });
  if (pos == q.end()) return std::nullopt;
  PendingDecryptEntry e = std::move(*pos);
  q.erase(pos);
  // Has to come before the byte clean-up below, which asks whether the peer still has a queue.
  if (q.empty()) per_peer_.erase(it);
  live_.erase(sequence);
  queue_size_ = saturating_sub<uint64_t>(queue_size_, 1);
  queue_bytes_ = saturating_sub<uint64_t>(queue_bytes_, e.footprint);
  if (auto b = peer_bytes_.find(peer); b != peer_bytes_.end()) {
    b->second = saturating_sub<uint64_t>(b->second, e.footprint);
    // A zero total alone is not enough to forget the peer, because entries with a footprint of 0
    // may still be queued.
    if (b->second == 0 && !per_peer_.contains(peer)) peer_bytes_.erase(b);
  }
  if (auto c = peer_counts_.find(peer); c != peer_counts_.end()) {
    if (--c->second == 0) peer_counts_.erase(c);
  }
  refresh_total();
  return e;
}

std::optional<PendingDecryptEntry> DecryptionQueue::evict_peer_oldest(const std::string& peer) {
  auto it = per_peer_.find(peer);
  if (it == per_peer_.end() || it->second.empty()) return std::nullopt;
  return remove(peer, it->second.front().sequence);
}

// Removes dead references from the front only; those further back wait until they get there. With
// order 1 (peer A), 2 (peer B), 3 (peer A), draining A pops 1 at once, but 3 stays behind 2 until
// 2 has gone.
void DecryptionQueue::pop_stale_refs() {
  while (!order_.empty() && !live_.contains(order_.front().sequence)) order_.pop_front();
}

// Removes the longest-queued live entry of whichever peer owns it. Returns nothing when the queue
// is empty or when the reference has no matching entry.
std::optional<PendingDecryptEntry> DecryptionQueue::evict_global_oldest() {
  pop_stale_refs();
  if (order_.empty()) return std::nullopt;
  Ref ref = order_.front();
  auto e = remove(ref.peer_id, ref.sequence);
  if (!e) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to evict pending message by global order reference"},
                {"peer_id", ref.peer_id}, {"message_id", ref.message_id},
                {"sequence", ref.sequence});
    // The sequence is still marked live, so pop_stale_refs() would not clear this reference;
    // popping it here keeps it from blocking the next attempt.
    order_.pop_front();
    return std::nullopt;
  }
  pop_stale_refs();
  return e;
}

// Updates the counters and the tally for one drop and logs it. Callers do this after the entry has
// left the queue, so the logged queue_size excludes it.
void DecryptionQueue::record_drop(QueueDropReason reason, QueueLimit limit, const std::string& peer,
                                  const std::string& message_id,
                                  const DecryptionQueueLimits& limits) {
  switch (reason) {
    // A refused newcomer is not counted as removed, unlike the other two reasons, which take out
    // an entry that was already waiting.
    case QueueDropReason::OverflowDropNewest:
      add_saturating(counters_.overflow_drops, 1);
      break;
    case QueueDropReason::OverflowDropOldest:
      add_saturating(counters_.removed, 1);
      add_saturating(counters_.overflow_drops, 1);
      break;
    case QueueDropReason::TtlExpired:
      add_saturating(counters_.removed, 1);
      add_saturating(counters_.ttl_expiries, 1);
      break;
  }
  std::string key =
      std::string(queue_drop_reason_name(reason)) + ":" + std::string(queue_limit_name(limit));
  uint64_t& tally = drop_tallies_[key];
  const uint64_t before = tally;
  add_saturating(tally, 1);
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Dropped pending encrypted message"},
              {"reason", queue_drop_reason_name(reason)}, {"peer_id", peer},
              {"message_id", message_id}, {"queue_size", queue_size_},
              {"limit_triggered", queue_limit_name(limit)},
              {"overflow_policy", policy_name(limits.overflow_policy)});
  // Warns on drops 1, 100, 200 and so on for a given reason and limit; the ones between appear
  // only at debug level.
  if (before == 0 || tally % 100 == 0)
    BRENVIK_LOG(
        LogLevel::Warn, kLogTarget, {"message", "Pending encrypted message drops continuing"},
        {"reason", queue_drop_reason_name(reason)}, {"limit_triggered", queue_limit_name(limit)},
        {"drops", tally}, {"queue_size", queue_size_});
}

void DecryptionQueue::record_eviction_failure(QueueLimit limit, const std::string& peer,
                                              const std::string& message_id,
                                              std::string_view detail) {
  add_saturating(counters_.eviction_failures, 1);
  const uint64_t n = counters_.eviction_failures;
  // Failures 1, 10, 20 and so on are warnings, so a persistent failure stays visible without
  // filling the log.
  if (n == 1 || n % 10 == 0)
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Pending queue eviction failure detected"},
                {"limit_triggered", queue_limit_name(limit)}, {"peer_id", peer},
                {"message_id", message_id}, {"failures", n}, {"detail", detail},
                {"queue_size", queue_size_});
  else
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Pending queue eviction failure detected"},
                {"limit_triggered", queue_limit_name(limit)}, {"peer_id", peer},
                {"message_id", message_id}, {"detail", detail});
}

void DecryptionQueue::note_overflow_hit(const std::string& peer,
                                        const DecryptionQueueLimits& limits) {
  uint32_t& hits = overflow_hits_[peer];
  // Stops at the maximum rather than wrapping to 0. That maximum ends in 5, so a saturated counter
  // does not warn on each further hit.
  if (hits != UINT32_MAX) ++hits;
  if (hits % 10 == 0)
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Peer repeatedly hitting pending queue limits"}, {"peer_id", peer},
                {"overflow_hits", uint64_t(hits)}, {"per_peer_limit", limits.max_pending_per_peer});
}

// The entries found in the peer queues must equal the live set, the running size and the recorded
// total, and the per-peer byte totals must add up to the global one. The stored footprints
// themselves are not summed again.
bool DecryptionQueue::invariants_hold() const {
  uint64_t per_peer_sum = 0;
  for (const auto& [peer, q] : per_peer_) per_peer_sum += q.size();
  uint64_t byte_sum = 0;
  for (const auto& [peer, b] : peer_bytes_) byte_sum += b;
  return per_peer_sum == live_.size() && per_peer_sum == queue_size_ &&
         per_peer_sum == recorded_.first && byte_sum == queue_bytes_;
}

// Counts and logs a mismatch but repairs nothing, and the caller carries on. It should run only
// after all the totals have been updated, or a half-finished change is reported as a violation.
void DecryptionQueue::check_invariants(std::string_view context) {
  if (invariants_hold()) return;
  add_saturating(counters_.invariant_violations, 1);
  uint64_t per_peer_sum = 0;
  for (const auto& [peer, q] : per_peer_) per_peer_sum += q.size();
  BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Pending queue invariant violation detected"},
              {"context", context}, {"per_peer_sum", per_peer_sum},
              {"live_count", uint64_t(live_.size())}, {"current_gauge", queue_size_},
              {"total", recorded_.first}, {"violations", counters_.invariant_violations});
}

// The outcome has three forms: inserted, refused with the message handed back, or neither for a
// duplicate. The dropped list can be filled in any of them, since entries expired or evicted along
// the way are not put back when the newcomer is later refused.
EnqueueOutcome DecryptionQueue::enqueue(const DecryptionQueueLimits& limits,
                                        const std::string& peer, Message message,
                                        std::optional<TransportType> via) {
  EnqueueOutcome out;
  add_saturating(counters_.enqueued, 1);
  const std::string id = display_message_id(message.id);
  const MonoTime now = clock_.monotonic();

  // Expiry runs before the duplicate check and the limits, so a stale copy does not block a fresh
  // one and stale entries do not use up room. The second pass covers other peers and is capped to
  // bound the work per call.
  for (auto& d : evict_expired(limits, peer, now)) out.dropped.push_back(std::move(d));
  for (auto& d : sweep_expired(limits, now, kEnqueueSweep)) out.dropped.push_back(std::move(d));

  // Duplicates are sought only within this peer's queue, by the display form of the id. The
  // waiting entry keeps its place and its original arrival time.
  if (auto it = per_peer_.find(peer); it != per_peer_.end()) {
    for (const auto& e : it->second)
      if (e.message_id == id) return out;
  }

  const uint64_t f = footprint(message);
  // Hands the message back to the caller by moving it, so the lambda may be used only as the final
  // step of the function.
  auto refuse = [&](QueueLimit limit) {
    record_drop(QueueDropReason::OverflowDropNewest, limit, peer, id, limits);
    out.refused =
        QueueDrop{std::move(message), peer, via, QueueDropReason::OverflowDropNewest, limit};
    return std::move(out);
  };
  // Uses the peer and id of the evicted entry, as a global eviction may hit a different peer from
  // the one enqueuing. They are recorded before the entry is moved away.
  auto evicted = [&](std::optional<PendingDecryptEntry> e, QueueLimit limit) {
    record_drop(QueueDropReason::OverflowDropOldest, limit, e->peer_id, e->message_id, limits);
    out.dropped.push_back(drop_of(std::move(*e), QueueDropReason::OverflowDropOldest, limit));
  };
  const bool drop_oldest = limits.overflow_policy == OverflowPolicy::DropOldest;

  // A message too large for a budget on its own never fits.
  if (f > limits.max_pending_bytes_per_peer) return refuse(QueueLimit::PerPeerBytes);
  // Checked before any eviction; otherwise a 1200-byte message against a budget of 1000 would push
  // out waiting entries and still not fit.
  if (f > limits.max_pending_bytes_global) return refuse(QueueLimit::GlobalBytes);

  // Per-peer count.
  if (peer_count(peer) >= limits.max_pending_per_peer) {
    note_overflow_hit(peer, limits);
    if (!drop_oldest) return refuse(QueueLimit::PerPeer);
    auto e = evict_peer_oldest(peer);
    if (!e) {
      record_eviction_failure(QueueLimit::PerPeer, peer, id,
                              "drop_oldest failed to evict per-peer oldest");
      return refuse(QueueLimit::PerPeer);
    }
    evicted(std::move(e), QueueLimit::PerPeer);
    // Only one entry is evicted for the count limit. If the limit has dropped from 5 to 3 while 5
    // are queued, 4 remain, and the newcomer is refused.
    if (peer_count(peer) >= limits.max_pending_per_peer) {
      record_eviction_failure(QueueLimit::PerPeer, peer, id,
                              "per-peer limit still saturated after eviction");
      return refuse(QueueLimit::PerPeer);
    }
  }

  // Per-peer bytes.
  auto peer_bytes = [&] {
    auto it = peer_bytes_.find(peer);
    return it == peer_bytes_.end() ? uint64_t(0) : it->second;
  };
  if (saturating_add<uint64_t>(peer_bytes(), f) > limits.max_pending_bytes_per_peer) {
    note_overflow_hit(peer, limits);
    if (!drop_oldest) return refuse(QueueLimit::PerPeerBytes);
    // Evicts from the front until the newcomer fits. With a budget of 1000, entries of 100, 500
    // and 300 and a newcomer of 250, the sum goes from 1150 to 1050 to 550, so two entries leave.
    // The addition saturates so that a huge sum cannot wrap and look small.
    while (saturating_add<uint64_t>(peer_bytes(), f) > limits.max_pending_bytes_per_peer) {
      auto e = evict_peer_oldest(peer);
      if (!e) {
        record_eviction_failure(QueueLimit::PerPeerBytes, peer, id,
                                "drop_oldest failed to evict per-peer oldest for byte budget");
        return refuse(QueueLimit::PerPeerBytes);
      }
      evicted(std::move(e), QueueLimit::PerPeerBytes);
    }
  }

  // Global count.
  if (queue_size_ >= limits.max_pending_global) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Pending encrypted queue at global pressure limit"},
                {"queue_size", queue_size_}, {"global_limit", limits.max_pending_global});
    if (!drop_oldest) return refuse(QueueLimit::Global);
    // The oldest entry overall goes first, so one peer's message can displace another's.
    while (queue_size_ >= limits.max_pending_global) {
      auto e = evict_global_oldest();
      if (!e) {
        record_eviction_failure(QueueLimit::Global, peer, id,
                                "drop_oldest failed to evict global oldest");
        if (queue_size_ >= limits.max_pending_global) return refuse(QueueLimit::Global);
        break;
      }
      evicted(std::move(e), QueueLimit::Global);
    }
  }

  // Global bytes.
  if (saturating_add<uint64_t>(queue_bytes_, f) > limits.max_pending_bytes_global) {
    BRENVIK_LOG(
        LogLevel::Warn, kLogTarget, {"message", "Pending encrypted queue at global byte budget"},
        {"queue_bytes", queue_bytes_}, {"global_bytes_limit", limits.max_pending_bytes_global});
    if (!drop_oldest) return refuse(QueueLimit::GlobalBytes);
    while (saturating_add<uint64_t>(queue_bytes_, f) > limits.max_pending_bytes_global) {
      auto e = evict_global_oldest();
      if (!e) {
        record_eviction_failure(QueueLimit::GlobalBytes, peer, id,
                                "drop_oldest failed to evict global oldest for byte budget");
        if (saturating_add<uint64_t>(queue_bytes_, f) > limits.max_pending_bytes_global)
          return refuse(QueueLimit::GlobalBytes);
        break;
      }
      evicted(std::move(e), QueueLimit::GlobalBytes);
    }
  }

  // Insert.
  const uint64_t seq = next_sequence_++;
  per_peer_[peer].push_back(PendingDecryptEntry{message, peer, id, now, via, seq, f});
  live_.insert(seq);
  order_.push_back(Ref{peer, id, seq});
  queue_size_ = saturating_add<uint64_t>(queue_size_, 1);
  queue_bytes_ = saturating_add<uint64_t>(queue_bytes_, f);
  peer_bytes_[peer] = saturating_add<uint64_t>(peer_bytes_[peer], f);
  ++peer_counts_[peer];
  refresh_total();
  pop_stale_refs();
  check_invariants("enqueue");

  // Hard bounds: whatever the steps above did, nothing is left over a limit.
  if (peer_count(peer) > limits.max_pending_per_peer || queue_size_ > limits.max_pending_global ||
      queue_bytes_ > limits.max_pending_bytes_global ||
      peer_bytes() > limits.max_pending_bytes_per_peer) {
    // PerPeer here covers both the count and the byte limit of the peer; when a global bound is
    // exceeded too, Global is reported.
    const bool globals_hold =
        queue_size_ <= limits.max_pending_global && queue_bytes_ <= limits.max_pending_bytes_global;
    const QueueLimit limit = globals_hold ? QueueLimit::PerPeer : QueueLimit::Global;
    auto rolled = remove(peer, seq);
    record_eviction_failure(limit, peer, id,
                            "post-insert hard-bound check failed; rolled back enqueue");
    record_drop(QueueDropReason::OverflowDropNewest, limit, peer, id, limits);
    // If the new entry could not be found again, the refusal carries an empty message instead of
    // the original.
    out.refused = QueueDrop{rolled ? std::move(rolled->message) : Message{}, peer, via,
                            QueueDropReason::OverflowDropNewest, limit};
    return out;
  }
  out.inserted = true;
  return out;
}

// Looks only at the front of the peer's queue, because entries are appended in arrival order and
// the first unexpired one ends the search.
std::vector<QueueDrop> DecryptionQueue::evict_expired(const DecryptionQueueLimits& limits,
                                                      const std::string& peer, MonoTime now) {
  std::vector<QueueDrop> out;
  for (;;) {
    auto it = per_peer_.find(peer);
    if (it == per_peer_.end() || it->second.empty()) break;
    if (!expired(it->second.front(), limits, now)) break;
    auto e = remove(peer, it->second.front().sequence);
    record_drop(QueueDropReason::TtlExpired, QueueLimit::Ttl, peer, e->message_id, limits);
    out.push_back(drop_of(std::move(*e), QueueDropReason::TtlExpired, QueueLimit::Ttl));
  }
  if (out.size() > kTtlSpikeThreshold)
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Pending encrypted message TTL eviction spike"}, {"peer_id", peer},
                {"expired", uint64_t(out.size())}, {"ttl_ms", limits.pending_ttl_ms});
  pop_stale_refs();
  return out;
}

// Walks the global order from the oldest and stops at the first live entry that has not expired,
// or after max removals. Skipped dead references do not count towards max.
std::vector<QueueDrop> DecryptionQueue::sweep_expired(const DecryptionQueueLimits& limits,
                                                      MonoTime now, size_t max) {
  std::vector<QueueDrop> out;
  while (out.size() < max) {
    pop_stale_refs();
    if (order_.empty()) break;
    const Ref ref = order_.front();
    auto it = per_peer_.find(ref.peer_id);
    const PendingDecryptEntry* found = nullptr;
    if (it != per_peer_.end())
      for (const auto& e : it->second)
        if (e.sequence == ref.sequence) found = &e;
    if (found == nullptr) {
      // The sequence is marked live but has no entry; dropping the reference lets the loop move on
      // instead of meeting it again forever.
      order_.pop_front();
      continue;
    }
    if (!expired(*found, limits, now)) break;
    auto e = remove(ref.peer_id, ref.sequence);
    record_drop(QueueDropReason::TtlExpired, QueueLimit::Ttl, ref.peer_id, e->message_id, limits);
    out.push_back(drop_of(std::move(*e), QueueDropReason::TtlExpired, QueueLimit::Ttl));
  }
  if (out.size() > kTtlSpikeThreshold)
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Pending encrypted message TTL eviction spike"},
                {"expired", uint64_t(out.size())}, {"ttl_ms", limits.pending_ttl_ms});
  return out;
}

// Gives up the peer's whole queue in arrival order, after removing what has expired. It updates
// the totals itself rather than calling remove(), as the peer's records are erased as a whole
// afterwards.
std::vector<PendingDecryptEntry> DecryptionQueue::drain_for_peer(
    const DecryptionQueueLimits& limits, const std::string& peer) {
  (void)evict_expired(limits, peer, clock_.monotonic());
  std::vector<PendingDecryptEntry> out;
  auto it = per_peer_.find(peer);
  if (it != per_peer_.end()) {
    for (auto& e : it->second) {
      live_.erase(e.sequence);
      queue_size_ = saturating_sub<uint64_t>(queue_size_, 1);
      queue_bytes_ = saturating_sub<uint64_t>(queue_bytes_, e.footprint);
      out.push_back(std::move(e));
    }
    per_peer_.erase(it);
  }
  peer_bytes_.erase(peer);
  peer_counts_.erase(peer);
  refresh_total();
  pop_stale_refs();
  check_invariants("drain_for_peer");
  return out;
}

// The pointers refer to entries the queue still owns, so use them before the next call that adds
// or removes entries. They are grouped by peer, not sorted by overall arrival.
std::vector<const PendingDecryptEntry*> DecryptionQueue::entries() const {
  std::vector<const PendingDecryptEntry*> out;
  for (const auto& [peer, q] : per_peer_)
    for (const auto& e : q) out.push_back(&e);
  return out;
}

// Remembers sequence numbers, not messages, and replaces any earlier snapshot, so snapshots cannot
// be nested.
void DecryptionQueue::snapshot() {
  queued_before_.clear();
  for (const auto& [peer, q] : per_peer_)
    for (const PendingDecryptEntry& e : q) queued_before_.insert(e.sequence);
}

// Removes the entries enqueued since snapshot(). Entries that were drained, evicted or expired in
// the meantime do not come back, and the removals are not tallied as drops. Without a snapshot
// beforehand, the remembered set is empty and the whole queue is cleared.
void DecryptionQueue::rollback() {
  // Collected first because remove() changes the containers being walked. The peer names are
  // copied, since removing a peer's last entry destroys the map key.
  std::vector<std::pair<std::string, uint64_t>> restored;
  for (const auto& [peer, q] : per_peer_)
    for (const PendingDecryptEntry& e : q)
      if (!queued_before_.contains(e.sequence)) restored.emplace_back(peer, e.sequence);
  for (const auto& [peer, sequence] : restored) (void)remove(peer, sequence);
  pop_stale_refs();
  queued_before_.clear();
  check_invariants("rollback");
}

}  // namespace brenvik
