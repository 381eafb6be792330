/*
 * Holds sealed frames on behalf of the peers that sent them, within entry and byte limits per
 * depositor and for the whole store. A deposit passes a chain of checks, may evict older holds,
 * and then lands in the in-memory store with a matching storage record. At launch the records are
 * read back into the store under a deletion budget. Held frames are then offered to peers and
 * marked in flight, and they leave on delivery to the recipient, expiry, eviction or erasure.
 * Storage is optional: without it the holds live in memory alone, and a failed record write or
 * delete does not undo the change in memory.
 */
#include "protocol/custody/custodian.h"

#include <algorithm>

#include "protocol/custody/custody_record.h"
#include "protocol/persist/delete_budget.h"
#include "protocol/persist/record_store.h"
#include "protocol/persist/state_category.h"
#include "protocol/reserved_markers.h"
#include "util/log.h"

namespace brenvik {

namespace {

constexpr std::string_view kCategory = persist::category::kCustodyEntries;

// Clamps instead of wrapping. UINT64_MAX - 1 plus 5 would wrap to 3 and pass a byte limit as if
// the store were nearly empty.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
uint64_t sat_mul4(uint64_t a) {
  return a > UINT64_MAX / 4 ? UINT64_MAX : a * 4;
}

}  // namespace

void Custodian::refuse(const Message& m, CustodyRefusal r) {
  CustodyCounters::bump(store_.counters().for_refusal(r));
  BRENVIK_LOG(LogLevel::Debug, kLogTarget,
              {"message", "Frame abandoned at the drop point and not taken into custody"},
              {"message_id", display_message_id(m.id)}, {"reason", custody_refusal_text(r)});
}

// Returns the depositor when the frame was taken, and nullopt both for a refusal and for a
// duplicate. The checks run in a fixed order and the first that fails decides which refusal is
// counted, so reordering them changes the counters.
std::optional<std::string> Custodian::deposit(CustodyDeposit d, const CustodyDepositEnv& env) {
  const Message& m = d.message;
  // 1-2. A request, and custody on.
  if (!d.custody_class) return refuse(m, CustodyRefusal::NoRequest), std::nullopt;
  if (!config_.enabled) return refuse(m, CustodyRefusal::Disabled), std::nullopt;
  // The battery gate is read once, here, whatever rule decides below.
  const bool battery_ok = env.battery_allows ? env.battery_allows() : true;
  // 3-6. The frame and who offers it.
  if (*d.custody_class != kCustodyClassData)
    return refuse(m, CustodyRefusal::UnknownClass), std::nullopt;
  if (!m.content.starts_with(kMlsEncMarker))
    return refuse(m, CustodyRefusal::NotSealed), std::nullopt;
  if (!d.arrival_peer) return refuse(m, CustodyRefusal::UnprovenPeer), std::nullopt;
  const std::string& depositor = *d.arrival_peer;
  // Only the frame's own sender may deposit it; a peer passing on someone else's frame is refused.
  if (depositor != m.sender) return refuse(m, CustodyRefusal::NotDepositor), std::nullopt;
  // 7. Already held: absorbed.
  if (store_.holds(m.id)) {
    // Duplicates end here, ahead of the battery and room checks, so a repeated deposit evicts
    // nothing and counts as no refusal.
    CustodyCounters::bump(store_.counters().duplicates_absorbed);
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Deposit of a frame already held; absorbed"},
                {"message_id", display_message_id(m.id)});
    return std::nullopt;
  }
  // 8-9. Strangers and the battery.
  const bool known = env.is_known && env.is_known(depositor);
  // Without an is_known callback every depositor is a stranger. A zero in either stranger limit
  // turns strangers away altogether.
  if (!known && (config_.stranger_max_entries == 0 || config_.stranger_max_bytes == 0))
    return refuse(m, CustodyRefusal::StrangerRefused), std::nullopt;
  if (!battery_ok) return refuse(m, CustodyRefusal::Battery), std::nullopt;
  // 10. The depositor's tier.
  const uint64_t tier_entries =
      known ? config_.max_entries_per_depositor : config_.stranger_max_entries;
  const uint64_t tier_bytes = known ? config_.max_bytes_per_depositor : config_.stranger_max_bytes;
  const uint64_t cost = custody_frame_cost(m);
  // Such a frame would not fit even with the depositor's share empty. Without this test the loop
  // below could evict all of that depositor's holds and still refuse.
  if (cost > tier_bytes) return refuse(m, CustodyRefusal::DepositorFull), std::nullopt;
  // A frame larger than the whole store is refused before anything is
  // evicted for it: evicting first would lose holds for nothing.
  if (cost > config_.max_bytes) return refuse(m, CustodyRefusal::StoreFull), std::nullopt;

