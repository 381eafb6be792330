// DeliveryTracker: a message on its way to its recipient after it was first
// handed to a transport, in one place: its outbox entry and the entry's
// stored record, its acknowledgement wait, its retry slot, and the pacing of
// the tick's retry pass.
//
// Requires: the clock outlives the tracker; the record hooks may be called
// from any method below that changes the user-message table.
// Owns: the outbox, the acknowledgement table, the retry queue, the pacer.
// Persists: every user-message entry of the outbox has a stored record. The
// record is written when the entry is admitted, on each send and on the
// relay's verdict, and deleted with the entry; the hooks decide which
// entries have a record at all (chunks, probes and signals have none).
// Changes that must reach storage go through the methods here, never
// through outbox() directly.
//
// Due work costs what is due: acknowledgement time-outs, the expiry of
// reported waits and the outbox lifetimes read orders kept by due time, so
// an idle tick does not walk the entries it holds.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/common/savepoint.h"
#include "protocol/outbox/outbox.h"
#include "protocol/outbox/outbox_lifetimes.h"
#include "protocol/retry/retry_pacer.h"
#include "reliability/ack_manager.h"
#include "reliability/ack_timeout_estimator.h"
#include "reliability/retry_queue.h"
#include "util/clock.h"

namespace brenvik {

// How an outbox entry's stored record is written and deleted.
struct OutboxRecordHooks {
  std::function<void(const OutboxEntry&)> store;
  std::function<void(const OutboxEntry&)> erase;
};

class DeliveryTracker : public Savepoint {
 public:
  // The acknowledgement limits must be greater than 0 (checked by the
  // configuration).
  DeliveryTracker(uint64_t ack_timeout_ms, uint64_t max_pending_acks, const RetryConfig& retry,
                  const Clock& clock, OutboxRecordHooks records);
  DeliveryTracker(const DeliveryTracker&) = delete;
  DeliveryTracker& operator=(const DeliveryTracker&) = delete;

  // The parts, for reading and for the steps that do not touch stored
  // records (parks, connection requests, custody receipts, waits, retries).
  Outbox& outbox() { return outbox_; }
  const Outbox& outbox() const { return outbox_; }
  AckManager& acks() { return acks_; }
  const AckManager& acks() const { return acks_; }
  RetryQueue& retries() { return retries_; }
  RetryPacer& pacer() { return pacer_; }
  const RetryPacer& pacer() const { return pacer_; }
  // The acknowledgement time-out each peer gets (never below the table's
  // default).
  AckTimeoutEstimator& peer_timeouts() { return peer_timeouts_; }
  uint64_t ack_timeout_for(std::string_view peer) const {
    return peer_timeouts_.timeout_ms(peer, acks_.default_timeout_ms());
  }

  // A message settled after it had been resent, `turnaround_ms` after its
  // first send: a second acknowledgement of it from `peer` shows that the
  // peer answered both copies, so the resend was not needed and the peer is
  // slower than its time-out. The last kSettledResendsKept are remembered.
  static constexpr size_t kSettledResendsKept = 256;
  void note_settled_resend(const MessageId& id, std::string peer, uint64_t turnaround_ms);
  // The note of `id`, taken; none when there is none.
  std::optional<std::pair<std::string, uint64_t>> take_settled_resend(const MessageId& id);

  // ----------------------------------------------- outbox, written through
  // Inserts an entry for `message` unless one exists; a new user-message
  // entry is stored. REQUIRES: the table has room (the caller evicts).
  void admit(const Message& message);
  // Records one more send (creating the entry when needed) and stores it.
  void record_send(const Message& message, std::optional<TransportType> last_transport,
                   uint32_t attempt_count);
  // Sets relay_pushed of a user-message entry and stores it.
  void mark_relay_pushed(const MessageId& id);
  // Removes the entry and deletes its record; none when there was none.
  std::optional<OutboxEntry> clear(const MessageId& id);
  // Ends everything about `id`: its retry slot, its wait and its entry
  // with the record.
  std::optional<OutboxEntry> settle(const MessageId& id);

  // ------------------------------------------------------------- due work
  // User-message and chunk entries past their lifetimes at `now_ns` (see
  // outbox_lifetimes.h); an entry whose wait runs is kept.
  std::vector<ExpiringOutboxEntry> expiring_entries(int64_t now_ns, uint64_t lifetime_ms) const;
  std::vector<MessageId> expiring_chunks(int64_t now_ns, uint64_t lifetime_ms) const;

  // ------------------------------------------------------------- restore
  // Notes the user-message entries held before the restore; a rollback
  // takes out every entry the restore added (their records stay: they are
  // what the restore read).
  void snapshot() override;
  void rollback() override;
  void discard_snapshot() override { held_before_.clear(); }
  // The waits whose time ran out since they were armed, each reported once.
  std::vector<PendingAck> ack_timeouts() { return acks_.check_timeouts(); }
  // Forgets reported waits whose last send is at least `age` ago.
  size_t forget_timed_out_acks(Nanos age) { return acks_.expire(age); }

 private:
  bool awaiting_ack(const MessageId& id) const { return acks_.is_pending(id); }

  const Clock& clock_;
  OutboxRecordHooks records_;
  Outbox outbox_;
  AckManager acks_;
  RetryQueue retries_;
  RetryPacer pacer_;
  AckTimeoutEstimator peer_timeouts_;
  std::unordered_map<MessageId, std::pair<std::string, uint64_t>, MessageIdHash> settled_resends_;
  std::deque<MessageId> settled_resend_order_;
  std::unordered_set<MessageId, MessageIdHash> held_before_;
};

}  // namespace brenvik
