// Import: update blobs and snapshots into the history and the state.

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "kesu/change/decoded_ops.h"
#include "kesu/change_store/block_encode.h"
#include "kesu/common/internal_error.h"
#include "kesu/common/small_vector.h"
#include "kesu/dag/version_ops.h"
#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_inner.h"
#include "kesu/doc/subscriber_queue.h"
#include "kesu/doc/text_ops.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/encoding/value_checks.h"
#include "kesu/kv_store/mem_store.h"
#include "kesu/oplog/history_cache.h"
#include "kesu/oplog/new_peer_batch_summary.h"
#include "kesu/oplog/oplog.h"
#include "kesu/richtext/richtext_state.h"
#include "kesu/slot_arena/invariant.h"
#include "kesu/state/container_state.h"
#include "kesu/state/container_wrapper.h"
#include "kesu/state/doc_state.h"
#include "kesu/state/state_ids.h"
#include "util/log.h"
#include "util/thread_annotations.h"
#include "util/utf8.h"

namespace kesu {

namespace {

// The largest list of inserted changes an import keeps for the next one: the
// few changes of a remote edit, not the whole history of a first sync.
constexpr size_t kSpareAddedCapacity = 64;

// The tree op of `container` at `id` and its Lamport; none when the history
// holds no such op there.
std::optional<std::pair<std::shared_ptr<const TreeOp>, Lamport>> tree_op_at(OpLog& oplog,
                                                                            ContainerIdx container,
                                                                            ID id) {
  auto at = oplog.get_op_at(id);
  if (!at || at->op().container != container || at->op().counter != id.counter) return std::nullopt;
  const auto* op = std::get_if<std::shared_ptr<const TreeOp>>(&at->op().content);
  if (!op || !*op) return std::nullopt;
  const Change& c = at->change();
  return std::make_pair(*op, Lamport(int64_t(c.lamport) + (id.counter - c.id.counter)));
}

// A stored tree names, for each node, the op that placed it last: a tree op
// of this tree on that node, asking for the parent the node has. A node no
// such op placed would stay in the state until a checkout rebuilds the tree
// from the history and drops it. Ops before a shallow start are gone and
// cannot be looked up; id_beyond_history bounds them. The text of the first
// node that fails; none when all hold.
std::optional<std::string> tree_node_not_placed(OpLog& oplog, ContainerIdx container,
                                                const TreeState& tree) {
  const VersionVector& trimmed = oplog.dag().shallow_start_vv();
  for (const auto& [node, rec] : tree.nodes()) {
    const IdFull& last = rec.last_move_op;
    if (last.counter < trimmed.get(last.peer)) continue;
    auto moved = tree_op_at(oplog, container, last.id());
    const bool holds = moved && moved->first->target == node && moved->second == last.lamport &&
                       (moved->first->kind == TreeOp::Kind::Delete
                            ? TreeParentId::deleted()
                            : TreeParentId::from_op(moved->first->parent)) == rec.parent;
    if (!holds)
      return "node " + tree_id_text(node) + " placed by " + last.id().to_string() +
             ", which its history never did";
  }
  return std::nullopt;
}

// Whether `x` is the next change of `peer`'s run that ended at counter
// `end`: it starts there and depends on that run's last op alone.
bool follows(const Change& x, PeerID peer, Counter end) {
  const ID* dep = x.deps.as_single();
  return dep && x.id.peer == peer && dep->peer == peer && x.id.counter == end &&
         int64_t(dep->counter) + 1 == int64_t(end);
}

// Whether `c` moves or sets a list element, the only ops that can name one
// no list holds: most imported changes do neither and skip that check.
bool moves_or_sets_elements(const Change& c) {
  for (const Op& op : c.ops)
    if (std::holds_alternative<ListMoveOp>(op.content) ||
        std::holds_alternative<ListSetOp>(op.content))
      return true;
  return false;
}

std::atomic<bool> g_fold_imported_runs{true};
// The most ops a change may hold to be folded into the change before it.
constexpr size_t kFoldedOpsAtMost = 8;

}  // namespace

bool TEST_set_fold_imported_runs(bool on) {
  return g_fold_imported_runs.exchange(on, std::memory_order_relaxed);
}

KesuResult<ImportStatus> DocInner::import_blob(ByteView blob) {
  auto h = parse_export_header(blob, true);
  if (!h.ok()) return Err(std::move(h).error());
  if (h->mode == EncodeMode::OutdatedRle || h->mode == EncodeMode::OutdatedSnapshot) {
    // The legacy modes are recognised and refused before anything is added;
    // legacy updates are refused inside a transaction first, as every
    // update import is.
    if (h->mode == EncodeMode::OutdatedRle) {
      if (state->in_txn()) return Err(KesuError::of(KesuErrorKind::ImportWhenInTxn));
      BRENVIK_LOG(brenvik::LogLevel::Trace, "kesu_internal::kesu", {"span", "Import updates "},
                  {"peer", peer});
    }
    if (h->mode == EncodeMode::OutdatedRle || !can_take_snapshot())
      BRENVIK_LOG(brenvik::LogLevel::Trace, "kesu_internal::kesu",
                  {"span", "update_oplog_and_apply_delta_to_state_if_needed"});
    return Err(KesuError::of(KesuErrorKind::ImportUnsupportedEncodingMode));
  }
  if (h->mode == EncodeMode::FastSnapshot && can_take_snapshot()) {
    auto parts = split_fast_snapshot(h->mode, h->body);
    if (!parts.ok()) return Err(std::move(parts).error());
    return import_snapshot_parts(std::move(parts).value());
  }
  BRENVIK_LOG(brenvik::LogLevel::Trace, "kesu_internal::kesu",
              {"span", "import_changes_and_apply_delta_to_state_if_needed"});
  ArenaCheckpoint cp = arena.checkpoint();
  bool one_peer = false;
  DecodedOps side;
  auto changes = decode_oplog(*h, oplog->dag().vv(), arena, &one_peer, &side);
  if (!changes.ok()) {
    arena.restore_checkpoint(cp);
    return Err(std::move(changes).error());
  }
  return import_changes(std::move(changes).value(), cp, one_peer,
                        side.starts.empty() ? nullptr : &side);
}

std::pair<bool, bool> DocInner::classify_import(const std::vector<Change>& changes,
                                                const DecodedOps* side) const {
  const bool shallow = is_shallow();
  const AppDag& dag = oplog->dag();
  bool ready = false, trimmed = false;
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    const uint32_t len = side ? side->atom_len(i) : c.atom_len();
    if (int64_t(dag.vv().get(c.id.peer)) >= int64_t(c.id.counter) + len) continue;
    if (shallow && dag.is_on_trimmed_history(c.deps)) {
      trimmed = true;
    } else if (!ready && dag.frontiers_to_next_lamport(c.deps)) {
      ready = true;
    }
    if (ready && (trimmed || !shallow)) break;
  }
  return {ready, trimmed};
}