  const bool drop_newest = config_.overflow_policy == OverflowPolicy::DropNewest;
  std::vector<MessageId> evicted;
  auto evict = [&](const MessageId& id) {
    (void)store_.remove(id);
    CustodyCounters::bump(store_.counters().evicted);
    evicted.push_back(id);
  };
  // Evicted holds are gone from memory whatever happens next; their records
  // must go too, or the next launch would restore them.
  auto drop_evicted_records = [&] {
    for (const MessageId& id : evicted) delete_record(id);
  };
  // 11. Room in the depositor's share.
  std::optional<CustodyRefusal> refusal;
  // Makes room at the depositor's own expense. Under DropNewest there is never a victim, so the
  // first lack of room refuses the new frame and leaves the older holds alone.
  while (!store_.ledger_admits(depositor, cost, tier_entries, tier_bytes)) {
    std::optional<MessageId> victim = drop_newest ? std::nullopt : store_.oldest_of(depositor);
    if (!victim) {
      refusal = CustodyRefusal::DepositorFull;
      break;
    }
    evict(*victim);
  }
  // 13. Room in the store.
  while (!refusal && (store_.held_count() >= config_.max_entries ||
                      sat_add(store_.held_bytes(), cost) > config_.max_bytes)) {
    // Here the victim may belong to any depositor. With max_bytes 100, 90 held and a cost of 30,
    // the sum of 120 is too much; evicting a hold of 25 leaves 65, and 95 fits. With max_entries 0
    // the loop runs until no victim is left and refuses.
    std::optional<MessageId> victim = drop_newest ? std::nullopt : store_.oldest();
    if (!victim) {
      refusal = CustodyRefusal::StoreFull;
      break;
    }
    evict(*victim);
  }
  // Evictions already made are not taken back when the frame is refused after all, so their
  // records are deleted on this path as well.
  if (refusal) {
    refuse(m, *refusal);
    drop_evicted_records();
    return std::nullopt;
  }
  // 14. Take it.
  CustodyHold hold;
  // m refers to d.message, so it must not be read after this move. That is why the refusals come
  // earlier and the id below is taken from the hold.
  hold.message = std::move(d.message);
  hold.depositor = depositor;
  hold.custody_class = std::move(*d.custody_class);
  hold.accepted_at_ms = env.now_ms;
  hold.cost = cost;
  const MessageId id = hold.message.id;
  store_.ledger_insert(std::move(hold));
  CustodyCounters::bump(store_.counters().accepted);
  // 15-16. Records: the evicted ones go, the new one is written.
  drop_evicted_records();
  // The local hold was moved into the store, so the record is written from the stored one.
  const CustodyHold* taken = store_.find(id);
  persist_hold(*taken);
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Took a frame into custody"},
              {"message_id", display_message_id(id)}, {"depositor", taken->depositor},
              {"class", taken->custody_class}, {"evicted", uint64_t(evicted.size())});
  return taken->depositor;
}

