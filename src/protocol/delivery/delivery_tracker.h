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
// Every change goes through the methods here, so the three tables cannot
// disagree: settling an entry ends its wait and its retry slot with it.
//
// Due work costs what is due: acknowledgement time-outs, the expiry of
// reported waits and the outbox lifetimes read orders kept by due time, so
// an idle tick does not walk the entries it holds.
#pragma once

#include <algorithm>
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
#include "reliability/retry_queue.h"
#include "util/clock.h"

namespace brenvik {

// How an outbox entry's stored record is written and deleted. `store`
// answers false when the write failed (true when the entry needs none).
struct OutboxRecordHooks {
  std::function<bool(const OutboxEntry&)> store;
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

  // How long a wait runs before it times out: the configured
  // `ack.default_timeout_ms`, the same for every peer.
  uint64_t ack_timeout_ms() const { return acks_.default_timeout_ms(); }

  // ------------------------------------------------------------- reading
  // The user-message entry of `id`; none for a chunk.
  const OutboxEntry* entry(const MessageId& id) const { return outbox_.find(id); }
  // The user-message or chunk entry of `id`.
  const OutboxEntry* entry_or_chunk(const MessageId& id) const { return outbox_.find_any(id); }
  bool holds(const MessageId& id) const { return outbox_.contains(id); }
  // False while the outbox holds `id` and the last write of its record
  // failed: a kill now loses the frame.
  bool record_written(const MessageId& id) const {
    return !unwritten_.contains(id) || !outbox_.contains(id);
  }
  // True when the entry of `id` ended (delivered, failed or settled) in this
  // run: its final report was given, so it is never admitted, recorded or
  // sent again. The last kEndedKept ends are remembered; an id older than
  // that has long left every table that could bring it back.
  static constexpr size_t kEndedKept = 4096;
  bool has_ended(const MessageId& id) const { return ended_.contains(id); }
  // How many waits run for entries that do not count against a bound.
  size_t uncounted_waits() const {
    return acks_.size() + dropped_waits_.size() - last_copy_waits_.size();
  }
  // A wait runs for `id`: in the table, or one a lowered capacity pushed
  // out of it (keep_dropped_waits).
  bool awaiting_ack(const MessageId& id) const {
    return acks_.is_pending(id) || (!dropped_waits_.empty() && dropped_waits_.contains(id));
  }
  // A held user message that is not a connection request: what a park of
  // its recipient applies to.
  bool is_parked_dm(const MessageId& id) const {
    return !outbox_.has_connection_request(id) && outbox_.contains(id);
  }
  const SentRecord* sent_record(const MessageId& id) const { return outbox_.sent_record(id); }
  std::optional<int64_t> custody_deadline(const MessageId& id, const std::string& custodian) const {
    return outbox_.custody_deadline(id, custodian);
  }
  bool has_park(const std::string& recipient) const { return outbox_.has_park(recipient); }
  std::optional<Nanos> connection_request_age(const MessageId& id, MonoTime now) const {
    return outbox_.connection_request_age(id, now);
  }
  size_t pending_ack_count() const { return acks_.size(); }
  size_t retry_count() const { return retries_.size(); }
  RetryQueueStats retry_stats() const { return retries_.stats(); }
  // Calls `fn` for each entry with no running wait: the user messages, then
  // (when asked) the chunks. `fn` must not change the tracker.
  void for_each_unwaited(bool with_chunks,
                         const std::function<void(const OutboxEntry&, bool chunk)>& fn) const;
  // The user-message entries to `peer` whose content starts with `prefix`.
  std::vector<MessageId> entries_to(const std::string& peer, std::string_view prefix = {}) const;
  // The entries of either table to `peer` whose copy's seal position is
  // known (seal_of), user messages first.
  std::vector<MessageId> sealed_copies_to(const std::string& peer) const;
  // Whether `message` fits its table under the bound, and what must go
  // first. A user message whose wait runs is on its way and bounded by the
  // acknowledgement table, so only the others count against the capacity;
  // of those only one that never left this device may be failed for room
  // (may_have_left): a copy that left may still arrive, and a failure
  // reported for it would be false. When every counted entry has left,
  // nothing goes and the new message is refused (kFull). The chunk table
  // keeps its own rule: its least recently sent entry goes, with its
  // transfer. A frame of the library's own (`owner`) is counted, the
  // same way, only against the bound of its room (Outbox::Room: the host's
  // signals, the frames the library makes, or replication frames) and only
  // among its kind; only a presence or typing signal (the oldest,
  // OutboxEntry::ephemeral) or a replication frame (the least recently
  // sent: the documents' state makes it again) gives way in its room, so a
  // room full of other own frames is kFull. No room's entries count against
  // another's.
  struct Room {
    enum class Verdict { kFits, kEvict, kFull };
    Verdict verdict = Verdict::kFits;
    MessageId victim{};  // kEvict only
  };
  Room room_for(const Message& message, Outbox::Owner owner = Outbox::Owner::kHost) const;
  // The entries counted against `room`'s bound as room_for counts them, and
  // how many more it takes before a new one is refused or pushes one out.
  size_t held_in(Outbox::Room room) const;
  size_t free_room(Outbox::Room room) const;

