/*
 * Keeps container states in a slot table backed by a key/value store of encoded entries. A lookup
 * tries the slot first, because a loaded entry may be newer than its stored bytes, then parses the
 * stored entry, and decodes the state itself only when it is asked for. Mutable access marks an
 * entry as not flushed, and encode_into_kv, which every export runs first, writes such entries
 * back. The load level tells how far the stored entries have been taken in: decode sets it to
 * Lazy, and at AllLoaded the key/value store is no longer consulted for lookups.
 */
#include "kesu/state/container_store.h"

#include "kesu/kv_store/mem_store.h"
#include "kesu/slot_arena/invariant.h"

namespace kesu {

namespace {

// This key shares the store with container ids, and the scans below read every key as an id. That
// is why export_state, decode and overlay take it out again.
const char* const kFrontiersKey = "fr";

// Has to give the same bytes as the id.to_bytes() lookups elsewhere, or written entries would not
// be found again.
SharedBytes key_of(const ContainerID& id) {
  return SharedBytes::from_vector(id.to_bytes());
}

}  // namespace

// A new store starts at AllLoaded, the member's default: there is nothing stored to look for until
// decode runs.
ContainerStore::ContainerStore(SharedArena arena)
    : arena_(std::move(arena)), kv_(std::make_unique<MemKvStore>()) {}

// Asking for slot 9 in a table of 4 grows it to 10. Growth may move the entries, so pointers and
// references taken earlier must not be used after this call unless entries_layout() is unchanged.
// The slot returned can be empty or hold an older entry.
std::optional<ContainerWrapper>& ContainerStore::slot(ContainerIdx idx) {
  if (entries_.size() <= idx.slot()) {
    entries_.resize(idx.slot() + 1);
    ++entries_layout_;
  }
  return entries_[idx.slot()];
}

// At AllLoaded everything stored already has its slot, so the answer is none without a lookup.
// Callers that want the current state check the slot first, since these bytes may lag behind it.
std::optional<SharedBytes> ContainerStore::stored(ContainerIdx idx) const {
  if (level_ == LoadLevel::AllLoaded) return std::nullopt;
  auto id = arena_.idx_to_id(idx);
  if (!id) invariant_failed("container index without id");
  return kv_.get(id->to_bytes());
}

ContainerWrapper ContainerStore::new_wrapper(ContainerIdx idx) const {
  std::optional<ContainerID> parent;
  if (auto p = arena_.get_parent(idx); p.ok() && *p) parent = arena_.idx_to_id(**p);
  // The cast is there because get_depth is called on the arena from a const method.
  uint64_t depth = const_cast<SharedArena&>(arena_).get_depth(idx);
  ContainerState s = create_state(idx);
  // create_state saw just the index, which cuts a code such as 18 down to 2 (18 & 15). The id
  // still knows the full code, and the entry must be written back under it. If the id is not
  // found, or names a known kind, the code from the index stays.
  if (auto* u = std::get_if<UnknownState>(&s))
    if (auto id = arena_.idx_to_id(idx); id && id->container_type().is_unknown())
      u->code = id->container_type().unknown_code();
  return ContainerWrapper(std::move(s), depth, std::move(parent));
}

// The order matters: a matching slot wins over stored bytes, and a fresh empty state is made only
// when neither exists. If the stored entry fails to parse, the slot is left alone, though the id
// is registered by then.
KesuResult<ContainerIdx> ContainerStore::ensure_container(const ContainerID& id) {
  ContainerIdx idx = arena_.register_container(id);
  if (slot_matches(idx)) return idx;
  if (auto b = stored(idx)) {
    auto w = ContainerWrapper::from_bytes(*b);
    if (!w.ok()) return Err(std::move(w).error());
    slot(idx) = std::move(w).value();
    return idx;
  }
  slot(idx) = new_wrapper(idx);
  return idx;
}

// Parses the entry but does not ask for its state to be decoded; callers do that when they need
// it. The pointer returned refers into the slot table and lasts until the table grows or is
// cleared.
KesuResult<ContainerWrapper*> ContainerStore::decode_container_from_kv(ContainerIdx idx) {
  if (slot_matches(idx)) return &*entries_[idx.slot()];
  auto b = stored(idx);
  if (!b) return static_cast<ContainerWrapper*>(nullptr);
  auto w = ContainerWrapper::from_bytes(*b);
  if (!w.ok()) return Err(std::move(w).error());
  // Tested before the slot is written, so an entry whose kind disagrees with its index never
  // becomes a loaded one.
  if (!kind_matches(w->kind(), idx)) return Err(KesuError::decode("Decode container state failed"));
  auto& s = slot(idx);
  s = std::move(w).value();
  return &*s;
}

// Null without an error means the container has no state. Unlike the mutable versions this does
// not call touch(), so reading causes no rewrite at the next export.
KesuResult<const ContainerState*> ContainerStore::get_state(ContainerIdx idx) {
  if (const ContainerState* s = decoded_state(idx)) return s;
  auto w = decode_container_from_kv(idx);
  if (!w.ok()) return Err(std::move(w).error());
  if (!*w) return static_cast<const ContainerState*>(nullptr);
  if (auto r = (*w)->decode_state(idx); !r.ok()) return Err(std::move(r).error());
  return &(*w)->state();
}

// Differs from get_state_mut in creating nothing: a container without state gives null and its
// slot stays as it was.
KesuResult<ContainerState*> ContainerStore::try_get_state_mut(ContainerIdx idx) {
  auto w = decode_container_from_kv(idx);
  if (!w.ok()) return Err(std::move(w).error());
  if (!*w) return static_cast<ContainerState*>(nullptr);
  if (auto r = (*w)->decode_state(idx); !r.ok()) return Err(std::move(r).error());
  (*w)->touch();
  return &(*w)->state();
}

KesuResult<ContainerState*> ContainerStore::get_state_mut(ContainerIdx idx) {
  if (ContainerState* s = decoded_state_mut(idx)) return s;
  auto w = decode_container_from_kv(idx);
  if (!w.ok()) return Err(std::move(w).error());
  ContainerWrapper* wp = *w;
  if (!wp) {
    slot(idx) = new_wrapper(idx);
    // The address is taken again from the table after slot() returns, as that call may have grown
    // it.
    wp = &*entries_[idx.slot()];
  }
  if (auto r = wp->decode_state(idx); !r.ok()) return Err(std::move(r).error());
  // Comes after decoding, so an entry that cannot be decoded keeps its flushed mark and is not
  // encoded over its stored bytes.
  wp->touch();
  return &wp->state();
}

KesuResult<std::optional<KesuValue>> ContainerStore::get_value(ContainerIdx idx) {
  if (slot_matches(idx)) {
    auto v = entries_[idx.slot()]->peek_value(idx);
    if (!v.ok()) return Err(std::move(v).error());
    return std::optional<KesuValue>(std::move(v).value());
  }
  // An entry that is not loaded is parsed into a local wrapper and dropped again. The slot stays
  // empty, so reading many values does not fill the table, but each repeated call parses anew.
  auto b = stored(idx);
  if (!b) return std::optional<KesuValue>();
  auto w = ContainerWrapper::from_bytes(*b);
  if (!w.ok()) return Err(std::move(w).error());
  auto v = w->get_value(idx);
  if (!v.ok()) return Err(std::move(v).error());
  return std::optional<KesuValue>(std::move(v).value());
}

// Unlike get_value, this leaves the parsed entry in its slot, so further keys of the same map need
// no new parse.
KesuResult<std::optional<KesuValue>> ContainerStore::map_get(ContainerIdx idx,
                                                             std::string_view key) {
  auto w = decode_container_from_kv(idx);
  if (!w.ok()) return Err(std::move(w).error());
  if (!*w) return std::optional<KesuValue>();
  return (*w)->map_get(idx, key);
}

bool ContainerStore::is_decoded(ContainerIdx idx) const {
  return slot_matches(idx) && entries_[idx.slot()]->is_decoded();
}

// Takes an id that need not be registered: without an index the question goes straight to the
// stored keys.
bool ContainerStore::contains(const ContainerID& id) const {
  if (auto idx = arena_.id_to_idx(id); idx && slot_matches(*idx)) return true;
  if (level_ == LoadLevel::AllLoaded) return false;
  return kv_.get(id.to_bytes()).has_value();
}

// Each index is rebuilt from the slot position and the entry's kind, so no arena lookup is needed.
std::vector<ContainerIdx> ContainerStore::loaded() const {
  std::vector<ContainerIdx> out;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i]) out.push_back(ContainerIdx::make(uint32_t(i), entries_[i]->kind()));
  return out;
}

