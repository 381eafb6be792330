// What the persistence component needs of the two queues of the encrypted
// message road to restore them, without knowing their tables. The queue's
// owner implements the hook; the restore walks storage, applies the
// category's checks, caps and delete budget, and hands over the entries that
// survive, one at a time.
#pragma once

#include <string>
#include <vector>

#include "protocol/persist/queue_records.h"

namespace brenvik::persist {

// The session-pending queue (messages waiting for a session).
class SessionPendingRestoreHook {
 public:
  virtual ~SessionPendingRestoreHook() = default;
  // The ids (message-id text) of every message already queued in memory, so
  // that the restore neither queues them twice nor deletes their records.
  virtual std::vector<std::string> enumerate() const = 0;
  // Queues one restored message behind the recipient's others (stored
  // order); the queue's byte figure is already set in `record.message.size`.
  virtual void restore_entry(PendingMessageRecord record) = 0;
  // Takes out again the messages a rolled-back legacy migration had queued.
  virtual void remove_entries(const std::string& recipient,
                              const std::vector<std::string>& message_ids) = 0;
};

// The pending-decryption queue (ciphertexts waiting for their session).
class PendingDecryptRestoreHook {
 public:
  virtual ~PendingDecryptRestoreHook() = default;
  struct Dropped {
    std::string message_id;
    std::string sender;
    std::string cause;  // as in "evicted from pending queue (<cause>)"
  };
  struct Enqueued {
    // Entries the enqueue evicted to make room, oldest first, then the
    // restored entry itself when it did not fit.
    std::vector<Dropped> dropped;
  };
  virtual std::vector<std::string> enumerate() const = 0;
  // The queue's ordinary enqueue, limits and overflow policy included.
  virtual Enqueued restore_entry(PendingDecryptRecord record) = 0;
};

}  // namespace brenvik::persist
