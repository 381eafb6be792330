// AppDag: the causal graph of every change a document holds, as runs of one
// peer's ops (AppDagNode). Answers which node holds an ID, converts between
// frontiers and version vectors, finds common ancestors of two versions and
// orders the changes between two versions causally.
//
// Nodes of a document opened from stored history are loaded on demand from
// the change store, one block at a time, newest block first, when a lookup
// reaches below `unparsed_vv`, also through const access (the loaded part
// is mutable).
//
// The graph has no lock of its own. Its one owner is the operation log, and
// the log's one owner is the document, which keeps it behind the document's
// mutex (GUARDED_BY / PT_GUARDED_BY, so the thread-safety analysis checks
// every caller holds it). Const lookups that load therefore never run
// beside each other or beside a change: a second lock around the loaded
// part only cost two calls per commit. A new owner that shares the graph
// between threads must give it a lock again.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/change_store/change_store.h"
#include "kesu/dag/dag_node.h"
#include "kesu/dag/version_ops.h"

namespace kesu {

// How `to` stands to `from`; the byte values are stable.
enum class DiffMode : uint8_t { Checkout = 0, Import = 1, ImportGreaterUpdates = 2, Linear = 3 };
const char* diff_mode_name(DiffMode m);

struct DepPointChange {
  enum class Kind : uint8_t { Added = 0, Removed = 1 };
  Kind kind;
  ID id;
};

// The graph as it was when an import batch began, plus its undo logs.
struct DagImportBatch {
  Frontiers frontiers;
  Frontiers shallow_root_frontiers;
  Frontiers shallow_root_deps;
  std::vector<DepPointChange> dep_point_log;
  // The version when the batch began: the batch owner's copy (one copy per
  // batch serves the graph and the change store), alive until the batch ends.
  const VersionVector* vv = nullptr;
  VersionVector unparsed_vv;
  PersistentVersionVector shallow_start_vv;
  AppDagNodePtr pending_txn_node;
  // (key, node the key held before the batch changed it; null: none), in
  // the order recorded; a key may recur, its first record counts.
  std::vector<std::pair<ID, AppDagNodePtr>> replaced_nodes;
};

// One step of a causal iteration: ops [start, end) of the node's peer, all
// inside `node`.
struct CausalStep {
  AppDagNodePtr node;
  Counter start = 0;
  Counter end = 0;
};

class DagCausalIter;

class AppDag {
 public:
  explicit AppDag(ChangeStore store);

  // ---- nodes ----

  // The node holding `id` (loading it when needed), the open transaction's
  // node when that holds it, or null.
  AppDagNodePtr get_node(ID id) const;
  // True when the node of `id`, or the node of one of its deps, is absent.
  bool has_missing_history(ID id) const;

  // ---- versions ----

  const Frontiers& frontiers() const { return frontiers_; }
  const VersionVector& vv() const { return vv_; }
  const Frontiers& shallow_root_frontiers() const { return shallow_root_frontiers_; }
  const Frontiers& shallow_root_deps() const { return shallow_root_deps_; }
  const VersionVector& shallow_start_vv() const { return *shallow_start_vv_; }

  // The version the node's first op was made on (the node excluded),
  // computed once per node and cached in it.
  NodeVersion ensure_node_vv(const AppDagNodePtr& node) const;
  std::optional<VersionVector> get_vv(ID id) const;
  std::optional<VersionVector> frontiers_to_vv(const Frontiers& f) const;
  Frontiers vv_to_frontiers(const VersionVector& v) const;
  std::optional<Lamport> get_lamport(ID id) const;
  std::optional<Lamport> frontiers_to_next_lamport(const Frontiers& f) const;
  bool is_before_shallow_root(const Frontiers& f) const;
  // Whether a change with these dependencies builds on ops before the
  // shallow root: it does not see every op the root names.
  bool is_on_trimmed_history(const Frontiers& deps) const;
  // Drops every ID that is an ancestor of another; an ID without a node is
  // an error (returned).
  KesuResult<Frontiers> shrink_frontiers(const Frontiers& f) const;

  // ---- common ancestors ----

  std::pair<Frontiers, DiffMode> find_common_ancestors(const Frontiers& from,
                                                       const Frontiers& to) const;
  // Every ID of `ids` is an ancestor of, or equal to, some ID of `version`.
  bool includes_ids(const Frontiers& version, const std::vector<ID>& ids) const;
  Frontiers convergence_point(const Frontiers& from, const Frontiers& to) const;

  // ---- causal iteration ----

  // The op ranges between `common` (frontiers with version vector
  // `common_vv`) and `merged_vv`, dependencies first.
  DagCausalIter iter_causal(const Frontiers& common, const VersionVector& common_vv,
                            const VersionVector& merged_vv) const;

  // ---- changes ----

  // Version and node update for a change entering the history; `len` is the
  // change's atom_len().
  void handle_new_change(const Change& change, uint32_t len, bool from_local);
  // A local transaction's ops so far (all of them, from its first counter):
  // replaces the pending node and moves the version and the frontiers.
  void update_pending_txn(PeerID peer, Counter cnt, uint64_t len, Lamport lamport,
                          const Frontiers& deps);
  const AppDagNodePtr& pending_txn_node() const { return pending_txn_node_; }

  // Version fields of a graph opened from stored history: every op below
  // `vv` lives only in the change store until a lookup loads it.
  void set_loaded_state(const StoredHistoryInfo& info);

  // ---- import batches ----

