/*
 * Applies local operations and diff batches to the container states of a document, turns recorded
 * batches into events, and answers reads that span containers. A batch goes through apply_diff
 * into pending_, convert_recorded_diffs merges pending_ into one event in ready_, and take_events
 * hands the events out. pre_txn has to run before a batch with another trigger is recorded. Paths
 * and reachability climb the arena's parent links and confirm at each step that the parent still
 * holds the child, while deep values and the alive set walk downwards.
 */
#include "kesu/state/doc_state.h"

#include <algorithm>

#include "kesu/common/small_vector.h"
#include "kesu/slot_arena/invariant.h"
#include "util/log.h"

namespace kesu {

namespace {

void log(brenvik::LogLevel level, const std::string& message) {
  if (!brenvik::log_enabled(level)) return;
  brenvik::log_event(level, "kesu_internal::state", {{"message", message}});
}

// Children a local operation creates, to register under its container.
std::vector<ContainerID> raw_op_children(const RawOp& op) {
  std::vector<ContainerID> out;
  auto add = [&](const KesuValue& v) {
    if (v.type() == ValueType::Container) out.push_back(v.as_container());
  };
  if (const auto* m = std::get_if<MapSetOp>(&op.content)) {
    if (m->value) add(*m->value);
  } else if (std::holds_alternative<ListInsertOp>(op.content)) {
    for (const auto& v : op.values) add(v);
  } else if (const auto* s = std::get_if<ListSetOp>(&op.content)) {
    add(s->value);
  } else if (const auto* t = std::get_if<std::shared_ptr<const TreeOp>>(&op.content)) {
    // A tree operation names a node; the child container is the metadata map whose id is derived
    // from that node.
    if (*t) out.push_back(ContainerID::tree_meta((*t)->target));
  }
  return out;
}

}  // namespace

DocState::DocState(SharedArena arena) : arena_(arena), store_(arena) {}

// Neither pointer may be null, since get_deep_value dereferences both. The hidden set is shared
// with the store, so both see the same ids.
void DocState::set_root_config(std::shared_ptr<HiddenRoots> hidden,
                               std::shared_ptr<std::atomic<bool>> hide_empty) {
  hidden_roots_ = std::move(hidden);
  hide_empty_roots_ = std::move(hide_empty);
  store_.set_hidden_roots(hidden_roots_);
}

KesuResult<void> DocState::apply_local_op(const RawOp& op) {
  // Text inserts and deletes (the keystroke path) name no child container.
  if (!std::holds_alternative<TextInsertOp>(op.content) &&
      !std::holds_alternative<DeleteOp>(op.content)) {
    for (const auto& child : raw_op_children(op)) {
      // Each child gets its index, parent link and store entry before the parent's state changes,
      // so the parent does not come to name a child the store lacks.
      ContainerIdx c = arena_.register_container(child);
      arena_.set_parent(c, op.container);
      if (auto r = store_.ensure_container(child); !r.ok()) return Err(std::move(r).error());
    }
  }
  auto s = store_.get_state_mut(op.container);
  if (!s.ok()) return Err(std::move(s).error());
  // A text (the keystroke path) is changed in place; it deletes no child
  // container.
  if (auto* t = std::get_if<TextState>(*s)) return t->apply_local_op(op);
  auto deleted = state_apply_local_op(**s, op);
  if (!deleted.ok()) return Err(std::move(deleted).error());
  // Removing children can only turn live containers into deleted ones, so entries marked deleted
  // still hold and just the others are dropped.
  if (!deleted->empty()) std::erase_if(deleted_cache_, [](const auto& e) { return !e.second; });
  return {};
}

KesuResult<void> DocState::apply_local_op(IdFull id, ContainerIdx container, OpContent& content,
                                          std::vector<KesuValue>&& values) {
  // When the text is already decoded, the operation is applied from content directly, without
  // building a RawOp. A delete on another kind of container falls through to the general path.
  if (std::holds_alternative<TextInsertOp>(content) || std::holds_alternative<DeleteOp>(content))
    if (ContainerState* known = store_.decoded_state_mut(container))
      if (auto* t = std::get_if<TextState>(known)) return t->apply_local_op(id, content);
  RawOp raw{id, container, std::move(content), std::move(values)};
  auto r = apply_local_op(raw);
  // The content was only lent to the RawOp and goes back to the caller, also when the operation
  // failed.
  content = std::move(raw.content);
  return r;
}

void DocState::discover_children(const StateEventDiff& d, std::unordered_set<ContainerIdx>& into) {
  auto add = [&](const KesuValue& v) {
    if (v.type() == ValueType::Container) into.insert(arena_.register_container(v.as_container()));
  };
  switch (d.kind()) {
    case StateEventDiff::Kind::List:
      for (const auto& item : std::get<ListDelta>(d.get())) {
        // Items placed by a move are skipped, as the containers in them were in the list already
        // and need no fresh report.
        if (!item.is_replace() || item.as_replace().attr.from_move) continue;
        for (const auto& v : item.as_replace().value) add(v);
      }
      break;
    case StateEventDiff::Kind::Map:
      for (const auto& [k, v] : std::get<MapDelta>(d.get()).updated)
        if (v.value) add(*v.value);
      break;
    case StateEventDiff::Kind::Tree:
      for (const auto& it : std::get<TreeDiff<TreeDiffItem>>(d.get()).items)
        if (it.action == TreeDiffItem::Action::Create)
          into.insert(arena_.register_container(ContainerID::tree_meta(it.target)));
      break;
    default:
      break;
  }
}

// Describes a container's whole current state as a diff, for a container that is to be reported
// from scratch. An empty state gives nullopt, meaning there is nothing to report.
KesuResult<std::optional<StateEventDiff>> DocState::revive(ContainerIdx idx) {
  auto s = store_.get_state_mut(idx);
  if (!s.ok()) return Err(std::move(s).error());
  if (state_is_empty(**s)) return std::optional<StateEventDiff>();
  return std::optional<StateEventDiff>(state_to_diff(**s));
}

KesuResult<void> DocState::apply_diff(DocStateDiff batch, DiffMode mode) {
  // Refused before anything is touched, so an open transaction keeps its state.
  if (in_txn_) return Err(KesuError::with_text(KesuErrorKind::TransactionError, kMsgDiffInTxn));
  const bool recording = recording_;
  std::vector<ContainerDiffEntry> entries = std::move(batch.entries);
  // Every list diff is checked before anything changes.
  for (const auto& e : entries) {
    if (!e.internal) continue;
    if (e.event) invariant_failed(kMsgUnreachable);
    const auto* l = std::get_if<ListRawDiff>(&*e.internal);
    if (!l) continue;
    auto st = store_.get_state(e.idx);
    if (!st.ok()) return Err(std::move(st).error());
    if (*st && std::holds_alternative<ListState>(**st)) {
      if (auto c = std::get<ListState>(**st).check_diff(*l); !c.ok()) return c;
    } else if (!*st) {
      // A container without a state yet is checked as a fresh, empty list.
      if (auto c = ListState(e.idx).check_diff(*l); !c.ok()) return c;
    }
  }
  if (mode == DiffMode::Checkout) {
    // A checkout can bring deleted containers back, so even the entries marked deleted are no
    // longer valid; in the other modes those are kept.
    deleted_cache_.clear();
  } else {
    std::erase_if(deleted_cache_, [](const auto& e) { return !e.second; });
  }
  // This must come before any state changes: pending batches with another origin or trigger are
  // turned into an event here, and their paths are looked up in the states as they stand now.
  pre_txn(batch.origin, batch.trigger);

  // A node that an imported move places without a create op before it (its
  // create is not in the history) is a node of the tree all the same, and
  // so is its metadata map. The history registers a metadata map's parent
  // only at a create; without this, the map's own entry in the batch would
  // find no depth and be dropped, while a replica that placed the node in an
  // earlier import applies it: the same history would read two ways.
  for (const auto& e : entries) {
    const auto* t = e.internal ? std::get_if<TreeDelta>(&*e.internal) : nullptr;
    if (!t) continue;
    for (const TreeDeltaItem& it : t->items) {
      if (it.action != TreeDeltaItem::Action::Create && it.action != TreeDeltaItem::Action::Move)
        continue;
      const ContainerIdx meta = arena_.register_container(ContainerID::tree_meta(it.target));
      if (!arena_.recorded_parent(meta)) arena_.set_parent(meta, e.idx);
    }
  }

  // One entry (the usual import) is held without an allocation.
  SmallVector<std::pair<uint16_t, size_t>, 1> order;
  order.reserve(entries.size());
  // Depths are read after the parent links above are set, since they depend on those links.
  // Sorting by depth puts a parent before its children, and the stable sort keeps batch order
  // within a depth: depths 2, 1, 2 are handled as entries 1, 0, 2.
  for (size_t i = 0; i < entries.size(); ++i)
    order.emplace_back(arena_.get_depth(entries[i].idx), i);
  // An import of one text's edits brings one entry: nothing to order.
  if (order.size() > 1)
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

  // this_layer holds containers at the current depth that a parent has just brought into view and
  // that must be reported whole; next_layer collects the same for one level further down.
  std::unordered_set<ContainerIdx> this_layer, next_layer;
  uint16_t last_depth = 0;
  std::vector<ContainerDiffEntry> kept;
  auto revive_layer = [&](std::unordered_set<ContainerIdx>& into,
                          bool keep_empty) -> KesuResult<void> {
    // The current layer is taken out before the next one is shifted into its place. Only then are
    // the containers revived, so that children found on the way go into the set the caller named,
    // after the shift.
    std::unordered_set<ContainerIdx> to_revive = std::move(this_layer);
    this_layer = std::move(next_layer);
    next_layer.clear();
    for (ContainerIdx idx : to_revive) {
      auto d = revive(idx);
      if (!d.ok()) return Err(std::move(d).error());
      if (!*d) continue;
      // Children are collected before the emptiness test, so they are followed even when the
      // parent's own diff is left out.
      discover_children(**d, into);
      if (!keep_empty && (*d)->is_empty()) continue;
      ContainerDiffEntry e{idx, true, DiffMode::Checkout, std::nullopt, std::move(**d)};
      kept.push_back(std::move(e));
    }
    return {};
  };
  for (auto& [depth, i] : order) {
    ContainerDiffEntry& e = entries[i];
    // Depth 0 stands for a container the arena cannot place, so usable depths start at 1. The
    // entry is skipped and its diff is not applied.
    if (depth == 0) {
      auto id = arena_.idx_to_id(e.idx);
      log(brenvik::LogLevel::Warn,
          (id ? id->debug() : std::string("?")) +
              " is not in arena. It could be a dangling container that was "
              "deleted before the shallow start version.");
      continue;
    }
    // Steps one level at a time so that revived containers between two entries are not passed
    // over. Going from depth 1 to 3 first revives what is left of layer 1, whose children join
    // layer 2, then revives layer 2, whose children join layer 3.
    while (depth > last_depth) {
      if (recording) {
        if (auto r = revive_layer(this_layer, true); !r.ok()) return r;
      }
      ++last_depth;
    }
    std::optional<InternalDiff> internal = std::move(e.internal);
    // Moving from an optional leaves it engaged, so the reset is what makes the kept entry carry
    // an event alone.
    e.internal.reset();
    // An entry without an internal diff changes no state; it only asks for the container to be
    // reported whole, which matters just while recording.
    if (!internal) {
      if (recording) {
        auto d = revive(e.idx);
        if (!d.ok()) return Err(std::move(d).error());
        if (*d) {
          discover_children(**d, next_layer);
          e.event = std::move(**d);
        }
      }
    } else {
      // Containers the diff introduces get their entries and parent links first, so they can be
      // found once the state names them.
      for (const auto& child : diff_new_children(*internal, arena_)) {
        if (auto r = store_.ensure_container(child); !r.ok()) return Err(std::move(r).error());
        arena_.set_parent(arena_.register_container(child), e.idx);
      }
      auto s = store_.get_state_mut(e.idx);
      if (!s.ok()) return Err(std::move(s).error());
      if (recording) {
        // A container that is brought back, or that its parent has just introduced, is new to
        // whoever reads the events. It reports its full state after the change: a text holding
        // "ab" that gains "c" reports "abc", not just the "c".
        bool whole = e.bring_back || this_layer.count(e.idx);
        auto d = state_apply_diff(**s, std::move(*internal), e.diff_mode, arena_, !whole);
        if (!d.ok()) return Err(std::move(d).error());
        StateEventDiff ev = whole ? state_to_diff(**s) : std::move(d).value();
        discover_children(ev, next_layer);
        e.event = std::move(ev);
      } else {
        auto d = state_apply_diff(**s, std::move(*internal), e.diff_mode, arena_, false);
        if (!d.ok()) return Err(std::move(d).error());
      }
    }
    // The container has now had its own entry, so it must not be revived a second time with the
    // rest of its layer.
    this_layer.erase(e.idx);
    if (e.event && !e.event->is_empty()) kept.push_back(std::move(e));
  }
  if (recording) {
    // Containers found below the deepest entry have no later entry to trigger their revival, so
    // the layers are drained here until no new children turn up.
    while (!this_layer.empty() || !next_layer.empty()) {
      if (auto r = revive_layer(next_layer, false); !r.ok()) return r;
      // revive_layer moved next_layer into this_layer before filling it.
    }
  }
  batch.entries = std::move(kept);
  // The version moves on whether or not anything is recorded; pending events rely on their own
  // start_version_ instead.
  frontiers_ = batch.new_version;
  if (recording) record_diff(std::move(batch));
  return {};
}

void DocState::reset() {
  frontiers_ = Frontiers();
  store_ = ContainerStore(arena_);
  in_txn_ = false;
  pending_.clear();
  ready_.clear();
  start_version_.reset();
  // Recording stays on across a reset, and its next event starts from the empty version set above.
  if (recording_) start_version_ = frontiers_;
  deleted_cache_.clear();
  roots_.clear();
  last_root_.reset();
}

// ---- recording -----------------------------------------------------------------------

void DocState::set_recording(bool on) {
  // Only the change from off to on takes the current version. A repeated call must not move the
  // start past batches that are still pending.
  if (on && !recording_) start_version_ = frontiers_;
  if (!on) {
    pending_.clear();
    start_version_.reset();
  }
  recording_ = on;
}

void DocState::pre_txn(const InternalString& origin, TriggerKind trigger) {
  if (!recording_ || pending_.empty()) return;
  // Batches with the same origin and trigger go on gathering into one event. Two imports followed
  // by a local change, for example, close the imports' event before the local batch is recorded.
  if (pending_.back().origin == origin && pending_.back().trigger == trigger) return;
  convert_recorded_diffs();
}

void DocState::record_diff(DocStateDiff batch) {
  if (!recording_ || batch.entries.empty()) return;
  // An event carries a single trigger, so a batch with a different one must find pending_ already
  // emptied.
  if (!pending_.empty() && pending_.back().trigger != batch.trigger)
    invariant_failed("should call pre_txn before record_diff");
  if (!start_version_) start_version_ = frontiers_;
  pending_.push_back(std::move(batch));
}

void DocState::convert_recorded_diffs() {
  // Merges the pending batches into one event with one diff per container. Three batches leading
  // from V0 through V1 and V2 to V3 become a single event from V0 to V3.
  if (pending_.empty()) return;
  std::vector<DocStateDiff> batches = std::move(pending_);
  pending_.clear();
  if (!start_version_) invariant_failed(kMsgUnwrapNone);
  DocEvent ev;
  ev.from = *start_version_;
  ev.to = batches.back().new_version;
  // The next event starts where this one ends, so the versions of successive events join up
  // without a gap.
  start_version_ = batches.back().new_version;
  ev.origin = batches.front().origin;
  ev.trigger = batches.front().trigger;
  // Maps a container to its slot in held, which keeps the order of first appearance; the stable
  // sort below falls back on that order for ties.
  std::unordered_map<ContainerIdx, size_t> at;
  std::vector<std::pair<ContainerIdx, std::pair<StateEventDiff, std::vector<PathItem>>>> held;
  for (auto& b : batches) {
    for (auto& e : b.entries) {
      if (!e.event) invariant_failed(kMsgUnreachable);
      auto f = at.find(e.idx);
      if (f != at.end()) {
        auto& slot = held[f->second].second.first;
        auto c = StateEventDiff::compose(std::move(slot), std::move(*e.event));
        // A failed compose returns a diff as its error, and that diff takes the slot, so the
        // container still has something to report.
        slot = c.ok() ? std::move(c).value() : std::move(c).error();
        continue;
      }
      auto path = get_path(e.idx);
      // Paths are looked up after all batches were applied. A container that can no longer be
      // traced to a root gets no event.
      if (!path) continue;
      at.emplace(e.idx, held.size());
      held.emplace_back(e.idx, std::make_pair(std::move(*e.event), std::move(*path)));
    }
  }
  for (auto& [idx, dp] : held) {
    auto id = arena_.idx_to_id(idx);
    if (!id) invariant_failed("container index without id");
    // A key that holds the marker of a mergeable child reads as that child
    // in events too, as it does in every read of the map.
    if (auto* m = std::get_if<MapDelta>(&dp.first.get_mut()))
      for (auto& [k, v] : m->updated)
        if (v.value && v.value->type() == ValueType::Binary)
          v.value = resolve_mergeable_value(*id, k.as_str(), std::move(*v.value));
    ev.events.push_back(ContainerEvent{*id, idx, std::move(dp.first), idx.type().is_unknown(),
                                       std::move(dp.second)});
  }
  // Orders events by path length, so a parent is reported before what lies inside it, then by
  // operation counter. Ids without a counter get 0 and counter 0 gets 1, which keeps them apart.
  // The addition is unsigned because adding 1 to the largest int32_t would overflow.
  auto key = [](const ContainerEvent& c) {
    int32_t k = 0;
    if (const auto* n = c.id.as_normal()) k = int32_t(uint32_t(n->counter) + 1);
    return std::pair(c.path.size(), k);
  };
  std::stable_sort(ev.events.begin(), ev.events.end(),
                   [&](const auto& a, const auto& b) { return key(a) < key(b); });
  ready_.push_back(std::move(ev));
}

std::vector<DocEvent> DocState::take_events() {
  if (!recording_) return {};
  convert_recorded_diffs();
  // Moving the vector out leaves ready_ empty, so each event is handed out once.
  return std::move(ready_);
}

// ---- queries ---------------------------------------------------------------------------

std::optional<ChildIndex> DocState::get_child_index(ContainerIdx parent, const ContainerID& child) {
  // A mergeable child's id itself names its parent and key, so no search is needed: the parent has
  // to be that very map, and the key has to hold a value now.
  if (auto m = child.parse_mergeable_child()) {
    if (!(parent.type() == ContainerType(ContainerType::Kind::Map))) return std::nullopt;
    auto pid = arena_.idx_to_id(parent);
    if (!pid || !(*pid == m->first)) return std::nullopt;
    auto v = store_.map_get(parent, m->second);
    if (!v.ok() || !*v) return std::nullopt;
    return ChildIndex{ChildIndex::Kind::Key, InternalString(m->second), 0, {}};
  }
  auto s = store_.get_state(parent);
  // A state that fails to load and one that does not exist both count as not holding the child.
  if (!s.ok() || !*s) return std::nullopt;
  const ContainerState& st = **s;
  if (const auto* l = std::get_if<ListState>(&st)) {
    if (auto i = l->child_index(child)) return ChildIndex{ChildIndex::Kind::Seq, {}, *i, {}};
  } else if (const auto* m = std::get_if<MovableListState>(&st)) {
    if (auto i = m->child_index(child)) return ChildIndex{ChildIndex::Kind::Seq, {}, *i, {}};
  } else if (const auto* mp = std::get_if<MapState>(&st)) {
    if (auto k = mp->key_of_child(child)) return ChildIndex{ChildIndex::Kind::Key, *k, 0, {}};
  } else if (const auto* t = std::get_if<TreeState>(&st)) {
    // The children of a tree are the metadata maps of its nodes, which do not have root ids.
    if (child.is_root()) invariant_failed(kMsgUnreachable);
    if (auto n = t->node_of_meta(child)) return ChildIndex{ChildIndex::Kind::Node, {}, 0, *n};
  }
  return std::nullopt;
}

std::optional<std::vector<PathItem>> DocState::get_path(ContainerIdx idx) {
  // Collects steps from the container up to its root and reverses them at the end. A text at index
  // 2 of the root list "l" gives the key "l" first, then the sequence index 2. A broken link gives
  // nullopt.
  std::vector<PathItem> path;
  ContainerIdx cur = idx;
  // The bound ends the walk if the parent links form a cycle, and the result is then nullopt.
  for (size_t guard = 0; guard < 1u << 16; ++guard) {
    auto id = arena_.idx_to_id(cur);
    if (!id) invariant_failed("container index without id");
    auto parent = arena_.get_parent(cur);
    if (parent.ok() && *parent) {
      auto ci = get_child_index(**parent, *id);
      if (!ci) {
        log(brenvik::LogLevel::Warn, "Missing in parent's children");
        return std::nullopt;
      }
      path.push_back({*id, *ci});
      cur = **parent;
      continue;
    }
    // Tested ahead of the root case below, because a mergeable id can count as a root id as well
    // and would otherwise be taken for a top-level container.
    if (id->is_mergeable_child()) {
      log(brenvik::LogLevel::Info,
          "Missing parent - mergeable container is inactive id=" + id->debug());
      return std::nullopt;
    }
    if (id->is_normal()) {
      log(brenvik::LogLevel::Info, "Missing parent - container is deleted id=" + id->to_string());
      return std::nullopt;
    }
    path.push_back({*id, ChildIndex{ChildIndex::Kind::Key, id->as_root()->name, 0, {}}});
    std::reverse(path.begin(), path.end());
    return path;
  }
  return std::nullopt;
}

bool DocState::is_deleted_walk(ContainerIdx idx) {
  if (roots_.count(idx)) {
    last_root_ = idx;
    return false;
  }
  // Only a cached "deleted" is answered from here; for anything else the links are walked again.
  if (auto c = deleted_cache_.find(idx); c != deleted_cache_.end() && c->second) return true;
  // A container rarely sits more than a few levels below its root.
  SmallVector<ContainerIdx, 4> visited{idx};
  // A mergeable container on the way prevents caching the result as deleted, since a later write
  // to its key can make it active again.
  bool mergeable = false, dead = false;
  ContainerIdx cur = idx;
  for (size_t guard = 0; guard < 1u << 16; ++guard) {
    auto id = arena_.idx_to_id(cur);
    if (!id) invariant_failed("container index without id");
    if (cur == idx && id->is_root()) {
      roots_.insert(idx);
      last_root_ = idx;
      deleted_cache_.erase(idx);
      return false;
    }
    if (id->is_mergeable_child()) mergeable = true;
    auto parent = arena_.get_parent(cur);
    if (!parent.ok() || !*parent) {
      // Running out of parents is the normal end for a root, but means deletion for ids that need
      // a parent.
      dead = id->is_normal() || id->is_mergeable_child();
      break;
    }
    if (!get_child_index(**parent, *id)) {
      dead = true;
      break;
    }
    cur = **parent;
    visited.push_back(cur);
  }
  // The containers walked share the verdict, as they all hang below the point where the walk
  // ended. A parent that no longer holds the child was not added, so nothing is recorded about it.
  for (ContainerIdx v : visited) {
    if (dead && !mergeable) deleted_cache_[v] = true;
    if (!dead) deleted_cache_.erase(v);
  }
  return dead;
}

bool DocState::is_empty() {
  // The cheap tests come first; the loaded entries are looked at only when the arena and the
  // key-value store hold nothing.
  if (in_txn_ || !arena_.is_empty() || !store_.kv().is_empty()) return false;
  for (ContainerIdx idx : store_.loaded()) {
    const ContainerWrapper* e = store_.loaded_entry(idx);
    if (!e) continue;
    if (e->is_decoded() ? !state_is_empty(e->state()) : e->lazy_value().has_value()) return false;
  }
  return true;
}

bool DocState::does_container_exist(const ContainerID& id) {
  // A mergeable child may be in use without a stored entry, as when its key is set but nothing was
  // written to it yet, so being reachable is enough.
  if (id.is_mergeable_child()) return store_.contains(id) || is_reachable(id);
  if (id.is_root()) return true;
  // A known depth means the arena (or its resolver, which asks the
  // history) knows the container's parent.
  if (auto idx = arena_.id_to_idx(id); idx && arena_.get_depth(*idx) != 0) return true;
  return store_.contains(id);
}

// Stricter than does_container_exist: every link up to a root must still be present in the
// parent's state, so a deleted container that is still stored is not reachable.
bool DocState::is_reachable(const ContainerID& id) {
  const bool mergeable = id.is_mergeable_child();
  if (id.is_root() && !mergeable) return true;
  std::optional<ContainerIdx> idx = arena_.id_to_idx(id);
  if (!idx) {
    // The mergeable test comes first to avoid endless recursion, because does_container_exist
    // calls back into this method for mergeable ids.
    if (!mergeable && !does_container_exist(id)) return false;
    idx = arena_.register_container(id);
  }
  ContainerIdx cur = *idx;
  ContainerID cur_id = id;
  // Depths are 16-bit: the bound only guards against a parent cycle in
  // hostile history (the walk registers parents as it goes).
  for (size_t guard = 0; guard < 1u << 16; ++guard) {
    // A container of a loaded snapshot names its parent in its stored
    // entry, which get_parent asks; an entry the store took in after that
    // is read here. One nobody placed exists nowhere.
    std::optional<ContainerIdx> parent;
    if (auto found = arena_.get_parent(cur); found.ok()) {
      parent = *found;
    } else {
      if (!cur_id.is_normal()) return false;
      auto w = store_.decode_container_from_kv(cur);
      if (!w.ok() || !*w || !(*w)->parent()) return false;
      parent = arena_.register_container(*(*w)->parent());
      arena_.set_parent(cur, *parent);
    }
    // The climb succeeds only at a true root; any other id without a parent is detached.
    if (!parent) return cur_id.is_root() && !cur_id.is_mergeable_child();
    if (!get_child_index(*parent, cur_id)) return false;
    cur = *parent;
    auto pid = arena_.idx_to_id(cur);
    if (!pid) invariant_failed("container index without id");
    cur_id = std::move(*pid);
  }
  return false;
}

KesuResult<KesuValue> DocState::get_container_deep_value(ContainerIdx idx) {
  auto v = store_.get_value(idx);
  if (!v.ok()) return Err(std::move(v).error());
  KesuValue value = *v ? std::move(**v) : KesuValue();
  if (!*v) {
    // A container without a value reads as the empty value of its kind: an empty map, an empty
    // string, 0.0, or an empty list for the list-like kinds and the tree. An unknown kind keeps
    // the default value.
    switch (idx.type().kind()) {
      case ContainerType::Kind::Map:
        value = KesuValue::map({});
        break;
      case ContainerType::Kind::Text:
        value = KesuValue::string("");
        break;
      case ContainerType::Kind::Counter:
        value = KesuValue(0.0);
        break;
      case ContainerType::Kind::Unknown:
        break;
      default:
        value = KesuValue::list({});
    }
  }
  // Nested containers are replaced by their values, depth first, with an
  // explicit stack (a hostile snapshot may nest deeply). Each slot knows the
  // containers above it: a container found inside itself (only broken or
  // hostile data nests so) is an error, not a value cut short.
  struct Above {
    ContainerIdx idx;
    std::shared_ptr<const Above> up;
  };
  struct Frame {
    KesuValue* slot;
    std::shared_ptr<const Above> above;
  };
  // A map's entry may hold the marker of its mergeable child: the entry
  // reads as that child container.
  auto resolve_markers = [&](ContainerIdx c, KesuValue& v) {
    if (c.type().kind() != ContainerType::Kind::Map || v.type() != ValueType::Map) return;
    std::optional<ContainerID> id;
    for (auto& [k, x] : v.map_mut()) {
      if (x.type() != ValueType::Binary) continue;
      // The map's id is looked up at its first binary entry and reused after that, so a map
      // without binary entries costs no lookup.
      if (!id && !(id = arena_.idx_to_id(c))) return;
      x = resolve_mergeable_value(*id, k, std::move(x));
    }
  };
  resolve_markers(idx, value);
  // Frames point into value itself. That works because a slot gets its final map or list before
  // pointers to its elements are pushed, and afterwards only the elements are written, so nothing
  // moves beneath a pointer.
  std::vector<Frame> stack{{&value, std::make_shared<const Above>(Above{idx, nullptr})}};
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    KesuValue* slot = f.slot;
    if (slot->type() == ValueType::Container) {
      const ContainerID child = slot->as_container();
      ContainerIdx c = arena_.register_container(child);
      // The chain covers this branch alone. A inside B inside A is an error, while the same
      // container found in two sibling slots is expanded twice.
      for (const Above* a = f.above.get(); a; a = a->up.get())
        if (a->idx == c) return Err(KesuError::data_corruption());
      f.above = std::make_shared<const Above>(Above{c, std::move(f.above)});
      auto cv = store_.get_value(c);
      if (!cv.ok()) return Err(std::move(cv).error());
      if (*cv) {
        *slot = std::move(**cv);
      } else if (auto d = default_value(child.container_type())) {
        // A child without a state (a mergeable child nobody wrote to yet)
        // reads as its kind's empty value.
        *slot = std::move(*d);
      } else {
        *slot = KesuValue();
      }
      resolve_markers(c, *slot);
    }
    if (slot->type() == ValueType::Map) {
      // A map of plain values needs no work, so it is neither opened for writing nor pushed. If
      // one entry is nested, all are pushed, and the plain ones are popped again with no effect.
      bool any = false;
      for (const auto& [k, x] : slot->as_map())
        any |= x.type() == ValueType::Container || x.type() == ValueType::Map ||
               x.type() == ValueType::List;
      if (!any) continue;
      for (auto& [k, x] : slot->map_mut()) stack.push_back({&x, f.above});
    } else if (slot->type() == ValueType::List) {
      bool any = false;
      for (const auto& x : slot->as_list())
        any |= x.type() == ValueType::Container || x.type() == ValueType::Map ||
               x.type() == ValueType::List;
      if (!any) continue;
      for (auto& x : slot->list_mut()) stack.push_back({&x, f.above});
    }
  }
  return value;
}

