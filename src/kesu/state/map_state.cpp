/*
 * Keeps map entries as owned heap objects behind a hash index of tagged pointers, and resolves
 * writes to them. Local writes and diffs go through insert and remove, which keep four things in
 * step: the index, the entry count, the count of present values and the map from child containers
 * to keys. Ordered reads share a sorted list of entry pointers that is built on demand. Since that
 * list points into the entries, it has to be dropped before an entry is freed or a new key is
 * added.
 */
#include "kesu/state/map_state.h"

#include <xxhash.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "kesu/slot_arena/invariant.h"

namespace kesu {

namespace {

// The Lamport time decides and the peer breaks ties: (5, peer 2) is newer than (5, peer 1), which
// is newer than (4, peer 9). Two equal pairs are not newer than each other.
bool newer(const MapValue& a, const MapValue& b) {
  return std::pair(a.lamport, a.peer) > std::pair(b.lamport, b.peer);
}

bool is_container(const std::optional<KesuValue>& v) {
  return v && v->type() == ValueType::Container;
}

}  // namespace

// Each entry is cloned into the same slot number, which stays right because the index size and the
// stored hashes are equal. The sorted order is not copied: its pointers lead to the entries of o.
MapState::MapState(const MapState& o)
    : idx_(o.idx_), index_(o.index_.size(), 0), count_(o.count_), child_(o.child_), size_(o.size_) {
  for (size_t i = 0; i < index_.size(); ++i)
    if (o.index_[i] != 0) index_[i] = make_slot(new Entry(*slot_entry(o.index_[i])));
}

MapState& MapState::operator=(const MapState& o) {
  // The copy is built in full before the move assignment frees the old entries.
  if (this != &o) *this = MapState(o);
  return *this;
}

MapState::MapState(MapState&& o) noexcept
    : idx_(o.idx_),
      index_(std::move(o.index_)),
      count_(std::exchange(o.count_, 0)),
      child_(std::move(o.child_)),
      size_(std::exchange(o.size_, 0)),
      sorted_(o.sorted_.exchange(nullptr, std::memory_order_acq_rel)) {
  // The slots must be gone from o, or its destructor would delete entries that this map now owns.
  o.index_.clear();
}

MapState& MapState::operator=(MapState&& o) noexcept {
  if (this != &o) {
    clear();
    idx_ = o.idx_;
    index_ = std::move(o.index_);
    o.index_.clear();
    count_ = std::exchange(o.count_, 0);
    child_ = std::move(o.child_);
    size_ = std::exchange(o.size_, 0);
    // Entries keep their addresses in a move, so the order made by o is still valid here.
    sorted_.store(o.sorted_.exchange(nullptr, std::memory_order_acq_rel),
                  std::memory_order_release);
  }
  return *this;
}

MapState::~MapState() {
  clear();
}

// Leaves child_ and size_ alone: its callers, the destructor and the move assignment, discard or
// overwrite them.
void MapState::clear() {
  forget_order();
  for (uintptr_t s : index_)
    if (s != 0) delete slot_entry(s);
  index_.clear();
  count_ = 0;
}

void MapState::forget_order() {
  delete sorted_.exchange(nullptr, std::memory_order_acq_rel);
}

const std::vector<const MapState::Entry*>& MapState::sorted_order() const {
  if (const SortedOrder* kept = sorted_.load(std::memory_order_acquire)) return kept->entries;
  auto made = std::make_unique<SortedOrder>();
  made->entries.reserve(count_);
  for (uintptr_t s : index_)
    if (s != 0) made->entries.push_back(slot_entry(s));
  std::sort(made->entries.begin(), made->entries.end(),
            [](const Entry* a, const Entry* b) { return a->key < b->key; });
  // Two readers may sort at once; the first to publish wins and the other
  // reads the winner's order (the same order).
  SortedOrder* expected = nullptr;
  // On success release() hands the list over to sorted_. On failure made frees the duplicate, and
  // expected points to the winner, loaded with acquire so that its contents are visible.
  if (sorted_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                      std::memory_order_acquire))
    return made.release()->entries;
  return expected->entries;
}

