/*
 * Indexes map, movable-list and tree ops and finds which write or move won at a given version.
 * ensure creates an absent part and replays the stored changes through insert_by_new_change, which
 * gives each op its Lamport and files it by container kind. Map and list lookups walk an ordered
 * set backwards to the newest entry the version holds, then read the value from the change store
 * unless the entry was seeded. Tree moves are only filed and handed out here.
 */
#include "kesu/oplog/history_cache.h"

#include "kesu/common/internal_error.h"

namespace kesu {

namespace {

// Seeded entries (a value of their own or a complemented counter) hold at
// every version; the others when the version holds their op.
bool visible(PeerID peer, Counter counter, bool has_value, const VersionVector& vv) {
  // The version's number for a peer is an exclusive end: at 5 it holds counters 0 to 4, so counter
  // 5 is not visible yet.
  if (has_value || counter < 0) return true;
  return counter < vv.get(peer);
}

// The op holding `id`, fetched from the store; an id the store cannot
// resolve is a broken invariant (the cache only records stored ops).
const Op& fetch_op(ChangeStore& store, ID id, std::shared_ptr<const ChangeBlock>& keep) {
  auto r = store.get_block(id);
  if (!r) throw InternalError("history cache: no stored op holds " + id.to_string());
  // The returned reference points into this block, so the caller has to hold `keep` for as long as
  // it reads the op.
  keep = r->block;
  const Change& c = r->change();
  return c.ops[op_index_at(c, id.counter)];
}

}  // namespace

size_t op_index_at(const Change& c, Counter ctr) {
  if (c.ops.size() <= 1) return 0;
  size_t lo = 0, hi = c.ops.size();
  // Keeps the answer within [lo, hi). For ops starting at counters 10, 13 and 20 and ctr 15, mid 1
  // raises lo to 1, mid 2 lowers hi to 2, and 1 is returned.
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (c.ops[mid].counter <= ctr)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

// ------------------------------------------------------------------ map

uint32_t MapHistoryCache::intern(std::string_view key) {
  auto it = key_index_.find(std::string(key));
  if (it != key_index_.end()) return it->second;
  // Taken before the push, so that the number is the key's position in keys_. Numbers follow first
  // use, not alphabetical order.
  uint32_t i = uint32_t(keys_.size());
  keys_.emplace_back(key);
  key_index_.emplace(keys_.back(), i);
  return i;
}

void MapHistoryCache::record(ContainerIdx container, std::string_view key, IdLp op, Counter counter,
                             std::optional<std::optional<KesuValue>> value) {
  // A second write with the same container, key, Lamport and peer is ignored: the set keeps the
  // first entry with its counter and value.
  entries_.insert(
      MapHistoryEntry{container, intern(key), op.lamport, op.peer, counter, std::move(value)});
}

std::unordered_map<std::string, MapValueAt> MapHistoryCache::latest_values_at(
    ContainerIdx container, const VersionVector& vv, ChangeStore& store) const {
  std::unordered_map<std::string, MapValueAt> out;
  MapHistoryEntry lo{container, 0, 0, 0, 0, std::nullopt};
  auto begin = entries_.lower_bound(lo);
  MapHistoryEntry hi{container, UINT32_MAX, UINT32_MAX, UINT64_MAX, 0, std::nullopt};
  auto it = entries_.upper_bound(hi);
  // Backwards: keys from the highest down, and within a key the newest
  // write first; the first visible write of a key decides it.
  while (it != begin) {
    --it;
    const MapHistoryEntry& e = *it;
    if (!visible(e.peer, e.counter, e.value.has_value(), vv)) continue;
    MapValueAt v{std::nullopt, e.lamport, e.peer};
    if (e.value) {
      // An inner none is copied as it is, so a deleted key stays in the result without a value.
      v.value = *e.value;
    } else {
      std::shared_ptr<const ChangeBlock> keep;
      const Op& op = fetch_op(store, ID{e.peer, e.counter}, keep);
      const auto* set = std::get_if<MapSetOp>(&op.content);
      if (!set) throw InternalError("history cache: a map entry names an op that is no map write");
      v.value = set->value;
    }
    out.emplace(keys_[e.key], std::move(v));
    // Skip the older writes of this key.
    MapHistoryEntry key_lo{container, e.key, 0, 0, 0, std::nullopt};
    // Lands on the key's oldest entry, from where the decrement above steps to the newest write of
    // the next lower key. With Lamports 4, 7 and 9 where 9 is not visible, 7 is taken and 4 is
    // skipped.
    it = entries_.lower_bound(key_lo);
  }
  return out;
}

// ------------------------------------------------------------ movable list

void MovableListHistoryCache::record_set(IdLp elem, IdLp op, Counter counter,
                                         std::optional<KesuValue> value) {
  sets_.insert(ListHistoryEntry{elem, op, counter, std::move(value)});
}

void MovableListHistoryCache::record_move(IdLp elem, IdLp op, Counter counter) {
  moves_.insert(ListHistoryEntry{elem, op, counter, std::nullopt});
}

namespace {

// The newest entry of `elem` with op Lamport at or below `limit` visible at
// `vv`, or null.
const ListHistoryEntry* newest_visible(const std::set<ListHistoryEntry>& set, IdLp elem,
                                       const VersionVector& vv, Lamport limit) {
  ListHistoryEntry lo{elem, IdLp{0, 0}, 0, std::nullopt};
  // The top peer id makes the limit inclusive: with limit 8, ops at Lamport 8 from any peer are
  // candidates and one at 9 is not.
  ListHistoryEntry hi{elem, IdLp{limit, UINT64_MAX}, 0, std::nullopt};
  auto begin = set.lower_bound(lo);
  auto it = set.upper_bound(hi);
  while (it != begin) {
    --it;
    if (visible(it->op.peer, it->counter, it->value.has_value(), vv)) return &*it;
  }
  return nullptr;
}

}  // namespace

std::optional<KesuValue> MovableListHistoryCache::last_value(IdLp elem, const VersionVector& vv,
                                                             Lamport limit,
                                                             ChangeStore& store) const {
  auto v = last_value_with_id(elem, vv, limit, store);
  if (!v) return std::nullopt;
  return std::move(v->second);
}

std::optional<std::pair<IdLp, KesuValue>> MovableListHistoryCache::last_value_with_id(
    IdLp elem, const VersionVector& vv, Lamport limit, ChangeStore& store) const {
  if (const ListHistoryEntry* e = newest_visible(sets_, elem, vv, limit)) {
    if (e->value) return std::pair(e->op, *e->value);
    std::shared_ptr<const ChangeBlock> keep;
    const Op& op = fetch_op(store, ID{e->op.peer, e->counter}, keep);
    const auto* set = std::get_if<ListSetOp>(&op.content);
    if (!set) throw InternalError("history cache: a set entry names an op that is no list set");
    return std::pair(e->op, set->value);
  }
  // Without a matching set the value is the inserted one. The element is named by the Lamport id
  // of its insertion, which the store maps back to a counter; the result is none when it cannot,
  // or when the version lacks that op.
  auto id = store.idlp_to_id(elem.peer, elem.lamport);
  if (!id || id->counter >= vv.get(id->peer)) return std::nullopt;
  std::shared_ptr<const ChangeBlock> keep;
  const Op& op = fetch_op(store, *id, keep);
  const auto* ins = std::get_if<ListInsertOp>(&op.content);
  if (!ins) throw InternalError("history cache: an element's id names an op that is no insertion");
  // One op can insert a run of values, one counter each. With op.counter 20, start 100, end 105
  // and id counter 23, the offset is 3 and the arena index 103.
  uint32_t offset = uint32_t(id->counter - op.counter);
  if (ins->start + offset >= ins->end)
    throw InternalError("history cache: an element lies outside its insertion");
  auto v = store.arena().get_value(ins->start + offset);
  if (!v) throw InternalError("history cache: an inserted value is missing from the arena");
  return std::pair(elem, std::move(*v));
}

std::optional<IdFull> MovableListHistoryCache::last_move(IdLp elem, const VersionVector& vv,
                                                         Lamport limit, ChangeStore& store) const {
  if (const ListHistoryEntry* e = newest_visible(moves_, elem, vv, limit))
    return IdFull{e->op.peer, e->op.lamport, e->counter};
  // An element with no visible move still sits where it was inserted, so the insertion's id is the
  // answer.
  auto id = store.idlp_to_id(elem.peer, elem.lamport);
  if (!id || id->counter >= vv.get(id->peer)) return std::nullopt;
  return IdFull{id->peer, elem.lamport, id->counter};
}

// ------------------------------------------------------------------ cache

const TreeImportCache* HistoryCache::tree(ContainerIdx container) const {
  if (!trees_) throw InternalError("history cache: the importing part is absent");
  auto it = trees_->find(container);
  return it == trees_->end() ? nullptr : &it->second;
}

TreeImportCache& HistoryCache::tree_mut(ContainerIdx container) {
  if (!trees_) throw InternalError("history cache: the importing part is absent");
  return (*trees_)[container];
}

void HistoryCache::insert_by_new_change(const Change& change, bool checkout, bool importing) {
  const bool to_checkout = checkout && map_;
  const bool to_importing = importing && trees_;
  if (!to_checkout && !to_importing) return;
  for (const Op& op : change.ops) {
    if (op.container.raw() & 0x80000000u) continue;  // a kind this version does not know
    // Lamports advance with counters inside a change: if it starts at counter 10 and Lamport 50,
    // the op at counter 13 gets Lamport 53.
    const IdLp id{Lamport(change.lamport + uint32_t(op.counter - change.id.counter)),
                  change.id.peer};
    switch (op.container.type().kind()) {
      case ContainerType::Kind::Map: {
        if (!to_checkout) break;
        const auto* set = std::get_if<MapSetOp>(&op.content);
        if (!set) throw InternalError("history cache: a map op that is no map write");
        map_->record(op.container, set->key.as_str(), id, op.counter);
        break;
      }
      case ContainerType::Kind::MovableList: {
        if (!to_checkout) break;
        // Insertions and deletions are not filed; last_value_with_id and last_move find an
        // insertion through the element's id.
        if (const auto* mv = std::get_if<ListMoveOp>(&op.content))
          list_->record_move(mv->elem_id, id, op.counter);
        else if (const auto* set = std::get_if<ListSetOp>(&op.content))
          list_->record_set(set->elem_id, id, op.counter);
        break;
      }
      case ContainerType::Kind::Tree: {
        if (!to_importing) break;
        const auto* tree = std::get_if<std::shared_ptr<const TreeOp>>(&op.content);
        if (!tree) throw InternalError("history cache: a tree op that is no tree move");
        (*trees_)[op.container].moves[id] = TreeImportCache::Move{*tree, op.counter};
        break;
      }
      case ContainerType::Kind::Text:
      case ContainerType::Kind::List:
      case ContainerType::Kind::Counter:
      case ContainerType::Kind::Unknown:
        break;
    }
  }
}

void HistoryCache::init_by_visiting_all_changes(bool checkout, bool importing) {
  if (!checkout && !importing) return;
  if (!map_ && !trees_) return;
  store_.visit_all_changes([&](const Change& c) { insert_by_new_change(c, checkout, importing); });
  // Runs after the replay, so a map or list entry recorded by the seed does not displace a stored
  // one with the same identity.
  if (seed_) seed_(*this, checkout && map_, importing && trees_);
}

void HistoryCache::ensure(bool checkout, bool importing) {
  // Both flags are read before the parts are created, so that only new parts are filled and an
  // existing one is not replayed.
  const bool new_checkout = checkout && !map_;
  const bool new_importing = importing && !trees_;
  if (new_checkout) {
    map_ = std::make_unique<MapHistoryCache>();
    list_ = std::make_unique<MovableListHistoryCache>();
  }
  if (new_importing) trees_ = std::make_unique<std::unordered_map<ContainerIdx, TreeImportCache>>();
  init_by_visiting_all_changes(new_checkout, new_importing);
}

}  // namespace kesu