KesuResult<KesuValue> DocState::get_deep_value() {
  // Roots that exist only in storage have to be registered first, or the arena's list of roots
  // below would miss them.
  if (auto r = store_.register_roots_from_kv(); !r.ok()) return Err(std::move(r).error());
  // Roots of one name but different kinds share the name's place: the
  // last one registered with a value wins, else the last one.
  struct Chosen {
    std::string name;
    ContainerIdx idx;
    KesuValue value;
    bool empty = false;
  };
  std::vector<Chosen> chosen;
  std::unordered_map<std::string, size_t> by_name;
  for (ContainerIdx idx : arena_.root_containers()) {
    auto id = arena_.idx_to_id(idx);
    if (!id || !id->is_root() || id->is_mergeable_child() || !store_.contains(*id)) continue;
    auto v = get_container_deep_value(idx);
    if (!v.ok()) return Err(std::move(v).error());
    const bool is_empty = is_value_empty(idx.type(), *v);
    std::string name(id->as_root()->name.as_str());
    if (auto at = by_name.find(name); at != by_name.end()) {
      // A later root replaces the earlier one but keeps its position. A filled list "a" followed
      // by an empty map "a" stays the list; if both are empty, the map takes over.
      if (!is_empty || chosen[at->second].empty)
        chosen[at->second] = {std::move(name), idx, std::move(v).value(), is_empty};
      continue;
    }
    by_name.emplace(name, chosen.size());
    chosen.push_back({std::move(name), idx, std::move(v).value(), is_empty});
  }
  std::vector<std::pair<std::string, KesuValue>> pairs;
  {
    HiddenRoots& roots = *hidden_roots_;
    brenvik::MutexLock g(roots.mu);
    const bool hide_empty = hide_empty_roots_->load();
    for (auto& c : chosen) {
      if (hide_empty && c.empty) continue;
      if (!roots.ids.empty()) {
        auto id = arena_.idx_to_id(c.idx);
        if (!id) invariant_failed("container index without id");
        // A root marked as hidden is left out only while its value counts as empty, so one with
        // content is still shown.
        if (roots.ids.count(*id) && is_hidden_value_empty(c.idx.type(), c.value)) continue;
      }
      pairs.emplace_back(std::move(c.name), std::move(c.value));
    }
  }
  return KesuValue::map_from_pairs(std::move(pairs));
}