uint64_t MapState::hash_key(std::string_view key) {
  return XXH3_64bits(key.data(), key.size());
}

uintptr_t MapState::make_slot(Entry* e) {
  static_assert(sizeof(uintptr_t) == 8, "slots pack an address and a hash tag in 64 bits");
  auto p = reinterpret_cast<uintptr_t>(e);
  // User-space addresses fit in 48 bits on the supported 64-bit platforms.
  if (p >> kTagShift) invariant_failed("map entry address wider than 48 bits");
  // An address 0x7f0000001000 whose hash starts with 0xabcd becomes 0xabcd7f0000001000. The
  // address part is not zero, so a used slot cannot look empty.
  return p | (uintptr_t(e->hash >> kTagShift) << kTagShift);
}

size_t MapState::find_slot(std::string_view key, uint64_t h) const {
  if (index_.empty()) return kNone;
  const size_t mask = index_.size() - 1;
  const uintptr_t tag = uintptr_t(h >> kTagShift);
  // Probing wraps at the end: with 16 slots and a home of 15 it reads 15, 0, 1 and so on. It ends
  // because the load limit leaves empty slots. Equal tags can belong to different keys, so the key
  // text decides.
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uintptr_t s = index_[i];
    if (s == 0) return kNone;
    if ((s >> kTagShift) == tag && slot_entry(s)->key.as_str() == key) return i;
  }
}

// REQUIRES: the key is not in the index and a slot is free; neither is checked.
void MapState::put(uintptr_t slot) {
  const size_t mask = index_.size() - 1;
  size_t i = slot_entry(slot)->hash & mask;
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = slot;
}

void MapState::grow_index() {
  std::vector<uintptr_t> old = std::move(index_);
  // Sizes run 16, 32, 64: the mask needs a power of two. The entries stay where they are, so
  // pointers to them survive the growth.
  index_.assign(std::max<size_t>(16, old.size() * 2), 0);
  for (uintptr_t s : old)
    if (s != 0) put(s);
}

const MapValue* MapState::entry(std::string_view key) const {
  size_t slot = find_slot(key, hash_key(key));
  return slot == kNone ? nullptr : &slot_entry(index_[slot])->value;
}

const KesuValue* MapState::get(std::string_view key) const {
  const MapValue* e = entry(key);
  return e && e->value ? &*e->value : nullptr;
}

std::optional<MapValue> MapState::insert(const InternalString& key, MapValue v) {
  std::optional<MapValue> old;
  const uint64_t h = hash_key(key.as_str());
  size_t slot = find_slot(key.as_str(), h);
  if (slot != kNone) old = std::move(slot_entry(index_[slot])->value);
  // The old child leaves child_ unless the new value is that same container, whose key the next
  // step writes again.
  if (old && is_container(old->value) &&
      !(is_container(v.value) && v.value->as_container() == old->value->as_container()))
    child_.erase(old->value->as_container());
  if (is_container(v.value)) child_.insert_or_assign(v.value->as_container(), key);
  bool new_present = v.value.has_value();
  if (slot != kNone) {
    slot_entry(index_[slot])->value = std::move(v);
  } else {
    forget_order();
    // With 16 slots the 12th entry still fits (48 is not above 48), while the 13th doubles the
    // index first. An index of size 0 grows here before put needs a slot.
    if ((count_ + 1) * 4 > index_.size() * 3) grow_index();
    put(make_slot(new Entry{h, key, std::move(v)}));
    ++count_;
  }
  bool old_present = old && old->value.has_value();
  if (!old_present && new_present) ++size_;
  if (old_present && !new_present) --size_;
  return old;
}

