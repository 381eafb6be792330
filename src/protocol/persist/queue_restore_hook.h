// What the persistence component needs of the decryption queue to restore
// it, without knowing its tables or limits. The queue's owner implements the
// hook; the restore walks storage, applies the category's checks and delete
// budget, and hands over the entries that survive, one at a time. (The
// session-pending queue has fixed limits and is refilled directly.)
#pragma once

#include <string>
#include <vector>

#include "protocol/persist/queue_records.h"

namespace brenvik::persist {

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