KesuResult<uint64_t> DocState::list_len(ContainerIdx idx) {
  // Goes through the wrapper rather than the state, so a stored list is counted from its value
  // section without decoding its state.
  auto w = store_.decode_container_from_kv(idx);
  if (!w.ok()) return Err(std::move(w).error());
  if (!*w) return uint64_t(0);
  return (*w)->list_len(idx);
}

KesuResult<uint64_t> DocState::text_len(ContainerIdx idx, TextLenUnit unit) {
  // Other kinds are answered here because the wrapper treats a decoded state that is not a text as
  // a broken invariant.
  if (idx.type().kind() != ContainerType::Kind::Text) return uint64_t(0);
  auto w = store_.decode_container_from_kv(idx);
  if (!w.ok()) return Err(std::move(w).error());
  if (!*w) return uint64_t(0);
  auto n = (*w)->text_len(idx, unit);
  if (!n.ok()) return Err(std::move(n).error());
  return n->value_or(0);
}

KesuResult<std::vector<ContainerIdx>> DocState::stored_root_containers() {
  if (auto r = store_.register_roots_from_kv(); !r.ok()) return Err(std::move(r).error());
  std::vector<ContainerIdx> out;
  for (ContainerIdx idx : arena_.root_list()) {
    auto id = arena_.idx_to_id(idx);
    if (!id) invariant_failed("container index without id");
    // The arena may know roots that were merely named; only those with an entry in the store
    // count.
    if (store_.contains(*id)) out.push_back(idx);
  }
  return out;
}