KesuResult<void> ContainerStore::register_roots_from_kv() {
  if (level_ != LoadLevel::Lazy) return {};
  for (const auto& kv : kv_.scan_all()) {
    auto id = ContainerID::from_bytes(kv.key.view());
    if (!id.ok()) return Err(KesuError::decode("Decode container id failed"));
    if (id->is_root()) arena_.register_container(*id);
  }
  // Set only after the whole scan: a key that fails to parse leaves the level at Lazy, and the
  // next call scans again.
  level_ = LoadLevel::RootsRegistered;
  return {};
}

KesuResult<void> ContainerStore::load_all() {
  if (level_ == LoadLevel::AllLoaded) return {};
  auto pairs = kv_.scan_all();
  // Parse everything first so that a malformed entry leaves the store as it was.
  std::vector<std::pair<ContainerID, ContainerWrapper>> parsed;
  for (auto& kv : pairs) {
    auto id = ContainerID::from_bytes(kv.key.view());
    if (!id.ok()) return Err(KesuError::decode("Decode container id failed"));
    auto w = ContainerWrapper::from_bytes(kv.value);
    if (!w.ok()) return Err(std::move(w).error());
    // The index made here serves only to compare kinds; kind_matches does not look at the slot
    // number, so 0 will do.
    if (!kind_matches(w->kind(), ContainerIdx::make(0, id->container_type())))
      return Err(KesuError::decode("Decode container state failed"));
    parsed.emplace_back(std::move(id).value(), std::move(w).value());
  }
  for (auto& [id, w] : parsed) {
    ContainerIdx idx = arena_.register_container(id);
    if (slot_matches(idx)) continue;  // it may hold changes not flushed yet
    slot(idx) = std::move(w);
  }
  // From here on stored() answers none, which holds only because each stored entry now has a
  // loaded counterpart.
  level_ = LoadLevel::AllLoaded;
  return {};
}

