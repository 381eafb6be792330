// Messages waiting for a session: their per-message records as the send
// path writes and deletes them, and the restore at MLS initialisation with
// the migration of the legacy per-recipient queues.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "message_model/identifier.h"
#include "message_model/message_id.h"
#include "protocol/persist/persistence.h"
#include "protocol/persist/queue_records.h"
#include "protocol/persist/state_category.h"
#include "util/log.h"

namespace brenvik::persist {
namespace {

// Restores messages that wait for a session into the in-memory queue and keeps one record per
// message on disk. The restore reads the per-message records first and the legacy per-recipient
// queues second, then migrates each legacy queue whole or not at all. Only after that does it
// build the queue, oldest messages giving way to the caps, and settle what the caps pushed out.
// One delete share, one count of examined messages and one set of accounted ids run through these
// phases, so their order matters. The send path uses the same store and delete methods as the
// migration.
constexpr std::string_view kCapacityReason = "Pending session queue capacity exceeded";
constexpr std::string_view kInvalidRecipientReason =
    "Recipient is not a valid user ID; queued message cannot be delivered";
constexpr std::string_view kPendingLostReason =
    "Queued message awaiting session establishment could not be recovered from protocol-state "
    "storage";
// Migration writes of one launch.
constexpr uint64_t kMigrationWrites = 512;

bool valid_recipient(std::string_view r) {
  return validate_identifier(r, kUserIdLabel).ok();
}

// Sorts by time queued, and by displayed id when the times are equal, so the caps below cut the
// same messages whatever order the storage listed them in. For example 10 s 5 ns comes before 10 s
// 7 ns.
bool older(const PendingMessage& a, const PendingMessage& b) {
  if (a.queued_at.seconds != b.queued_at.seconds) return a.queued_at.seconds < b.queued_at.seconds;
  if (a.queued_at.nanos != b.queued_at.nanos) return a.queued_at.nanos < b.queued_at.nanos;
  return display_message_id(a.message_id) < display_message_id(b.message_id);
}

// The messages at `order` in `read`, oldest first. Messages are large: they
// stay where they were read until this moves each once, and the sort works
// on their indices.
std::vector<PendingMessage> take_oldest_first(std::vector<PendingMessage>& read,
                                              std::vector<size_t> order) {
  // The comparison looks into `read`, so no message may be moved out before the sort has finished.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return older(read[a], read[b]); });
  std::vector<PendingMessage> out;
  out.reserve(order.size());
  // This leaves moved-from slots in `read`. It works because each index is put into one
  // recipient's list once and is not read again.
  for (size_t i : order) out.push_back(std::move(read[i]));
  return out;
}

ProtocolEvent failed(const std::string& id, std::string_view reason) {
  return ProtocolEvent(event::MessageFailed{id, std::string(reason), 0});
}

}  // namespace

// True means the record reached storage. The migration relies on that answer before it deletes a
// legacy queue; with no storage the answer is false.
bool ProtocolPersistence::store_pending_message(ProtocolStateStorage* state,
                                                const std::string& recipient,
                                                const PendingMessage& m) const {
  if (state == nullptr) return false;
  const std::string id = display_message_id(m.message_id);
  // The key is the message id alone, so the recipient has to travel inside the record for the
  // restore to group messages again.
  const std::string value = pending_message_record_to_json(PendingMessageRecord{recipient, m});
  if (auto r = records_.store(*state, category::kPendingMessageEntries, id, as_bytes(value));
      !r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to persist pending message"},
                {"recipient", recipient}, {"message_id", id}, {"error", r.error().message()});
    return false;
  }
  return true;
}

// Takes no unit from a delete share; a caller bound by the budget takes it first. A failed
// deletion is only logged, and the record is then listed again at the next restore.
void ProtocolPersistence::delete_pending_message(ProtocolStateStorage* state,
                                                 const MessageId& id) const {
  if (state == nullptr) return;
  const std::string key = display_message_id(id);
  if (auto r = state->delete_(category::kPendingMessageEntries, key); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to clear persisted pending message"},
                {"message_id", key}, {"error", r.error().message()});
}