namespace {

std::string debug_parent(const std::optional<ContainerID>& p) {
  return p ? "Some(" + p->debug() + ")" : std::string("None");
}

}  // namespace

// Checks that the parent through which a walk reached the child matches both the stored entry and
// the arena. In encoded, an empty outer optional means there is no entry to compare, while an
// empty inner one means the entry names no parent.
KesuResult<void> DocState::check_parent(ContainerIdx child, std::optional<ContainerIdx> expected,
                                        const std::optional<std::optional<ContainerID>>& encoded) {
  auto child_id = arena_.idx_to_id(child);
  if (!child_id) invariant_failed("container index without id");
  std::optional<ContainerID> expected_id;
  if (expected) {
    expected_id = arena_.idx_to_id(*expected);
    if (!expected_id) invariant_failed("container index without id");
  }
  if (encoded && *encoded != expected_id)
    return Err(KesuError::decode(
        "\ncontainer " + child_id->to_string() + " expects parent " + debug_parent(expected_id) +
        ", but its snapshot state encodes parent " + debug_parent(*encoded)));
  auto registered = arena_.recorded_parent(child);
  if (!registered) {
    // The arena has no record yet, so the parent found by the walk is adopted and later visits are
    // compared with it.
    arena_.set_parent(child, expected);
    return {};
  }
  if (*registered == expected) return {};
  std::optional<ContainerID> registered_id;
  if (*registered) {
    registered_id = arena_.idx_to_id(**registered);
    if (!registered_id) invariant_failed("container index without id");
  }
  return Err(KesuError::decode("\ncontainer " + child_id->to_string() + " expects parent " +
                               debug_parent(expected_id) + ", but its registered parent is " +
                               debug_parent(registered_id)));
}

