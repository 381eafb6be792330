/*
 * Keeps held frames together with the accounting that limits them. ledger_insert and remove change
 * the hold map, the FIFO, the depositor ledger and the totals as one step, and the lookups and the
 * expiry scan rely on those staying in agreement. The store only answers and records: its caller
 * asks ledger_admits before inserting, picks victims through oldest_of or oldest, and removes what
 * expired_ids lists.
 */
#include "protocol/custody/custody_store.h"

#include <algorithm>

#include "protocol/events/event_builders.h"
#include "util/saturate.h"

namespace brenvik {

std::string_view custody_refusal_text(CustodyRefusal r) {
  return custody_refusal_name(uint8_t(r));
}

uint64_t& CustodyCounters::for_refusal(CustodyRefusal r) {
  switch (r) {
    case CustodyRefusal::NoRequest:
      return refused_no_request;
    case CustodyRefusal::Disabled:
      return refused_disabled;
    case CustodyRefusal::UnknownClass:
      return refused_unknown_class;
    case CustodyRefusal::NotSealed:
      return refused_not_sealed;
    case CustodyRefusal::UnprovenPeer:
      return refused_unproven_peer;
    case CustodyRefusal::NotDepositor:
      return refused_not_depositor;
    case CustodyRefusal::Duplicate:
      return duplicates_absorbed;
    case CustodyRefusal::StrangerRefused:
      return refused_stranger;
    case CustodyRefusal::Battery:
      return refused_battery;
    case CustodyRefusal::DepositorFull:
      return refused_depositor_full;
    case CustodyRefusal::StoreFull:
      return refused_store_full;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new refusal lacks its case.
  return refused_no_request;
}

uint64_t custody_frame_cost(const Message& m) {
  uint64_t c = 0;
  c = saturating_add<uint64_t>(c, m.content.size());
  c = saturating_add<uint64_t>(c, m.sender.size());
  c = saturating_add<uint64_t>(c, m.recipient.size());
  c = saturating_add<uint64_t>(c, m.app_id.size());
  if (m.binary_content) c = saturating_add<uint64_t>(c, m.binary_content->size());
  for (const auto& [k, v] : m.metadata) c = saturating_add<uint64_t>(saturating_add<uint64_t>(c, k.size()), v.size());
  if (m.media_metadata) {
    c = saturating_add<uint64_t>(c, m.media_metadata->mime_type.size());
    c = saturating_add<uint64_t>(c, m.media_metadata->file_name.size());
    if (m.media_metadata->thumbnail_base64)
      c = saturating_add<uint64_t>(c, m.media_metadata->thumbnail_base64->size());
  }
  return c;
}

// Overflow with a negative acceptance time means the true age is too large, otherwise too small.
// Accepted at INT64_MIN and read at 0, the age becomes INT64_MAX.
int64_t custody_age_ms(int64_t now_ms, int64_t accepted_at_ms) {
  int64_t r;
  if (__builtin_sub_overflow(now_ms, accepted_at_ms, &r))
    return accepted_at_ms < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t custody_hold_limit(uint64_t hold_ms) {
  return hold_ms > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(hold_ms);
}

bool CustodyStore::ledger_admits(const std::string& depositor, uint64_t cost, uint64_t entry_limit,
                                 uint64_t byte_limit) const {
  const LedgerEntry* e = ledger(depositor);
  const uint64_t count = e ? e->count : 0;
  const uint64_t bytes = e ? e->bytes : 0;
  // A depositor with no entry starts from zero. With 900 bytes held and a limit of 1000, a cost of
  // 100 is admitted and 101 is not. An entry limit of 0 admits nothing.
  return count < entry_limit && saturating_add<uint64_t>(bytes, cost) <= byte_limit;
}

// The id must not be held yet: a second insert would replace the hold but charge the ledger and
// totals again and add a second FIFO entry. Limits are not checked here.
void CustodyStore::ledger_insert(CustodyHold hold) {
  LedgerEntry& e = ledger_[hold.depositor];
  e.count = saturating_add<uint64_t>(e.count, 1);
  e.bytes = saturating_add<uint64_t>(e.bytes, hold.cost);
  held_count_ = saturating_add<uint64_t>(held_count_, 1);
  held_bytes_ = saturating_add<uint64_t>(held_bytes_, hold.cost);
  // Copied first, because the hold is moved from below while its id is still the map key.
  const MessageId id = hold.message.id;
  fifo_.push_back(id);
  holds_.insert_or_assign(id, std::move(hold));
}

std::optional<CustodyHold> CustodyStore::remove(const MessageId& id) {
  auto it = holds_.find(id);
  if (it == holds_.end()) return std::nullopt;
  CustodyHold hold = std::move(it->second);
  holds_.erase(it);
  if (auto l = ledger_.find(hold.depositor); l != ledger_.end()) {
    // The last hold takes the entry with it, so the ledger lists just the depositors that hold
    // something.
    if (l->second.count <= 1) {
      ledger_.erase(l);
    } else {
      l->second.count = saturating_sub<uint64_t>(l->second.count, 1);
      l->second.bytes = saturating_sub<uint64_t>(l->second.bytes, hold.cost);
    }
  }
  held_count_ = saturating_sub<uint64_t>(held_count_, 1);
  held_bytes_ = saturating_sub<uint64_t>(held_bytes_, hold.cost);
  // Scans the whole FIFO, so the cost of a removal grows with the number of holds.
  std::erase(fifo_, id);
  return hold;
}

void CustodyStore::release(const MessageId& id) {
  CustodyHold* h = find(id);
  if (h == nullptr) return;
  // The neighbour must leave handed_to before the field is reset, since the field is what names
  // it.
  if (h->in_flight_neighbor) h->handed_to.erase(*h->in_flight_neighbor);
  h->in_flight_neighbor.reset();
}

std::vector<MessageId> CustodyStore::clear() {
  std::vector<MessageId> ids;
  ids.reserve(holds_.size());
  // Collected before anything is emptied; the caller gets the ids to delete the matching records.
  for (const MessageId& id : fifo_)
    if (holds_.contains(id)) ids.push_back(id);
  fifo_.clear();
  holds_.clear();
  ledger_.clear();
  held_count_ = 0;
  held_bytes_ = 0;
  counters_ = {};
  return ids;
}

const CustodyHold* CustodyStore::find(const MessageId& id) const {
  auto it = holds_.find(id);
  return it == holds_.end() ? nullptr : &it->second;
}

CustodyHold* CustodyStore::find(const MessageId& id) {
  auto it = holds_.find(id);
  return it == holds_.end() ? nullptr : &it->second;
}

std::optional<MessageId> CustodyStore::oldest_of(const std::string& depositor) const {
  for (const MessageId& id : fifo_) {
    const CustodyHold* h = find(id);
    if (h != nullptr && h->depositor == depositor) return id;
  }
  return std::nullopt;
}

std::optional<MessageId> CustodyStore::oldest() const {
  for (const MessageId& id : fifo_)
    if (holds_.contains(id)) return id;
  return std::nullopt;
}

std::vector<MessageId> CustodyStore::expired_ids(int64_t now_ms, uint64_t hold_ms) const {
  std::vector<MessageId> out;
  const int64_t limit = custody_hold_limit(hold_ms);
  for (const MessageId& id : fifo_) {
    const CustodyHold* h = find(id);
    // The comparison is strict. With a hold time of 1000 and acceptance at 5000, the frame stays
    // at 6000 and expires at 6001. A clock set back gives a negative age, which does not expire.
    if (h != nullptr && custody_age_ms(now_ms, h->accepted_at_ms) > limit) out.push_back(id);
  }
  return out;
}

const CustodyStore::LedgerEntry* CustodyStore::ledger(const std::string& depositor) const {
  auto it = ledger_.find(depositor);
  return it == ledger_.end() ? nullptr : &it->second;
}

bool CustodyStore::TEST_invariants_hold() const {
  if (fifo_.size() != holds_.size()) return false;
  std::unordered_map<std::string, LedgerEntry> sums;
  uint64_t count = 0, bytes = 0;
  for (const MessageId& id : fifo_) {
    const CustodyHold* h = find(id);
    // With equal sizes, each FIFO id held and none repeated, the FIFO and the map contain the same
    // ids. The count inside the loop makes this check quadratic.
    if (h == nullptr || std::count(fifo_.begin(), fifo_.end(), id) != 1) return false;
    LedgerEntry& s = sums[h->depositor];
    s.count = saturating_add<uint64_t>(s.count, 1);
    s.bytes = saturating_add<uint64_t>(s.bytes, h->cost);
    count = saturating_add<uint64_t>(count, 1);
    bytes = saturating_add<uint64_t>(bytes, h->cost);
  }
  // Comparing the number of depositors exposes ledger entries that outlived their holds, which the
  // loop below would not visit.
  if (count != held_count_ || bytes != held_bytes_ || sums.size() != ledger_.size()) return false;
  for (const auto& [d, s] : sums) {
    const LedgerEntry* e = ledger(d);
    if (e == nullptr || e->count != s.count || e->bytes != s.bytes) return false;
  }
  return true;
}

}  // namespace brenvik
