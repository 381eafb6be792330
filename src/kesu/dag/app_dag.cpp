#include "kesu/dag/app_dag.h"

#include <algorithm>
#include <limits>

namespace kesu {

namespace {

bool in_trimmed(const VersionVector& s, ID d) {
  auto it = s.entries().find(d.peer);
  return it != s.entries().end() && d.counter >= 0 && d.counter < it->second;
}

Counter sat_add(Counter c, int64_t d) {
  int64_t v = int64_t(c) + d;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return Counter(v);
}

// Index of the first slot of `v` whose counter is above (upper) or not
// below (lower) `c`.
template <class Slots>
size_t slot_upper(const Slots& v, Counter c) {
  return size_t(
      std::upper_bound(v.begin(), v.end(), c, [](Counter x, const auto& s) { return x < s.cnt; }) -
      v.begin());
}
template <class Slots>
size_t slot_lower(const Slots& v, Counter c) {
  return size_t(
      std::lower_bound(v.begin(), v.end(), c, [](const auto& s, Counter x) { return s.cnt < x; }) -
      v.begin());
}

const PersistentVersionVector& empty_vv() {
  static const PersistentVersionVector e = std::make_shared<const VersionVector>();
  return e;
}

}  // namespace

const char* diff_mode_name(DiffMode m) {
  switch (m) {
    case DiffMode::Checkout:
      return "Checkout";
    case DiffMode::Import:
      return "Import";
    case DiffMode::ImportGreaterUpdates:
      return "ImportGreaterUpdates";
    case DiffMode::Linear:
      return "Linear";
  }
  return "?";
}

// The piece is built straight in its own shared node: nobody else holds it
// yet, so its cell is filled without its lock (this node's cell is read under
// its own).
std::shared_ptr<AppDagNode> AppDagNode::make_slice(uint64_t from, uint64_t to) const {
  if (from >= to || to > len) throw InternalError("assertion failed: from < to && to <= len");
  auto n = std::make_shared<AppDagNode>();
  n->peer = peer;
  n->cnt = sat_add(cnt, int64_t(from));
  n->len = to - from;
  n->lamport = Lamport(lamport + uint32_t(from));
  if (from == 0) {
    n->deps = deps;
    n->vv.init_unshared(vv.get());
  } else {
    n->deps = Frontiers(ID{peer, Counter(n->cnt - 1)});
    if (auto v = vv.get()) {
      VersionVector d = v.to_vv();
      d.set(peer, n->cnt);
      n->vv.init_unshared(NodeVersion::from_vv(d));
    }
  }
  n->has_successor = to < len ? true : has_successor;
  return n;
}

AppDag::AppDag(ChangeStore store) : store_(std::move(store)), shallow_start_vv_(empty_vv()) {}

// ---------------------------------------------------------------- nodes

AppDag::Place AppDag::find_place(Loaded& l, ID id) const {
  // Nodes never overlap: a remembered slot whose node holds the id is its
  // node.
  auto holds = [&](const Place& p) {
    return p.nodes && p.i < p.nodes->size() && (*p.nodes)[p.i].node->contains(id);
  };
  auto& r = l.recent;
  if (holds(r[0])) return r[0];
  if (holds(r[1])) {
    std::swap(r[0], r[1]);
    return r[0];
  }
  auto pit = l.node_map.find(id.peer);
  if (pit == l.node_map.end()) return {};
  PeerNodes& v = pit->second;
  const size_t i = slot_upper(v, id.counter);
  if (i == 0 || !v[i - 1].node->contains(id)) return {};
  r[1] = r[0];
  r[0] = Place{&v, i - 1};
  return r[0];
}

AppDagNodePtr AppDag::find_loaded(Loaded& l, ID id) const {
  const Place p = find_place(l, id);
  return p.nodes ? (*p.nodes)[p.i].node : nullptr;
}

AppDagNodePtr AppDag::get_node(ID id) const {
  // Most lookups find their node loaded, with no store access.
  if (auto n = find_loaded(loaded_, id)) return n;
  if (loaded_.unparsed_vv.size() != 0) {
    ensure_loaded(id);
    if (auto n = find_loaded(loaded_, id)) return n;
  }
  const auto& t = pending_txn_node_;
  if (t && t->peer == id.peer && t->cnt <= id.counter) {
    if (!(int64_t(t->cnt) + int64_t(t->len) > id.counter))
      throw InternalError("assertion failed: node.cnt + node.len as Counter > id.counter");
    return t;
  }
  return nullptr;
}

void AppDag::ensure_loaded(ID id) const {
  // Newest unparsed block first, until the id is covered or nothing of the
  // peer is unparsed.
  // The trimmed part of a shallow history has no blocks and no nodes: a
  // lookup there answers none instead of searching the store for them.
  if (in_trimmed(*shallow_start_vv_, id)) return;
  for (;;) {
    Counter end;
    {
      auto& u = loaded_.unparsed_vv.entries();
      auto it = u.find(id.peer);
      if (it == u.end() || it->second <= 0 || id.counter >= it->second || id.counter < 0) return;
      end = it->second;
    }
    auto infos = store_.get_dag_nodes_that_contains(ID{id.peer, Counter(end - 1)});
    if (!infos || infos->empty())
      throw InternalError("unparsed vv don't match with change store. Id:" + id.to_string() +
                          " is not in change store");
    std::vector<AppDagNodePtr> nodes;
    for (const auto& i : *infos) {
      auto n = std::make_shared<AppDagNode>();
      n->peer = i.peer;
      n->cnt = i.cnt;
      n->len = i.len;
      n->lamport = i.lamport;
      n->deps = i.deps;
      if (n->len == 0) continue;
      nodes.push_back(std::move(n));
    }
    load_block_nodes(std::move(nodes), id.peer);
  }
}

void AppDag::insert_node(Loaded& l, ID key, AppDagNodePtr node) const {
  PeerNodes& v = l.node_map[key.peer];
  const size_t i = slot_lower(v, key.counter);
  const bool fresh = i == v.size() || v[i].cnt != key.counter;
  if (fresh) v.insert(v.begin() + ptrdiff_t(i), Slot{key.counter, nullptr});
  if (recording_import_batch_) record_replaced_node(l, key, v[i].node);
  v[i].node = std::move(node);
}

void AppDag::record_replaced_node(Loaded& l, ID key, const AppDagNodePtr& old) const {
  if (!recording_import_batch_ || !l.import_batch) return;
  if (key.counter < l.import_batch->vv->get(key.peer))
    l.import_batch->replaced_nodes.emplace_back(key, old);
}

void AppDag::log_dep_point_added(Loaded& l, ID id) const {
  if (!recording_import_batch_ || !l.import_batch) return;
  l.import_batch->dep_point_log.push_back({DepPointChange::Kind::Added, id});
}

void AppDag::resolve_dep(Loaded& l, ID d) const {
  // The dependency's node is mostly one the last lookups found (an import
  // checks each change's dependencies first).
  const Place at = find_place(l, d);
  if (at.nodes) {
    PeerNodes& v = *at.nodes;
    AppDagNodePtr& n = v[at.i].node;
    const ID key{d.peer, v[at.i].cnt};
    if (d.counter == n->ctr_last() && n->has_successor) return;
    // Held by the map alone and not kept for an import batch: the node
    // changes in place. Otherwise the map gets a changed copy, and the
    // batch keeps the old node to put back.
    const bool kept_for_batch = recording_import_batch_ && l.import_batch &&
                                key.counter < l.import_batch->vv->get(key.peer);
    const bool in_place = n.use_count() == 1 && !kept_for_batch;
    if (d.counter == n->ctr_last()) {
      if (in_place) {
        n->has_successor = true;
        return;
      }
      auto copy = std::make_shared<AppDagNode>(*n);
      copy->has_successor = true;
      if (recording_import_batch_) record_replaced_node(l, key, n);
      n = std::move(copy);
      return;
    }
    // The dependency points inside the node: it is cut after `d`, the
    // left piece staying under its key.
    const uint64_t cut = uint64_t(int64_t(d.counter) - n->cnt + 1);
    auto right = n->make_slice(cut, n->len);
    const ID rkey{right->peer, right->cnt};
    if (in_place) {
      // A left piece keeps the node's start, deps and version.
      n->len = cut;
      n->has_successor = true;
    } else {
      auto left = n->make_slice(0, cut);
      if (recording_import_batch_) record_replaced_node(l, key, n);
      n = std::move(left);
    }
    // The right piece goes right after the left one (no node of a sound
    // graph starts inside the one cut; one that did is replaced, as any
    // insertion replaces).
    insert_node(l, rkey, std::move(right));
    return;
  }
  if (l.unresolved_dep_points.insert(d).second) log_dep_point_added(l, d);
}

void AppDag::load_block_nodes(std::vector<AppDagNodePtr> nodes, PeerID peer) const {
  if (nodes.empty()) throw InternalError("assertion failed: !nodes.is_empty()");
  Loaded& l = loaded_;
  auto uit = l.unparsed_vv.entries().find(peer);
  if (uit == l.unparsed_vv.entries().end()) throw InternalError("no entry found for key");
  Counter end = uit->second;
  if (int64_t(end) > int64_t(nodes.back()->cnt) + int64_t(nodes.back()->len))
    throw InternalError("assertion failed: end_counter <= nodes_cnt_end");
  std::vector<ID> cross;
  // The block's pieces, in counter order: mostly they all go below the
  // peer's loaded nodes (older blocks load later) and enter in one move.
  std::vector<Slot> pieces;
  auto put = [&](AppDagNodePtr piece) {
    const Counter c = piece->cnt;
    pieces.push_back(Slot{c, std::move(piece)});
  };
  for (AppDagNodePtr n : nodes) {
    if (n->cnt >= end) break;
    if (int64_t(n->cnt) + int64_t(n->len) > end) n = n->make_slice(0, uint64_t(end - n->cnt));
    for (ID d : n->deps.to_sorted_vec())
      if (d.peer != peer) cross.push_back(d);
    Counter hi = sat_add(n->cnt, int64_t(n->len));
    std::vector<ID> points;
    for (auto it = l.unresolved_dep_points.lower_bound(ID{peer, n->cnt});
         it != l.unresolved_dep_points.end() && *it < ID{peer, hi}; ++it)
      points.push_back(*it);
    if (points.empty()) {
      put(n);
      continue;
    }
    uint64_t prev = 0;
    for (ID m : points) {
      uint64_t o = uint64_t(int64_t(m.counter) - n->cnt + 1);
      auto piece = n->make_slice(prev, o);
      piece->has_successor = true;
      put(std::move(piece));
      prev = o;
    }
    if (prev != n->len) {
      put(n->make_slice(prev, n->len));
    }
    for (ID m : points)
      if (l.unresolved_dep_points.erase(m) && recording_import_batch_ && l.import_batch)
        l.import_batch->dep_point_log.push_back({DepPointChange::Kind::Removed, m});
  }
  if (!pieces.empty()) {
    PeerNodes& v = l.node_map[peer];
    bool below = v.empty() || pieces.back().cnt < v.front().cnt;
    for (size_t i = 1; below && i < pieces.size(); ++i) below = pieces[i - 1].cnt < pieces[i].cnt;
    if (below) {
      if (recording_import_batch_)
        for (const Slot& s : pieces) record_replaced_node(l, ID{peer, s.cnt}, nullptr);
      v.insert(v.begin(), std::make_move_iterator(pieces.begin()),
               std::make_move_iterator(pieces.end()));
    } else {
      for (Slot& s : pieces) insert_node(l, ID{peer, s.cnt}, std::move(s.node));
    }
  }
  {
    VersionVector::Map u = l.unparsed_vv.entries();
    if (nodes.front()->cnt <= 0)
      u.erase(peer);
    else
      u[peer] = nodes.front()->cnt;
    l.unparsed_vv = VersionVector(std::move(u));
  }
  for (ID d : cross) resolve_dep(l, d);
}

bool AppDag::has_missing_history(ID id) const {
  auto n = get_node(id);
  if (!n) return true;
  return n->deps.any_of([&](ID d) { return !get_node(d); });
}

// ---------------------------------------------------------------- versions

NodeVersion AppDag::ensure_node_vv(const AppDagNodePtr& target) const {
  if (auto v = target->vv.get()) return v;
  std::vector<AppDagNodePtr> stack{target};
  while (!stack.empty()) {
    AppDagNodePtr n = stack.back();
    stack.pop_back();
    if (n->vv.get()) continue;
    if (!shallow_root_deps_.empty() && n->deps == shallow_root_deps_) {
      n->vv.set(NodeVersion::from_vv(*shallow_start_vv_));
      continue;
    }
    auto deps = n->deps.to_sorted_vec();
    std::vector<AppDagNodePtr> dnodes;
    bool pushed = false;
    for (ID d : deps) {
      auto dn = get_node(d);
      if (!dn) {
        if (!in_trimmed(*shallow_start_vv_, d)) throw InternalError("deps should be in the dag");
      } else if (!dn->vv.get()) {
        if (!pushed) stack.push_back(n);
        pushed = true;
        stack.push_back(dn);
      }
      dnodes.push_back(std::move(dn));
    }
    if (pushed) continue;
    // Deps in peer order: the first dep's version is taken whole, later
    // ones raise it, and each dep's own peer is then set to its end. The
    // vector is a scratch: the node keeps its flat form.
    VersionVector acc;
    for (size_t i = 0; i < deps.size(); ++i) {
      const auto& dn = dnodes[i];
      if (dn) {
        NodeVersion dv = dn->vv.get();
        if (!dv) throw InternalError("deps should be in the dag");
        if (i == 0)
          acc = dv.to_vv();
        else
          dv.merge_into(acc);
        acc.set(dn->peer, dn->ctr_end());
      } else {
        vv_merge(acc, *shallow_start_vv_);
      }
    }
    n->vv.set(NodeVersion::from_vv(acc));
  }
  return target->vv.get();
}

std::optional<VersionVector> AppDag::get_vv(ID id) const {
  auto n = get_node(id);
  if (!n) return std::nullopt;
  VersionVector v = ensure_node_vv(n).to_vv();
  v.set(id.peer, sat_add(id.counter, 1));
  return v;
}

std::optional<VersionVector> AppDag::frontiers_to_vv(const Frontiers& f) const {
  if (f == shallow_root_deps_) return *shallow_start_vv_;
  // Each member raises entries to at least its own history: the order
  // does not matter.
  VersionVector v;
  const bool missing = f.any_of([&](ID id) {
    auto n = get_node(id);
    if (!n) return true;
    ensure_node_vv(n).merge_into(v);
    const Counter c = sat_add(id.counter, 1);
    if (c > 0) v.raise(id.peer, c);
    return false;
  });
  if (missing) return std::nullopt;
  return v;
}

Frontiers AppDag::vv_to_frontiers(const VersionVector& v) const {
  if (v.size() == 0) return {};
  Frontiers f;
  for (const auto& [p, c] : v.entries()) {
    if (c <= 0) continue;
    auto it = shallow_start_vv_->entries().find(p);
    if (it != shallow_start_vv_->entries().end() && it->second >= c) continue;
    f.push(ID{p, Counter(c - 1)});
  }
  if (f.empty()) return shallow_root_frontiers_;
  auto r = shrink_frontiers(f);
  if (!r) throw InternalError(r.error().message());
  return std::move(*r);
}

KesuResult<Frontiers> AppDag::shrink_frontiers(const Frontiers& f) const {
  if (f.size() <= 1) return f;
  auto ids = f.to_sorted_vec();
  std::vector<AppDagNodePtr> nodes;
  nodes.reserve(ids.size());
  for (ID id : ids) {
    auto n = get_node(id);
    if (!n) return brenvik::Err(KesuError::with_id(KesuErrorKind::FrontiersNotFound, id));
    nodes.push_back(std::move(n));
  }
  // A member's history is its node's cached version plus its own peer up to
  // the member (as includes_ids reads it); an id another member's history
  // holds is dropped. Each history is looked up once, not once per pair.
  std::vector<NodeVersion> history;
  history.reserve(ids.size());
  for (const AppDagNodePtr& n : nodes) history.push_back(ensure_node_vv(n));
  Frontiers out;
  for (size_t i = 0; i < ids.size(); ++i) {
    const ID id = ids[i];
    bool held = false;
    for (size_t j = 0; j < ids.size() && !held; ++j)
      held = j != i && ((ids[j].peer == id.peer && ids[j].counter >= id.counter) ||
                        history[j].get(id.peer) > id.counter);
    if (!held) out.push(id);
  }
  return out;
}

std::optional<Lamport> AppDag::get_lamport(ID id) const {
  auto n = get_node(id);
  if (!n) return std::nullopt;
  if (id.counter < n->cnt) throw InternalError("assertion failed: id.counter >= node.cnt");
  if (int64_t(id.counter) < int64_t(n->cnt) + int64_t(n->len))
    return Lamport(n->lamport + uint32_t(id.counter - n->cnt));
  return std::nullopt;
}

std::optional<Lamport> AppDag::frontiers_to_next_lamport(const Frontiers& f) const {
  Lamport best = 0;
  const bool missing = f.any_of([&](ID id) {
    auto l = get_lamport(id);
    if (!l) return true;
    best = std::max<Lamport>(best, Lamport(*l + 1));
    return false;
  });
  if (missing) return std::nullopt;
  return best;
}

bool AppDag::is_before_shallow_root(const Frontiers& f) const {
  if (shallow_start_vv_->size() == 0) return false;
  if (f.empty()) return true;
  auto ids = f.to_sorted_vec();
  for (ID id : ids)
    if (in_trimmed(*shallow_start_vv_, id)) return true;
  for (ID id : ids)
    if (shallow_root_frontiers_.contains(id)) return !(f == shallow_root_frontiers_);
  return false;
}

bool AppDag::is_on_trimmed_history(const Frontiers& f) const {
  if (shallow_start_vv_->size() == 0) return false;
  if (f.empty()) return true;
  if (auto v = frontiers_to_vv(f)) {
    auto o = vv_partial_cmp(*v, *shallow_start_vv_);
    if (o == VvOrder::Less || o == VvOrder::Concurrent) return true;
    // The start leaves the root's own ops out: a change that does not see
    // every one of them was made beside the root, on ops before it.
    for (ID r : shallow_root_frontiers_.to_sorted_vec())
      if (v->get(r.peer) <= r.counter) return true;
    return false;
  }
  auto ids = f.to_sorted_vec();
  for (ID id : ids)
    if (shallow_root_frontiers_.contains(id)) return false;
  for (ID id : ids)
    if (in_trimmed(*shallow_start_vv_, id)) return true;
  return false;
}

void AppDag::set_loaded_state(const StoredHistoryInfo& info) {
  if (vv_.size() != 0) throw InternalError("assertion failed: self.vv.is_empty()");
  loaded_.unparsed_vv = info.vv;
  vv_ = info.vv;
  frontiers_ = info.frontiers;
  if (info.shallow_start) {
    const auto& [s, sf] = *info.shallow_start;
    if (sf.size() == 1) {
      ID r = sf.to_sorted_vec()[0];
      auto n = get_node(r);
      if (!n) throw InternalError("shallow root is not in the dag: " + r.to_string());
      if (n->cnt != r.counter) throw InternalError("assertion failed: node.cnt == id.counter");
      shallow_root_deps_ = n->deps;
    } else if (sf.size() > 1) {
      throw InternalError("assertion failed: f.len() == 1");
    }
    shallow_root_frontiers_ = sf;
    shallow_start_vv_ = std::make_shared<const VersionVector>(s);
  }
}

// ---------------------------------------------------------------- changes

void AppDag::update_pending_txn(PeerID peer, Counter cnt, uint64_t len, Lamport lamport,
                                const Frontiers& deps) {
  // The frontiers move from what the node covered so far (its deps when it
  // is new) to its new last op.
  std::optional<ID> covered_last;
  if (pending_txn_node_ && pending_txn_node_->peer == peer && pending_txn_node_->cnt == cnt &&
      pending_txn_node_->len > 0)
    covered_last = ID{peer, Counter(sat_add(cnt, int64_t(pending_txn_node_->len)) - 1)};
  // The transaction's node grows with each op of the transaction; it is
  // rebuilt only while somebody else still holds it (an import batch, a
  // query). Its version (cached in vv) follows from its start and deps.
  if (pending_txn_node_ && pending_txn_node_.use_count() == 1 && pending_txn_node_->peer == peer &&
      pending_txn_node_->cnt == cnt && pending_txn_node_->deps == deps) {
    AppDagNode& n = *pending_txn_node_;
    n.len = len;
    n.lamport = lamport;
  } else {
    // A node left by another transaction would make this one's version
    // claim ops that transaction holds.
    if (pending_txn_node_ && (pending_txn_node_->peer != peer || pending_txn_node_->cnt != cnt))
        [[unlikely]]
      throw InternalError(
          "assertion failed: node.peer == start_id.peer && node.cnt == start_id.counter");
    if (spare_txn_node_ && spare_txn_node_.use_count() == 1) {
      // The only reference: nobody else can reach the node or its cell. It
      // trades places with the node it replaces, which is let go.
      pending_txn_node_.swap(spare_txn_node_);
      pending_txn_node_->vv.reset_unshared();
      pending_txn_node_->has_successor = false;
    } else {
      pending_txn_node_ = std::make_shared<AppDagNode>();
    }
    spare_txn_node_.reset();
    AppDagNode& n = *pending_txn_node_;
    n.peer = peer;
    n.cnt = cnt;
    n.len = len;
    n.lamport = lamport;
    if (const ID* d = deps.as_single())
      n.deps.set_single(*d);
    else
      n.deps = deps;
  }
  Counter end = sat_add(cnt, int64_t(len));
  vv_.raise(peer, end);
  if (len == 0) return;
  const ID last{peer, Counter(end - 1)};
  // Mostly the one head is what the node covered so far (or its one dep):
  // the new last op takes its place.
  const ID* head = frontiers_.as_single();
  const ID* from = covered_last ? &*covered_last : deps.as_single();
  if (head && from && *head == *from)
    frontiers_.set_single(last);
  else if (covered_last)
    frontiers_update_on_new_change(frontiers_, last, Frontiers(*covered_last));
  else
    frontiers_update_on_new_change(frontiers_, last, deps);
}

// The nodes of the peer, or, when it has none, of the nearest peer below it
// that has some; null when neither has.
[[gnu::noinline]] AppDag::PeerNodes* AppDag::last_nodes_up_to(Loaded& l, PeerID p) const {
  for (auto pit = l.node_map.upper_bound(p); pit != l.node_map.begin();) {
    --pit;
    if (!pit->second.empty()) return &pit->second;
  }
  return nullptr;
}

void AppDag::handle_new_change(const Change& change, uint32_t atom_len, bool from_local) {
  const PeerID p = change.id.peer;
  const Counter c = change.id.counter;
  const uint64_t len = atom_len;
  if (from_local) {
    if (!pending_txn_node_)
      throw InternalError("assertion failed: self.pending_txn_node.take().is_some()");
    spare_txn_node_ = std::move(pending_txn_node_);
    pending_txn_node_.reset();
    if (int64_t(vv_.get(p)) != int64_t(c) + int64_t(len))
      throw InternalError(
          "assertion failed: `(left == right)` left: " + std::to_string(vv_.get(p)) +
          ", right: " + std::to_string(int64_t(c) + int64_t(len)));
  } else {
    // The change's last id, as Change::id_last gives it, from the length
    // at hand.
    const ID last{
        p, Counter(std::clamp<int64_t>(int64_t(c) + int64_t(len) - 1, INT32_MIN, INT32_MAX))};
    frontiers_update_on_new_change(frontiers_, last, change.deps);
    if (pending_txn_node_) throw InternalError("assertion failed: self.pending_txn_node.is_none()");
    // One lookup of the peer's entry for the check and the update.
    Counter* have = vv_.find_mut(p);
    if ((have ? *have : 0) != c)
      throw InternalError("assertion failed: `(left == right)` left: " +
                          std::to_string(vv_.get(p)) + ", right: " + std::to_string(c));
    // The peer's entry is `c` (checked above).
    Counter e = sat_add(last.counter, 1);
    if (e > 0 && c < e) {
      if (have)
        *have = e;
      else
        vv_.set(p, e);
    }
  }
  if (len == 0) return;

  Loaded& l = loaded_;
  const ID* single_dep = change.deps.as_single();
  bool own_peer = single_dep && single_dep->peer == p;
  if (own_peer) {
    // Only a recording batch keeps replaced nodes (record_replaced_node).
    bool first_in_batch = false;
    if (const DagImportBatch* batch = l.import_batch) {
      auto b = batch->vv->entries().find(p);
      first_in_batch = b != batch->vv->entries().end() && b->second == c;
    }
    // The peer's last node: mostly the one its previous change went to.
    // The peer's history ends at `c` (checked above) and its nodes never
    // overlap, so a node of the peer ending there is its last.
    PeerNodes* v = l.last_change_peer;
    if (!(v && !v->empty() && v->back().node->peer == p && v->back().node->ctr_end() == c)) {
      v = last_nodes_up_to(l, p);
      if (!v) throw InternalError("own-peer change without a node");
    }
    Slot& s = v->back();
    AppDagNodePtr& n = s.node;
    const ID key{n->peer, s.cnt};
    if (first_in_batch && key.counter < c) record_replaced_node(l, key, n);
    if (!n->has_successor) {
      if (n->peer != p) throw InternalError("peer id is not the same");
      if (n->ctr_end() != c) throw InternalError("counter is not continuous");
      if (Lamport(n->lamport + uint32_t(n->len)) != change.lamport)
        throw InternalError("lamport is not continuous");
      l.last_change_peer = v;
      // Nobody but the map holds the node: it grows in
      // place. A node handed out or kept by an import batch is copied.
      if (n.use_count() == 1) {
        n->len = uint64_t(int64_t(c) - n->cnt) + len;
        return;
      }
      auto grown = std::make_shared<AppDagNode>(*n);
      grown->len = uint64_t(int64_t(c) - grown->cnt) + len;
      n = std::move(grown);
      return;
    }
  }
  add_node(l, change, atom_len);
}

// Out of line, as is last_nodes_up_to: most changes only grow their peer's
// last node, and keeping these paths apart keeps that one short.
[[gnu::noinline]] void AppDag::add_node(Loaded& l, const Change& change, uint32_t len) const {
  const PeerID p = change.id.peer;
  const Counter c = change.id.counter;
  auto n = std::make_shared<AppDagNode>();
  n->peer = p;
  n->cnt = c;
  n->lamport = change.lamport;
  n->len = len;
  n->deps = change.deps;
  ++l.new_nodes;
  PeerNodes& v = l.node_map[p];
  const size_t i = slot_lower(v, c);
  if (i == v.size() || v[i].cnt != c)
    v.insert(v.begin() + ptrdiff_t(i), Slot{c, std::move(n)});
  else
    v[i].node = std::move(n);
  l.last_change_peer = &v;
  // The next change mostly looks its dependencies up here.
  l.recent[1] = l.recent[0];
  l.recent[0] = Place{&v, i};
  change.deps.for_each([&](ID d) {
    if (d.peer != p) resolve_dep(l, d);
  });
}

// ---------------------------------------------------------------- batches

void AppDag::begin_import_batch(const VersionVector& start_vv) {
  size_t n = vv_.size();
  // The record keeps its storage between batches (its logs were emptied
  // when the last batch ended; a batch begun over an unfinished one drops
  // that one's logs).
  DagImportBatch& b = loaded_.batch_record;
  b.dep_point_log.clear();
  b.replaced_nodes.clear();
  b.frontiers = frontiers_;
  b.shallow_root_frontiers = shallow_root_frontiers_;
  b.shallow_root_deps = shallow_root_deps_;
  b.vv = &start_vv;
  b.unparsed_vv = loaded_.unparsed_vv;
  b.shallow_start_vv = shallow_start_vv_;
  b.pending_txn_node = pending_txn_node_;
  loaded_.import_batch = &b;
  recording_import_batch_ = n != 0;
}

namespace {

// Lets go of what a record holds beyond its storage: its logs' nodes and
// heads would share the live graph's and make its next change copy them.
void release_batch_record(DagImportBatch& b) {
  b.dep_point_log.clear();
  b.replaced_nodes.clear();
  b.pending_txn_node.reset();
  b.shallow_start_vv.reset();
  b.vv = nullptr;
  b.frontiers = {};
  b.shallow_root_frontiers = {};
  b.shallow_root_deps = {};
}

}  // namespace

void AppDag::finish_import_batch() {
  recording_import_batch_ = false;
  if (loaded_.import_batch) {
    loaded_.import_batch = nullptr;
    release_batch_record(loaded_.batch_record);
  }
  Loaded& l = loaded_;
  if (l.new_nodes < kReleaseEveryNewNodes) return;
  size_t held = 0;
  for (const auto& [p, v] : l.node_map) held += v.size();
  if (l.new_nodes * 4 >= held) release_settled_nodes();
}

void AppDag::release_settled_nodes() {
  Loaded& l = loaded_;
  if (l.import_batch) throw InternalError("assertion failed: no import batch is open");
  l.new_nodes = 0;
  // Per peer, the counter from which its nodes stay (a node's start).
  std::map<PeerID, Counter> cut;
  for (const auto& [p, v] : l.node_map)
    if (v.size() > kNodesKeptPerPeer) cut.emplace(p, v[v.size() - kNodesKeptPerPeer].cnt);
  if (cut.empty()) return;
  l.forget_positions();
  VersionVector::Map u = l.unparsed_vv.entries();
  for (const auto& [p, c] : cut) {
    PeerNodes& v = l.node_map[p];
    v.erase(v.begin(), v.end() - ptrdiff_t(kNodesKeptPerPeer));
    v.shrink_to_fit();
    u[p] = c;
  }
  // The dependency points the nodes loaded later must be cut at are the
  // ones the kept nodes name below a peer's unparsed mark, as a block's
  // nodes are cut where nodes loaded before them point. The released
  // nodes' own points come back with them.
  l.unresolved_dep_points.clear();
  auto unparsed = [&](ID d) {
    auto it = u.find(d.peer);
    return it != u.end() && d.counter < it->second;
  };
  for (const auto& [p, v] : l.node_map)
    for (const Slot& s : v)
      s.node->deps.for_each([&](ID d) {
        if (d.peer != p && unparsed(d)) l.unresolved_dep_points.insert(d);
      });
  l.unparsed_vv = VersionVector(std::move(u));
}

void AppDag::abort_import_batch() {
  recording_import_batch_ = false;
  DagImportBatch* b = loaded_.import_batch;
  loaded_.import_batch = nullptr;
  if (!b) return;
  const VersionVector& start = *b->vv;
  auto gained = vv_.diff_iter(start);
  {
    auto& m = loaded_.node_map;
    loaded_.forget_positions();
    for (const IdSpan& s : gained) {
      if (s.counter.start > s.counter.end)
        throw InternalError("range start is greater than range end in BTreeMap");
      auto pit = m.find(s.peer);
      if (pit == m.end()) continue;
      PeerNodes& v = pit->second;
      const size_t lo = slot_lower(v, s.counter.start), hi = slot_upper(v, s.counter.end);
      if (lo < hi) v.erase(v.begin() + ptrdiff_t(lo), v.begin() + ptrdiff_t(hi));
    }
    // Newest first, so that a key recorded more than once ends with the
    // node it had when the batch began.
    for (auto r = b->replaced_nodes.rbegin(); r != b->replaced_nodes.rend(); ++r) {
      const ID key = r->first;
      auto pit = m.find(key.peer);
      if (!r->second && pit == m.end()) continue;
      PeerNodes& v = pit != m.end() ? pit->second : m[key.peer];
      const size_t i = slot_lower(v, key.counter);
      const bool held = i < v.size() && v[i].cnt == key.counter;
      if (!r->second) {
        if (held) v.erase(v.begin() + ptrdiff_t(i));
      } else if (held) {
        v[i].node = r->second;
      } else {
        v.insert(v.begin() + ptrdiff_t(i), Slot{key.counter, r->second});
      }
    }
    loaded_.unparsed_vv = b->unparsed_vv;
    if (start.size() == 0) loaded_.unresolved_dep_points.clear();
    for (auto it = b->dep_point_log.rbegin(); it != b->dep_point_log.rend(); ++it) {
      if (it->kind == DepPointChange::Kind::Added)
        loaded_.unresolved_dep_points.erase(it->id);
      else
        loaded_.unresolved_dep_points.insert(it->id);
    }
  }
  frontiers_ = b->frontiers;
  vv_ = start;
  shallow_root_frontiers_ = b->shallow_root_frontiers;
  shallow_root_deps_ = b->shallow_root_deps;
  shallow_start_vv_ = b->shallow_start_vv;
  pending_txn_node_ = b->pending_txn_node;
  release_batch_record(*b);
}

std::map<ID, AppDagNodePtr> AppDag::TEST_node_map() const {
  std::map<ID, AppDagNodePtr> out;
  for (const auto& [peer, v] : loaded_.node_map)
    for (const Slot& s : v) out.emplace(ID{peer, s.cnt}, s.node);
  return out;
}
VersionVector AppDag::TEST_unparsed_vv() const {
  return loaded_.unparsed_vv;
}
std::set<ID> AppDag::TEST_unresolved_dep_points() const {
  return loaded_.unresolved_dep_points;
}

}  // namespace kesu