void DocInner::add_roots_of(const Change& c, std::vector<ContainerID>& roots) const {
  std::optional<ContainerIdx> last;
  for (const Op& op : c.ops) {
    // Runs of ops on one container are common: one lookup per run.
    if (last == op.container) continue;
    last = op.container;
    auto id = arena.idx_to_id(op.container);
    if (!id) throw InternalError("an imported op names an unregistered container");
    if (id->is_root() && !id->is_mergeable_child()) roots.push_back(*id);
  }
}

KesuResult<ImportStatus> DocInner::import_changes(std::vector<Change> changes,
                                                  const ArenaCheckpoint& cp, bool one_peer,
                                                  DecodedOps* side) {
  ImportStatus status;
  // A change made on history this document trimmed away cannot be placed:
  // the ops it builds on are gone. The others still go in, and the import
  // reports the trimmed dependency afterwards. When nothing could go in at
  // once (or nothing is applied to a detached state), it is refused whole.
  const bool shallow = is_shallow();
  const auto [has_ready_change, on_trimmed] =
      shallow || !detached ? classify_import(changes, side) : std::pair{true, false};
  if (on_trimmed && (detached || !has_ready_change)) {
    arena.restore_checkpoint(cp);
    return Err(KesuError::of(KesuErrorKind::ImportUpdatesThatDependsOnOutdatedVersion));
  }
  // While a transaction holds edits in the state, no diff may move the
  // state under them. An import that only parks changes (or brings nothing
  // new), or one into a checked-out state, applies none and goes on; one
  // that would apply a diff is refused before the history takes anything,
  // so that history and state never disagree.
  if (state->in_txn() && !detached && has_ready_change) {
    arena.restore_checkpoint(cp);
    return Err(KesuError::with_text(KesuErrorKind::TransactionError, kMsgDiffInTxn));
  }
  // Root containers written by changes this import parks exist (empty) in an
  // attached state afterwards, also when other changes of the batch go in at
  // once. They are taken where a change is found waiting: a change that a
  // later one of the batch releases is applied, and its roots are there
  // anyway. Roots only: a root exists from the start, while a child comes
  // into being with the change that creates it, which may be among those
  // still missing; the state takes it when that change is applied.
  std::vector<ContainerID> unready_roots;
  // A batch of plain writes into root maps nobody wrote before, by peers new
  // to the history, is diffed over itself alone.
  std::optional<NewPeerBatchSummary> summary;
  if (!detached && has_ready_change) summary = summarize_new_peer_batch(*oplog, changes, side);
  bool set_aside = false;
  // The usual case, told without asking the graph: the state shows the
  // history's latest version.
  const bool state_at_latest = state->frontiers() == oplog->dag().frontiers();
  // The changes that went in, in the order they went in: the diff reads
  // them. Mostly that is the batch itself, in its own order, so they stay
  // in `changes`, packed at its front, and that list is handed on whole:
  // no change is moved again, and no second list of a whole history's
  // size is allocated. A change that comes out of parking must follow the
  // one that released it, so from the first such change on the list is
  // built apart, in `apart`.
  //
  // In a batch of one peer that continues the state's version (an import
  // the diff takes along one chain), a change that continues the one kept
  // last (the next counters and Lamports, depending on that change's last
  // op alone) is folded into it, op by op, as the store folds such runs:
  // the diff then reads a typing run as the few ops the history keeps of
  // it, not as one change per keystroke.
  size_t kept = 0;
  // The change `keep` folded last: with the ops beside the changes, its op
  // list (left empty) carries the next change's ops, so that a run folded
  // change after change allocates no list per change.
  const Change* folded = nullptr;
  std::vector<Op> spare_ops;
  // Where the change kept last ends now (its peer, the counter after it and
  // the Lamport after its last op): every change goes through `keep`, kept
  // or folded into the one before, so the last one it was given ends there.
  struct Tail {
    PeerID peer = 0;
    Counter end = 0;
    Lamport lamport_end = 0;
  } tail;
  bool built_apart = false;
  std::vector<Change> apart;
  const bool fold_runs = g_fold_imported_runs.load(std::memory_order_relaxed) && one_peer &&
                         !detached && state_at_latest && !changes.empty() &&
                         changes.front().deps == oplog->dag().frontiers();
  // `len`: x.atom_len().
  auto keep = [&](Change& x, bool released, uint32_t len) REQUIRES(mu) {
    Change* prev = built_apart ? (apart.empty() ? nullptr : &apart.back())
                               : (kept ? &changes[kept - 1] : nullptr);
    const Tail prev_tail = tail;
    tail = {x.id.peer, Counter(int64_t(x.id.counter) + len), Lamport(x.lamport + len)};
    // Only small changes are folded: a large one is read as it is at no
    // more cost than its ops, and moving them all would cost more. `x`
    // must continue `prev` as one run of its peer: the next counters and
    // Lamports, and no dependency but the last op of `prev`.
    if (fold_runs && prev && x.ops.size() <= kFoldedOpsAtMost &&
        follows(x, prev_tail.peer, prev_tail.end) && x.lamport == prev_tail.lamport_end) {
      for (Op& op : x.ops) push_op(prev->ops, std::move(op));
      folded = &x;
      return;
    }
    if (!released && !built_apart) {
      // `x` is changes[i] for some i >= kept: every change before it was
      // either kept, folded or left out.
      Change& slot = changes[kept++];
      if (&slot != &x) slot = std::move(x);
      return;
    }
    if (!built_apart) {
      built_apart = true;
      apart = std::move(spare_added);
      apart.reserve(changes.size());
      for (size_t i = 0; i < kept; ++i) apart.push_back(std::move(changes[i]));
    }
    apart.push_back(std::move(x));
  };
  oplog->begin_import(cp);
  // The history's version before the import: the batch keeps it to undo an
  // abort, and it stays until the batch is finished.
  const VersionVector& before = oplog->batch_start_vv();
  try {
    // A change enters when its peer's history reaches its first counter and
    // every dependency is known; until then it is parked.
    // Each change is worked on where it lies: only the ones a change
    // releases from parking wait in `ready`.
    std::vector<Change> ready;
    auto extend = [](CounterRanges& ranges, PeerID p, Counter start, Counter end) {
      auto [it, fresh] = ranges.try_emplace(p, std::make_pair(start, end));
      if (!fresh) {
        it->second.first = std::min(it->second.first, start);
        it->second.second = std::max(it->second.second, end);
      }
    };
    // The change this import put into the history last: its peer, the
    // counter it ended at and the Lamport after its last op. Nothing else
    // moves the history's version while the import runs.
    struct LastInserted {
      PeerID peer = 0;
      Counter end = 0;
      Lamport lamport_end = 0;
      bool set = false;
      // The peer's entry of status.imported, which ends at `end`.
      std::pair<Counter, Counter>* range = nullptr;
    } last;
    // Puts `x`, whose dependencies and Lamport are settled, into the history.
    auto insert_ready = [&](Change& x, bool released) REQUIRES(mu) -> KesuResult<bool> {
      const PeerID p = x.id.peer;
      const uint32_t len = x.atom_len();
      const Counter end = Counter(int64_t(x.id.counter) + len);
      // A change that continues the last one only moves the end of its
      // peer's range (nodes of the map stay where they are).
      std::pair<Counter, Counter>* range = last.range;
      if (last.set && p == last.peer && x.id.counter == last.end) {
        range->second = end;
      } else {
        extend(status.imported, p, x.id.counter, end);
        range = &status.imported.find(p)->second;
      }
      // The store copies only what it keeps (nothing, when the change's op
      // extends the last one it holds); the diff reads the change itself.
      oplog->insert_new_change(std::as_const(x), len, false);
      last = {p, end, Lamport(x.lamport + len), true, range};
      if (auto bad = moves_or_sets_elements(x) ? op_naming_no_element(x) : std::nullopt)
        return Err(KesuError::decode("import: the movable-list op " + bad->to_string() +
                                     " names no element of its list"));
      keep(x, released, len);
      if (!oplog->pending_changes().empty())
        for (auto& released : oplog->take_ready_pending(p, end))
          ready.push_back(std::move(released));
      return true;
    };
    // `released`: the change comes out of the parking place.
    auto try_insert = [&](Change& x, bool released) REQUIRES(mu) -> KesuResult<bool> {
      // The usual change of a peer's run: it starts where the change put in
      // just before ended, and depends on that change's last op alone. Then
      // the history holds none of it, its dependency is known (and not
      // trimmed: it just went in), and that op's Lamport is known here
      // without asking the graph.
      if (last.set && follows(x, last.peer, last.end)) {
        if (x.ops.empty()) return Err(KesuError::data_corruption());
        x.lamport = last.lamport_end;
        return insert_ready(x, released);
      }
      // The part the history holds already is cut off.
      if (!cut_to_unknown_in_place(x, oplog->dag().vv())) return true;
      if (x.ops.empty()) return Err(KesuError::data_corruption());
      if (shallow && oplog->dag().is_on_trimmed_history(x.deps)) {
        set_aside = true;
        return false;
      }
      const VersionVector& vv = oplog->dag().vv();
      bool ready_now = vv.get(x.id.peer) == x.id.counter;
      x.deps.for_each([&](ID d) {
        if (vv.get(d.peer) <= d.counter) ready_now = false;
      });
      if (!ready_now) {
        if (!released) {
          if (!status.pending) status.pending.emplace();
          extend(*status.pending, x.id.peer, x.id.counter, x.ctr_end());
          if (!detached) add_roots_of(x, unready_roots);
        }
        if (!oplog->park_pending_change(std::move(x))) ++dropped_parked, ++status.dropped;
        return false;
      }
      // The Lamport a change receives: one past every dependency's, and one
      // past the peer's own previous op (which a well-formed change has in
      // its causal past anyway): a peer's Lamports must grow with its
      // counters, since list elements are named by (peer, Lamport). The
      // Lamport the sender wrote is not trusted, also not when the change
      // comes out of parking: replicas that got the changes in different
      // orders must name the same elements, and a parked change must not
      // make the import that releases it fail. That op is looked up once,
      // also when it is among the dependencies.
      const AppDag& dag = oplog->dag();
      const ID own_prev{x.id.peer, Counter(x.id.counter - 1)};
      Lamport expect = 0;
      bool prev_is_dep = false;
      std::optional<Lamport> prev;
      const bool dep_missing = x.deps.any_of([&](ID d) {
        auto l = dag.get_lamport(d);
        if (d == own_prev) prev_is_dep = true, prev = l;
        if (!l) return true;
        expect = std::max<Lamport>(expect, Lamport(*l + 1));
        return false;
      });
      if (dep_missing) expect = 0;
      if (x.id.counter > 0) {
        if (!prev_is_dep) prev = dag.get_lamport(own_prev);
        if (prev) expect = std::max<Lamport>(expect, Lamport(*prev + 1));
      }
      // A dependency the version counts but the graph cannot place: only
      // corrupt or trimmed history gets here.
      if (dep_missing) return Err(KesuError::data_corruption());
      x.lamport = expect;
      return insert_ready(x, released);
    };
    auto refuse = [&](KesuError e) REQUIRES(mu) -> KesuResult<ImportStatus> {
      oplog->abort_import();
      calc.reset();
      return Err(std::move(e));
    };
    for (size_t i = 0; i < changes.size(); ++i) {
      Change& c = changes[i];
      if (side) {
        c.ops.swap(spare_ops);
        side->move_into(i, c.ops);
      }
      folded = nullptr;
      if (auto r = try_insert(c, false); !r.ok()) return refuse(std::move(r).error());
      if (folded == &c) {
        c.ops.clear();
        spare_ops.swap(c.ops);
      }
      while (!ready.empty()) {
        Change next = std::move(ready.back());
        ready.pop_back();
        if (auto r = try_insert(next, true); !r.ok()) return refuse(std::move(r).error());
      }
    }
  } catch (const std::logic_error& e) {
    oplog->abort_import();
    calc.reset();
    return Err(KesuError::unknown(std::string("import refused: ") + e.what()));
  }
  if (!built_apart) changes.erase(changes.begin() + ptrdiff_t(kept), changes.end());
  const std::vector<Change>& added = built_apart ? apart : changes;
  // The containers the diff's ops name.
  std::vector<ContainerIdx> met;
  if (!detached) {
    // A state that refuses the diff is rebuilt from the history, which
    // does not know every root the state lists: a root whose ops summed to
    // nothing, or one that only parked changes write, is listed without
    // content. Those the state holds now are put back after a rebuild, so
    // that a refused import leaves the document reading as before.
    std::vector<ContainerIdx> roots_before;
    for (ContainerIdx idx : arena.root_list())
      if (state->store().contains(idx)) roots_before.push_back(idx);
    const bool from_before = state_at_latest || state_vv_is(before);
    KesuResult<void> r;
    if (from_before && summary && new_peer_summary_holds(*summary, before))
      r = apply_new_peer_batch(*summary, added, met);
    else
      r = move_state(oplog->dag().vv(), oplog->dag().frontiers(), TriggerKind::Import, "",
                     from_before ? &added : nullptr, from_before ? &before : nullptr, &met);
    if (!r.ok()) {
      oplog->abort_import();
      rebuild_state(oplog->dag().frontiers());
      for (ContainerIdx idx : roots_before)
        if (auto id = arena.idx_to_id(idx)) (void)state->store().ensure_container(*id);
      return Err(std::move(r).error());
    }
  }
  oplog->finish_import();
  if (!unready_roots.empty()) {
    std::unordered_set<ContainerID> seen;
    for (const ContainerID& root : unready_roots)
      if (seen.insert(root).second)
        if (auto r = state->store().ensure_container(root); !r.ok())
          return Err(std::move(r).error());
  }
  // A root an applied op names exists afterwards, even where the ops sum
  // to nothing (a text typed and erased again): the replica that made them
  // has it from its own edit, and the replicas must read alike. The diff
  // met every such container already.
  for (ContainerIdx idx : met) {
    auto id = arena.idx_to_id(idx);
    if (!id || !id->is_root() || id->is_mergeable_child()) continue;
    if (auto r = state->store().ensure_container(*id); !r.ok()) return Err(std::move(r).error());
  }
  if (built_apart && apart.capacity() <= kSpareAddedCapacity) {
    apart.clear();
    spare_added = std::move(apart);
  }
  if (!oplog->pending_changes().empty())
    oplog->pending_changes().visit([&](const Change& c) REQUIRES(mu) {
      ID missing = c.id;
      const VersionVector& vv = oplog->dag().vv();
      if (vv.get(c.id.peer) < c.id.counter) missing = ID{c.id.peer, Counter(c.id.counter - 1)};
      for (ID d : c.deps.to_sorted_vec())
        if (vv.get(d.peer) <= d.counter) missing = d;
      status.parked.push_back({IdSpan{c.id.peer, {c.id.counter, c.ctr_end()}}, missing});
    });
  // The changes that could go in are in, and applied; the ones built on
  // trimmed history are reported.
  if (set_aside)
    return Err(KesuError::of(KesuErrorKind::ImportUpdatesThatDependsOnOutdatedVersion));
  return status;
}