bool is_value_empty(ContainerType kind, const KesuValue& v) {
  // Judges by the value's own type. A value of a type not listed, such as a number, is not empty.
  auto sized_empty = [&] {
    if (v.type() == ValueType::String) return v.as_string().empty();
    if (v.type() == ValueType::List) return v.as_list().size() == 0;
    if (v.type() == ValueType::Map) return v.as_map().size() == 0;
    if (v.type() == ValueType::Binary) return v.as_binary().empty();
    return false;
  };
  switch (kind.kind()) {
    case ContainerType::Kind::Text:
      return v.type() == ValueType::String && v.as_string().empty();
    case ContainerType::Kind::Map:
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList:
      return sized_empty();
    case ContainerType::Kind::Tree:
      return v.type() == ValueType::List && v.as_list().size() == 0;
    case ContainerType::Kind::Counter:
    case ContainerType::Kind::Unknown:
      return false;
  }
  return false;
}

// The comparison is exact: a counter raised by 0.1 and 0.2 and lowered by 0.3 keeps a tiny
// remainder and does not count as empty.
bool is_hidden_value_empty(ContainerType kind, const KesuValue& v) {
  if (kind.kind() == ContainerType::Kind::Counter)
    return v.type() == ValueType::Double && v.as_double() == 0.0;
  return is_value_empty(kind, v);
}

// Works in two steps: entries are judged and encoded under the hidden roots' lock, then the store
// is changed once the lock is released. An entry goes into removals or writes, never both, so the
// order of those two steps does not matter.
void ContainerStore::encode_into_kv() {
  std::vector<std::pair<SharedBytes, SharedBytes>> writes;
  std::vector<SharedBytes> removals;
  {
    HiddenRoots& roots = *hidden_roots_;
    brenvik::MutexLock g(roots.mu);
    for (size_t i = 0; i < entries_.size(); ++i) {
      auto& e = entries_[i];
      // Without hidden roots a flushed entry needs no id lookup.
      if (!e || (roots.ids.empty() && e->flushed())) continue;
      ContainerIdx idx = ContainerIdx::make(uint32_t(i), e->kind());
      auto id = arena_.idx_to_id(idx);
      if (!id) invariant_failed("container index without id");
      // Only a value already decoded is judged: an entry never read keeps
      // its stored bytes (it counts as not empty).
      if (id->is_root() && !roots.ids.empty() && roots.ids.count(*id) &&
          (e->is_decoded() || e->lazy_value())) {
        auto v = e->peek_value(idx);
        if (v.ok() && is_hidden_value_empty(e->kind(), *v)) {
          removals.push_back(key_of(*id));
          // Marked flushed although nothing is written. The entry stays loaded, and a later
          // mutable access clears the mark, so new content is written by a later call.
          e->set_flushed(true);
          continue;
        }
      }
      // Needed a second time: with hidden roots present, flushed entries pass the first test so
      // that a root hidden after its last write can still be removed.
      if (e->flushed()) continue;
      writes.emplace_back(key_of(*id), e->encode());
      e->set_flushed(true);
    }
  }
  for (const auto& k : removals) kv_.remove(k);
  kv_.with_store([&](KvStore& s) {
    for (auto& [k, v] : writes) s.set(k, v);
  });
}

SharedBytes ContainerStore::export_state(const Frontiers& version) {
  encode_into_kv();
  kv_.set_frontiers(SharedBytes::from_vector(version.encode()));
  SharedBytes out = kv_.export_all();
  // The version belongs to the exported table alone; left behind, it would turn up as a key in
  // later scans.
  kv_.remove(SharedBytes::copy_of(std::string_view(kFrontiersKey)));
  return out;
}

