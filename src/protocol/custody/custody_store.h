// CustodyStore: the frames this device holds for other depositors. Holds
// are keyed by message id; a FIFO keeps their acceptance order (eviction
// and redelivery walk it from the front); the ledger keeps each depositor's
// count and bytes; the totals and the twenty counters are what the host's
// custody statistics read.
//
// Invariants (checked by `TEST_invariants_hold`): every held id is in the
// FIFO exactly once; a depositor's ledger entry is the count and summed
// cost of its holds and disappears with its last hold; the totals are the
// sums over all holds. All arithmetic saturates.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "message_model/message.h"
#include "protocol/outbox/outbox.h"

namespace brenvik {

// Why a deposit was refused, in the order the rules are tried.
enum class CustodyRefusal : uint8_t {
  NoRequest,
  Disabled,
  UnknownClass,
  NotSealed,
  UnprovenPeer,
  NotDepositor,
  Duplicate,
  StrangerRefused,
  Battery,
  DepositorFull,
  StoreFull,
};

// The refusal's logged text ("no_request" … "store_full").
std::string_view custody_refusal_text(CustodyRefusal r);

// The twenty counters, in the order the host reads them.
struct CustodyCounters {
  uint64_t accepted = 0;
  uint64_t handed_off = 0;
  uint64_t hand_off_failed = 0;
  uint64_t expired = 0;
  uint64_t duplicates_absorbed = 0;
  uint64_t evicted = 0;
  uint64_t receipts_sent = 0;
  uint64_t receipts_not_sent = 0;
  uint64_t receipts_recorded = 0;
  uint64_t receipts_refused = 0;
  uint64_t refused_disabled = 0;
  uint64_t refused_no_request = 0;
  uint64_t refused_unknown_class = 0;
  uint64_t refused_not_sealed = 0;
  uint64_t refused_unproven_peer = 0;
  uint64_t refused_not_depositor = 0;
  uint64_t refused_stranger = 0;
  uint64_t refused_depositor_full = 0;
  uint64_t refused_store_full = 0;
  uint64_t refused_battery = 0;

  // The counter a refusal raises (`duplicates_absorbed` for Duplicate).
  uint64_t& for_refusal(CustodyRefusal r);
  static void bump(uint64_t& c) {
    if (c != UINT64_MAX) ++c;
  }
  bool operator==(const CustodyCounters&) const = default;
};

// What `get_custody_stats` answers: the held totals, then the counters.
struct CustodyStatsSnapshot {
  uint64_t held_entries = 0;
  uint64_t held_bytes = 0;
  CustodyCounters counters;
};

struct CustodyHold {
  Message message;  // as received
  std::string depositor;
  std::string custody_class;
  // Neighbour a hand-off of this frame is queued toward.
  std::optional<std::string> in_flight_neighbor;
  // Neighbours the frame was already offered to.
  std::unordered_set<std::string> handed_to;
  int64_t accepted_at_ms = 0;  // wall clock
  uint64_t cost = 0;           // charged to the ledger and the totals
};

// The bytes a held frame is charged: content, sender, recipient, app id,
// binary content, every metadata key and value, and the media metadata's
// mime type, file name and thumbnail.
uint64_t custody_frame_cost(const Message& m);

class CustodyStore {
 public:
  struct LedgerEntry {
    uint64_t count = 0;
    uint64_t bytes = 0;
  };

  CustodyStore() = default;
  CustodyStore(const CustodyStore&) = delete;
  CustodyStore& operator=(const CustodyStore&) = delete;

  // Whether `depositor` may add a frame of `cost`: its count is below
  // `entry_limit` and its bytes + cost (saturating) within `byte_limit`.
  bool ledger_admits(const std::string& depositor, uint64_t cost, uint64_t entry_limit,
                     uint64_t byte_limit) const;
  // Charges the ledger and totals, appends the id to the FIFO and stores
  // the hold (replacing one of the same id).
  void ledger_insert(CustodyHold hold);
  // Removes the hold and its accounting; none when the id is not held.
  std::optional<CustodyHold> remove(const MessageId& id);
  // Clears the hold's in-flight neighbour and takes that neighbour out of
  // its handed-to set, so it may be offered the frame again.
  void release(const MessageId& id);
  // Empties holds, FIFO, ledger and totals and zeroes the counters;
  // returns the ids that were held, in FIFO order.
  std::vector<MessageId> clear();

  bool holds(const MessageId& id) const { return holds_.contains(id); }
  const CustodyHold* find(const MessageId& id) const;
  CustodyHold* find(const MessageId& id);
  // The first FIFO id deposited by `depositor`; the first held FIFO id.
  std::optional<MessageId> oldest_of(const std::string& depositor) const;
  std::optional<MessageId> oldest() const;
  // Ids held longer than `hold_ms` at `now_ms` (age > hold, saturating).
  std::vector<MessageId> expired_ids(int64_t now_ms, uint64_t hold_ms) const;

  const std::deque<MessageId>& fifo() const { return fifo_; }
  uint64_t held_count() const { return held_count_; }
  uint64_t held_bytes() const { return held_bytes_; }
  size_t size() const { return holds_.size(); }
  CustodyCounters& counters() { return counters_; }
  const CustodyCounters& counters() const { return counters_; }
  CustodyStatsSnapshot stats() const { return {held_count_, held_bytes_, counters_}; }
  const LedgerEntry* ledger(const std::string& depositor) const;

  bool TEST_invariants_hold() const;

 private:
  std::deque<MessageId> fifo_;
  std::unordered_map<MessageId, CustodyHold, MessageIdHash> holds_;
  std::unordered_map<std::string, LedgerEntry> ledger_;
  uint64_t held_count_ = 0;
  uint64_t held_bytes_ = 0;
  CustodyCounters counters_;
};

// Wall-clock age of a hold, saturating: now - accepted.
int64_t custody_age_ms(int64_t now_ms, int64_t accepted_at_ms);
// min(hold_ms, INT64_MAX) as a signed limit.
int64_t custody_hold_limit(uint64_t hold_ms);

}  // namespace brenvik