  // ------------------------------------------------- waits and retries
  // Starts the wait for `message` (the table's time-out, Medium priority);
  // the wait the full table evicted for it, if any.
  Result<std::optional<AckEviction>, ReliabilityError> wait_for_ack(const Message& message);
  // Ends the wait of `id`; what it was, none when none ran.
  std::optional<PendingAck> stop_waiting(const MessageId& id);
  void set_wait_attempts(const MessageId& id, uint32_t attempts) {
    acks_.set_attempts(id, attempts);
  }
  // A running wait was answered by one more send: it restarts.
  void note_resend(const MessageId& id);
  // Waits a lowered acknowledgement capacity pushed out of the table. A
  // message's last copy may still be on its way when its wait goes, so the
  // wait is kept beside the table with what remained of it: the
  // acknowledgement within that time settles the message as a wait in the
  // table would, and when the time runs out ack_timeouts reports it like
  // any other (a retry, or the final failure once the retries are spent).
  // Waits already reported as timed out are not kept: their retry is
  // scheduled. Bounded by the entries held: a kept wait ends with its entry.
  void keep_dropped_waits(const std::vector<PendingAck>& dropped);
  // The last copy of `message` (`attempts` sends counted) left while the
  // full table had no room for its wait. The wait is kept beside the table
  // with the table's time-out: the acknowledgement within it settles the
  // message, and ack_timeouts reports it when it runs out, so the message
  // fails then ("Max retries exceeded") and not as the copy leaves. Unlike
  // the waits a lowered capacity pushed out, these are not bounded by the
  // table, so their entries still count against the outbox's room.
  // `timeout_ms` replaces the table's time-out (waiting out a copy still
  // under way, below).
  void wait_beside_table(const MessageId& id, uint32_t attempts,
                         std::optional<uint64_t> timeout_ms = std::nullopt);

  // ------------------------------------------- copies still under way
  // A message is reported failed only once no copy of it that left can
  // still arrive: its recipient may otherwise show a text its sender was
  // told had failed. A copy a link carried straight to its recipient is
  // answered within the acknowledgement wait. A copy a neighbour took
  // (`relayed`) may take longer each way: a relay sends a frame within
  // its worst delay (under 5 s) plus the 5 s after which it drops an
  // overdue one, so within kRelayHopMs of taking it, over at most `ttl`
  // hops; a custodian that promised to hold it may hand it on as late as
  // its promise's end, and the way on and back follows.
  static constexpr uint64_t kRelayHopMs = 10'000;
  uint64_t copy_life_ms(bool relayed, uint8_t ttl) const;
  // A copy of `id` left now (user message or chunk). The entry's record
  // is stored by the caller (the resend stores it right after).
  void note_copy_out(const MessageId& id, bool relayed, uint8_t ttl) {
    (void)note_copy_out_at(id, relayed, ttl);
  }
  // Until when (wall clock, Unix ns) a copy of `id` that left may still
  // arrive and be acknowledged; 0 when none is known to be out.
  int64_t copy_out_until(const MessageId& id) const;
  size_t dropped_wait_count() const { return dropped_waits_.size(); }
  std::optional<int64_t> schedule_retry(Message message, uint32_t attempt, uint64_t delay_ms) {
    return retries_.schedule(std::move(message), attempt, delay_ms);
  }
  // The retry after the back-off of `attempt`; when it is due (monotonic ns).
  std::optional<int64_t> schedule_backoff(Message message, uint32_t attempt) {
    return retries_.schedule_backoff(std::move(message), attempt);
  }
  // A try nothing took: again after the back-off of attempt + refusals,
  // the attempt not counted (RetryEntry::refusals).
  std::optional<int64_t> schedule_refused(Message message, uint32_t attempt, uint32_t refusals) {
    return retries_.schedule_refused(std::move(message), attempt, refusals);
  }
  void cancel_retry(std::string_view id_text) { retries_.remove(id_text); }
  std::optional<RetryEntry> pop_due_retry() { return retries_.pop_due(); }
  std::vector<RetryEntry> drain_retries() { return retries_.drain(); }
  size_t expire_retries() { return retries_.expire(); }
  // The sends the pacer allows the retry pass now (at most `limit`), and
  // those it made.
  uint32_t retry_allowance(MonoTime now, uint32_t limit) { return pacer_.allowance(now, limit); }
  void spend_retries(uint32_t sent) { pacer_.spend(sent); }
  // The parked messages of `recipient` go out with the next flush: their
  // waits and retry slots end.
  void release_parks_of(const std::string& recipient);
  // The tables whose limits the configuration updates replace; nothing else
  // may change through them.
  struct Reconfigurable {
    AckManager& acks;
    RetryQueue& retries;
  };
  Reconfigurable reconfigurable() { return {acks_, retries_}; }

