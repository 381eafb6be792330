// Encrypted messages that arrived before their session: parking them in the
// decryption queue, the report of every one the queue gives up, and the
// replay once the peer's session is usable.
#include "message_model/message_id.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/persist/persistence.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/sessions/blocked_users.h"
#include "reliability/deduplicator.h"
#include "util/log.h"

namespace brenvik {

namespace {

ProtocolEvent eviction_report(const QueueDrop& d) {
  const std::string reason(queue_drop_reason_name(d.reason));
  const std::string text = d.message.content_type == ContentType::FileChunk
                               ? "encrypted media chunk evicted from pending queue (" + reason +
                                     "); its file transfer is stalled until the sender resends"
                               : "encrypted message evicted from pending queue (" + reason +
                                     "); recoverable only if the sender resends";
  BRENVIK_LOG(LogLevel::Warn, SecureSessions::kSendLogTarget,
              {"message",
               "Encrypted message evicted from pending queue; recoverable only if the sender "
               "resends"},
              {"sender", d.message.sender}, {"message_id", display_message_id(d.message.id)},
              {"content_type", content_type_name(d.message.content_type)}, {"reason", reason});
  // The queue's loss is written PENDING_QUEUE_DROPPED (value 5) for the host.
  return ProtocolEvent(
      event::MessageDecryptionFailed{display_message_id(d.message.id), d.message.sender,
                                     DecryptionFailureCode::PendingQueueDropped, text});
}

}  // namespace

void SecureSessions::queue_undecryptable(const std::string& peer, const Message& message,
                                         std::optional<TransportType> via) {
  EnqueueOutcome out = decrypt_queue_.enqueue(
      DecryptionQueueLimits::from_config(config_.encryption.pending_queue), peer, message, via);
  std::vector<ProtocolEvent> events;
  for (const QueueDrop& d : out.dropped) {
    clear_pending_decrypt_entry(d.message.id);
    events.push_back(eviction_report(d));
  }
  if (out.refused) events.push_back(eviction_report(*out.refused));
  if (!events.empty()) emit_or_defer_event_batch(std::move(events));
  if (out.inserted)
    persist_.store_pending_decrypt(
        storage_.get(), persist::PendingDecryptRecord{persist::PendingDecryptRecord::kVersion, peer,
                                                      message, clock_.wall_unix_ms(), via});
}

void SecureSessions::clear_pending_decrypt_entry(const MessageId& id) {
  persist_.delete_pending_decrypt(storage_.get(), id);
}

void SecureSessions::expire_pending_decrypt(MonoTime now) {
  auto dropped = decrypt_queue_.sweep_expired(
      DecryptionQueueLimits::from_config(config_.encryption.pending_queue), now,
      DecryptionQueue::kTickSweep);
  std::vector<ProtocolEvent> events;
  for (const QueueDrop& d : dropped) {
    clear_pending_decrypt_entry(d.message.id);
    events.push_back(eviction_report(d));
  }
  if (!events.empty()) emit_or_defer_event_batch(std::move(events));
}

size_t SecureSessions::drain_pending_decrypt_for_peer(const std::string& peer) {
  auto drained = decrypt_queue_.drain_for_peer(
      DecryptionQueueLimits::from_config(config_.encryption.pending_queue), peer);
  for (const PendingDecryptEntry& e : drained) clear_pending_decrypt_entry(e.message.id);
  return drained.size();
}

void SecureSessions::process_pending_encrypted(const std::string& peer) {
  const auto limits = DecryptionQueueLimits::from_config(config_.encryption.pending_queue);
  {
    std::vector<ProtocolEvent> events;
    for (const QueueDrop& d : decrypt_queue_.evict_expired(limits, peer, clock_.monotonic())) {
      clear_pending_decrypt_entry(d.message.id);
      events.push_back(eviction_report(d));
    }
    if (!events.empty()) emit_or_defer_event_batch(std::move(events));
  }
  std::vector<PendingDecryptEntry> drained = decrypt_queue_.drain_for_peer(limits, peer);
  if (drained.empty()) return;
  // The records go before anything is dispatched: an interruption during
  // the drain loses a message rather than delivering it twice.
  for (const PendingDecryptEntry& e : drained) clear_pending_decrypt_entry(e.message.id);
  BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget,
              {"message", "Processing pending encrypted messages"}, {"sender", peer},
              {"count", uint64_t(drained.size())});
  for (PendingDecryptEntry& e : drained) {
    Message m = std::move(e.message);
    const std::string id = display_message_id(m.id);
    auto seen_and_ack = [&] {
      if (deduplicator_.check_seen(id)) persist_.note_seen_set_change();
      if (e.received_via && m.requires_ack) {
        if (auto r = carriage_.carry(OutgoingFrame::ack_of(m, *e.received_via)); !r.ok())
          BRENVIK_LOG(LogLevel::Error, kSendLogTarget,
                      {"message", "Failed to send deferred delivery ACK for drained message"},
                      {"message_id", id}, {"error", r.error().message()});
      }
    };
    if (is_user_blocked(m.sender)) {
      BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                  {"message", "Dropping pending message from blocked user"}, {"sender", m.sender},
                  {"message_id", id});
      continue;
    }
    if (m.content_type == ContentType::FileChunk) {
      if (!e.received_via) continue;
      if (media_chunks_.receive_media_chunk(m, *e.received_via) == MediaChunkOutcome::Consumed)
        seen_and_ack();
      continue;
    }
    DispatchOutcome outcome = decrypted_.dispatch_message(m, std::nullopt);
    switch (outcome.kind) {
      case DispatchOutcome::Kind::Consumed:
        seen_and_ack();
        BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                    {"message", "Delayed message was consumed internally"}, {"message_id", id});
        break;
      case DispatchOutcome::Kind::Rejected:
        BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                    {"message", "Delayed message was rejected by security gate"},
                    {"message_id", id});
        break;
      case DispatchOutcome::Kind::Deferred:
        // The replay has parked a copy again only if the session is still
        // missing; that copy is not kept, recovery is the sender's resend.
        (void)drain_pending_decrypt_for_peer(peer);
        BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                    {"message",
                     "Delayed message still undecryptable during drain; dropping the queued copy "
                     "(recovery is the sender's resend)"},
                    {"message_id", id});
        break;
      case DispatchOutcome::Kind::NotInternal:
        break;
      case DispatchOutcome::Kind::Decrypted: {
        decrypted_.deliver_delayed_message(m, outcome.text);
        seen_and_ack();
        BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                    {"message", "Processed delayed encrypted message"}, {"message_id", id});
        break;
      }
    }
  }
}

void SecureSessions::release_session(const std::string& peer) {
  // A message that could not leave waits again and logged its own failure.
  (void)flush_pending(peer);
  process_pending_encrypted(peer);
}

void SecureSessions::after_confirmation(const std::string& peer, std::string_view trigger,
                                        bool changed) {
  if (sessions_.is_confirmed(peer)) release_session(peer);
  if (changed) data_.sync().on_session_confirmed(peer, trigger);
}

}  // namespace brenvik