bool DocInner::new_peer_summary_holds(const NewPeerBatchSummary& summary,
                                      const VersionVector& before) {
  // The check already sent names no root may have to the general road.
  for (const ContainerID& root : summary.roots)
    if (state->store().contains(root)) return false;
  // The import added exactly the batch: nothing parked before came free.
  const VersionVector& now = oplog->dag().vv();
  auto grew_by_batch = [&](PeerID p) {
    return now.get(p) == std::max(before.get(p), summary.ends.get(p));
  };
  for (const auto& [p, c] : now.entries())
    if (!grew_by_batch(p)) return false;
  for (const auto& [p, c] : summary.ends.entries())
    if (!grew_by_batch(p)) return false;
  return true;
}

KesuResult<void> DocInner::apply_new_peer_batch(const NewPeerBatchSummary& summary,
                                                const std::vector<Change>& added,
                                                std::vector<ContainerIdx>& met) {
  TEST_note_new_peer_batch_diff();
  DiffMode mode = DiffMode::ImportGreaterUpdates;
  try {
    // The batch is concurrent to all of the history and its maps are new:
    // from the empty version the batch alone gives their values. A
    // calculator of its own: the document's trackers follow no map.
    DiffCalculator once(RetainMode::Once);
    auto entries = once.calc(*oplog, VersionVector(), Frontiers(), summary.ends,
                             oplog->dag().vv_to_frontiers(summary.ends), &mode, {}, &added);
    met = once.containers_met();
    state->pre_txn(InternalString(), TriggerKind::Import);
    return state->apply_diff(DocStateDiff{InternalString(), TriggerKind::Import, std::move(entries),
                                          oplog->dag().frontiers()},
                             mode);
  } catch (const std::logic_error& e) {
    calc.reset();
    return Err(KesuError::unknown(std::string("diff failed: ") + e.what()));
  }
}