void Custodian::persist_hold(const CustodyHold& hold) const {
  ProtocolStateStorage* storage = storage_.get();
  if (storage == nullptr) return;
  const std::string id = display_message_id(hold.message.id);
  CustodyRecord rec{CustodyRecord::kVersion, hold.depositor, hold.message, hold.accepted_at_ms,
                    hold.custody_class};
  const std::string json = custody_record_to_json(rec);
  if (auto r = records_.store(*storage, kCategory, id, as_bytes(json)); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to persist a custody record"},
                {"message_id", id}, {"error", r.error().message()});
}

// Best effort: a record that survives a failed delete is still there for the next restore to find.
void Custodian::delete_record(const MessageId& id) const {
  ProtocolStateStorage* storage = storage_.get();
  if (storage == nullptr) return;
  const std::string key = display_message_id(id);
  if (auto r = storage->delete_(kCategory, key); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to delete a custody record"},
                {"message_id", key}, {"error", r.error().message()});
}

// Rebuilds the store from the records: list, filter out the unusable and the expired, sort by age,
// then admit while there is room. Every deletion goes through the launch budget, and a record that
// cannot be deleted now stays in storage without being restored.
CustodyRestoreCounts Custodian::restore(persist::LaunchDeleteBudget& b, int64_t now_ms) {
  CustodyRestoreCounts n;
  ProtocolStateStorage* storage = storage_.get();
  if (storage == nullptr) return n;
  auto listed = storage->list_keys(kCategory);
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to list custody records"},
                  {"error", listed.error().message()});
    return n;
  }
  std::vector<std::string>& keys = listed.value();
  if (keys.empty()) return n;
  // Bounds the work of one launch: max_entries 100 examines at most 400 keys, and 0 still examines
  // one. Keys past the cut are neither loaded, deleted nor counted.
  const uint64_t limit_keys = std::max<uint64_t>(sat_mul4(config_.max_entries), 1);
  if (keys.size() > limit_keys) keys.resize(size_t(limit_keys));
  n.examined = keys.size();

  // The restore's own rule: it deletes while the budget has deletions left
  // and it made fewer than the budget held when it began.
  const uint64_t start_remaining = b.remaining;
  uint64_t own = 0;
  // False means only that the budget is used up. A delete that storage rejects has still spent its
  // share and returns true.
  auto try_delete = [&](const std::string& key) {
    if (b.remaining == 0 || own >= start_remaining) return false;
    --b.remaining;
    ++own;
    if (auto r = storage->delete_(kCategory, key); !r.ok())
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to delete a custody record"},
                  {"key", key}, {"error", r.error().message()});
    return true;
  };

  // With custody off nothing is restored. Ten records and four deletions left give erased 4 and
  // deferred 6, and the six wait for a later launch.
  if (!config_.enabled) {
    for (const std::string& key : keys) {
      if (try_delete(key))
        ++n.erased;
      else
        ++n.deferred;
    }
    if (n.erased != 0 || n.deferred != 0)
      BRENVIK_LOG(LogLevel::Info, kLogTarget,
                  {"message", "Erased custody records left by a launch with custody enabled"},
                  {"erased", n.erased}, {"deferred", n.deferred});
    return n;
  }

  const int64_t limit = custody_hold_limit(config_.hold_ms);
  struct Kept {
    std::string key;
    CustodyRecord rec;
  };
  std::vector<Kept> kept;
  kept.reserve(keys.size());
  for (const std::string& key : keys) {
    auto loaded = records_.load(*storage, kCategory, key, nullptr);
    if (!loaded.ok()) {
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message", "Custody record could not be read; leaving it"}, {"key", key},
                  {"error", loaded.error().message()});
      continue;
    }
    // The key was listed but its record is gone by now, so there is nothing to restore or delete.
    if (!loaded.value().found()) continue;
    auto rec = custody_record_from_json(loaded.value().value);
    if (!rec.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Dropping a corrupted custody record"},
                  {"key", key}, {"error", rec.error().to_string()});
      (void)try_delete(key);
      continue;
    }
    if (rec.value().version != CustodyRecord::kVersion) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Dropping a custody record of an unknown version"}, {"key", key},
                  {"version", uint64_t(rec.value().version)});
      (void)try_delete(key);
      continue;
    }
    // delete_record derives the key from the message id, so a hold restored from a record under
    // another key could never have that record removed.
    const std::string id = display_message_id(rec.value().message.id);
    if (id != key) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Dropping a custody record filed under another id"}, {"key", key},
                  {"message_id", id});
      (void)try_delete(key);
      continue;
    }
    // An age equal to the limit is still kept: with a limit of 1000, 1000 stays and 1001 goes. An
    // expired record is left out of the store even when its deletion is deferred.
    if (custody_age_ms(now_ms, rec.value().accepted_at_ms) > limit) {
      if (try_delete(key))
        ++n.expired;
      else
        ++n.deferred;
      continue;
    }
    kept.push_back({key, std::move(rec).value()});
  }
  // Oldest first, equal times by id text. The records are sorted by
  // position: moving whole messages around the sort costs more than the
  // sort itself.
  std::vector<uint32_t> order(kept.size());
  // Positions into kept: acceptance times 30, 10, 20 sort to the order 1, 2, 0.
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const Kept& a = kept[x];
    const Kept& b = kept[y];
    if (a.rec.accepted_at_ms != b.rec.accepted_at_ms)
      return a.rec.accepted_at_ms < b.rec.accepted_at_ms;
    return a.key < b.key;
  });
  // Whether a depositor is known is not decided at launch: the larger of
  // each pair of limits applies.
  const uint64_t entry_limit =
      std::max(config_.max_entries_per_depositor, config_.stranger_max_entries);
  const uint64_t byte_limit = std::max(config_.max_bytes_per_depositor, config_.stranger_max_bytes);
  for (uint32_t i : order) {
    Kept& k = kept[i];
    const uint64_t cost = custody_frame_cost(k.rec.message);
    // Unlike a deposit, a restore evicts nothing. Older records claim the room first, and one that
    // does not fit is dropped while a smaller, later one may still get in.
    const bool admitted = !store_.holds(k.rec.message.id) &&
                          store_.ledger_admits(k.rec.depositor, cost, entry_limit, byte_limit) &&
                          store_.held_count() < config_.max_entries &&
                          sat_add(store_.held_bytes(), cost) <= config_.max_bytes;
    if (!admitted) {
      // Only the failure is counted here; a record deleted for lack of room shows up in none of
      // the counts.
      if (!try_delete(k.key)) ++n.deferred;
      continue;
    }
    CustodyHold hold;
    hold.message = std::move(k.rec.message);
    hold.depositor = std::move(k.rec.depositor);
    hold.custody_class = std::move(k.rec.custody_class);
    hold.accepted_at_ms = k.rec.accepted_at_ms;
    hold.cost = cost;
    store_.ledger_insert(std::move(hold));
    ++n.restored;
  }
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Restored custody records"},
              {"restored", n.restored}, {"expired", n.expired}, {"deferred", n.deferred});
  return n;
}

