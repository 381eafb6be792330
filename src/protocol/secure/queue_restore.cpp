// The two queues of the encrypted message road at MLS initialisation: the
// messages waiting for a session and the ciphertexts waiting for one come
// back from their records, through the queues' own limits.
#include <set>

#include "message_model/message_id.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/persist/queue_restore_hook.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/session_pending/session_pending_queue.h"
#include "protocol/sessions/session_machine.h"
#include "util/log.h"

namespace brenvik {

namespace {

// The decryption queue as the persistence component restores it: the
// ordinary enqueue under the configured limits.
class DecryptQueueRestore final : public persist::PendingDecryptRestoreHook {
 public:
  DecryptQueueRestore(DecryptionQueue& queue, DecryptionQueueLimits limits)
      : queue_(queue), limits_(limits) {}

  std::vector<std::string> enumerate() const override {
    std::vector<std::string> out;
    for (const PendingDecryptEntry* e : queue_.entries()) out.push_back(e->message_id);
    return out;
  }
  Enqueued restore_entry(persist::PendingDecryptRecord record) override {
    EnqueueOutcome out =
        queue_.enqueue(limits_, record.peer_id, std::move(record.message), record.received_via);
    Enqueued result;
    auto note = [&](const QueueDrop& d) {
      result.dropped.push_back({display_message_id(d.message.id), d.message.sender,
                                std::string(queue_drop_reason_name(d.reason))});
    };
    for (const QueueDrop& d : out.dropped) note(d);
    if (out.refused) note(*out.refused);
    return result;
  }

 private:
  DecryptionQueue& queue_;
  DecryptionQueueLimits limits_;
};

}  // namespace

Result<void, ProtocolError> SecureSessions::restore_message_queues(
    persist::LaunchBudgets& budgets) {
  ProtocolStateStorage* st = storage_.get();
  const uint64_t lifetime = config_.retry.pending_message_max_lifetime_ms;
  BRENVIK_TRY(persist::PendingMessagesRestoreResult pending,
              persist_.restore_pending_messages(st, session_pending_, budgets.a, lifetime));
  emit_or_defer_event_batch(std::move(pending.overflow));
  for (auto* group : {&pending.invalid, &pending.lost, &pending.lost_legacy})
    for (ProtocolEvent& e : *group) emit_or_defer_event(std::move(e));
  // Restored messages already older than their lifetime are settled now.
  expire_session_pending(utc_from_ns(clock_.wall_unix_ns()));

  DecryptQueueRestore hook(decrypt_queue_,
                           DecryptionQueueLimits::from_config(config_.encryption.pending_queue));
  std::vector<ProtocolEvent> dropped =
      persist_.restore_pending_decrypt_entries(st, hook, budgets.b, clock_.wall_unix_ms());
  if (!dropped.empty()) emit_or_defer_event_batch(std::move(dropped));
  return {};
}

std::vector<std::string> SecureSessions::redrive_confirmed_sessions() {
  std::set<std::string> waiting;
  for (const auto& [recipient, list] : session_pending_.lists()) waiting.insert(recipient);
  for (const std::string& peer : waiting) {
    // The stored state decides (the confirmed set is only its cache), and a
    // confirmed record whose MLS session is gone is cleared on the way.
    auto confirmed = sessions_.clear_stale_session_state(peer);
    if (!confirmed.ok()) {
      BRENVIK_LOG(
          LogLevel::Warn, kSendLogTarget,
          {"message", "Failed to read session confirmation state while restoring pending messages"},
          {"recipient", peer}, {"error", confirmed.error().message()});
      continue;
    }
    if (!*confirmed) continue;
    if (auto r = flush_pending(peer); !r.ok())
      BRENVIK_LOG(LogLevel::Warn, kSendLogTarget,
                  {"message", "Failed to flush restored pending messages for confirmed session"},
                  {"recipient", peer}, {"error", r.error().message()});
  }
  std::set<std::string> parked;
  for (const PendingDecryptEntry* e : decrypt_queue_.entries()) parked.insert(e->peer_id);
  std::vector<std::string> released;
  for (const std::string& peer : parked)
    if (sessions_.is_confirmed(peer)) released.push_back(peer);
  return released;
}

}  // namespace brenvik