std::optional<MapValue> MapState::remove(std::string_view key) {
  size_t slot = find_slot(key, hash_key(key));
  if (slot == kNone) return std::nullopt;
  Entry* e = slot_entry(index_[slot]);
  MapValue old = std::move(e->value);
  // The kept order points to the entry, so it goes before the entry does.
  forget_order();
  delete e;
  --count_;
  // Backward-shift deletion: later slots of the probe run that may live in
  // the freed slot move up, so that no lookup stops early at a hole.
  const size_t mask = index_.size() - 1;
  size_t i = slot;
  for (size_t j = (i + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
    size_t home = slot_entry(index_[j])->hash & mask;
    // An entry stays if its home lies cyclically after the hole i and up to j. With 16 slots and
    // the hole at 14, an entry at 15 with home 15 stays, but one at 0 with home 14 moves to 14 and
    // leaves the hole at 0.
    bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    index_[i] = index_[j];
    i = j;
  }
  index_[i] = 0;
  if (old.value) {
    --size_;
    if (is_container(old.value)) child_.erase(old.value->as_container());
  }
  return old;
}

std::vector<ContainerID> MapState::apply_local_op(const RawOp& op) {
  const auto* set = std::get_if<MapSetOp>(&op.content);
  if (!set) invariant_failed(kMsgUnreachable);
  auto old = insert(set->key, MapValue{set->value, op.id.lamport, op.id.peer});
  std::vector<ContainerID> deleted;
  if (old && is_container(old->value)) deleted.push_back(old->value->as_container());
  return deleted;
}

MapDelta MapState::apply_diff_and_convert(InternalMapDelta d, DiffMode mode) {
  MapDelta out;
  for (auto& [key, incoming] : d.updated) {
    const MapValue* cur = entry(key.as_str());
    // A key without an entry, or with a deleted one, has no value.
    const bool had = cur && cur->value;
    if (!incoming) {
      if (mode != DiffMode::Checkout)
        invariant_failed("assertion failed: uncreate outside checkout");
      // After this call cur may point to a freed entry, which is why had was worked out before.
      // Removing a tombstone is not reported.
      remove(key.as_str());
      if (had) out.updated.insert_or_assign(key, MapValue{std::nullopt, UINT32_MAX, 0});
      continue;
    }
    if (mode == DiffMode::Import || mode == DiffMode::ImportGreaterUpdates) {
      // An equal (Lamport, peer) pair is not skipped, so the incoming entry is written again. A
      // skipped key appears in neither the state nor the delta.
      if (cur && newer(*cur, *incoming)) continue;
    }
    // A newer write of the value the key holds changes the entry (its
    // Lamport decides later conflicts) but not what an observer sees.
    const bool changed = had ? cur->value != incoming->value : incoming->value.has_value();
    // Copied before the next line moves the entry into the map.
    if (changed) out.updated.insert_or_assign(key, *incoming);
    insert(key, std::move(*incoming));
  }
  return out;
}

std::vector<std::pair<InternalString, MapValue>> MapState::sorted_entries() const {
  std::vector<std::pair<InternalString, MapValue>> v;
  v.reserve(count_);
  for (const Entry* e : sorted_order()) v.emplace_back(e->key, e->value);
  return v;
}

MapDelta MapState::to_diff() const {
  MapDelta out;
  out.updated.reserve(count_);
  for (uintptr_t s : index_)
    if (s != 0) out.updated.emplace(slot_entry(s)->key, slot_entry(s)->value);
  return out;
}

KesuValue MapState::get_value() const {
  // Straight into the value: no copy of the entries on the way.
  // Its keys are distinct: the value's lookup index is built once.
  KesuMap m;
  m.reserve(size_);
  m.append_distinct([&](auto&& put) {
    for (const Entry* e : sorted_order())
      if (e->value.value) put(std::string(e->key.as_str()), *e->value.value);
  });
  return KesuValue::map(std::move(m));
}

std::optional<InternalString> MapState::key_of_child(const ContainerID& child) const {
  auto it = child_.find(child);
  if (it == child_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kesu
