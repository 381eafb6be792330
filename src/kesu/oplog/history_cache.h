// HistoryCache: indexes of the writes whose latest visible one decides a
// container's value at a version, so that checking out a map or movable
// list, or diffing a tree on import, does not scan the history.
//
//  - checkout part: map writes by (container, key, Lamport, peer) and
//    movable-list sets and moves by (element, op Lamport, op peer);
//  - importing part: per tree container, its moves by (Lamport, peer).
//
// Entries keep ids only; values are fetched from the change store on demand.
// Entries seeded from a shallow root carry their value and a complemented
// (negative) counter, which makes them visible at every version. Both parts
// start absent, are filled once by init_by_visiting_all_changes and then
// grow with every inserted change.
//
// Not thread-safe: the operation log keeps the cache behind its own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/change_store/change_store.h"
#include "kesu/common/version.h"

namespace kesu {

struct MapHistoryEntry {
  ContainerIdx container;
  uint32_t key = 0;  // index into the key table
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter counter = 0;
  // Present only for entries seeded from the shallow root: the value there
  // (an inner none is a deletion).
  std::optional<std::optional<KesuValue>> value;

  // The order (and identity) of entries: container, key, Lamport, peer.
  bool operator<(const MapHistoryEntry& o) const {
    if (container != o.container) return container < o.container;
    if (key != o.key) return key < o.key;
    if (lamport != o.lamport) return lamport < o.lamport;
    return peer < o.peer;
  }
};

// A map key's value at a version: none is a deletion.
struct MapValueAt {
  std::optional<KesuValue> value;
  Lamport lamport = 0;
  PeerID peer = 0;
};

class MapHistoryCache {
 public:
  void record(ContainerIdx container, std::string_view key, IdLp op, Counter counter,
              std::optional<std::optional<KesuValue>> value = std::nullopt);
  // The map's content at `vv`: per key the newest visible write.
  std::unordered_map<std::string, MapValueAt> latest_values_at(ContainerIdx container,
                                                               const VersionVector& vv,
                                                               ChangeStore& store) const;
  size_t size() const { return entries_.size(); }

 private:
  uint32_t intern(std::string_view key);
  std::vector<std::string> keys_;
  std::unordered_map<std::string, uint32_t> key_index_;
  std::set<MapHistoryEntry> entries_;
};

struct ListHistoryEntry {
  IdLp elem;
  IdLp op;
  Counter counter = 0;
  std::optional<KesuValue> value;  // seeded entries only (sets)
  bool operator<(const ListHistoryEntry& o) const {
    if (elem != o.elem) return elem < o.elem;
    return op < o.op;
  }
};

class MovableListHistoryCache {
 public:
  void record_set(IdLp elem, IdLp op, Counter counter,
                  std::optional<KesuValue> value = std::nullopt);
  void record_move(IdLp elem, IdLp op, Counter counter);

  // The element's value at `vv`, considering ops up to Lamport `limit`: the
  // newest visible set, else its inserted value when the insertion is
  // visible, else none.
  std::optional<KesuValue> last_value(IdLp elem, const VersionVector& vv, Lamport limit,
                                      ChangeStore& store) const;
  // As last_value, with the id of the op the value comes from (the set, or
  // the element's insertion).
  std::optional<std::pair<IdLp, KesuValue>> last_value_with_id(IdLp elem, const VersionVector& vv,
                                                               Lamport limit,
                                                               ChangeStore& store) const;
  // (peer, counter, Lamport) of the newest visible move of the element,
  // else of its visible insertion, else none.
  std::optional<IdFull> last_move(IdLp elem, const VersionVector& vv, Lamport limit,
                                  ChangeStore& store) const;
  size_t set_count() const { return sets_.size(); }
  size_t move_count() const { return moves_.size(); }

 private:
  std::set<ListHistoryEntry> sets_;
  std::set<ListHistoryEntry> moves_;
};

// The tree moves of one tree container, by (Lamport, peer); recording an
// IdLp already present replaces it.
struct TreeImportCache {
  struct Move {
    std::shared_ptr<const TreeOp> op;
    Counter counter = 0;
  };
  std::map<IdLp, Move> moves;
};

class HistoryCache {
 public:
  explicit HistoryCache(ChangeStore store) : store_(std::move(store)) {}

  // Records the change's ops in the parts that exist and are named.
  void insert_by_new_change(const Change& change, bool checkout, bool importing);
  // Creates the named parts that are absent and fills those just created
  // in one pass over every stored change (and the shallow-root seed).
  void ensure(bool checkout, bool importing);
  void ensure_checkout() { ensure(true, false); }
  void ensure_importing() { ensure(false, true); }

  // Fills the named parts from every stored change, then from the seed.
  void init_by_visiting_all_changes(bool checkout, bool importing);

  // A state at the shallow root that seeds entries the change store can no
  // longer produce (the document state provides it after a shallow import).
  using ShallowRootSeed = std::function<void(HistoryCache&, bool checkout, bool importing)>;
  void set_shallow_root_seed(ShallowRootSeed seed) { seed_ = std::move(seed); }

  bool has_checkout() const { return map_ != nullptr; }
  bool has_importing() const { return trees_ != nullptr; }
  // REQUIRES: has_checkout().
  MapHistoryCache& map() { return *map_; }
  MovableListHistoryCache& movable_list() { return *list_; }
  // REQUIRES: has_importing(). Null when the container has no tree op.
  const TreeImportCache* tree(ContainerIdx container) const;
  TreeImportCache& tree_mut(ContainerIdx container);

  ChangeStore& store() { return store_; }

 private:
  ChangeStore store_;
  std::unique_ptr<MapHistoryCache> map_;
  std::unique_ptr<MovableListHistoryCache> list_;
  std::unique_ptr<std::unordered_map<ContainerIdx, TreeImportCache>> trees_;
  ShallowRootSeed seed_;
};

// The index of the op of `c` that holds counter `ctr`: the op with the
// greatest counter not above it. REQUIRES: c holds ctr.
size_t op_index_at(const Change& c, Counter ctr);

}  // namespace kesu
