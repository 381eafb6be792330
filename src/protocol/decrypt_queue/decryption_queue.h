// DecryptionQueue: encrypted messages (and encrypted media chunks) that
// arrived before this device could decrypt them, held per peer until the
// peer's session is usable. Bounded per peer and overall by count and by
// bytes, aged out after a time to live, with one of two overflow policies.
//
// The queue never touches storage and never raises events: every call
// reports what left the queue (dropped, refused, drained) and the caller
// deletes persisted copies and tells the host. It keeps counters, checks
// its own invariants after every insertion and drain, and has no lock: the
// core's owner calls it with exclusive access.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/savepoint.h"
#include "protocol/config/protocol_config.h"
#include "util/clock.h"

namespace brenvik {

struct DecryptionQueueLimits {
  uint64_t max_pending_per_peer = 0;
  uint64_t max_pending_global = 0;
  uint64_t max_pending_bytes_per_peer = 4'194'304;
  uint64_t max_pending_bytes_global = 33'554'432;
  uint64_t pending_ttl_ms = 0;
  OverflowPolicy overflow_policy = OverflowPolicy::DropOldest;

  static DecryptionQueueLimits from_config(const PendingQueueConfig& c);
};

enum class QueueDropReason : uint8_t { OverflowDropOldest, OverflowDropNewest, TtlExpired };
// "overflow_drop_oldest", "overflow_drop_newest", "ttl_expired".
std::string_view queue_drop_reason_name(QueueDropReason r);

enum class QueueLimit : uint8_t { PerPeer, Global, PerPeerBytes, GlobalBytes, Ttl };
// "per_peer", "global", "per_peer_bytes", "global_bytes", "ttl".
std::string_view queue_limit_name(QueueLimit l);

// A message that left the queue (or was refused), with why.
struct QueueDrop {
  Message message;
  std::string peer_id;
  std::optional<TransportType> received_via;
  QueueDropReason reason = QueueDropReason::TtlExpired;
  QueueLimit limit = QueueLimit::Ttl;
};

struct PendingDecryptEntry {
  Message message;
  std::string peer_id;
  std::string message_id;
  MonoTime received_at;
  std::optional<TransportType> received_via;
  uint64_t sequence = 0;
  uint64_t footprint = 0;
};

struct EnqueueOutcome {
  bool inserted = false;
  std::optional<QueueDrop> refused;
  std::vector<QueueDrop> dropped;
};

struct DecryptionQueueCounters {
  uint64_t enqueued = 0;
  uint64_t removed = 0;
  uint64_t overflow_drops = 0;
  uint64_t ttl_expiries = 0;
  uint64_t eviction_failures = 0;
  uint64_t invariant_violations = 0;
};

class DecryptionQueue : public Savepoint {
 public:
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::decryption_queue";
  // Bound of the sweep that runs inside every enqueue.
  static constexpr size_t kEnqueueSweep = 64;
  // Bound of the process tick's sweep.
  static constexpr size_t kTickSweep = 256;

  explicit DecryptionQueue(const Clock& clock) : clock_(clock) {}
  DecryptionQueue(const DecryptionQueue&) = delete;
  DecryptionQueue& operator=(const DecryptionQueue&) = delete;

  // Bytes a message counts against the byte limits.
  static uint64_t footprint(const Message& m);

  // Queues `message` under `peer`; expired entries leave first. A second
  // copy of an id already queued for the peer is neither inserted nor
  // refused. Also the restore's way back in for a persisted entry.
  EnqueueOutcome enqueue(const DecryptionQueueLimits& limits, const std::string& peer,
                         Message message, std::optional<TransportType> via);
  // The peer's live entries, oldest first, removed from the queue (its
  // expired ones are dropped and not returned).
  std::vector<PendingDecryptEntry> drain_for_peer(const DecryptionQueueLimits& limits,
                                                  const std::string& peer);
  // The peer's expired entries, oldest first, removed.
  std::vector<QueueDrop> evict_expired(const DecryptionQueueLimits& limits, const std::string& peer,
                                       MonoTime now);
  // Expired entries over all peers, oldest first, at most `max`, removed.
  std::vector<QueueDrop> sweep_expired(const DecryptionQueueLimits& limits, MonoTime now,
                                       size_t max);

  // Every queued entry, per peer in arrival order (what persistence walks).
  std::vector<const PendingDecryptEntry*> entries() const;
  size_t size() const { return queue_size_; }
  uint64_t bytes() const { return queue_bytes_; }
  size_t peer_count(const std::string& peer) const;
  const DecryptionQueueCounters& counters() const { return counters_; }
  // Whether the four views of the queue agree (what every check compares).
  bool invariants_hold() const;

  // Notes the entries queued before the restore; a rollback takes out every
  // entry the restore added and leaves the others where they were.
  void snapshot() override;
  void rollback() override;
  void discard_snapshot() override { queued_before_.clear(); }

 private:
  struct Ref {
    std::string peer_id;
    std::string message_id;
    uint64_t sequence = 0;
  };

  bool expired(const PendingDecryptEntry& e, const DecryptionQueueLimits& limits,
               MonoTime now) const;
  std::optional<PendingDecryptEntry> remove(const std::string& peer, uint64_t sequence);
  std::optional<PendingDecryptEntry> evict_peer_oldest(const std::string& peer);
  std::optional<PendingDecryptEntry> evict_global_oldest();
  void pop_stale_refs();
  void refresh_total() { recorded_ = {queue_size_, queue_bytes_}; }
  void record_drop(QueueDropReason reason, QueueLimit limit, const std::string& peer,
                   const std::string& message_id, const DecryptionQueueLimits& limits);
  void record_eviction_failure(QueueLimit limit, const std::string& peer,
                               const std::string& message_id, std::string_view detail);
  void note_overflow_hit(const std::string& peer, const DecryptionQueueLimits& limits);
  void check_invariants(std::string_view context);
  QueueDrop drop_of(PendingDecryptEntry e, QueueDropReason reason, QueueLimit limit) const;

  const Clock& clock_;
  std::unordered_map<std::string, std::deque<PendingDecryptEntry>> per_peer_;
  std::set<uint64_t> live_;
  std::deque<Ref> order_;
  std::unordered_map<std::string, uint64_t> peer_bytes_;
  std::unordered_map<std::string, uint64_t> peer_counts_;
  uint64_t queue_size_ = 0;
  uint64_t queue_bytes_ = 0;
  std::pair<uint64_t, uint64_t> recorded_{0, 0};
  uint64_t next_sequence_ = 0;
  DecryptionQueueCounters counters_;
  std::map<std::string, uint64_t> drop_tallies_;
  std::unordered_map<std::string, uint32_t> overflow_hits_;
  std::unordered_set<uint64_t> queued_before_;  // sequences
};

}  // namespace brenvik
