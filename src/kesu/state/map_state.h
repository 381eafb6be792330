// MapState: the last-writer-wins value of every key a map container has
// seen. A deleted key keeps its entry without a value (a tombstone), so that
// an older concurrent write arriving later still loses to the deletion.
//
// Entries are hashed by key text for constant-time lookups; the byte order of
// the keys (a proper prefix first), which encodings and whole-state reports
// use, is produced by sorting when it is asked for.
#pragma once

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
  bool is_empty() const { return map_.empty(); }
  // Every entry, tombstones included, in key byte order.
  std::vector<std::pair<InternalString, MapValue>> sorted_entries() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    size_t operator()(const InternalString& s) const { return (*this)(s.as_str()); }
  };
  struct KeyEq {
    using is_transparent = void;
    static std::string_view v(std::string_view s) { return s; }
    static std::string_view v(const InternalString& s) { return s.as_str(); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return v(a) == v(b);
    }
  };

  ContainerIdx idx_;
  std::unordered_map<InternalString, MapValue, KeyHash, KeyEq> map_;
  std::unordered_map<ContainerID, InternalString> child_;
  size_t size_ = 0;
};

}  // namespace kesu
