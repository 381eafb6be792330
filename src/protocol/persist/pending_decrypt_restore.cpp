// The pending-decryption queue at MLS initialisation.
#include <algorithm>

#include "protocol/persist/persistence.h"
#include "protocol/persist/state_category.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik::persist {
namespace {

// Seven days in milliseconds: 7 * 86,400,000.
constexpr int64_t kAgeOutMs = 604'800'000;

// A queue drop as the host hears of it. The code is PENDING_QUEUE_DROPPED:
// the message was dropped from the pending queue, which is what the code
// names (a session desync is a cause of decrypt failures, not a code).
ProtocolEvent dropped_event(std::string message_id, std::string sender, std::string_view cause) {
  // The cause is placed in parentheses inside the text the host receives, for example
  // "(expired_persisted)", so it should stay a short tag.
  return ProtocolEvent(event::MessageDecryptionFailed{
      std::move(message_id), std::move(sender), DecryptionFailureCode::PendingQueueDropped,
      "encrypted message evicted from pending queue (" + std::string(cause) +
          "); recoverable only if the sender resends"});
}

}  // namespace

void ProtocolPersistence::store_pending_decrypt(ProtocolStateStorage* state,
                                                const PendingDecryptRecord& rec) const {
  if (state == nullptr) return;
  // The key is the display form of the message id. The delete below builds its key the same way,
  // and the restore drops a record whose key differs, so the three must agree on that form.
  const std::string id = display_message_id(rec.message.id);
  const std::string value = pending_decrypt_record_to_json(rec);
  if (auto r = records_.store(*state, category::kPendingDecryptEntries, id, as_bytes(value));
      !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to persist pending decryption entry"},
                {"peer_id", rec.peer_id}, {"message_id", id}, {"error", r.error().message()});
}

// Used outside the launch restore, so it draws on no delete budget. A failure is only logged, and
// the record can then turn up again at the next restore.
void ProtocolPersistence::delete_pending_decrypt(ProtocolStateStorage* state,
                                                 const MessageId& id) const {
  if (state == nullptr) return;
  const std::string key = display_message_id(id);
  if (auto r = state->delete_(category::kPendingDecryptEntries, key); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Failed to clear persisted pending decryption entry"},
                {"message_id", key}, {"error", r.error().message()});
}

