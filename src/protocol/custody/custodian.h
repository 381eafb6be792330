// Custodian: the store-and-forward service of this device. It owns the
// custody store and a copy of the custody settings, decides deposits (the
// refusal order is fixed: the first rule that applies decides), keeps the
// "custody_entries" records in step with the holds, restores them at launch,
// expires them, and erases everything on request.
//
// It takes the record store and the storage slot its records live in at
// construction; what a deposit needs of the rest of the core (whether a
// depositor is known, the battery gate) is handed in per call. The receipt a
// taken frame earns is sent by the core, which signs it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_model/message.h"
#include "protocol/common/savepoint.h"
#include "protocol/config/protocol_config.h"
#include "protocol/custody/custody_store.h"
#include "protocol/mls_state/state_storage.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

namespace persist {
class StateRecordStore;
struct LaunchDeleteBudget;
}  // namespace persist

// A frame offered at the drop point.
struct CustodyDeposit {
  Message message;
  // The transport-proven neighbour the frame arrived from.
  std::optional<std::string> arrival_peer;
  // The "__custody" value the frame carried.
  std::optional<std::string> custody_class;
};

// What one deposit reads of the core. The references must outlive the call.
struct CustodyDepositEnv {
  int64_t now_ms = 0;  // wall clock
  // Whether the depositor has a confirmed 1:1 session.
  std::function<bool(const std::string&)> is_known;
  // The relay's battery gate; asked at most once per deposit.
  std::function<bool()> battery_allows;
};

// What the restore did, for its log line and tests.
struct CustodyRestoreCounts {
  uint64_t restored = 0;
  uint64_t expired = 0;
  uint64_t deferred = 0;
  uint64_t erased = 0;
  uint64_t examined = 0;
};

class Custodian : public Savepoint {
 public:
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::custodian";
  // A held frame is offered to at most this many neighbours.
  static constexpr size_t kMaxHandedTo = 64;

  // The custodian writes its "custody_entries" records itself, through
  // `records` (which holds the record key) into the storage held by
  // `storage`: the slot the protocol-state storage is installed in, read
  // when each record is written or deleted. While the slot is empty nothing
  // is written, deleted or restored.
  // REQUIRES: `records` and `storage` outlive the custodian.
  Custodian(const CustodyConfig& config, const persist::StateRecordStore& records,
            const std::shared_ptr<ProtocolStateStorage>& storage, MonoTime built_at = MonoTime{})
      : config_(config), records_(records), storage_(storage), last_sweep_(built_at) {}
  Custodian(const Custodian&) = delete;
  Custodian& operator=(const Custodian&) = delete;

  const CustodyConfig& config() const { return config_; }
  bool enabled() const { return config_.enabled; }
  CustodyStore& store() { return store_; }
  const CustodyStore& store() const { return store_; }
  CustodyStatsSnapshot stats() const { return store_.stats(); }

  // The drop point. Takes the frame or refuses it (the refusal is counted
  // and logged); returns the depositor when it was taken, which is owed a
  // receipt. The record of every hold evicted for it is deleted whatever
  // the outcome; the new hold's record is written after the hold is taken.
  std::optional<std::string> deposit(CustodyDeposit d, const CustodyDepositEnv& env);

  // Rebuilds the holds from storage at launch (or erases the records when
  // custody is now off), spending at most `b`'s remaining deletions. No
  // counter changes, nothing is evicted.
  CustodyRestoreCounts restore(persist::LaunchDeleteBudget& b, int64_t now_ms);

  // Whether the periodic sweep is due at `now`: at least `interval` since
  // the last one (or since the custodian was built). A due sweep is recorded
  // as run at `now`.
  bool sweep_due(MonoTime now, Nanos interval);

  // Ends every hold older than `hold_ms` at `now_ms`; returns how many.
  size_t expire(int64_t now_ms);

  // Empties the store and zeroes the counters, then deletes every record
  // (those of the holds, then every listed key). Returns the first storage
  // failure's text; the in-memory state is empty either way.
  Result<void, std::string> erase();

  // Deletes the record of `id`; a failure is logged, not returned.
  void delete_record(const MessageId& id) const;

  // The held ids, in acceptance order, that may be queued toward `peer`:
  // not deposited by it, not in flight, and either addressed to it or not
  // yet offered to it (while fewer than 64 neighbours were offered it).
  std::vector<MessageId> redelivery_candidates(const std::string& peer) const;
  // Marks a hand-off of `id` queued toward `peer`.
  void mark_in_flight(const MessageId& id, const std::string& peer);
  // A hand-off reached its recipient: the hold ends (counted handed_off)
  // and its record goes.
  void handed_to_recipient(const MessageId& id);
  // A hand-off reached an intermediate neighbour: the hold stays, not in
  // flight, and is not offered to that neighbour again.
  void handed_on(const MessageId& id);
  // A hand-off the forwarding tick gave up after a send to the neighbour
  // failed: the frame may be offered to that neighbour again (counted
  // hand_off_failed).
  void hand_off_failed(const MessageId& id);
  // A hand-off given up without a failed send (it waited too long, or the
  // queue had no room): as above, with no counter changed.
  void release(const MessageId& id) { store_.release(id); }

  // Notes the holds before the restore; a rollback takes out every hold the
  // restore added.
  void snapshot() override { held_before_ = store_.fifo(); }
  void rollback() override;
  void discard_snapshot() override { held_before_.clear(); }

 private:
  void refuse(const Message& m, CustodyRefusal r);
  void persist_hold(const CustodyHold& hold) const;

  CustodyConfig config_;
  const persist::StateRecordStore& records_;
  const std::shared_ptr<ProtocolStateStorage>& storage_;
  CustodyStore store_;
  MonoTime last_sweep_;
  std::deque<MessageId> held_before_;
};

}  // namespace brenvik
