// ContainerStore: the state of every container of one document. Loaded
// entries sit in a vector indexed by the arena slot of the container; the
// encoded entries of a loaded snapshot wait in a key/value store (keyed by
// the binary container id) until a container is first touched.
//
// Stored bytes are hostile until parsed: every lookup that has to parse an
// entry returns its decode error instead of stopping the engine, and the
// entry is left as it was.
//
// Not thread-safe: used under the document state's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "kesu/common/version.h"
#include "kesu/kv_store/kv_wrapper.h"
#include "kesu/state/container_wrapper.h"
#include "util/thread_annotations.h"

namespace kesu {

enum class LoadLevel : uint8_t { Lazy = 0, RootsRegistered = 1, AllLoaded = 2 };

// Root containers the document keeps out of its encoded state and of its
// value while their value is empty. The document fills the set; the store
// and the state only read it, each time under `mu`.
struct HiddenRoots {
  brenvik::AnnotatedMutex mu;
  std::unordered_set<ContainerID> ids GUARDED_BY(mu);
};

// Whether a container's value counts as empty for its kind: no text, no
// entries, no elements, no nodes; a counter is never empty.
bool is_value_empty(ContainerType kind, const KesuValue& v);

// Emptiness of a hidden root's value: as for any container of its kind, and
// a counter at exactly 0.0 counts as empty as well.
bool is_hidden_value_empty(ContainerType kind, const KesuValue& v);

class ContainerStore {
 public:
  explicit ContainerStore(SharedArena arena);

  const SharedArena& arena() const { return arena_; }
  LoadLevel load_level() const { return level_; }
  KvWrapper& kv() { return kv_; }
  const std::shared_ptr<HiddenRoots>& hidden_roots() const { return hidden_roots_; }
  void set_hidden_roots(std::shared_ptr<HiddenRoots> h) { hidden_roots_ = std::move(h); }

  // Registers the id and makes sure its slot holds an entry of its kind.
  KesuResult<ContainerIdx> ensure_container(const ContainerID& id);
  // The loaded entry, reading it from the state store when needed; none
  // when the container has no state anywhere.
  KesuResult<ContainerWrapper*> decode_container_from_kv(ContainerIdx idx);
  // The decoded state (read access; the entry stays flushed). None when the
  // container has no state.
  KesuResult<const ContainerState*> get_state(ContainerIdx idx);
  // Mutable access: the entry is no longer flushed.
  KesuResult<ContainerState*> try_get_state_mut(ContainerIdx idx);
  // Mutable access, creating an empty state when there is none.
  KesuResult<ContainerState*> get_state_mut(ContainerIdx idx);
  // get_state_mut's answer for a loaded, decoded entry (no longer flushed
  // afterwards); nullptr when get_state_mut must take its full road.
  ContainerState* decoded_state_mut(ContainerIdx idx) {
    if (!slot_matches(idx)) return nullptr;
    ContainerWrapper& w = *entries_[idx.slot()];
    if (!w.is_decoded()) return nullptr;
    w.touch();
    return &w.state();
  }
  // k == idx.type() without building the type through a call: the store is
  // asked once or twice per keystroke. An index keeps only the low four
  // bits of an unknown kind's code, so an entry of unknown kind k matches
  // the index of any unknown kind that agrees with k in those bits (a
  // record written from the index carries the shortened code).
  static bool kind_matches(ContainerType k, ContainerIdx idx) {
    using K = ContainerType::Kind;
    static constexpr K kByWireCode[6] = {K::Map,  K::List,        K::Text,
                                         K::Tree, K::MovableList, K::Counter};
    const uint32_t code = idx.raw() >> 27;
    if (code <= 5) return k.kind() == kByWireCode[code];
    return k.is_unknown() && (k.unknown_code() & 0x0F) == (code & 0x0F);
  }
  // The decoded state of a loaded entry; nullptr when the entry is not
  // loaded or not decoded yet (get_state then takes the full road).
  const ContainerState* decoded_state(ContainerIdx idx) const {
    if (idx.slot() >= entries_.size()) return nullptr;
    const auto& e = entries_[idx.slot()];
    return e && kind_matches(e->kind(), idx) && e->is_decoded() ? &e->state() : nullptr;
  }
  // The loaded entry of the index (of its kind), never read from the state
  // store; nullptr when it is not loaded.
  ContainerWrapper* loaded_entry(ContainerIdx idx) {
    return slot_matches(idx) ? &*entries_[idx.slot()] : nullptr;
  }
  // Counts the times the loaded entries were moved or dropped (the table
  // grew or was emptied): an entry found before stays valid while it holds.
  uint64_t entries_layout() const { return entries_layout_; }
  // The stored bytes of the container's entry; none at AllLoaded.
  std::optional<SharedBytes> stored_bytes(ContainerIdx idx) const { return stored(idx); }
  // The value without building the state; none when there is no state.
  KesuResult<std::optional<KesuValue>> get_value(ContainerIdx idx);
  KesuResult<std::optional<KesuValue>> map_get(ContainerIdx idx, std::string_view key);
  bool is_decoded(ContainerIdx idx) const;
  bool contains(const ContainerID& id) const;
  // The same for a registered container: an entry, loaded or stored.
  bool contains(ContainerIdx idx) const { return slot_matches(idx) || stored(idx).has_value(); }
  // Occupied slots in slot order.
  std::vector<ContainerIdx> loaded() const;