  // ------------------------------------------- parks, requests, receipts
  void record_sent(const MessageId& id, SentRecord record) {
    outbox_.record_sent(id, std::move(record));
  }
  void note_seal(const MessageId& id, const mls::SealPosition& seal, const std::string& content) {
    outbox_.note_seal(id, seal, content);
  }
  void note_chunk_seal(const MessageId& id, ChunkSeal seal) {
    outbox_.note_chunk_seal(id, std::move(seal));
  }
  void note_chunk_resealed(const MessageId& id, const mls::SealPosition& seal, Bytes frame) {
    outbox_.note_chunk_resealed(id, seal, std::move(frame));
  }
  // Keeps a group copy's way to be sealed again, and stores it with the
  // entry's record (the copy was stored before it was noted).
  void note_group_seal(const MessageId& id, ResealableCopy copy) {
    outbox_.note_group_seal(id, std::move(copy));
    if (const OutboxEntry* e = outbox_.find(id)) records_.store(*e);
  }
  void note_group_resealed(const MessageId& id, const mls::SealPosition& seal,
                           const Message& copy) {
    outbox_.note_group_resealed(id, seal, copy);
  }
  void note_acknowledged_seal(const std::string& peer, const mls::SealPosition& seal) {
    outbox_.note_acknowledged_seal(peer, seal);
  }
  std::optional<mls::SealPosition> acknowledged_seal(const std::string& peer) const {
    return outbox_.acknowledged_seal(peer);
  }
  // One more park of `recipient`; how many it has now.
  uint32_t add_park(const std::string& recipient) { return outbox_.add_park(recipient); }
  std::optional<uint32_t> take_park(const std::string& recipient) {
    return outbox_.take_park(recipient);
  }
  // Every park released (release_parks_of) and taken.
  Outbox::Parks release_all_parks();
  void set_park(const std::string& recipient, uint32_t parks) {
    outbox_.set_park(recipient, parks);
  }
  size_t prune_parks_without_messages() { return outbox_.prune_parks_without_messages(); }
  void record_connection_request(const MessageId& id, std::string recipient) {
    outbox_.record_connection_request(id, std::move(recipient), clock_.monotonic());
  }
  std::optional<std::string> take_connection_request(const MessageId& id, MonoTime now) {
    return outbox_.take_connection_request(id, now);
  }
  void forget_connection_request(const std::string& id_text) {
    outbox_.forget_connection_request(id_text);
  }
  size_t forget_connection_requests_to(const std::string& peer) {
    return outbox_.forget_connection_requests_to(peer);
  }
  // True when the full queue dropped its oldest acknowledgement.
  bool hold_unrouted_ack(UnroutedAck ack) { return outbox_.hold_unrouted_ack(std::move(ack)); }
  std::deque<UnroutedAck> take_unrouted_acks() { return outbox_.take_unrouted_acks(); }
  bool has_unrouted_acks() const { return outbox_.unrouted_ack_count() > 0; }
  void return_unrouted_acks(std::deque<UnroutedAck> taken) {
    outbox_.return_unrouted_acks(std::move(taken));
  }
  void record_custody_receipt(const MessageId& id, const std::string& custodian, int64_t deadline) {
    outbox_.record_custody_receipt(id, custodian, deadline);
  }
  void prune_custody_receipts(int64_t now_ms) { outbox_.prune_custody_receipts(now_ms); }
  void clear_custody_receipts() { outbox_.clear_custody_receipts(); }
  // The launch restore reads the stored entries into the outbox through
  // `read`; their records are what it read, so none is written.
  template <typename Read>
  auto restore_outbox(Read&& read) {
    return std::forward<Read>(read)(outbox_);
  }