SharedBytes ContainerStore::export_state_without(
    const Frontiers& version,
    const std::function<bool(ContainerIdx, const ContainerState&)>& skip) {
  // Brings the stored bytes up to date before some are set aside. It also leaves the loaded
  // entries flushed, so the encoding inside export_state does not write the held ones back.
  encode_into_kv();
  std::vector<std::pair<SharedBytes, SharedBytes>> held;
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    // The skip test needs a decoded state, so an entry still in its encoded form is exported
    // without being asked about.
    if (!e || !e->is_decoded()) continue;
    ContainerIdx idx = ContainerIdx::make(uint32_t(i), e->kind());
    if (!skip(idx, e->state())) continue;
    auto id = arena_.idx_to_id(idx);
    if (!id) invariant_failed("container index without id");
    SharedBytes key = key_of(*id);
    // There may be nothing to hold, for example for a hidden root that has just been removed.
    if (auto v = kv_.remove(key)) held.emplace_back(std::move(key), std::move(*v));
  }
  SharedBytes out = export_state(version);
  kv_.with_store([&](KvStore& s) {
    for (auto& [k, v] : held) s.set(k, v);
  });
  return out;
}

SharedBytes ContainerStore::export_state_over(
    const Frontiers& version, const std::function<bool(ContainerIdx, const ContainerState&)>& skip,
    const KvWrapper& base) {
  encode_into_kv();
  std::vector<KvPair> held;
  for (auto& pair : kv_.scan_all()) {
    auto in_base = base.get(pair.key.view());
    // Compared byte for byte. If the base holds A=x and B=y and this store A=x, B=z and C=w, then
    // A is set aside and the result carries B and C.
    if (in_base && *in_base == pair.value) held.push_back(std::move(pair));
  }
  for (const auto& pair : held) kv_.remove(pair.key);
  SharedBytes out = export_state_without(version, skip);
  kv_.with_store([&](KvStore& s) {
    for (auto& pair : held) s.set(pair.key, pair.value);
  });
  return out;
}

KesuResult<std::optional<Frontiers>> ContainerStore::decode(const SharedBytes& bytes) {
  if (!kv_.is_empty()) invariant_failed("assertion failed: self.kv.is_empty()");
  auto r = kv_.import_all(bytes);
  if (!r.ok()) return Err(KesuError::decode(r.error()));
  std::optional<Frontiers> version;
  // Taken out at once, so that the remaining keys are container ids. A table without it is
  // accepted and gives no version.
  if (auto fr = kv_.remove(SharedBytes::copy_of(std::string_view(kFrontiersKey)))) {
    auto f = Frontiers::decode(fr->view());
    if (!f.ok()) return Err(std::move(f).error());
    version = std::move(f).value();
  }
  // Parents never registered are found in the stored headers on demand. A
  // malformed header answers nothing rather than stopping the engine.
  KvWrapper kv = kv_;
  // The resolver captures its own KvWrapper and not this store, so it keeps no pointer to the
  // store object.
  arena_.set_parent_resolver([kv](const ContainerID& id) -> std::optional<ContainerID> {
    auto b = kv.get(id.to_bytes());
    if (!b) return std::nullopt;
    auto h = parse_entry_header(b->view());
    if (!h.ok()) return std::nullopt;
    return h->parent;
  });
  entries_.clear();
  ++entries_layout_;
  // Turns stored lookups on; until this line the level may still be AllLoaded, at which stored()
  // finds nothing.
  level_ = LoadLevel::Lazy;
  return version;
}

// Changes stored entries only. A slot loaded earlier would go on hiding the new bytes, which is
// why nothing may be loaded between decode and this call.
KesuResult<void> ContainerStore::overlay(const SharedBytes& bytes) {
  auto r = kv_.import_all(bytes);
  if (!r.ok()) return Err(KesuError::decode(r.error()));
  (void)kv_.remove(SharedBytes::copy_of(std::string_view(kFrontiersKey)));
  return {};
}

KesuResult<std::vector<std::pair<ContainerIdx, StateEventDiff>>>
ContainerStore::iter_all_state_diffs() {
  if (auto r = load_all(); !r.ok()) return Err(std::move(r).error());
  std::vector<std::pair<ContainerIdx, StateEventDiff>> out;
  for (ContainerIdx idx : loaded()) {
    // Read access only: reporting a state does not change its stored bytes.
    auto s = get_state(idx);
    if (!s.ok()) return Err(std::move(s).error());
    // The pointer cannot be null here: the index came from an occupied slot, and null is returned
    // only for a container without state.
    out.emplace_back(idx, state_to_diff(**s));
  }
  return out;
}

}  // namespace kesu
