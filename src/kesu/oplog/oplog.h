// OpLog: the history of one document: the causal graph, the change store,
// the parking place of changes waiting for dependencies and the record of an
// open import batch. Every change enters through insert_new_change. The
// document keeps the log behind its lock; nothing here is thread-safe on its
// own beyond what the graph and the store guard.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/change/pending_changes.h"
#include "kesu/change_store/change_store.h"
#include "kesu/dag/app_dag.h"
#include "kesu/oplog/history_cache.h"
#include "kesu/richtext/style.h"
#include "kesu/shared_arena/engine_lock.h"
#include "kesu/shared_arena/shared_arena.h"
#include "util/sync.h"

namespace kesu {

class RichtextState;

// One step of a causal iteration: a stored change, the counters [start, end)
// of its peer that the step covers (the range may reach past the change's
// own ends: only the part inside the change is new), and the version just
// before the change.
struct CausalChangeItem {
  BlockChangeRef change;
  Counter start = 0;
  Counter end = 0;
  // Shared with the iterator, which overwrites it on its next step: a
  // caller that keeps the version copies it.
  std::shared_ptr<const VersionVector> vv;

  // Whether the step covers every op of the change.
  bool whole() const;
  // The part of the change the step covers (a copy of the whole change
  // when whole()).
  Change piece() const;
};

// Changes between two versions in causal order. Lazy: one change is looked
// up per step, and the items refer to the stored changes instead of copying
// them. Single-threaded, like the version cell it hands out.
class CausalChangesIter {
 public:
  // The next change, or nullopt at the end. A change the store cannot
  // produce is an internal error.
  std::optional<CausalChangeItem> next();

 private:
  friend class OpLog;
  CausalChangesIter(ChangeStore store, const AppDag& dag, DagCausalIter iter);
  ChangeStore store_;
  const AppDag* dag_;
  DagCausalIter iter_;
  std::optional<CausalStep> step_;  // none: the walk is over
  // Where the current step goes on after the change last handed out (0:
  // at the step's own start).
  Counter resume_ = 0;
  std::shared_ptr<VersionVector> vv_;
  // The change handed out last: the next one of the peer is mostly its
  // neighbour in the same block, found without asking the store again.
  std::optional<BlockChangeRef> last_;
};

// One op of a stored change: the parsed block that holds it (kept alive,
// never changed), the change's index in it and the op's index in the change.
struct BlockOpRef {
  std::shared_ptr<const ChangeBlock> block;
  size_t change_index = 0;
  size_t op_index = 0;
  const Change& change() const { return block->changes()[change_index]; }
  const Op& op() const { return change().ops[op_index]; }
};

// Where a local transaction opened on a version starts: the counter of its
// first op, its Lamport timestamp and the latest timestamp among the
// changes it depends on.
struct LocalTxnStart {
  Counter counter = 0;
  Lamport lamport = 0;
  int64_t latest_timestamp = 0;
};

struct ImportCheck {
  bool has_ready_change = false;
  bool depends_on_trimmed_history = false;
  bool touches_list_or_tree = false;
};

class OpLog {
 public:
  explicit OpLog(SharedArena arena, std::shared_ptr<std::atomic<int64_t>> merge_interval = nullptr);

  AppDag& dag() { return *dag_; }
  const AppDag& dag() const { return *dag_; }
  ChangeStore& change_store() { return store_; }
  PendingChanges& pending_changes() { return pending_; }
  const SharedArena& arena() const { return arena_; }
  std::shared_ptr<const std::atomic<int64_t>> op_count_cell() const { return op_count_; }