// Walks down from the given roots and gathers every container reached, checking parents as it
// goes. It uses an explicit stack, so deep nesting does not use up the call stack.
KesuResult<std::unordered_set<ContainerIdx>> DocState::compute_alive(
    const std::vector<ContainerIdx>& start) {
  struct Item {
    ContainerIdx idx;
    std::optional<ContainerIdx> expected;
  };
  std::vector<Item> stack;
  for (ContainerIdx idx : start) {
    auto id = arena_.idx_to_id(idx);
    if (!id) invariant_failed("container index without id");
    // A mergeable container's id names its parent, so that is the parent to expect; other starting
    // points are expected to have none.
    if (auto pm = id->parse_mergeable_child())
      stack.push_back({idx, arena_.register_container(pm->first)});
    else
      stack.push_back({idx, std::nullopt});
  }
  std::unordered_set<ContainerIdx> visited;
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    // A repeated visit still goes through the parent check before it is skipped. If A and B both
    // hold C, the second visit expects a different parent than the one registered, and the walk
    // fails.
    const bool seen = !visited.insert(item.idx).second;
    // The parent the container's own entry records: a loaded entry, else
    // the header of its stored bytes (parsed into a temporary entry).
    std::optional<std::optional<ContainerID>> recorded;
    ContainerWrapper* loaded = store_.loaded_entry(item.idx);
    std::optional<ContainerWrapper> temp;
    // A loaded entry comes first because it may have changed since its bytes were stored.
    if (loaded) {
      recorded = loaded->parent();
    } else if (auto bytes = store_.stored_bytes(item.idx)) {
      auto w = ContainerWrapper::from_bytes(std::move(*bytes));
      if (!w.ok()) return Err(std::move(w).error());
      temp.emplace(std::move(w).value());
      recorded = temp->parent();
    }
    if (auto r = check_parent(item.idx, item.expected, recorded); !r.ok())
      return Err(std::move(r).error());
    // A container without any entry counts as visited but has no value in which to look for
    // children.
    if (seen || (!loaded && !temp)) continue;
    // peek_value leaves a loaded entry no more decoded than before, so the walk does not fill
    // memory; the temporary entry is thrown away anyway.
    auto value = loaded ? loaded->peek_value(item.idx) : temp->get_value(item.idx);
    if (!value.ok()) return Err(std::move(value).error());
    auto push_child = [&](const ContainerID& child) {
      stack.push_back({arena_.register_container(child), item.idx});
    };
    const KesuValue& v = *value;
    if (v.type() == ValueType::Map) {
      auto self = arena_.idx_to_id(item.idx);
      if (!self) invariant_failed("container index without id");
      for (const auto& [k, x] : v.as_map()) {
        KesuValue resolved = resolve_mergeable_value(*self, k, x);
        if (resolved.type() == ValueType::Container) push_child(resolved.as_container());
      }
    } else if (v.type() == ValueType::List && item.idx.type().kind() == ContainerType::Kind::Tree) {
      // A tree's value is a list of nodes, each a map with a "meta" container and a "children"
      // list of further nodes. The pointers refer into value, which lives until the end of this
      // round.
      std::vector<const KesuValue*> nodes;
      for (const auto& n : v.as_list()) nodes.push_back(&n);
      while (!nodes.empty()) {
        const KesuValue* n = nodes.back();
        nodes.pop_back();
        if (n->type() != ValueType::Map) invariant_failed("malformed tree value");
        const auto& node = n->as_map();
        const KesuValue* meta = node.contains("meta") ? &node.at("meta") : nullptr;
        const KesuValue* children = node.contains("children") ? &node.at("children") : nullptr;
        if (!meta || meta->type() != ValueType::Container || !children ||
            children->type() != ValueType::List)
          invariant_failed("malformed tree value");
        push_child(meta->as_container());
        for (const auto& c : children->as_list()) nodes.push_back(&c);
      }
    } else if (v.type() == ValueType::List) {
      for (const auto& x : v.as_list())
        if (x.type() == ValueType::Container) push_child(x.as_container());
    } else if (v.type() == ValueType::Container) {
      invariant_failed(kMsgUnreachable);
    }
  }
  return visited;
}