  // Registers the root containers the state store holds (once).
  KesuResult<void> register_roots_from_kv();
  // Loads every stored entry (entries changed since loading are kept).
  KesuResult<void> load_all();
  // Writes every changed entry into the state store; a hidden root whose
  // decoded value is empty is removed from it instead.
  void encode_into_kv();
  // The state store with the version under "fr", as one exported table.
  SharedBytes export_state(const Frontiers& version);
  // As export_state, leaving out the loaded containers that `skip` names
  // (their stored entries are put back afterwards).
  SharedBytes export_state_without(
      const Frontiers& version,
      const std::function<bool(ContainerIdx, const ContainerState&)>& skip);
  // As export_state_without, leaving out as well every entry that `base`
  // holds with the same bytes: what an importer that lays the result over
  // `base` needs.
  SharedBytes export_state_over(
      const Frontiers& version,
      const std::function<bool(ContainerIdx, const ContainerState&)>& skip, const KvWrapper& base);
  // Imports an exported state store into this empty store; decodes nothing.
  // Returns the version stored with it, if any.
  KesuResult<std::optional<Frontiers>> decode(const SharedBytes& bytes);
  // REQUIRES: decode ran and nothing was loaded since. Imports a further
  // exported state store over the decoded one: its entries win, its "fr"
  // is dropped.
  KesuResult<void> overlay(const SharedBytes& bytes);

  // Every loaded and stored container as a diff from the empty state.
  KesuResult<std::vector<std::pair<ContainerIdx, StateEventDiff>>> iter_all_state_diffs();

 private:
  ContainerWrapper new_wrapper(ContainerIdx idx) const;
  std::optional<ContainerWrapper>& slot(ContainerIdx idx);
  bool slot_matches(ContainerIdx idx) const {
    return idx.slot() < entries_.size() && entries_[idx.slot()] &&
           kind_matches(entries_[idx.slot()]->kind(), idx);
  }
  std::optional<SharedBytes> stored(ContainerIdx idx) const;

  SharedArena arena_;
  std::vector<std::optional<ContainerWrapper>> entries_;
  uint64_t entries_layout_ = 0;
  KvWrapper kv_;
  LoadLevel level_ = LoadLevel::AllLoaded;
  std::shared_ptr<HiddenRoots> hidden_roots_ = std::make_shared<HiddenRoots>();
};

}  // namespace kesu