  // ----------------------------------------------- outbox, written through
  // Inserts an entry for `message` unless one exists or it ended; a new
  // user-message entry is stored. `owner` marks a new entry as the host's,
  // the library's or a replication frame. REQUIRES: the table has room (the
  // caller evicts).
  void admit(const Message& message, Outbox::Owner owner = Outbox::Owner::kHost);
  // Records one more send (creating the entry, marked as admit does, when
  // needed) and stores it; nothing for a message that ended.
  void record_send(const Message& message, std::optional<TransportType> last_transport,
                   uint32_t attempt_count, Outbox::Owner owner = Outbox::Owner::kHost);
  // A copy of `id`'s message left: it may arrive. The record learns it
  // too, so that a restart does not fail it for room.
  void note_left(const MessageId& id) {
    if (!outbox_.mark_left(id)) return;
    if (const OutboxEntry* e = outbox_.find(id)) records_.store(*e);
  }
  // A neighbour took a copy of `id`'s message: it may arrive, and may be
  // under way for as long as the mesh carries it. The record learns both
  // before the copy leaves the device, so that a restart neither fails it
  // for room nor reports it failed while that copy may still arrive.
  void note_handed(const MessageId& id, uint8_t ttl) {
    const bool left = outbox_.mark_left(id);
    const bool later = note_copy_out_at(id, /*relayed=*/true, ttl);
    if (!left && !later) return;
    if (const OutboxEntry* e = outbox_.find(id)) records_.store(*e);
  }
  // The last send of `id`'s user message is not counted after all (its copy
  // could not have reached the recipient): the entry counts `attempt_count`
  // sends again, its lifetime runs from the send before, and its record
  // learns both, so that a restart does not charge the try either. Never
  // fewer than one: the first send is one, and an entry at none would take
  // its next send for its first (and its lifetime would start again with
  // it).
  void uncount_send(const MessageId& id, uint32_t attempt_count) {
    if (!outbox_.uncount_last_send(id, std::max<uint32_t>(attempt_count, 1))) return;
    if (const OutboxEntry* e = outbox_.find(id)) records_.store(*e);
  }
  // The sent record of a message the outbox refused.
  void forget_sent(const MessageId& id) { outbox_.forget_sent(id); }
  // Sets relay_pushed of a user-message entry and stores it.
  void mark_relay_pushed(const MessageId& id);
  // Removes the entry and deletes its record; none when there was none.
  // The entry has ended (has_ended).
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
  // The waits whose time ran out since they were armed, each reported once:
  // the table's, then the kept dropped ones (which leave when reported).
  std::vector<PendingAck> ack_timeouts();
  // Forgets reported waits whose last send is at least `age` ago.
  size_t forget_timed_out_acks(Nanos age) { return acks_.expire(age); }

 private:
  // Writes the entry's record, noting whether it landed.
  void store_record(const OutboxEntry& e);
  // note_copy_out; whether a user-message entry's time moved on.
  bool note_copy_out_at(const MessageId& id, bool relayed, uint8_t ttl);
  // Tests read the tables as they are.
  friend struct ProtocolCoreTestAccess;

  const Clock& clock_;
  OutboxRecordHooks records_;
  Outbox outbox_;
  AckManager acks_;
  RetryQueue retries_;
  RetryPacer pacer_;
  // Waits kept beside the table: those a lowered capacity pushed out of it,
  // and (also listed in last_copy_waits_) those of last copies sent while
  // it was full.
  std::unordered_map<MessageId, PendingAck, MessageIdHash> dropped_waits_;
  std::unordered_set<MessageId, MessageIdHash> last_copy_waits_;
  std::unordered_set<MessageId, MessageIdHash> held_before_;
  std::unordered_set<MessageId, MessageIdHash> ended_;
  std::deque<MessageId> ended_order_;
  // Entries whose last record write failed.
  std::unordered_set<MessageId, MessageIdHash> unwritten_;
};

}  // namespace brenvik