KesuResult<ImportStatus> DocInner::import_snapshot_parts(SnapshotParts parts) {
  // The document must be empty: its history, arena and state.
  if (oplog->dag().vv().size() != 0 || !arena.is_empty())
    return Err(KesuError::decode("decode_snapshot: cannot import snapshot into a non-empty doc"));
  if (state->in_txn()) return Err(KesuError::decode("State is in txn"));
  if (shallow_root_state || !state->is_empty())
    return Err(KesuError::decode("State is not empty, cannot import snapshot directly"));
  if (!state->frontiers().empty())
    return Err(
        KesuError::decode("decode_snapshot: app state frontiers must be empty before import"));
  if (!oplog->dag().frontiers().empty())
    return Err(KesuError::decode("decode_snapshot: oplog frontiers must be empty before import"));
  const ArenaCheckpoint cp = arena.checkpoint();
  const bool recording = state->is_recording();
  auto fail = [&](KesuError e) REQUIRES(mu) -> KesuResult<ImportStatus> {
    oplog->reset(cp);
    state = new_state();
    if (recording) state->set_recording(true);
    calc.reset();
    after_commit.reset();
    forget_shallow_root();
    return Err(std::move(e));
  };
  // Peer bytes can break the graph's own invariants (a shallow root the
  // history does not hold): an error of this import, never the engine's end.
  try {
    if (auto l = oplog->load_from_change_store(parts.history); !l.ok())
      return fail(std::move(l).error());
    std::optional<Frontiers> version;
    if (!parts.shallow_root.empty()) {
      const Frontiers root = oplog->dag().shallow_root_frontiers();
      auto stored_root = state->store().decode(parts.shallow_root);
      if (!stored_root.ok()) return fail(std::move(stored_root).error());
      // The root's state as kept: with the history's root under "fr".
      if (!*stored_root || !(**stored_root == root)) {
        KvWrapper rewritten(std::make_unique<MemKvStore>());
        if (auto r = rewritten.import_all(parts.shallow_root); !r.ok())
          return fail(KesuError::decode(r.error()));
        rewritten.set_frontiers(SharedBytes::from_vector(root.encode()));
        shallow_root_state = rewritten.export_all();
      } else {
        shallow_root_state = parts.shallow_root;
      }
      if (parts.state) {
        if (auto r = state->store().overlay(*parts.state); !r.ok())
          return fail(std::move(r).error());
        version = oplog->dag().frontiers();
      } else if (*stored_root) {
        version = **stored_root;
      } else {
        return fail(KesuError::decode("decode_snapshot: shallow root frontiers are missing"));
      }
    } else if (parts.state) {
      auto v = state->store().decode(*parts.state);
      if (!v.ok()) return fail(std::move(v).error());
      version = oplog->dag().frontiers();
    }
    ImportStatus status;
    for (const auto& [p, c] : oplog->dag().vv().entries())
      status.imported.emplace(p, std::make_pair(oplog->dag().shallow_start_vv().get(p), c));
    if (version) {
      if (auto reg = state->store().register_roots_from_kv(); !reg.ok())
        return fail(std::move(reg).error());
      // Every record is decoded now: a peer's broken record is an error of
      // this import, not of a later read that cannot report it.
      if (auto all = state->store().load_all(); !all.ok()) return fail(std::move(all).error());
      // The state is taken without replaying the history, so it must be one
      // that history made: every op it names lies within the history, and
      // each tree node sits where the tree op it names placed it.
      const AppDag& dag = oplog->dag();
      const Lamport lamport_end = dag.frontiers_to_next_lamport(dag.frontiers()).value_or(0);
      for (ContainerIdx idx : state->store().loaded()) {
        auto st = state->store().get_state(idx);
        if (!st.ok()) return fail(std::move(st).error());
        auto cid = arena.idx_to_id(idx);
        if (!cid) throw InternalError("a stored container is not registered");
        auto not_made = [&](const std::string& what) REQUIRES(mu) {
          return fail(KesuError::decode("decode_snapshot: the state of " + cid->to_string() +
                                        " names " + what));
        };
        if (auto id = id_beyond_history(**st, dag.vv(), lamport_end))
          return not_made(*id + ", beyond its history");
        if (const auto* tree = std::get_if<TreeState>(*st))
          if (auto node = tree_node_not_placed(*oplog, idx, *tree)) return not_made(*node);
      }
      state->set_frontiers(*version);
      if (state->is_recording()) {
        auto all = state->store().iter_all_state_diffs();
        if (!all.ok()) return fail(std::move(all).error());
        std::vector<ContainerDiffEntry> entries;
        for (auto& [idx, d] : *all) {
          ContainerDiffEntry e;
          e.idx = idx;
          e.event = std::move(d);
          entries.push_back(std::move(e));
        }
        state->pre_txn(InternalString(), TriggerKind::Import);
        state->record_diff(DocStateDiff{InternalString(), TriggerKind::Import, std::move(entries),
                                        state->frontiers()});
      }
      if (parts.state) return status;
    }
    // No state in the snapshot: the document stands detached at the
    // snapshot's version and checks out the latest one, which computes the
    // state from the history (from the shallow root's state when there is
    // one). It then edits under a fresh peer id, as after any return from
    // a detached state.
    detached = true;
    auto r = move_state(oplog->dag().vv(), oplog->dag().frontiers(), TriggerKind::Import, "");
    detached = false;
    if (!r.ok()) return fail(std::move(r).error());
    if (txn) {
      state->set_in_txn(false);
      txn.reset();
    }
    peer = random_peer();
    renewed_peer = ID{peer, oplog->dag().vv().get(peer)};
    return status;
  } catch (const std::logic_error& e) {
    return fail(KesuError::decode(std::string("decode_snapshot: ") + e.what()));
  }
}

}  // namespace kesu
