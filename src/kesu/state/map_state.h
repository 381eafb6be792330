// MapState: the last-writer-wins value of every key a map container has
// seen. A deleted key keeps its entry without a value (a tombstone), so that
// an older concurrent write arriving later still loses to the deletion.
//
// An open-addressing index of 8-byte slots (an entry's address tagged with
// bits of its key's hash) finds an entry, so a lookup reads one index slot
// and the entry instead of walking a bucket chain whose every node has to be
// compared by key text. The byte order of the keys (a proper prefix first),
// which encodings and whole-state reports use, is produced by sorting when
// it is first asked for and kept until a key comes or goes: writing a new
// value to a present key (tombstones included) leaves the order as it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kesu/state/state_diff.h"

namespace kesu {

class MapState {
 public:
  explicit MapState(ContainerIdx idx) : idx_(idx) {}
  MapState(const MapState& o);
  MapState& operator=(const MapState& o);
  MapState(MapState&& o) noexcept;
  MapState& operator=(MapState&& o) noexcept;
  ~MapState();

  ContainerIdx idx() const { return idx_; }
  // The present value of a key; nothing for a missing or deleted key.
  const KesuValue* get(std::string_view key) const;
  const MapValue* entry(std::string_view key) const;
  // Stores an entry, keeping the child index and the size in step; returns
  // the previous entry.
  std::optional<MapValue> insert(const InternalString& key, MapValue v);
  // Takes the key out entirely (no tombstone).
  std::optional<MapValue> remove(std::string_view key);

  // A local write always wins. Returns the child container it replaced.
  std::vector<ContainerID> apply_local_op(const RawOp& op);
  // Import modes keep the newer of current and incoming by (Lamport, peer);
  // checkout and linear take the incoming entry as it is. The returned
  // delta lists every key that changed.
  MapDelta apply_diff_and_convert(InternalMapDelta d, DiffMode mode);
  void apply_diff(InternalMapDelta d, DiffMode mode) {
    (void)apply_diff_and_convert(std::move(d), mode);
  }
  // Every key, tombstones included, as a delta from the empty map.
  MapDelta to_diff() const;
  // Present keys in key order.
  KesuValue get_value() const;
  std::optional<InternalString> key_of_child(const ContainerID& child) const;

  // Number of present keys.
  size_t size() const { return size_; }
  bool is_empty() const { return count_ == 0; }
  // Every entry, tombstones included, in key byte order.
  std::vector<std::pair<InternalString, MapValue>> sorted_entries() const;
  // Calls f(key, entry) for every entry, tombstones included, in key byte
  // order, without copying them. REQUIRES: f does not change this map.
  template <typename F>
  void for_each_sorted(F&& f) const {
    for (const Entry* e : sorted_order()) f(e->key, e->value);
  }

 private:
  // Entries are small separate allocations, which the allocator recycles
  // when maps come and go; one large entry array would be handed back to
  // the system when freed and faulted in afresh by the next large map.
  struct Entry {
    uint64_t hash;  // the full hash, for moving the entry when the index grows
    InternalString key;
    MapValue value;
  };
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr int kTagShift = 48;

  static uint64_t hash_key(std::string_view key);
  static Entry* slot_entry(uintptr_t s) {
    return reinterpret_cast<Entry*>(s & ((uintptr_t(1) << kTagShift) - 1));
  }
  static uintptr_t make_slot(Entry* e);
  // The index slot that holds `key`, or kNone.
  size_t find_slot(std::string_view key, uint64_t h) const;
  void put(uintptr_t slot);
  void grow_index();
  void clear();
  // The entries in key order, sorted on the first call after a key came or
  // went. Entries are separate allocations that stay in place while their
  // key is present, so a value written to a present key keeps the order
  // valid. The order is published once made, so that readers sharing the
  // map (a const state read from several threads) never see half of one.
  struct SortedOrder {
    std::vector<const Entry*> entries;
  };
  const std::vector<const Entry*>& sorted_order() const;
  // Drops the kept order. REQUIRES: the map to itself (any write does).
  void forget_order();

  ContainerIdx idx_;
  // Open addressing with linear probing from the key hash's low bits, a
  // power of two in size and at most three quarters full. A slot is 0 when
  // empty, else the address of its entry (which the map owns) with the top
  // 16 bits of the key's hash above it, so that a probe passes other keys
  // without reading their entries.
  std::vector<uintptr_t> index_;
  size_t count_ = 0;  // entries, tombstones included
  std::unordered_map<ContainerID, InternalString> child_;
  size_t size_ = 0;
  mutable std::atomic<SortedOrder*> sorted_{nullptr};
};

}  // namespace kesu
