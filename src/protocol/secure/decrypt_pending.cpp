// Encrypted messages that arrived before their session: parking them in the
// decryption queue, the report of every one the queue gives up, and what a
// usable session releases: the messages waiting to be sent leave, the parked
// ciphertexts are handed back for the receive road's replay.
#include "message_model/message_id.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/persist/persistence.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/sessions/session_machine.h"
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

SessionRelease SecureSessions::release_parked(const std::string& peer) {
  const auto limits = DecryptionQueueLimits::from_config(config_.encryption.pending_queue);
  {
    std::vector<ProtocolEvent> events;
    for (const QueueDrop& d : decrypt_queue_.evict_expired(limits, peer, clock_.monotonic())) {
      clear_pending_decrypt_entry(d.message.id);
      events.push_back(eviction_report(d));
    }
    if (!events.empty()) emit_or_defer_event_batch(std::move(events));
  }
  SessionRelease release;
  release.peer = peer;
  release.drained = decrypt_queue_.drain_for_peer(limits, peer);
  if (release.drained.empty()) return release;
  // The records go before anything is replayed: an interruption during the
  // replay loses a message rather than delivering it twice.
  for (const PendingDecryptEntry& e : release.drained) clear_pending_decrypt_entry(e.message.id);
  BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget,
              {"message", "Processing pending encrypted messages"}, {"sender", peer},
              {"count", uint64_t(release.drained.size())});
  return release;
}

SessionRelease SecureSessions::confirmation_release(const std::string& peer,
                                                    std::string_view trigger, bool changed) {
  SessionRelease release;
  if (sessions_.is_confirmed(peer)) {
    // A message that could not leave waits again and logged its own failure.
    (void)flush_pending(peer);
    release = release_parked(peer);
  }
  release.peer = peer;
  release.trigger = std::string(trigger);
  release.changed = changed;
  return release;
}

}  // namespace brenvik
