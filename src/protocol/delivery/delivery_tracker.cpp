#include "protocol/delivery/delivery_tracker.h"

#include "message_model/message_id.h"

namespace brenvik {

DeliveryTracker::DeliveryTracker(uint64_t ack_timeout_ms, uint64_t max_pending_acks,
                                 const RetryConfig& retry, const Clock& clock,
                                 OutboxRecordHooks records)
    : clock_(clock),
      records_(std::move(records)),
      acks_(ack_timeout_ms, max_pending_acks, clock),
      retries_(retry, clock) {}

void DeliveryTracker::admit(const Message& message) {
  if (has_ended(message.id)) return;
  const bool fresh = !outbox_.contains(message.id);
  outbox_.insert(message, clock_.wall_unix_ns());
  // Only the user-message table is stored; a chunk never is.
  if (const OutboxEntry* e = outbox_.find(message.id); e && fresh) records_.store(*e);
}

void DeliveryTracker::record_send(const Message& message,
                                  std::optional<TransportType> last_transport,
                                  uint32_t attempt_count) {
  if (has_ended(message.id)) return;
  outbox_.record_send(message, last_transport, attempt_count, clock_.wall_unix_ns());
  if (const OutboxEntry* e = outbox_.find(message.id)) records_.store(*e);
}

void DeliveryTracker::mark_relay_pushed(const MessageId& id) {
  outbox_.mark_relay_pushed(id);
  if (const OutboxEntry* e = outbox_.find(id)) records_.store(*e);
}

std::optional<OutboxEntry> DeliveryTracker::clear(const MessageId& id) {
  std::optional<OutboxEntry> e = outbox_.remove(id);
  if (!e) return e;
  records_.erase(*e);
  if (ended_.insert(id).second) ended_order_.push_back(id);
  while (ended_order_.size() > kEndedKept) {
    ended_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
  return e;
}

std::optional<OutboxEntry> DeliveryTracker::settle(const MessageId& id) {
  retries_.remove(display_message_id(id));
  (void)acks_.acknowledge(id);
  return clear(id);
}

void DeliveryTracker::for_each_unwaited(
    bool with_chunks, const std::function<void(const OutboxEntry&, bool chunk)>& fn) const {
  for (const auto& [id, e] : outbox_.entries())
    if (!acks_.is_pending(id)) fn(e, false);
  if (!with_chunks) return;
  for (const auto& [id, e] : outbox_.chunks())
    if (!acks_.is_pending(id)) fn(e, true);
}

std::vector<MessageId> DeliveryTracker::entries_to(const std::string& peer,
                                                   std::string_view prefix) const {
  std::vector<MessageId> ids;
  for (const auto& [id, entry] : outbox_.entries())
    if (entry.message.recipient == peer && entry.message.content.starts_with(prefix))
      ids.push_back(id);
  return ids;
}

std::optional<MessageId> DeliveryTracker::eviction_victim(const Message& message) const {
  std::optional<MessageId> victim = outbox_.eviction_victim(message);
  if (!victim || message.content_type == ContentType::FileChunk || !acks_.is_pending(*victim))
    return victim;
  // A message whose acknowledgement wait runs is on its way: failing it for
  // room would report a failure for a message its recipient may well get,
  // and its wait settles it soon either way. Such entries are bounded by the
  // acknowledgement table, so only the others count against the capacity;
  // the victim is the oldest-sent of them.
  victim.reset();
  int64_t oldest = 0;
  size_t idle = 0;
  for (const auto& [id, entry] : outbox_.entries()) {
    if (acks_.is_pending(id)) continue;
    ++idle;
    if (!victim || entry.last_sent_at_ns < oldest) {
      victim = id;
      oldest = entry.last_sent_at_ns;
    }
  }
  if (idle < Outbox::kCapacity) return std::nullopt;
  return victim;
}

Result<std::optional<AckEviction>, ReliabilityError> DeliveryTracker::wait_for_ack(
    const Message& message) {
  return acks_.track_with_priority(message.id, std::nullopt, MessagePriority::Medium);
}

void DeliveryTracker::release_parks_of(const std::string& recipient) {
  if (!outbox_.has_park(recipient)) return;
  for (const MessageId& id : entries_to(recipient)) {
    if (!is_parked_dm(id)) continue;
    (void)acks_.acknowledge(id);
    retries_.remove(display_message_id(id));
  }
}

Outbox::Parks DeliveryTracker::release_all_parks() {
  for (const auto& [recipient, _] : outbox_.parks()) release_parks_of(recipient);
  return outbox_.take_parks();
}

std::vector<ExpiringOutboxEntry> DeliveryTracker::expiring_entries(int64_t now_ns,
                                                                   uint64_t lifetime_ms) const {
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
  for (const auto& [id, entry] : outbox_.entries())
    if (!held_before_.contains(id)) restored.push_back(id);
  for (const MessageId& id : restored) (void)outbox_.remove(id);
  held_before_.clear();
}

}  // namespace brenvik