Result<PendingMessagesRestoreResult, ProtocolError> ProtocolPersistence::restore_pending_messages(
    ProtocolStateStorage* state, SessionPendingQueue& queue, LaunchDeleteBudget& a,
    uint64_t lifetime_ms) {
  // Both error returns below come before the queue is touched, so a caller that gets an error
  // still has the queue it passed in. Without storage the result is empty and not an error.
  PendingMessagesRestoreResult out;
  if (state == nullptr) return out;
  // Not strict: a unit remains while the pool has one and the share is
  // under its limit; every direct deletion checks first.
  DeleteShare share = DeleteShare::whole(a, /*strict=*/false);
  // The share is not strict, so the check for a remaining unit comes before the spending. On false
  // the caller must leave the record where it is.
  auto take_unit = [&]() {
    if (!share.has_unit()) return false;
    (void)consume_delete_budget(&share);
    return true;
  };
  // Counts parsed records and legacy messages together, so both walks share one limit of
  // kListingCap.
  uint64_t examined = 0;
  // These flags only choose the warnings at the end; each stop or rollback happens where its flag
  // is set.
  bool walk_cut = false, budget_spent = false, write_cut = false;
  // Ids whose outcome is already decided: restored, lost or invalid. The legacy walk checks
  // against it so that one message does not enter the queue twice.
  std::unordered_set<std::string> accounted;
  std::vector<std::string> lost_keys;
  std::vector<std::string> invalid_ids;
  std::unordered_map<std::string, std::string> migrated;           // id -> recipient
  // Kept for the reports: it names the legacy queue that holds another copy of an id already
  // accounted for.
  std::unordered_map<std::string, std::string> legacy_duplicates;  // id -> recipient
  // Valid recipients whose legacy queue parsed, including those with no message left to migrate,
  // because their old record must go as well.
  std::vector<std::string> legacy_recipients;
  std::vector<std::string> lost_legacy;
  std::unordered_set<std::string> rolled_back;
  std::vector<std::string> overflow;
  // Every message read, and per recipient the indices of its messages.
  std::vector<PendingMessage> read;
  // Indices stay valid when `read` grows and reallocates as the migrated messages are appended;
  // pointers would not.
  std::map<std::string, std::vector<size_t>> gathered;

  // Phase 1: the per-message records.
  auto listed = state->list_keys(category::kPendingMessageEntries);
  // An absent category counts as an empty list, so the restore still goes on to the legacy queues.
  // Any other listing error ends it, since the records may well exist.
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      return Err(
          ProtocolError::internal("Failed to list pending messages: " + listed.error().message()));
    listed = std::vector<std::string>{};
  }
  const std::vector<std::string>& keys = listed.value();
  // The reservation follows the cap and not the listing, so an oversized listing cannot force an
  // equally large allocation.
  accounted.reserve(std::min(keys.size(), kListingCap));
  read.reserve(std::min(keys.size(), kListingCap));
  for (size_t i = 0; i < keys.size() && i < kListingCap; ++i) {
    const std::string& key = keys[i];
    if (examined >= kListingCap) {
      walk_cut = true;
      break;
    }
    // Checked before the load because the load is handed the share too and can report a record as
    // dropped. With no unit left, the unread records wait for a later launch.
    if (!share.has_unit()) {
      budget_spent = true;
      break;
    }
    auto loaded = records_.load(*state, category::kPendingMessageEntries, key, &share);
    // The key is not added to `accounted`, so a legacy queue that holds the same id can still
    // supply the message in this launch.
    if (!loaded.ok() || loaded.value().kind == StateRecordLoad::Kind::LeftInPlace) {
      BRENVIK_LOG(
          LogLevel::Warn, kTarget,
          {"message", "Pending message could not be read this session; leaving it in place"},
          {"message_id", key});
      continue;
    }
    if (loaded.value().kind == StateRecordLoad::Kind::Absent) continue;
    if (loaded.value().kind == StateRecordLoad::Kind::Dropped) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Dropping unreadable pending message"},
                  {"message_id", key});
      // Accounted although nothing was restored: a legacy copy of this id is then noted as a
      // duplicate, which the reports consult before they call the message lost.
      accounted.insert(key);
      lost_keys.push_back(key);
      continue;
    }
    ++examined;
    // The key becomes accounted even if no unit was left and the record stays on disk, so the rest
    // of this restore treats both cases alike.
    auto drop = [&]() {
      if (take_unit()) (void)state->delete_(category::kPendingMessageEntries, key);
      accounted.insert(key);
    };
    auto rec = pending_message_record_from_json(loaded.value().value);
    if (!rec.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Dropping corrupted pending message"},
                  {"message_id", key}, {"error", rec.error().to_string()});
      drop();
      lost_keys.push_back(key);
      continue;
    }
    const std::string id = display_message_id(rec.value().message.message_id);
    // Later deletions build the key from the message id. A record stored under some other key
    // would never be removed by them, and another message's record could go in its place.
    if (key != id) {
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Dropping pending message whose record does not name its own key"},
                  {"message_id", key}, {"record_id", id});
      drop();
      lost_keys.push_back(key);
      continue;
    }
    if (!valid_recipient(rec.value().recipient)) {
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Dropping persisted pending message for an invalid recipient"},
                  {"message_id", key});
      drop();
      invalid_ids.push_back(id);
      continue;
    }
    accounted.insert(key);
    // The index is taken before the push: with three messages already in `read`, it is 3, the slot
    // the next line fills.
    gathered[rec.value().recipient].push_back(read.size());
    read.push_back(std::move(rec.value().message));
  }
  if (keys.size() > kListingCap)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Pending message store listed more records than any legitimate run can produce; "
                 "the tail is left on disk for a later launch"},
                {"listed", uint64_t(keys.size())}, {"cap", uint64_t(kListingCap)});

  // Phase 2: the legacy per-recipient queues.
  auto legacy_listed = state->list_keys(category::kPendingMessages);
  // Handled like the first listing. An error here still returns before any message has been put
  // into the queue.
  if (!legacy_listed.ok()) {
    if (legacy_listed.error().kind != StateStorageError::Kind::NotFound)
      return Err(ProtocolError::internal("Failed to list legacy pending messages: " +
                                         legacy_listed.error().message()));
    legacy_listed = std::vector<std::string>{};
  }
  const std::vector<std::string>& recipients = legacy_listed.value();
  // Found: the messages in stored order; a corrupt queue is dropped here.
  auto load_legacy = [&](const std::string& recipient,
                         std::vector<PendingMessage>& messages) -> StateRecordLoad::Kind {
    auto loaded = records_.load(*state, category::kPendingMessages, recipient, &share);
    // A failed load is treated as a record left in place, so the caller neither deletes the queue
    // nor reports it as lost.
    if (!loaded.ok()) return StateRecordLoad::Kind::LeftInPlace;
    if (!loaded.value().found()) return loaded.value().kind;
    auto parsed = legacy_pending_queue_from_json(loaded.value().value);
    if (!parsed.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Dropping corrupted pending message record"},
                  {"recipient", recipient});
      if (consume_delete_budget(&share))
        (void)state->delete_(category::kPendingMessages, recipient);
      return StateRecordLoad::Kind::Dropped;
    }
    messages = std::move(parsed).value();
    return StateRecordLoad::Kind::Found;
  };
  // The answer matters to the migration: while the legacy record is still there, the new records
  // must be taken back. Units are the caller's concern.
  auto delete_legacy = [&](const std::string& recipient) {
    if (auto r = state->delete_(category::kPendingMessages, recipient); !r.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Failed to clear migrated legacy pending queue"},
                  {"recipient", recipient}, {"error", r.error().message()});
      return false;
    }
    return true;
  };
  // The migrated messages of each legacy recipient, in stored order.
  std::map<std::string, std::vector<PendingMessage>> migrating;
  for (size_t i = 0; i < recipients.size() && i < kListingCap; ++i) {
    const std::string& recipient = recipients[i];
    // `examined` carries over from the first phase, and a queue is added whole after its load. At
    // one below the cap, a queue of 50 brings the count to the cap plus 49, and the walk stops at
    // the next recipient.
    if (examined >= kListingCap) {
      walk_cut = true;
      break;
    }
    if (!share.has_unit()) {
      budget_spent = true;
      break;
    }
    std::vector<PendingMessage> messages;
    // A queue for an invalid recipient is loaded all the same, because its message ids are needed
    // to report each one as failed.
    const bool valid = valid_recipient(recipient);
    switch (load_legacy(recipient, messages)) {
      case StateRecordLoad::Kind::Found:
        // Unsigned addition wraps on overflow, which shows as a sum smaller than the old count.
        // The count then sticks at its maximum and the cap check still stops the walk.
        examined = examined + messages.size() < examined ? UINT64_MAX : examined + messages.size();
        if (valid) {
          uint64_t count = 0;
          for (PendingMessage& m : messages) {
            const std::string id = display_message_id(m.message_id);
            // The first copy wins: a per-message record before a legacy one, and an earlier legacy
            // entry before a later one, also within the same queue.
            if (accounted.contains(id)) {
              legacy_duplicates.emplace(id, recipient);
              continue;
            }
            accounted.insert(id);
            migrated.emplace(id, recipient);
            // The map entry is created only here, so a queue made up of duplicates has none. The
            // migration then writes nothing for it and just deletes its record.
            migrating[recipient].push_back(std::move(m));
            ++count;
          }
          BRENVIK_LOG(LogLevel::Info, kTarget,
                      {"message", "Recovered legacy pending queue for migration"},
                      {"recipient", recipient}, {"migrated", count});
          legacy_recipients.push_back(recipient);
        } else {
          for (const PendingMessage& m : messages)
            invalid_ids.push_back(display_message_id(m.message_id));
          BRENVIK_LOG(LogLevel::Warn, kTarget,
                      {"message", "Dropping legacy pending queue for an invalid recipient"},
                      {"recipient", recipient});
          if (take_unit()) (void)delete_legacy(recipient);
        }
        break;
      case StateRecordLoad::Kind::LeftInPlace:
        BRENVIK_LOG(LogLevel::Warn, kTarget,
                    {"message", valid ? "Legacy pending queue could not be read this session; "
                                        "leaving it in place"
                                      : "Legacy pending queue for an invalid recipient could not "
                                        "be read this session; leaving it in place"},
                    {"recipient", recipient});
        break;
      case StateRecordLoad::Kind::Dropped:
        // The ids inside could not be read, so only the recipient can be named in the report.
        lost_legacy.push_back(recipient);
        break;
      case StateRecordLoad::Kind::Absent:
        break;
    }
  }
  if (recipients.size() > kListingCap)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Legacy pending message store listed more recipients than any legitimate run can "
                 "produce; the tail is left on disk for a later launch"},
                {"listed", uint64_t(recipients.size())}, {"cap", uint64_t(kListingCap)});

  // The migration is decided before the queue is assembled: a legacy
  // recipient that cannot be migrated whole this launch leaves the queue
  // exactly as if its record had not been read, so the caps below never
  // settle a message with its own record to make room for messages that
  // then leave memory again. Each migrated message is written before its
  // legacy record goes; the ones the caps then settle lose that record too.
  auto roll_back = [&](const std::string& recipient, bool clear) {
    auto it = migrating.find(recipient);
    // Taken before the entry is erased, because the log line below still needs the count.
    const size_t n = it == migrating.end() ? 0 : it->second.size();
    if (clear && it != migrating.end())
      for (const PendingMessage& m : it->second) delete_pending_message(state, m.message_id);
    // Whatever is left in `migrating` joins the queue later, so erasing the entry is what keeps
    // these messages out of memory.
    if (it != migrating.end()) migrating.erase(it);
    // Noted even for a queue of nothing but duplicates: its record stays on disk, and the reports
    // need to know that.
    rolled_back.insert(recipient);
    if (n > 0)
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message",
                   "Legacy pending queue could not be migrated this launch; leaving it on disk "
                   "for a later one"},
                  {"recipient", recipient}, {"count", uint64_t(n)});
  };
  // Counts the messages of queues that were written whole.
  uint64_t writes = 0;
  for (size_t i = 0; i < legacy_recipients.size(); ++i) {
    const std::string& recipient = legacy_recipients[i];
    // Without a unit the legacy record could not be deleted after the copy, and both would remain.
    // Nothing has been written yet for the recipients from here on, so their rollback has no
    // records to clear.
    if (!share.has_unit()) {
      budget_spent = true;
      for (size_t j = i; j < legacy_recipients.size(); ++j) roll_back(legacy_recipients[j], false);
      break;
    }
    auto it = migrating.find(recipient);
    const uint64_t n = it == migrating.end() ? 0 : it->second.size();
    // A queue is not split across launches. With 500 writes done, a queue of 20 would make 520 and
    // is rolled back, while a later one of 12 makes exactly 512 and still goes through.
    if (writes + n > kMigrationWrites) {
      write_cut = true;
      roll_back(recipient, false);
      continue;
    }
    bool written = true;
    if (it != migrating.end())
      for (const PendingMessage& m : it->second)
        if (!store_pending_message(state, recipient, m)) {
          written = false;
          break;
        }
    // Part of the queue may already have its own records. The rollback deletes them so that the
    // legacy record is again the one source of these messages.
    if (!written) {
      roll_back(recipient, true);
      continue;
    }
    writes += n;
    (void)take_unit();
    // New records are written before the old one goes, so an interruption between the two leaves
    // two copies and not none. If the deletion fails, the new records are cleared again.
    if (!delete_legacy(recipient)) roll_back(recipient, true);
  }
  // What remains here has its own records and no legacy record any more. Appending leaves the
  // earlier indices as they are.
  for (auto& [recipient, messages] : migrating)
    for (PendingMessage& m : messages) {
      gathered[recipient].push_back(read.size());
      read.push_back(std::move(m));
    }

  // Phase 3: the queue, recipients in ascending order of their ids.
  uint64_t total_count = 0, total_bytes = 0;
  for (auto& [recipient, indices] : gathered) {
    std::vector<PendingMessage> messages = take_oldest_first(read, std::move(indices));
    size_t cut = 0;
    // The list runs oldest first, so the cut comes off the front. With three messages over the
    // limit `cut` is 3 and the three oldest go to `overflow`.
    if (messages.size() > SessionPendingQueue::kMaxPerRecipient)
      cut = messages.size() - SessionPendingQueue::kMaxPerRecipient;
    for (size_t i = 0; i < cut; ++i) overflow.push_back(display_message_id(messages[i].message_id));
    messages.erase(messages.begin(), messages.begin() + std::ptrdiff_t(cut));
    uint64_t bytes = 0;
    for (PendingMessage& m : messages) {
      // Computed afresh here, since the byte cap below and the total cap further down both add up
      // this field.
      m.size = SessionPendingQueue::compute_size(m);
      bytes += m.size;
    }
    uint64_t dropped = 0;
    // A single message larger than the whole byte budget empties the list. The recipient is then
    // skipped below and gets no queue entry.
    while (!messages.empty() && bytes > SessionPendingQueue::kMaxBytesPerRecipient) {
      bytes -= messages.front().size;
      overflow.push_back(display_message_id(messages.front().message_id));
      messages.erase(messages.begin());
      ++dropped;
    }
    if (dropped > 0)
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Restored pending queue exceeded the per-peer byte budget"},
                  {"recipient", recipient}, {"dropped", dropped},
                  {"limit", SessionPendingQueue::kMaxBytesPerRecipient});
    if (messages.empty()) continue;
    BRENVIK_LOG(LogLevel::Info, kTarget, {"message", "Restored pending messages from storage"},
                {"recipient", recipient}, {"count", uint64_t(messages.size())});
    // Both totals are updated before the list is moved into the queue.
    total_count += messages.size();
    total_bytes += bytes;
    queue.replace(recipient, std::move(messages), lifetime_ms);
    // The total caps are applied after each recipient, so the queue exceeds them by no more than
    // one recipient's share at a time. The evicted message may belong to a recipient placed
    // earlier.
    while (total_count > SessionPendingQueue::kMaxEntries ||
           total_bytes > SessionPendingQueue::kMaxBytes) {
      auto oldest = queue.evict_oldest();
      if (!oldest) break;
      overflow.push_back(display_message_id(oldest->message.message_id));
      total_count = total_count == 0 ? 0 : total_count - 1;
      // Stops at zero, because an unsigned underflow would look like a huge total and evict
      // everything else.
      total_bytes = total_bytes < oldest->message.size ? 0 : total_bytes - oldest->message.size;
    }
  }
  // Done once after the last eviction, so that the deadline reflects the messages that stayed.
  queue.recompute_deadline(lifetime_ms);

  // Phase 5: every overflowed message has its own record by now (migrated
  // ones were written above): it is settled when its record can go.
  for (const std::string& id : overflow) {
    // No event is sent in this case. The record stays and a later launch reads the message again,
    // so it must not have been reported as failed already.
    if (!take_unit()) {
      budget_spent = true;
      continue;
    }
    if (auto parsed = parse_message_id(id); parsed.ok()) delete_pending_message(state, *parsed);
    out.overflow.push_back(failed(id, kCapacityReason));
  }

  // Phase 6: reports.
  if (walk_cut)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Pending message store held more queued entries than one restore may walk; the "
                 "remainder is left on disk for a later launch"},
                {"examined", examined}, {"cap", uint64_t(kListingCap)});
  if (budget_spent)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Pending message restore spent its per-launch delete budget; the remainder is "
                 "left on disk for a later launch"},
                {"deleted", share.deleted}, {"budget", LaunchDeleteBudget::kDeletions});
  if (write_cut)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Legacy pending migration reached its per-launch write budget; the remaining "
                 "queues are left on disk for a later launch"},
                {"cap", kMigrationWrites});
  for (const std::string& id : invalid_ids)
    out.invalid.push_back(failed(id, kInvalidRecipientReason));
  for (const std::string& key : lost_keys) {
    // A copy of this message may still sit in a legacy queue that was rolled back and kept on
    // disk. If key A was dropped and recipient R's queue holding A was rolled back, A is not
    // reported, as a later launch may yet migrate it.
    if (auto dup = legacy_duplicates.find(key);
        dup != legacy_duplicates.end() && rolled_back.contains(dup->second))
      continue;
    out.lost.push_back(lost_message_event(key, kPendingLostReason));
  }
  for (const std::string& recipient : lost_legacy)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Persisted legacy pending queue was unreadable and has been dropped"},
                {"recipient", recipient});
  for (const std::string& recipient : lost_legacy)
    out.lost_legacy.push_back(ProtocolEvent(event::ConvergenceDiag{
        "pending_state_lost", recipient,
        "Queued messages awaiting session establishment could not be recovered from "
        "protocol-state storage and have been dropped"}));
  return out;
}

}  // namespace brenvik::persist