// Removes every expired hold from memory before touching storage. These deletions do not draw on
// the launch budget.
size_t Custodian::expire(int64_t now_ms) {
  if (store_.size() == 0) return 0;
  std::vector<MessageId> ids = store_.expired_ids(now_ms, config_.hold_ms);
  if (ids.empty()) return 0;
  for (const MessageId& id : ids) {
    (void)store_.remove(id);
    CustodyCounters::bump(store_.counters().expired);
  }
  for (const MessageId& id : ids) delete_record(id);
  BRENVIK_LOG(LogLevel::Debug, kLogTarget,
              {"message", "Expired held frames at the end of their hold"},
              {"count", uint64_t(ids.size())});
  return ids.size();
}

// Clears memory first, then storage, and carries on past failures so that one bad record does not
// keep the rest; the first error is the one reported.
Result<void, std::string> Custodian::erase() {
  std::vector<MessageId> ids = store_.clear();
  ProtocolStateStorage* storage = storage_.get();
  if (storage == nullptr) return {};
  std::optional<std::string> first;
  auto remember = [&](const StateStorageError& e) {
    if (!first) first = e.message();
  };
  for (const MessageId& id : ids)
    if (auto r = storage->delete_(kCategory, display_message_id(id)); !r.ok()) remember(r.error());
  // The listing catches records that had no hold in memory, such as those whose deletion a restore
  // deferred.
  auto listed = storage->list_keys(kCategory);
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound) remember(listed.error());
  } else {
    for (const std::string& key : listed.value())
      if (auto r = storage->delete_(kCategory, key); !r.ok()) remember(r.error());
  }
  if (first) return Err("failed to delete every custody record: " + *first);
  return {};
}