  // A change entering the history: a local one when its transaction
  // commits (the transaction has advanced the version already), or an
  // imported one whose dependencies the history holds.
  // `spare_ops`: see ChangeStore::insert_change. The change is taken over
  // (moved from); the copying form is for callers that keep theirs, and
  // copies only what the store keeps.
  void insert_new_change(Change&& change, bool from_local, std::vector<Op>* spare_ops = nullptr) {
    const uint32_t len = change.atom_len();
    insert_new_change_from(&change, change, len, from_local, spare_ops);
  }
  // As above, for a caller that knows the change's atom_len() (`len`): a
  // committing transaction counted its ops as it made them, an import
  // checked them.
  void insert_new_change(Change&& change, uint32_t len, bool from_local,
                         std::vector<Op>* spare_ops) {
    insert_new_change_from(&change, change, len, from_local, spare_ops);
  }
  void insert_new_change(const Change& change, bool from_local) {
    insert_new_change_from(nullptr, change, change.atom_len(), from_local, nullptr);
  }
  void insert_new_change(const Change& change, uint32_t len, bool from_local) {
    insert_new_change_from(nullptr, change, len, from_local, nullptr);
  }
  // Ops in the retained history.
  int64_t count_ops() const;
  // Whether the delete op `id` is known to name its targets truly: it was
  // made by this log's own transactions (the handlers cut a delete at every
  // break in the ids it removes), or a replay found the elements at its
  // positions to be the ids it names. Any other imported delete may name
  // any ids: only the positions it gives are binding.
  bool names_truly(ID id) const;
  // Records that the ops of `span` name their targets truly. Every local
  // commit calls it, so the common case (the same peer's next ops) grows the
  // last range of the peer it saw last without a map lookup.
  void note_named_truly(const IdSpan& span) {
    if (span.peer == true_last_peer_ && true_last_ != nullptr && !true_last_->empty() &&
        span.counter.start < span.counter.end && true_last_->back().first <= span.counter.start &&
        true_last_->back().second >= span.counter.start) {
      true_last_->back().second = std::max(true_last_->back().second, span.counter.end);
      return;
    }
    note_named_truly_slow(span);
  }
  // The op holding `id`; none when no stored change holds it.
  std::optional<BlockOpRef> get_op_at(ID id);
  // Whether `elem` names an atom of a list insertion into `container` that
  // the history holds: an element that list created. A movable-list move or
  // set naming anything else (a move's item, another container's op, an id
  // no change holds) would leave a list item held by no element.
  bool holds_list_element(ContainerIdx container, IdLp elem);

  // The text states frozen at the root of a shallow history, by container
  // (nullptr: the root holds no such text). Set by the document that keeps
  // that state; unset, the history has no root state.
  using RootTextLookup = std::function<const RichtextState*(ContainerIdx)>;
  void set_shallow_root_text(RootTextLookup f) { root_text_ = std::move(f); }
  // The style that a style-end op (`op` of `peer`, a slice starting
  // `slice_start` atoms into it) closes, with the style's end position:
  // from the style-start op just before it when the history holds that op
  // (its recorded end), else from the end anchor of the style in the text
  // state at the shallow root (entities before the anchor, minus one).
  // None when neither holds it.
  std::optional<std::pair<StyleOp, uint32_t>> style_op_of_end(const Op& op, PeerID peer,
                                                              uint32_t slice_start);
  // Rebuilds the log empty (after a failed snapshot import): the arena goes
  // back to `checkpoint`; store, graph, history cache, parked changes and
  // batch are new; the merge-interval setting is kept.
  void reset(const ArenaCheckpoint& checkpoint);
  // After a local commit failed part way: the causal graph, its version and
  // frontiers, the op count and the history cache are built again from
  // what the change store holds, so that the graph names no change the
  // store lacks (the open transaction's node included). Parked changes and
  // the shallow start are kept. REQUIRES: no open import batch.
  void restore_graph_from_store();

  // The log's part of opening a local transaction of `peer` on the state's
  // frontiers `f`. With `check_same_peer` (detached editing allowed), a
  // version that lacks the peer's newest change is refused with
  // ConcurrentOpsWithSamePeerID, and an unresolvable frontier with
  // FrontiersNotFound. Marking the state as in a transaction is the
  // document's. A frontier without a node is an internal error.
  KesuResult<LocalTxnStart> local_txn_start(const Frontiers& f, PeerID peer, bool check_same_peer);