  // `start_vv` is the history's version now (a copy of vv()), kept by the
  // caller unchanged until the batch finishes or aborts.
  void begin_import_batch(const VersionVector& start_vv);
  // Ends the batch; then, when at least kReleaseEveryNewNodes new nodes,
  // and a quarter of the nodes held, came since the last release, calls
  // release_settled_nodes (nodes loaded back in between stay until the
  // history has grown by that much, so that work that keeps reaching old
  // ops does not load the same nodes over and over).
  void finish_import_batch();
  void abort_import_batch();
  bool recording_import_batch() const { return recording_import_batch_; }

  // Lets go of every node below each peer's kNodesKeptPerPeer latest ones:
  // their history is in the change store, and a lookup that reaches them
  // loads them again from there, as the nodes of a history opened from
  // storage are loaded: a graph grown by imports thus holds about as few
  // nodes as one loaded from a snapshot. Kept nodes keep their cached
  // versions, so that changes built on recent ops find what they need
  // without a walk down the history. Versions, Lamports and common
  // ancestors answer as before. Reloaded nodes may be cut where the
  // released ones were not (at block ends), as loaded nodes are: between
  // two versions inside them the diff mode may read ImportGreaterUpdates
  // where one live node gave Linear, and a causal iteration may hand out
  // concurrent ranges in another order. REQUIRES: no import batch is open.
  void release_settled_nodes();
  static constexpr size_t kNodesKeptPerPeer = 8;
  static constexpr size_t kReleaseEveryNewNodes = 256;

  // ---- inspection ----

  std::map<ID, AppDagNodePtr> TEST_node_map() const;
  VersionVector TEST_unparsed_vv() const;
  std::set<ID> TEST_unresolved_dep_points() const;

 private:
  friend class DagCausalIter;
  // One node of a peer under its first counter (the node's own cnt, kept
  // beside the pointer so that a search reads only the peer's vector).
  struct Slot {
    Counter cnt;
    AppDagNodePtr node;
  };
  // A peer's nodes in counter order: 24 bytes a node where a tree map
  // entry took 80, and the peer's latest nodes, where most changes go and
  // most lookups land, sit side by side.
  using PeerNodes = std::vector<Slot>;
  // A remembered slot: valid until its peer's nodes change, so it is
  // checked (the slot exists and holds the node looked for) before use.
  struct Place {
    PeerNodes* nodes = nullptr;
    size_t i = 0;
  };
  struct Loaded {
    Loaded() = default;
    Loaded(const Loaded&) = delete;  // places point into node_map
    Loaded& operator=(const Loaded&) = delete;

    // Peers are never erased, so that a place's vector stays where it is.
    std::map<PeerID, PeerNodes> node_map;
    // The nodes whose last one the last change entering the graph went to,
    // or null: a peer's next change mostly continues that node.
    PeerNodes* last_change_peer = nullptr;
    // The slots the last two lookups found (most recent first): lookups
    // mostly return to a peer's latest run.
    std::array<Place, 2> recent;
    // Called wherever slots are erased.
    void forget_positions() {
      last_change_peer = nullptr;
      recent = {Place(), Place()};
    }
    VersionVector unparsed_vv;  // a peer without entry has nothing unparsed
    std::set<ID> unresolved_dep_points;
    // The open batch's record (`batch_record`), or null. The record stays
    // between batches with its storage, so that an import per remote edit
    // neither allocates nor frees it.
    DagImportBatch* import_batch = nullptr;
    DagImportBatch batch_record;
    // Nodes that new changes added since the last release_settled_nodes.
    size_t new_nodes = 0;
  };

  void ensure_loaded(ID id) const;
  void load_block_nodes(std::vector<AppDagNodePtr> nodes, PeerID peer) const;
  // Puts `node` under `key`, replacing the node there, if any.
  void insert_node(Loaded& l, ID key, AppDagNodePtr node) const;
  void record_replaced_node(Loaded& l, ID key, const AppDagNodePtr& old) const;
  void log_dep_point_added(Loaded& l, ID id) const;
  // Handles one cross-peer dependency `d` of a node entering the graph.
  void resolve_dep(Loaded& l, ID d) const;
  // A node for a change that does not continue its peer's last node.
  void add_node(Loaded& l, const Change& change, uint32_t len) const;
  PeerNodes* last_nodes_up_to(Loaded& l, PeerID p) const;
  // The slot of the loaded node holding `id`, or an empty place.
  Place find_place(Loaded& l, ID id) const;
  AppDagNodePtr find_loaded(Loaded& l, ID id) const;

  mutable ChangeStore store_;  // a handle; used only to load nodes
  Frontiers frontiers_;
  Frontiers shallow_root_frontiers_;
  Frontiers shallow_root_deps_;
  VersionVector vv_;
  PersistentVersionVector shallow_start_vv_;
  AppDagNodePtr pending_txn_node_;
  // The node of the last committed transaction, kept for the next one to
  // reuse when nobody else holds it (one allocation less per commit).
  AppDagNodePtr spare_txn_node_;
  bool recording_import_batch_ = false;

  mutable Loaded loaded_;
};

// Hands out the op ranges of a target, each once, after everything it
// depends on inside the target.
class DagCausalIter {
 public:
  std::optional<CausalStep> next();

 private:
  friend class AppDag;
  const AppDag* dag_ = nullptr;
  std::map<PeerID, std::pair<Counter, Counter>> target_;
  std::map<ID, uint32_t> in_degree_;
  std::map<ID, std::vector<ID>> succ_;
  std::vector<ID> ready_;
};

}  // namespace kesu