KesuResult<std::shared_ptr<const std::unordered_set<ContainerIdx>>> DocState::alive_containers() {
  auto containers = stored_root_containers();
  if (!containers.ok()) return Err(std::move(containers).error());
  // The version alone does not settle it, since a root can gain an entry without the version
  // changing, so the root lists are compared too. Within a transaction states can change while
  // frontiers_ stays, so the cache is not used.
  if (!in_txn_ && alive_cache_ && alive_cache_->version == frontiers_ &&
      alive_cache_->containers == *containers)
    return alive_cache_->set;
  alive_cache_.reset();
  auto set = compute_alive(*containers);
  if (!set.ok()) return Err(std::move(set).error());
  // Gives each container in the set an entry, so that a caller can rely on finding one for every
  // index returned.
  for (ContainerIdx idx : *set) {
    auto id = arena_.idx_to_id(idx);
    if (!id) invariant_failed("container index without id");
    if (!store_.contains(*id)) {
      if (auto r = store_.ensure_container(*id); !r.ok()) return Err(std::move(r).error());
    }
  }
  auto shared = std::make_shared<const std::unordered_set<ContainerIdx>>(std::move(set).value());
  if (in_txn_) return shared;
  // Read again because the loop above may have added entries, and the cached list must match what
  // the next call will see.
  auto list = stored_root_containers();
  if (!list.ok()) return Err(std::move(list).error());
  // A very large set is not worth keeping beside the state.
  constexpr uint64_t kMaxCacheBytes = 4u << 20;
  // Estimates 12 bytes per slot the set can hold and 4 per root index. With a load factor of 1 and
  // no roots, 349,525 buckets give 4,194,300 and are cached; one more bucket gives 4,194,312 and
  // exceeds the limit of 4,194,304. A set over the limit is still returned, but computed anew on
  // the next call.
  const uint64_t estimate =
      uint64_t(shared->bucket_count() * shared->max_load_factor()) * 12 + list->capacity() * 4;
  if (estimate <= kMaxCacheBytes)
    alive_cache_ = AliveCache{frontiers_, std::move(list).value(), shared};
  return shared;
}

}  // namespace kesu