  // The history cache, locked for the call of f (f must not call the log).
  template <typename F>
  decltype(auto) with_history_cache(F&& f) {
    history_used_ = true;
    auto g = lock_engine(*history_);
    return f(*g);
  }
  // The largest timestamp of the changes holding the IDs; 0 when empty. An
  // ID no stored change holds is an internal error (`known`: skipped).
  int64_t latest_timestamp_at(const Frontiers& f, bool known = false);

  // Opens a document from stored history (the log must be new).
  KesuResult<void> load_from_change_store(const SharedBytes& bytes);

  // The Lamport bounds of a version used by the tree diff.
  Lamport max_lamport_at_frontiers(const Frontiers& f);
  Lamport min_lamport_at_frontiers(const Frontiers& f);

  // ---- import batches ----

  void begin_import(ArenaCheckpoint checkpoint);
  void finish_import();
  // Puts the change store, parked changes, graph and arena back to the
  // batch start. Nothing happens without an open batch.
  void abort_import();
  bool in_batch() const { return batch_open_; }
  // The history's version when the open batch began.
  // REQUIRES: in_batch(). Valid until the batch is finished or aborted.
  const VersionVector& batch_start_vv() const { return batch_->block_backup.vv; }
  // Parks an imported change (through the batch, so an abort can undo it).
  bool park_pending_change(Change change);
  // The parked changes that a newly inserted range releases.
  std::vector<Change> take_ready_pending(PeerID peer, Counter counter_end);

  ImportCheck check_import(const std::vector<Change>& changes) const;

  // ---- causal iteration ----

  // (common-ancestor version, mode, iterator over the changes between the
  // common ancestors and the union of both versions).
  std::tuple<VersionVector, DiffMode, CausalChangesIter> iter_changes_causally(
      const VersionVector& from_vv, const Frontiers& from, const VersionVector& to_vv,
      const Frontiers& to);

 private:
  struct ImportBatch {
    // Its version is the history's version when the batch began.
    BlockBackup block_backup;
    ArenaCheckpoint arena_checkpoint;
    // The parking place keeps its own journal of the batch.
  };

  // The insertion behind every form of insert_new_change: the store takes
  // `*owned` over when given, and copies what it keeps of `change` otherwise.
  void insert_new_change_from(Change* owned, const Change& change, uint32_t len, bool from_local,
                              std::vector<Op>* spare_ops);
  // Registers the child containers an op brings into being, under their
  // parent (apart from insertion: few ops create any).
  [[gnu::noinline]] void register_created_containers(const Op& op);

  SharedArena arena_;
  std::shared_ptr<std::atomic<int64_t>> merge_interval_;
  ChangeStore store_;
  std::unique_ptr<AppDag> dag_;
  // Behind its own mutex ("mutex"); replaced whole on abort and reset.
  std::unique_ptr<brenvik::Mutex<HistoryCache>> history_;
  // False until somebody uses the cache: until then both parts are absent
  // and insertion skips the cache's lock.
  bool history_used_ = false;
  PendingChanges pending_;
  // The batch record, kept with its storage between batches; it describes
  // an open batch only while `batch_open_`.
  std::optional<ImportBatch> batch_;
  bool batch_open_ = false;
  std::shared_ptr<std::atomic<int64_t>> op_count_;
  RootTextLookup root_text_;
  // Per peer, the counter ranges [start, end) of the ops names_truly()
  // holds: the changes committed through this log's transactions and the
  // deletes found true; ascending and apart.
  std::unordered_map<PeerID, std::vector<std::pair<Counter, Counter>>> true_spans_;
  // The ranges of the peer note_named_truly() saw last (a map node: it stays
  // where it is until the map is cleared).
  PeerID true_last_peer_ = 0;
  std::vector<std::pair<Counter, Counter>>* true_last_ = nullptr;
  void note_named_truly_slow(const IdSpan& span);
};

}  // namespace kesu