// A hold is never offered back to its depositor or while another hand-off is in flight. The
// recipient qualifies even if it was tried before. Any other peer qualifies once, while fewer than
// kMaxHandedTo peers have been handed the frame; if handed_to is {A, B}, A is passed over and C is
// offered it only when the cap is above 2.
std::vector<MessageId> Custodian::redelivery_candidates(const std::string& peer) const {
  std::vector<MessageId> out;
  for (const MessageId& id : store_.fifo()) {
    const CustodyHold* h = store_.find(id);
    if (h == nullptr || h->depositor == peer || h->in_flight_neighbor) continue;
    if (h->message.recipient == peer || h->handed_to.empty() ||
        (!h->handed_to.contains(peer) && h->handed_to.size() < kMaxHandedTo))
      out.push_back(id);
  }
  return out;
}

// The peer enters handed_to at once, before the outcome is known, and the in-flight mark keeps the
// hold out of redelivery_candidates.
void Custodian::mark_in_flight(const MessageId& id, const std::string& peer) {
  CustodyHold* h = store_.find(id);
  if (h == nullptr) return;
  h->handed_to.insert(peer);
  h->in_flight_neighbor = peer;
}

void Custodian::handed_to_recipient(const MessageId& id) {
  // A repeated report for the same id stops here, so the hand-off is counted once.
  if (!store_.remove(id)) return;
  CustodyCounters::bump(store_.counters().handed_off);
  delete_record(id);
}

// The frame stays in custody for other peers. handed_to keeps the peer, so it is not offered the
// frame again unless it is the recipient.
void Custodian::handed_on(const MessageId& id) {
  if (CustodyHold* h = store_.find(id)) h->in_flight_neighbor.reset();
}

void Custodian::hand_off_failed(const MessageId& id) {
  if (!store_.holds(id)) return;
  store_.release(id);
  CustodyCounters::bump(store_.counters().hand_off_failed);
}

// A true answer also starts the next interval, so call it once per sweep. With an interval of 10
// and a last sweep at 100, 109 is not due; 112 is, and the next falls at 122 rather than 120.
bool Custodian::sweep_due(MonoTime now, Nanos interval) {
  Nanos since = now > last_sweep_ ? now - last_sweep_ : Nanos(0);
  if (since < interval) return false;
  last_sweep_ = now;
  return true;
}

// Takes every hold missing from held_before_ out of memory and leaves the storage records and
// counters as they are. The ids are gathered first so that nothing is removed while the queue is
// being walked.
void Custodian::rollback() {
  std::vector<MessageId> restored;
  for (const MessageId& id : store_.fifo())
    if (std::find(held_before_.begin(), held_before_.end(), id) == held_before_.end())
      restored.push_back(id);
  for (const MessageId& id : restored) (void)store_.remove(id);
  held_before_.clear();
}

}  // namespace brenvik