// Runs in three steps: load and filter the stored records, sort the survivors by age, and feed
// them to the queue. The returned events tell the host of messages lost to age or to the queue's
// own limits; records dropped as corrupt, of another version or under a wrong key are logged only.
std::vector<ProtocolEvent> ProtocolPersistence::restore_pending_decrypt_entries(
    ProtocolStateStorage* state, PendingDecryptRestoreHook& queue, LaunchDeleteBudget& b,
    int64_t now_ms) {
  std::vector<ProtocolEvent> events;
  if (state == nullptr) return events;
  const std::string_view cat = category::kPendingDecryptEntries;
  auto listed = state->list_keys(cat);
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Failed to list pending decryption entries from storage"},
                  {"error", listed.error().message()});
    return events;
  }
  std::vector<std::string>& keys = listed.value();
  if (keys.size() > kListingCap) {
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Pending decryption entries listed more records than any legitimate "
                 "run can produce; ignoring the tail"},
                {"listed", uint64_t(keys.size())}, {"cap", uint64_t(kListingCap)});
    // The tail is left out of this launch but not deleted. Which keys fall into it depends on the
    // order of the listing.
    keys.resize(kListingCap);
  }
  DeleteShare share = DeleteShare::whole(b, /*strict=*/true);
  // The budget is charged before the attempt, so a delete that fails still uses up one unit. When
  // the budget refuses, the record silently stays for a later launch.
  auto delete_key = [&](const std::string& key) {
    if (!consume_delete_budget(&share)) return;
    if (auto r = state->delete_(cat, key); !r.ok())
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to delete pending decryption entry"},
                  {"key_id", key}, {"error", r.error().message()});
  };
  std::vector<PendingDecryptRecord> kept;
  for (const std::string& key : keys) {
    auto loaded = records_.load(*state, cat, key, &share);
    if (!loaded.ok() || !loaded.value().found()) continue;
    auto rec = pending_decrypt_record_from_json(loaded.value().value);
    if (!rec.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Dropping corrupted pending decryption entry"}, {"key_id", key},
                  {"error", rec.error().to_string()});
      delete_key(key);
      continue;
    }
    // No conversion between versions takes place: a record that parses but carries a different
    // number is dropped, so raising kVersion discards the entries already queued on disk.
    if (rec.value().version != PendingDecryptRecord::kVersion) {
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Dropping pending decryption entry with an unknown record version"},
                  {"key_id", key}, {"version", uint64_t(rec.value().version)});
      delete_key(key);
      continue;
    }
    const std::string id = display_message_id(rec.value().message.id);
    // Later deletes go by message id, so a record filed under any other key could never be cleared
    // that way and would return at each launch.
    if (key != id) {
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message",
                   "Dropping pending decryption entry whose key does not match its "
                   "message id"},
                  {"key_id", key}, {"message_id", id});
      delete_key(key);
      continue;
    }
    // The saturating subtraction keeps an extreme stored timestamp from overflowing. A message
    // received at 0 is dropped at 604,800,000 and kept one millisecond earlier; a timestamp in the
    // future gives a negative age and is kept.
    if (saturating_sub<int64_t>(now_ms, rec.value().first_received_at_ms) >= kAgeOutMs) {
      // Does not use delete_key, because the event hangs on the budget too. With none left the
      // entry is neither queued nor reported, and a later launch handles it; reporting it now
      // would tell the host of the same loss twice.
      if (!consume_delete_budget(&share)) continue;
      BRENVIK_LOG(LogLevel::Debug, kTarget,
                  {"message", "Dropping pending decryption entry that aged out on disk"},
                  {"key_id", key}, {"peer_id", rec.value().peer_id});
      if (auto r = state->delete_(cat, key); !r.ok())
        BRENVIK_LOG(LogLevel::Warn, kTarget,
                    {"message", "Failed to delete pending decryption entry"}, {"key_id", key},
                    {"error", r.error().message()});
      events.push_back(dropped_event(id, rec.value().message.sender, "expired_persisted"));
      continue;
    }
    kept.push_back(std::move(rec).value());
  }
  // Oldest first, so the queue receives messages in order of arrival whatever the listing order
  // was. Equal times are settled by message id, which makes the result the same at each launch.
  std::sort(kept.begin(), kept.end(),
            [](const PendingDecryptRecord& a, const PendingDecryptRecord& b) {
              if (a.first_received_at_ms != b.first_received_at_ms)
                return a.first_received_at_ms < b.first_received_at_ms;
              return display_message_id(a.message.id) < display_message_id(b.message.id);
            });
  const uint64_t handed = kept.size();
  for (PendingDecryptRecord& rec : kept) {
    PendingDecryptRestoreHook::Enqueued result = queue.restore_entry(std::move(rec));
    for (PendingDecryptRestoreHook::Dropped& d : result.dropped) {
      // As with aged-out entries, no budget means no delete and no event: the record stays on
      // disk, and the next launch can meet it again and report it then.
      if (!consume_delete_budget(&share)) continue;
      if (auto r = state->delete_(cat, d.message_id); !r.ok())
        BRENVIK_LOG(LogLevel::Warn, kTarget,
                    {"message", "Failed to clear persisted pending decryption entry"},
                    {"message_id", d.message_id}, {"error", r.error().message()});
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Encrypted message evicted from pending queue"},
                  {"message_id", d.message_id}, {"peer_id", d.sender}, {"reason", d.cause});
      // Has to come last, since it moves out the id and sender that the delete and the log lines
      // above still read.
      events.push_back(dropped_event(std::move(d.message_id), std::move(d.sender), d.cause));
    }
  }
  if (share.exhausted)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Pending decryption prune hit its share of the launch delete budget; "
                 "the rest is left on disk for a later launch"},
                {"deleted", share.deleted}, {"budget", LaunchDeleteBudget::kDeletions});
  if (handed > 0)
    BRENVIK_LOG(LogLevel::Info, kTarget,
                {"message", "Restored pending decryption entries from storage"}, {"count", handed});
  return events;
}

}  // namespace brenvik::persist
