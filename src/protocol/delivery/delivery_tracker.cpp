/*
 * Keeps a sent message's outbox entry, stored record, acknowledgement wait and retry slot in step.
 * A message enters through admit or record_send, is waited for in the acknowledgement table or in
 * a map beside it, and leaves through settle, which ends its wait and retry before clear removes
 * the entry and deletes its record. Cleared ids are remembered, so a late admit or send cannot
 * bring them back. The room and expiry queries read the same tables and treat an entry with a
 * running wait differently from an idle one.
 */
#include "protocol/delivery/delivery_tracker.h"

#include <algorithm>

#include "message_model/message_id.h"

namespace brenvik {

DeliveryTracker::DeliveryTracker(uint64_t ack_timeout_ms, uint64_t max_pending_acks,
                                 const RetryConfig& retry, const Clock& clock,
                                 OutboxRecordHooks records)
    : clock_(clock),
      records_(std::move(records)),
      acks_(ack_timeout_ms, max_pending_acks, clock),
      retries_(retry, clock) {}

void DeliveryTracker::admit(const Message& message, Outbox::Owner owner) {
  if (has_ended(message.id)) return;
  // Taken before the insert, since afterwards the id is held either way. An entry that already
  // existed is not written again here.
  const bool fresh = !outbox_.contains(message.id);
  outbox_.insert(message, clock_.wall_unix_ns(), owner);
  // Only the user-message table is stored; a chunk never is.
  if (const OutboxEntry* e = outbox_.find(message.id); e && fresh) store_record(*e);
}

void DeliveryTracker::record_send(const Message& message,
                                  std::optional<TransportType> last_transport,
                                  uint32_t attempt_count, Outbox::Owner owner) {
  if (has_ended(message.id)) return;
  outbox_.record_send(message, last_transport, attempt_count, clock_.wall_unix_ns(), owner);
  if (const OutboxEntry* e = outbox_.find(message.id)) store_record(*e);
}

void DeliveryTracker::mark_relay_pushed(const MessageId& id) {
  outbox_.mark_relay_pushed(id);
  if (const OutboxEntry* e = outbox_.find(id)) store_record(*e);
}

// Remembers only the outcome of the latest write made here: a later success takes the id out of
// unwritten_, and a failure does not stop the send.
void DeliveryTracker::store_record(const OutboxEntry& e) {
  if (records_.store(e))
    unwritten_.erase(e.message.id);
  else
    unwritten_.insert(e.message.id);
}

// Ends waits kept beside the table but not one in the acknowledgement table, nor the retry slot;
// settle covers those.
std::optional<OutboxEntry> DeliveryTracker::clear(const MessageId& id) {
  dropped_waits_.erase(id);
  last_copy_waits_.erase(id);
  unwritten_.erase(id);
  std::optional<OutboxEntry> e = outbox_.remove(id);
  // Without an entry nothing is marked as ended, so a later admit of this id still works.
  if (!e) return e;
  records_.erase(*e);
  // The order list gets an id only when the set took it, so both hold the same ids. The 4,097th
  // end pushes out the first one remembered.
  if (ended_.insert(id).second) ended_order_.push_back(id);
  while (ended_order_.size() > kEndedKept) {
    ended_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
  return e;
}

std::optional<OutboxEntry> DeliveryTracker::settle(const MessageId& id) {
  // The retry queue is keyed by the id's display text, not by the id itself.
  retries_.remove(display_message_id(id));
  (void)stop_waiting(id);
  return clear(id);
}

std::optional<PendingAck> DeliveryTracker::stop_waiting(const MessageId& id) {
  // A wait lives in the table or beside it, so a miss in the table is followed by a look at the
  // kept waits.
  if (std::optional<PendingAck> w = acks_.acknowledge(id)) return w;
  auto it = dropped_waits_.find(id);
  if (it == dropped_waits_.end()) return std::nullopt;
  PendingAck w = it->second;
  dropped_waits_.erase(it);
  last_copy_waits_.erase(id);
  return w;
}

void DeliveryTracker::note_resend(const MessageId& id) {
  // A kept wait restarts in place: its new send time begins the same time-out again, and it does
  // not move back into the table.
  if (auto it = dropped_waits_.find(id); it != dropped_waits_.end()) {
    it->second.attempts += 1;
    it->second.sent_at_ns = clock_.wall_unix_ns();
    return;
  }
  acks_.record_resend(id);
}

void DeliveryTracker::keep_dropped_waits(const std::vector<PendingAck>& dropped) {
  for (const PendingAck& w : dropped) {
    // find_any covers chunks too. A wait without an entry would have nothing to settle or retry.
    // The original send time is kept, so the time already spent still counts.
    if (w.timed_out || !outbox_.find_any(w.message_id)) continue;
    dropped_waits_.insert_or_assign(w.message_id, w);
  }
}

void DeliveryTracker::wait_beside_table(const MessageId& id, uint32_t attempts,
                                        std::optional<uint64_t> timeout_ms) {
  if (!outbox_.find_any(id)) return;
  dropped_waits_.insert_or_assign(
      id, PendingAck{.message_id = id,
                     .timeout_ms = timeout_ms.value_or(acks_.default_timeout_ms()),
                     .attempts = attempts,
                     .sent_at_ns = clock_.wall_unix_ns(),
                     .priority = MessagePriority::Medium,
                     .timed_out = false});
  // This listing makes held_in go on counting the entry although a wait runs for it.
  last_copy_waits_.insert(id);
}

// The mesh share is there and back over at least one hop. With a 30,000 ms wait and ttl 2, a
// relayed copy gets 30,000 + 2 * 2 * 10,000 = 70,000 ms; ttl 0 counts as 1. A sum that would
// overflow saturates.
uint64_t DeliveryTracker::copy_life_ms(bool relayed, uint8_t ttl) const {
  const uint64_t wait = acks_.default_timeout_ms();
  if (!relayed) return wait;
  const uint64_t mesh = 2 * uint64_t(std::max<uint8_t>(ttl, 1)) * kRelayHopMs;
  return wait > UINT64_MAX - mesh ? UINT64_MAX : wait + mesh;
}

namespace {
int64_t ns_after(int64_t from_ns, uint64_t ms) {
  // The product of a large 64-bit millisecond count and 1,000,000 does not fit 64 bits, so it is
  // formed in 128 bits and then capped.
  const __int128 at = __int128(from_ns) + __int128(ms) * 1'000'000;
  return at > INT64_MAX ? INT64_MAX : int64_t(at);
}
}  // namespace

bool DeliveryTracker::note_copy_out_at(const MessageId& id, bool relayed, uint8_t ttl) {
  return outbox_.note_copy_out(id, ns_after(clock_.wall_unix_ns(), copy_life_ms(relayed, ttl)));
}

int64_t DeliveryTracker::copy_out_until(const MessageId& id) const {
  const OutboxEntry* e = outbox_.find_any(id);
  if (e == nullptr) return 0;
  int64_t until = e->copy_out_until_ns;
  if (const Outbox::CustodyHolders* holders = outbox_.custody_holders(id)) {
    const uint64_t on_and_back = copy_life_ms(/*relayed=*/true, e->message.ttl);
    for (const auto& [custodian, hold_until_ms] : *holders) {
      // The promise is in milliseconds: one too large for nanoseconds becomes the maximum, a
      // negative one 0. With a 30,000 ms wait and ttl 1, a promise ending at 5,000 ms keeps the
      // copy out until 5,000 + 50,000 = 55,000 ms.
      const int64_t released_ns = hold_until_ms > INT64_MAX / 1'000'000
                                      ? INT64_MAX
                                      : std::max<int64_t>(hold_until_ms, 0) * 1'000'000;
      until = std::max(until, ns_after(released_ns, on_and_back));
    }
  }
  return until;
}

std::vector<PendingAck> DeliveryTracker::ack_timeouts() {
  std::vector<PendingAck> out = acks_.check_timeouts();
  if (dropped_waits_.empty()) return out;
  const int64_t now = clock_.wall_unix_ns();
  // Only the erase or the explicit step advances the iterator, so entries can leave during the
  // walk.
  for (auto it = dropped_waits_.begin(); it != dropped_waits_.end();) {
    const PendingAck& w = it->second;
    if (!AckManager::ran_out(w, now)) {
      ++it;
      continue;
    }
    out.push_back(w);
    out.back().timed_out = true;
    // Must come before the erase below, because w refers into the map element that the erase
    // destroys.
    last_copy_waits_.erase(w.message_id);
    it = dropped_waits_.erase(it);
  }
  return out;
}

void DeliveryTracker::for_each_unwaited(
    bool with_chunks, const std::function<void(const OutboxEntry&, bool chunk)>& fn) const {
  // The awaiting check includes waits kept beside the table, so entries with such a wait are
  // passed over too.
  for (const auto& [id, e] : outbox_.entries())
    if (!awaiting_ack(id)) fn(e, false);
  if (!with_chunks) return;
  for (const auto& [id, e] : outbox_.chunks())
    if (!awaiting_ack(id)) fn(e, true);
}

std::vector<MessageId> DeliveryTracker::entries_to(const std::string& peer,
                                                   std::string_view prefix) const {
  std::vector<MessageId> ids;
  // An empty prefix matches every content, which is how release_parks_of gets all entries to a
  // recipient.
  for (const auto& [id, entry] : outbox_.entries())
    if (entry.message.recipient == peer && entry.message.content.starts_with(prefix))
      ids.push_back(id);
  return ids;
}

std::vector<MessageId> DeliveryTracker::sealed_copies_to(const std::string& peer) const {
  std::vector<MessageId> ids;
  for (const Outbox::Table* table : {&outbox_.entries(), &outbox_.chunks()})
    for (const auto& [id, entry] : *table)
      if (entry.message.recipient == peer && seal_of(entry) != nullptr) ids.push_back(id);
  return ids;
}

size_t DeliveryTracker::held_in(Outbox::Room room) const {
  // Entries whose wait runs do not count, but for last copies waiting
  // beside the full table (no table bounds those); each bound counts only
  // its own kind of entry. Every other entry of the kind counts, so the
  // entries are walked only when a wait runs.
  const size_t of_kind = outbox_.count_of(room);
  if (of_kind == 0 || uncounted_waits() == 0) return of_kind;
  size_t counted = 0;
  // Of five entries of the kind, three idle, one waiting in the table and one waiting as a last
  // copy, four count.
  for (const auto& [id, entry] : outbox_.entries())
    if (Outbox::room_of(entry) == room && (!awaiting_ack(id) || last_copy_waits_.contains(id)))
      ++counted;
  return counted;
}

size_t DeliveryTracker::free_room(Outbox::Room room) const {
  const size_t held = held_in(room);
  const size_t capacity = Outbox::capacity_of(room);
  // The held count can pass the capacity, for instance when waits end after newer entries were let
  // in, so the unsigned difference is guarded.
  return held < capacity ? capacity - held : 0;
}

DeliveryTracker::Room DeliveryTracker::room_for(const Message& message, Outbox::Owner owner) const {
  if (message.content_type == ContentType::FileChunk) {
    std::optional<MessageId> oldest = outbox_.eviction_victim(message);
    // No victim means the chunk fits without anything leaving.
    if (!oldest) return {};
    return {Room::Verdict::kEvict, *oldest};
  }
  const Outbox::Table& table = outbox_.entries();
  const Outbox::Room room = Outbox::room_of(owner, message.content);
  const size_t capacity = Outbox::capacity_of(room);
  const size_t of_kind = outbox_.count_of(room);
  // An id already in the table takes no new place, so it fits even when the room is full.
  if (of_kind < capacity || table.contains(message.id)) return {};
  // Only when the waits could leave room are the entries walked.
  if (of_kind - std::min(uncounted_waits(), of_kind) < capacity && held_in(room) < capacity)
    return {};
  switch (room) {
    case Outbox::Room::kSignal:
      // The oldest presence or typing signal that still holds room gives
      // way: it reports a state a newer signal supersedes, while a read
      // receipt or a connection request is refused at the host's call.
      for (const auto& [at, id] : outbox_.ephemeral_by_age())
        if (!awaiting_ack(id) || last_copy_waits_.contains(id)) return {Room::Verdict::kEvict, id};
      return {Room::Verdict::kFull, {}};
    case Outbox::Room::kLibrary:
      // Nothing of the library's own is failed for room: the host never
      // heard of those frames, and its calls that make them ask for room
      // first (room_for_library_frames).
      return {Room::Verdict::kFull, {}};
    case Outbox::Room::kReplication: {
      // The least recently sent replication frame gives way: the documents'
      // state offers its content again at the next exchange, and a newer
      // frame carries at least as much as an older one.
      std::optional<MessageId> oldest;
      int64_t oldest_sent = 0;
      for (const auto& [id, entry] : table) {
        if (!entry.replication || (oldest && entry.last_sent_at_ns >= oldest_sent)) continue;
        // An entry whose wait runs holds no room, so evicting it would free none; a last copy's
        // entry does hold room and may go.
        if (awaiting_ack(id) && !last_copy_waits_.contains(id)) continue;
        oldest = id;
        oldest_sent = entry.last_sent_at_ns;
      }
      if (!oldest) return {Room::Verdict::kFull, {}};
      return {Room::Verdict::kEvict, *oldest};
    }
    case Outbox::Room::kUser:
      break;
  }
  std::optional<MessageId> victim;
  int64_t victim_sent = 0;
  for (const auto& [id, entry] : table) {
    // Copies that may have left and the library's own frames are never victims. Of the rest, the
    // least recently sent without a wait goes; here a last copy's wait protects its entry as well.
    if (entry.may_have_left || entry.own_frame) continue;
    if (victim && entry.last_sent_at_ns >= victim_sent) continue;
    if (awaiting_ack(id)) continue;
    victim = id;
    victim_sent = entry.last_sent_at_ns;
  }
  if (!victim) return {Room::Verdict::kFull, {}};
  return {Room::Verdict::kEvict, *victim};
}

Result<std::optional<AckEviction>, ReliabilityError> DeliveryTracker::wait_for_ack(
    const Message& message) {
  return acks_.track_with_priority(message.id, std::nullopt, MessagePriority::Medium);
}

void DeliveryTracker::release_parks_of(const std::string& recipient) {
  // The entries are walked only for a recipient that has a park. They stay in the outbox, and
  // connection requests keep their waits and retries.
  if (!outbox_.has_park(recipient)) return;
  for (const MessageId& id : entries_to(recipient)) {
    if (!is_parked_dm(id)) continue;
    (void)stop_waiting(id);
    retries_.remove(display_message_id(id));
  }
}

Outbox::Parks DeliveryTracker::release_all_parks() {
  // Has to run before the parks are taken: release_parks_of returns at once for a recipient
  // without a park.
  for (const auto& [recipient, _] : outbox_.parks()) release_parks_of(recipient);
  return outbox_.take_parks();
}

std::vector<ExpiringOutboxEntry> DeliveryTracker::expiring_entries(int64_t now_ns,
                                                                   uint64_t lifetime_ms) const {
  // The predicate also sees waits kept beside the table, so those hold off expiry just as the
  // table's do.
  return expiring_outbox_entries(outbox_, now_ns, lifetime_ms,
                                 [this](const MessageId& id) { return awaiting_ack(id); });
}

std::vector<MessageId> DeliveryTracker::expiring_chunks(int64_t now_ns,
                                                        uint64_t lifetime_ms) const {
  if (outbox_.chunks().empty()) return {};
  return expiring_chunk_entries(outbox_, now_ns, lifetime_ms,
                                [this](const MessageId& id) { return awaiting_ack(id); });
}

void DeliveryTracker::snapshot() {
  held_before_.clear();
  for (const auto& [id, entry] : outbox_.entries()) held_before_.insert(id);
}

void DeliveryTracker::rollback() {
  std::vector<MessageId> restored;
  // Ids are collected first because removing entries while walking the table would invalidate the
  // walk.
  for (const auto& [id, entry] : outbox_.entries())
    if (!held_before_.contains(id)) restored.push_back(id);
  // Removes from the outbox directly: clear would delete the stored records and mark the ids as
  // ended, which would block admitting them again.
  for (const MessageId& id : restored) (void)outbox_.remove(id);
  held_before_.clear();
}

}  // namespace brenvik
