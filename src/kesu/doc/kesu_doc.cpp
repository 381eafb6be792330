#include "kesu/doc/kesu_doc.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "kesu/arena/invariant.h"
#include "kesu/change_store/block_encode.h"
#include "kesu/common/internal_error.h"
#include "kesu/common/small_vector.h"
#include "kesu/dag/version_ops.h"
#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_access.h"
#include "kesu/doc/subscriber_queue.h"
#include "kesu/doc/text_ops.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/encoding/value_checks.h"
#include "kesu/kv_store/mem_store.h"
#include "kesu/oplog/history_cache.h"
#include "kesu/oplog/oplog.h"
#include "kesu/richtext/richtext_state.h"
#include "kesu/state/container_state.h"
#include "kesu/state/container_wrapper.h"
#include "kesu/state/doc_state.h"
#include "kesu/state/linear_apply.h"
#include "util/thread_annotations.h"
#include "util/utf8.h"

namespace kesu {

namespace {

// The largest list of inserted changes an import keeps for the next one: the
// few changes of a remote edit, not the whole history of a first sync.
constexpr size_t kSpareAddedCapacity = 64;

// Changes of one peer go into blocks of about the change store's block size,
// so that a receiver decodes and files them like stored blocks.
void write_change_blocks(Bytes& out, const ChangeRun& run, const SharedArena& arena) {
  // One change is never split. A piece of a change is estimated at most as
  // the whole change: a run whose whole changes stay below the block size
  // is one block, found without slicing the ops at its cut ends.
  size_t whole = 0;
  if (run.size() > 1)
    for (size_t i = 0; i < run.size() && whole < ChangeStore::kMaxBlockSize; ++i)
      whole += run[i].estimate_storage_size();
  if (whole < ChangeStore::kMaxBlockSize) {
    write_change_block_record(out, run, arena);
    return;
  }
  size_t from = 0, estimate = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    estimate += run.estimate_storage_size(i);
    if (estimate >= ChangeStore::kMaxBlockSize || i + 1 == run.size()) {
      write_change_block_record(out, run.part(from, i + 1), arena);
      from = i + 1;
      estimate = 0;
    }
  }
}

// The part [lo, hi) of a change's counters as atoms [from, to) of the
// change, measured from its first counter and clamped to it; from >= to
// when nothing is left.
std::pair<int64_t, int64_t> cut_bounds(const Change& c, Counter lo, Counter hi) {
  const int64_t first = c.id.counter, len = c.atom_len();
  return {std::clamp<int64_t>(int64_t(lo) - first, 0, len),
          std::clamp<int64_t>(int64_t(hi) - first, 0, len)};
}

// That part of a change; none when nothing is left.
std::optional<Change> cut_change(const Change& c, Counter lo, Counter hi) {
  const auto [from, to] = cut_bounds(c, lo, hi);
  if (from >= to) return std::nullopt;
  if (from == 0 && to == c.atom_len()) return c;
  return c.slice(uint32_t(from), uint32_t(to));
}

PeerID random_peer() {
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      throw InternalError("the random source failed");
    if (v != UINT64_MAX) return v;
  }
}

}  // namespace

int64_t stamp_seconds_from_millis(uint64_t ms) {
  auto whole = int64_t(double(ms));
  return (whole + 500) / 1000;
}

// ---- the document's record ----------------------------------------------------------

struct Txn {
  Txn() = default;
  // `base` and `ops` name parts of `change`.
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  PeerID peer = 0;
  Counter first_counter = 0, next_counter = 0;
  Lamport first_lamport = 0, next_lamport = 0;
  int64_t timestamp_floor = 0;
  // The change the commit hands to the history, filled while the
  // transaction runs (its deps are the base, its ops the ops; the commit
  // sets the rest), so that a commit moves this record on instead of
  // building one and destroying it.
  Change change;
  Frontiers& base = change.deps;
  std::vector<Op>& ops = change.ops;
  std::vector<ContainerDiffEntry> events;
  // Set by the first op when the history holds no change of this peer.
  bool first_edit_of_peer = false;
};

// The document's transaction record, open or not. It outlives its
// transactions: opening one clears the record in place, so that a
// transaction per keystroke builds and frees no record of its own. Reads
// like std::optional<Txn>; a closed record's contents are stale.
class TxnSlot {
 public:
  explicit operator bool() const { return open_; }
  Txn& operator*() { return t_; }
  const Txn& operator*() const { return t_; }
  Txn* operator->() { return &t_; }
  const Txn* operator->() const { return &t_; }
  // Opens a transaction on the cleared record. Its base is the opener's to
  // set.
  Txn& emplace() {
    t_.peer = 0;
    t_.first_counter = t_.next_counter = 0;
    t_.first_lamport = t_.next_lamport = 0;
    t_.timestamp_floor = 0;
    t_.ops.clear();
    t_.events.clear();
    t_.first_edit_of_peer = false;
    open_ = true;
    return t_;
  }
  void reset() { open_ = false; }

 private:
  Txn t_;
  bool open_ = false;
};

// Where a transaction of `peer` on the version {base} starts (a commit
// leaves the state at its change's last id).
struct TxnStart {
  PeerID peer = 0;
  ID base;
  Counter next_counter = 0;
  Lamport next_lamport = 0;
  int64_t timestamp_floor = 0;
};

struct PreCommitPayload {
  ChangeSummary summary;
  std::string origin;
  std::shared_ptr<ChangeAmendment> amend;
};

struct DocSub {
  SubscriptionId id = 0;
  std::optional<ContainerIdx> target;
  DocEventCallback cb;
};

struct DocInner {
  explicit DocInner(DocOptions o)
      : opts(std::move(o)),
        merge_window(std::make_shared<std::atomic<int64_t>>(opts.merge_window_s)),
        hide_empty_roots(std::make_shared<std::atomic<bool>>(opts.hide_empty_roots)),
        oplog(std::make_unique<OpLog>(arena, merge_window)),
        state(new_state()),
        peer(opts.peer ? *opts.peer : random_peer()) {
    oplog->pending_changes() = PendingChanges(opts.max_parked_changes);
    // The calculator and the log call these back only inside a diff or an
    // import, which run under mu; the analysis cannot follow a stored
    // callback to its caller.
    calc.set_base_state([this](ContainerIdx idx)
                            NO_THREAD_SAFETY_ANALYSIS { return root_state_of(idx); });
    oplog->set_shallow_root_text([this](ContainerIdx idx)
                                     NO_THREAD_SAFETY_ANALYSIS -> const RichtextState* {
                                       const ContainerState* s = root_state_of(idx);
                                       if (!s) return nullptr;
                                       const auto* t = std::get_if<TextState>(s);
                                       if (!t) throw InternalError(kMsgUnreachable);
                                       return &t->inner();
                                     });
  }
  DocInner(const DocInner&) = delete;
  DocInner& operator=(const DocInner&) = delete;

  std::unique_ptr<DocState> new_state() {
    auto s = std::make_unique<DocState>(arena);
    s->set_root_config(hidden_roots, hide_empty_roots);
    return s;
  }

  brenvik::AnnotatedMutex mu;
  DocOptions opts GUARDED_BY(mu);
  SharedArena arena;
  std::shared_ptr<std::atomic<int64_t>> merge_window;
  // Shared with every state this document builds (a rebuilt state keeps
  // seeing the same set and flag).
  std::shared_ptr<HiddenRoots> hidden_roots = std::make_shared<HiddenRoots>();
  std::shared_ptr<std::atomic<bool>> hide_empty_roots;
  std::unique_ptr<OpLog> oplog GUARDED_BY(mu) PT_GUARDED_BY(mu);
  std::unique_ptr<DocState> state GUARDED_BY(mu) PT_GUARDED_BY(mu);
  DiffCalculator calc GUARDED_BY(mu);
  PeerID peer GUARDED_BY(mu);
  bool detached GUARDED_BY(mu) = false;
  TxnSlot txn GUARDED_BY(mu);
  size_t dropped_parked GUARDED_BY(mu) = 0;
  // The list of the last import's inserted changes, emptied, when it was
  // small: an import per remote edit would otherwise allocate and free it
  // each time.
  std::vector<Change> spare_added GUARDED_BY(mu);
  // Where the next transaction starts when nothing changed since the last
  // commit (base = the frontiers that commit left).
  std::optional<TxnStart> after_commit GUARDED_BY(mu);
  // The op buffer of the last committed change when the store folded it
  // into the change before: the next transaction fills it again instead of
  // allocating one.
  std::vector<Op> spare_ops GUARDED_BY(mu);

  // A history that starts at a shallow root keeps the state at that root:
  // as exported (its "fr" the root's frontiers), to rebuild the state and to
  // write it again into later snapshots; and as a store whose map entries
  // stand for writes the retained history no longer holds.
  std::optional<SharedBytes> shallow_root_state GUARDED_BY(mu);
  std::optional<KvWrapper> shallow_root_kv GUARDED_BY(mu);
  // Decoded on first use.
  std::map<ContainerIdx, ContainerWrapper> shallow_root_states GUARDED_BY(mu);

  // Subscribers and what waits to be told to them. Guarded by sub_mu; the
  // callbacks run with no lock held.
  brenvik::AnnotatedMutex sub_mu;
  // Set by the first subscription of any kind that a commit tells: until
  // then a commit has nobody to ask or tell and skips those locks.
  std::atomic<bool> ever_subscribed{false};
  SubscriptionId next_sub GUARDED_BY(sub_mu) = 1;
  SubscriptionId take_sub_id() {
    brenvik::MutexLock g(sub_mu);
    return next_sub++;
  }
  std::vector<DocSub> doc_subs GUARDED_BY(sub_mu);
  std::vector<std::pair<SubscriptionId, LocalUpdateCallback>> update_subs GUARDED_BY(sub_mu);
  std::deque<DocEvent> event_queue GUARDED_BY(sub_mu);
  std::deque<Bytes> update_queue GUARDED_BY(sub_mu);
  bool emitting GUARDED_BY(sub_mu) = false;
  QueuedSubscribers<PreCommitPayload> pre_commit_subs;
  QueuedSubscribers<PeerID> first_commit_subs;
  QueuedSubscribers<ID> peer_change_subs;
  // Set (under mu) while pre-commit and first-commit subscribers run: the
  // open transaction must stay as they were shown it.
  bool committing GUARDED_BY(mu) = false;
  // The peer id an import renewed, told to peer-id-change subscribers once
  // the lock is released.
  std::optional<ID> renewed_peer GUARDED_BY(mu);

  // ---- under mu ----

  ContainerIdx container(const ContainerID& id) REQUIRES(mu) {
    ContainerIdx idx = arena.register_container(id);
    return idx;
  }

  KesuResult<void> open_txn() REQUIRES(mu) {
    if (committing)
      return Err(KesuError::with_text(KesuErrorKind::TransactionError,
                                      "Cannot edit while the transaction is being committed"));
    if (txn) return {};
    if (detached)
      return Err(KesuError::with_text(KesuErrorKind::TransactionError,
                                      "The document is checked out to an older version; call "
                                      "checkout_to_latest before editing."));
    const Frontiers& base = state->frontiers();
    Counter counter = 0;
    Lamport lamport = 0;
    int64_t floor = 0;
    const ID* at = base.as_single();
    if (after_commit && after_commit->peer == peer && at && *at == after_commit->base) {
      // Nothing arrived since this replica's last commit: its ends hold.
      counter = after_commit->next_counter;
      lamport = after_commit->next_lamport;
      floor = after_commit->timestamp_floor;
    } else {
      auto st = oplog->local_txn_start(base, peer, false);
      if (!st.ok()) return Err(std::move(st).error());
      counter = st->counter;
      lamport = st->lamport;
      floor = st->latest_timestamp;
    }
    Txn& t = txn.emplace();
    // A buffer a large transaction grew is not kept. (The new transaction's
    // buffer is empty: a swap hands the spare over.)
    if (spare_ops.capacity() <= 64)
      t.ops.swap(spare_ops);
    else
      spare_ops = std::vector<Op>();
    t.peer = peer;
    if (at)
      t.base.set_single(*at);
    else
      t.base = base;
    t.first_counter = t.next_counter = counter;
    t.first_lamport = t.next_lamport = lamport;
    t.timestamp_floor = floor;
    // Only recorded events are grouped by origin: without them there is
    // nothing to close before the transaction.
    if (state->is_recording()) state->pre_txn(InternalString(), TriggerKind::Local);
    state->set_in_txn(true);
    return {};
  }

  // Records and applies one local operation. `values` are a list insert's
  // values; `make_event` builds what subscribers are told (only called
  // while events are recorded).
  template <typename MakeEvent>
  KesuResult<void> apply_local(ContainerIdx idx, OpContent content, std::vector<KesuValue> values,
                               MakeEvent make_event) REQUIRES(mu) {
    if (auto r = begin_local(idx); !r.ok()) return r;
    if (auto* li = std::get_if<ListInsertOp>(&content)) {
      if (values.empty()) return {};
      auto [s, e] = arena.alloc_values(values);
      li->start = s;
      li->end = e;
    }
    return record_local(
        idx, std::move(content),
        [&](IdFull id, OpContent& c)
            REQUIRES(mu) { return state->apply_local_op(id, idx, c, std::move(values)); },
        make_event);
  }

  // Opens the transaction for an edit of `idx`; refused when the container
  // is deleted. Inlined: every keystroke passes here.
  [[gnu::always_inline]] KesuResult<void> begin_local(ContainerIdx idx) REQUIRES(mu) {
    if (auto r = open_txn(); !r.ok()) return r;
    if (state->is_deleted(idx)) {
      auto id = arena.idx_to_id(idx);
      return Err(KesuError::container_deleted(id ? *id : ContainerID()));
    }
    return {};
  }

  // The atoms an op's content covers, read from the content's own type.
  static uint32_t atom_len_of(const OpContent& c) { return content_atom_len(c); }
  static uint32_t atom_len_of(const TextInsertOp& c) { return c.unicode_len; }
  static uint32_t atom_len_of(const DeleteOp& c) { return delete_atom_len(c); }

  // The rest of apply_local once the transaction is open: `apply(id,
  // content)` changes the state, then the op is recorded. `Content` is
  // OpContent or, for the text keystrokes, the op's own type (TextInsertOp,
  // DeleteOp): the op is then built straight into the transaction, with no
  // variant to move and destroy on the way.
  template <typename Content, typename Apply, typename MakeEvent>
  KesuResult<void> record_local(ContainerIdx idx, Content content, Apply apply,
                                MakeEvent make_event) REQUIRES(mu) {
    Txn& t = *txn;
    const uint32_t len = atom_len_of(content);
    if (len == 0) return {};
    // While a transaction is open nothing else moves the history's end for
    // its peer: that end is still the transaction's first counter.
    if (t.ops.empty() && t.first_counter <= 0) t.first_edit_of_peer = true;
    // A style's end op only closes what its start op marked: no event.
    bool silent = false;
    if constexpr (std::is_same_v<Content, OpContent>)
      silent = std::holds_alternative<StyleEndOp>(content);
    if (auto r = apply(IdFull{t.peer, t.next_lamport, t.next_counter}, content); !r.ok()) return r;
    oplog->dag().update_pending_txn(t.peer, t.first_counter,
                                    uint64_t(t.next_counter - t.first_counter) + len,
                                    t.first_lamport, t.base);
    const Counter op_counter = t.next_counter;
    t.next_counter = Counter(t.next_counter + int32_t(len));
    t.next_lamport = Lamport(t.next_lamport + len);
    state->set_frontiers_single(ID{t.peer, Counter(t.next_counter - 1)});
    // A transaction's first op has nothing to merge into: built in place.
    if (t.ops.empty())
      t.ops.emplace_back(op_counter, idx, std::move(content));
    else
      push_op(t.ops, Op{op_counter, idx, std::move(content)});
    if (state->is_recording() && !silent) {
      ContainerDiffEntry e;
      e.idx = idx;
      e.diff_mode = DiffMode::Linear;
      e.event = make_event();
      t.events.push_back(std::move(e));
    }
    return {};
  }

  // The timestamp a commit of `t` with `o` records, before any amendment.
  int64_t commit_timestamp(const CommitOptions& o, const Txn& t) const REQUIRES(mu) {
    int64_t ts = 0;
    if (o.timestamp)
      ts = *o.timestamp;
    else if (opts.clock_ms)
      ts = stamp_seconds_from_millis(opts.clock_ms());
    return std::max(ts, t.timestamp_floor);
  }

  // What pre-commit subscribers are shown of the open transaction.
  ChangeSummary summarize(const CommitOptions& o) const REQUIRES(mu) {
    const Txn& t = *txn;
    ChangeSummary s;
    s.id = ID{t.peer, t.first_counter};
    s.lamport = t.first_lamport;
    s.timestamp = commit_timestamp(o, t);
    s.message = o.message;
    s.deps = t.base;
    s.len = uint32_t(t.next_counter - t.first_counter);
    return s;
  }

  // Commits the open transaction; the committed change's blob goes to
  // `updates` when somebody listens for local updates. `amend`: what
  // pre-commit subscribers changed.
  void commit(const CommitOptions& o, std::vector<Bytes>* updates,
              const ChangeAmendment* amend = nullptr) REQUIRES(mu) {
    if (!txn) return;
    Txn& t = *txn;
    if (t.ops.empty()) {
      txn.reset();
      state->set_in_txn(false);
      return;
    }
    int64_t ts = commit_timestamp(o, t);
    // Read where it is: the change copies it once, when there is one.
    const std::optional<std::string>* message = &o.message;
    if (amend && amend->message) message = &amend->message;
    if (amend && amend->timestamp) ts = *amend->timestamp;
    const PeerID txn_peer = t.peer;
    const Counter next_counter = t.next_counter;
    const Lamport next_lamport = t.next_lamport;
    // The transaction goes when the commit ends, however it ends; its
    // events are handed on from it in place.
    struct CloseTxn {
      TxnSlot& txn;
      ~CloseTxn() { txn.reset(); }
    } close_txn{txn};
    Change& c = t.change;
    c.id = ID{t.peer, t.first_counter};
    c.lamport = t.first_lamport;
    c.timestamp = ts;
    c.message = *message ? std::make_shared<const std::string>(**message) : nullptr;
    if (updates) {
      // The change read in place: no copy of its ops for the encoder.
      const Change* const one[] = {&c};
      auto blob = write_export_blob(EncodeMode::FastUpdates, 64, [&](Bytes& out) {
        write_updates_block(out, encode_change_block(ChangeRun(one, 1), arena));
        return KesuResult<void>();
      });
      if (blob.ok()) updates->push_back(std::move(blob).value());
    }
    // The ops run from the first counter to the next one without a gap.
    oplog->insert_new_change(std::move(c), uint32_t(next_counter - t.first_counter), true,
                             &spare_ops);
    state->set_in_txn(false);
    // Each op of the transaction left the state at its last id already.
    const ID last{txn_peer, Counter(next_counter - 1)};
    if (const ID* at = state->frontiers().as_single(); !at || !(*at == last))
      state->set_frontiers_single(last);
    if (!after_commit) after_commit.emplace();
    after_commit->peer = txn_peer;
    after_commit->base = last;
    after_commit->next_counter = next_counter;
    after_commit->next_lamport = next_lamport;
    after_commit->timestamp_floor = ts;
    if (state->is_recording() && !t.events.empty()) {
      InternalString origin(o.origin);
      state->pre_txn(origin, TriggerKind::Local);
      state->record_diff(
          DocStateDiff{origin, TriggerKind::Local, std::move(t.events), oplog->dag().frontiers()});
    }
  }

  // The state, leaving out empty containers that no live path reaches:
  // whether a replica holds one depends on the order it learned of them.
  SharedBytes export_state() REQUIRES(mu) {
    return state->store().export_state_without(
        state->frontiers(), [&](ContainerIdx idx, const ContainerState& s) REQUIRES(mu) {
          return state_is_empty(s) && state->is_deleted(idx);
        });
  }

  // The state as a shallow export's state part over the root's state
  // `root`: only the entries whose bytes differ from the root's. An empty
  // container no live path reaches is still written when the root holds
  // it, so that the importer does not take the root's entry for it.
  SharedBytes export_state_over(const KvWrapper& root) REQUIRES(mu) {
    return state->store().export_state_over(
        state->frontiers(),
        [&](ContainerIdx idx, const ContainerState& s) REQUIRES(mu) {
          if (!state_is_empty(s) || !state->is_deleted(idx)) return false;
          auto id = arena.idx_to_id(idx);
          return !id || !root.get(id->to_bytes());
        },
        root);
  }

  bool wants_updates() {
    brenvik::MutexLock g(sub_mu);
    return !update_subs.empty();
  }

  std::vector<DocEvent> take_events() REQUIRES(mu) {
    if (!state->is_recording()) return {};
    state->convert_recorded_diffs();
    return state->take_events();
  }

  bool state_vv_is(const VersionVector& v) REQUIRES(mu) {
    auto s = oplog->dag().frontiers_to_vv(state->frontiers());
    return s && *s == v;
  }

  // Moves the state to `to`, recording events with `trigger`. `added`, when
  // given, are exactly the changes between the state's version, `state_vv`,
  // and `to`.
  KesuResult<void> move_state(const VersionVector& to_vv, const Frontiers& to, TriggerKind trigger,
                              const char* origin, const std::vector<Change>* added = nullptr,
                              const VersionVector* state_vv = nullptr) REQUIRES(mu) {
    std::optional<VersionVector> found;
    if (!state_vv) {
      found = oplog->dag().frontiers_to_vv(state->frontiers());
      if (found) state_vv = &*found;
    }
    const VersionVector* from_vv = state_vv;
    if (!from_vv)
      return Err(KesuError::with_text(KesuErrorKind::NotFoundError,
                                      "Cannot find the current state version"));
    if (*from_vv == to_vv) {
      state->set_frontiers(to);
      return {};
    }
    DiffMode mode = DiffMode::Import;
    std::vector<ContainerDiffEntry> entries;
    // Broken peer data may surface only here, as a broken invariant of the
    // replay or of a state: it is an error of this call, never the end of
    // the engine.
    try {
      if (added)
        entries = calc.calc_added(*oplog, *from_vv, to_vv, *added);
      else
        entries = calc.calc(*oplog, *from_vv, state->frontiers(), to_vv, to, &mode);
      state->pre_txn(InternalString(origin), trigger);
      return state->apply_diff(
          DocStateDiff{InternalString(origin), trigger, std::move(entries), to}, mode);
    } catch (const std::logic_error& e) {
      calc.reset();
      return Err(KesuError::unknown(std::string("diff failed: ") + e.what()));
    }
  }

  // Applies changes that extend the state's version along one chain
  // straight to the state; the trackers catch up when a diff needs them.
  KesuResult<void> apply_linear(const std::vector<Change>& added) REQUIRES(mu) {
    try {
      if (auto r = apply_linear_extension(*state, arena, added); !r.ok()) return r;
    } catch (const std::logic_error& e) {
      return Err(KesuError::unknown(std::string("linear import failed: ") + e.what()));
    }
    state->set_frontiers(Frontiers(added.back().id_last()));
    return {};
  }

  // The first move or set of `c` (already in the history, so that it may
  // name an element its own earlier ops inserted) that names no element of
  // its movable list: a list item held by no element would make every read
  // of the list fail. An element inserted before the shallow root is one the
  // root's state holds. None when every such op names an element.
  std::optional<ID> op_naming_no_element(const Change& c) REQUIRES(mu) {
    for (const Op& op : c.ops) {
      if (op.container.type().kind() != ContainerType::Kind::MovableList) continue;
      const IdLp* elem = nullptr;
      if (const auto* mv = std::get_if<ListMoveOp>(&op.content))
        elem = &mv->elem_id;
      else if (const auto* set = std::get_if<ListSetOp>(&op.content))
        elem = &set->elem_id;
      if (!elem) continue;
      // An element comes before every op that moves or sets it.
      const Lamport at = Lamport(c.lamport + uint32_t(op.counter - c.id.counter));
      if (elem->lamport < at) {
        if (oplog->holds_list_element(op.container, *elem)) continue;
        if (const ContainerState* root = root_state_of(op.container)) {
          const auto* m = std::get_if<MovableListState>(root);
          if (m && m->element(*elem)) continue;
        }
      }
      return ID{c.id.peer, op.counter};
    }
    return std::nullopt;
  }

  // After a failed state change: the state is built anew from the history
  // at `version` (its events are dropped: subscribers saw the old state),
  // starting from the shallow root's state when the history has one.
  void rebuild_state(const Frontiers& version) REQUIRES(mu) {
    bool recording = state->is_recording();
    state = new_state();
    calc.reset();
    after_commit.reset();
    if (shallow_root_state) {
      if (!state->store().decode(*shallow_root_state).ok() ||
          !state->store().register_roots_from_kv().ok())
        return;
      state->set_frontiers(oplog->dag().shallow_root_frontiers());
    }
    auto vv = oplog->dag().frontiers_to_vv(version);
    if (vv) (void)move_state(*vv, version, TriggerKind::Import, "");
    if (recording) state->set_recording(true);
  }

  // A container's state at the shallow root; none when the history is
  // complete, the container had no state there or its entry is unreadable.
  const ContainerState* root_state_of(ContainerIdx idx) REQUIRES(mu) {
    if (!shallow_root_state) return nullptr;
    if (!shallow_root_kv) {
      // Opened on the first diff that needs it: most documents never do.
      KvWrapper kv(std::make_unique<MemKvStore>());
      if (!kv.import_all(*shallow_root_state).ok()) return nullptr;
      shallow_root_kv = std::move(kv);
    }
    auto it = shallow_root_states.find(idx);
    if (it == shallow_root_states.end()) {
      auto id = arena.idx_to_id(idx);
      if (!id) return nullptr;
      auto bytes = shallow_root_kv->get(id->to_bytes());
      if (!bytes) return nullptr;
      auto w = ContainerWrapper::from_bytes(*bytes);
      if (!w.ok() || !w->decode_state(idx).ok()) return nullptr;
      it = shallow_root_states.emplace(idx, std::move(w).value()).first;
    }
    return &it->second.state();
  }

  void forget_shallow_root() REQUIRES(mu) {
    shallow_root_state.reset();
    shallow_root_kv.reset();
    shallow_root_states.clear();
  }

  // Import (under mu).
  bool can_take_snapshot() const REQUIRES(mu);
  KesuResult<ImportStatus> import_blob(ByteView blob) REQUIRES(mu);
  KesuResult<ImportStatus> import_snapshot_parts(SnapshotParts parts) REQUIRES(mu);
  // `cp`: the arena before the changes were decoded (restored on failure).
  // Whether some new change of `changes` can go in at once (its dependencies
  // are known), and whether some new one depends on trimmed history.
  std::pair<bool, bool> classify_import(const std::vector<Change>& changes) const REQUIRES(mu);
  // The root containers written by the changes that an import of `changes`
  // will park (known ones, ones on trimmed history and ones whose
  // dependencies are known are skipped); mergeable children are not roots.
  std::vector<ContainerID> roots_touched_by_unready(const std::vector<Change>& changes) const
      REQUIRES(mu);
  KesuResult<ImportStatus> import_changes(std::vector<Change> changes, const ArenaCheckpoint& cp)
      REQUIRES(mu);

  // Export (under mu; the caller has committed).
  ExportResult export_blob(const ExportMode& mode) REQUIRES(mu);
  ExportResult export_snapshot_blob() REQUIRES(mu);
  ExportResult export_snapshot_at(const Frontiers& version) REQUIRES(mu);
  // ShallowSnapshot at `target`, or with `state_only` StateOnly at it.
  ExportResult export_shallow(const Frontiers& target, bool state_only) REQUIRES(mu);
  // The binary ids of the containers, in byte order.
  std::set<Bytes, BytesLess> container_keys_ordered(
      const std::unordered_set<ContainerIdx>& set) const REQUIRES(mu);
  std::optional<KesuEncodeError> collect_alive_keys(std::set<Bytes, BytesLess>& keys) REQUIRES(mu);
  SharedBytes export_state_keys(const std::set<Bytes, BytesLess>& keys, const KvWrapper* base,
                                const Frontiers& version) REQUIRES(mu);
  // Where a shallow export of `f` starts its retained history.
  Frontiers shallow_root_start(Frontiers f) const REQUIRES(mu);
  Frontiers clamp_to_shallow_root(const Frontiers& f) const REQUIRES(mu);
  bool is_shallow() const REQUIRES(mu) {
    return !oplog->dag().shallow_root_frontiers().empty() ||
           oplog->dag().shallow_start_vv().size() != 0;
  }
  ExportResult write_snapshot_blob(ByteView log, ByteView st) REQUIRES(mu);
  KesuResult<void> write_updates(Bytes& out, const VersionVector& from,
                                 const VersionVector* to = nullptr) REQUIRES(mu);
  KesuResult<void> write_updates_in_range(Bytes& out, const std::vector<IdSpan>& spans)
      REQUIRES(mu);
  KesuResult<void> write_span_blocks(Bytes& out, IdSpan span) REQUIRES(mu);
  // The debug rendering of `f` when it cannot be exported, else none.
  std::optional<std::string> check_frontiers_exportable(const Frontiers& f) const REQUIRES(mu);
  // Moves the state to `to`, dropping the events of the move.
  KesuResult<void> move_quietly(const Frontiers& to) REQUIRES(mu);

  // ---- emission (no engine lock held) ----

  void emit(std::vector<DocEvent> events, std::vector<Bytes> updates) {
    if (events.empty() && updates.empty()) {
      // Nothing new; only a queue left by a callback's own commit waits.
      brenvik::MutexLock g(sub_mu);
      if (emitting || (event_queue.empty() && update_queue.empty())) return;
    }
    {
      brenvik::MutexLock g(sub_mu);
      for (auto& e : events) event_queue.push_back(std::move(e));
      for (auto& u : updates) update_queue.push_back(std::move(u));
      // A callback that edits and commits lands here again: its batch is
      // queued and delivered after the current one, by the outer loop.
      if (emitting) return;
      emitting = true;
    }
    for (;;) {
      std::optional<DocEvent> ev;
      std::optional<Bytes> up;
      std::vector<DocSub> subs;
      std::vector<std::pair<SubscriptionId, LocalUpdateCallback>> usubs;
      {
        brenvik::MutexLock g(sub_mu);
        if (!event_queue.empty()) {
          ev = std::move(event_queue.front());
          event_queue.pop_front();
          subs = doc_subs;
        } else if (!update_queue.empty()) {
          up = std::move(update_queue.front());
          update_queue.pop_front();
          usubs = update_subs;
        } else {
          emitting = false;
          return;
        }
      }
      std::vector<SubscriptionId> done;
      if (ev) {
        for (const auto& s : subs) {
          SubscriberEvent se;
          se.batch = &*ev;
          if (s.target) se.target = arena.idx_to_id(*s.target);
          for (const auto& ce : ev->events)
            if (!s.target || is_under(ce.idx, *s.target)) se.events.push_back(&ce);
          if (se.events.empty()) continue;
          if (!s.cb(se)) done.push_back(s.id);
        }
      } else {
        for (const auto& [id, cb] : usubs)
          if (!cb(*up)) done.push_back(id);
      }
      if (!done.empty()) {
        brenvik::MutexLock g(sub_mu);
        for (SubscriptionId id : done) remove_sub(id);
      }
    }
  }

  bool is_under(ContainerIdx c, ContainerIdx target) {
    for (int guard = 0; guard < 1 << 16; ++guard) {
      if (c == target) return true;
      auto p = arena.get_parent(c);
      if (!p || !*p) return false;
      c = **p;
    }
    return false;
  }

  void remove_sub(SubscriptionId id) REQUIRES(sub_mu) {
    std::erase_if(doc_subs, [&](const DocSub& s) { return s.id == id; });
    std::erase_if(update_subs, [&](const auto& s) { return s.first == id; });
    pre_commit_subs.remove(id);
    first_commit_subs.remove(id);
    peer_change_subs.remove(id);
  }
};

// ---- import and export --------------------------------------------------------------

std::string frontiers_debug(const Frontiers& f) {
  std::string out = "Frontiers([";
  bool first = true;
  for (ID id : f.to_sorted_vec()) {
    if (!first) out += ", ";
    first = false;
    out += id.to_string();
  }
  return out + "])";
}

// The span's history cut to [lo, hi), as block records. A stored block that
// lies wholly inside the range is copied as it is, without parsing or
// re-encoding it; the changes of the others are cut and re-packed.
KesuResult<void> DocInner::write_span_blocks(Bytes& out, IdSpan span) {
  auto pieces = oplog->change_store().span_pieces_strict(span);
  if (!pieces.ok()) return Err(std::move(pieces).error());
  const Counter lo = span.counter.start, hi = span.counter.end;
  // The run points at the store's changes (held by the pieces); the range
  // may cut the first and the last of them.
  SmallVector<const Change*, 8> run;
  uint32_t first_from = 0, last_to = 0;
  auto flush = [&] {
    if (run.empty()) return;
    write_change_blocks(out, ChangeRun(run.data(), run.size()).cut(first_from, last_to), arena);
    run.clear();
  };
  for (const auto& piece : *pieces) {
    if (piece.block) {
      flush();
      write_updates_block(out, piece.block->view());
      continue;
    }
    for (const Change& c : piece.changes()) {
      const auto [from, to] = cut_bounds(c, lo, hi);
      if (from >= to) continue;
      if (run.empty()) first_from = uint32_t(from);
      last_to = uint32_t(to);
      run.emplace_back(&c);
    }
  }
  flush();
  return {};
}

KesuResult<void> DocInner::write_updates(Bytes& out, const VersionVector& from,
                                         const VersionVector* to) {
  const VersionVector& shallow = oplog->dag().shallow_start_vv();
  const bool has_shallow = shallow.size() != 0;  // looked up only when there is one
  auto write_peer = [&](PeerID peer, Counter end) REQUIRES(mu) -> KesuResult<void> {
    const Counter lo = std::max<Counter>(0, from.get(peer));
    const Counter start = has_shallow ? std::max(lo, shallow.get(peer)) : lo;
    if (start >= end) return {};
    return write_span_blocks(out, IdSpan{peer, {start, end}});
  };
  // A range of one peer (an exchange of the changes another replica lacks)
  // needs neither a walk over every peer of the history nor a lookup each.
  if (to && to->size() == 1) {
    const auto& [peer, end] = *to->entries().begin();
    return write_peer(peer, std::min(end, oplog->dag().vv().get(peer)));
  }
  for (auto [peer, end] : oplog->dag().vv().entries()) {
    if (to) end = std::min(end, to->get(peer));
    if (auto r = write_peer(peer, end); !r.ok()) return r;
  }
  return {};
}

KesuResult<void> DocInner::write_updates_in_range(Bytes& out, const std::vector<IdSpan>& spans) {
  for (const IdSpan& s : spans) {
    // A reversed span names the counters from end + 1 to start.
    int64_t lo = s.counter.start, hi = s.counter.end;
    if (hi < lo) {
      lo = int64_t(s.counter.end) + 1;
      hi = int64_t(s.counter.start) + 1;
    }
    if (hi <= 0 || lo >= hi) continue;
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, oplog->dag().vv().get(s.peer));
    if (lo >= hi) continue;
    if (auto r = write_span_blocks(out, IdSpan{s.peer, {Counter(lo), Counter(hi)}}); !r.ok())
      return r;
  }
  return {};
}

KesuResult<void> DocInner::move_quietly(const Frontiers& to) {
  if (state->frontiers() == to) return {};
  auto vv = oplog->dag().frontiers_to_vv(to);
  if (!vv)
    return Err(
        KesuError::with_text(KesuErrorKind::NotFoundError, "Cannot find the specified version"));
  auto r = move_state(*vv, to, TriggerKind::Checkout, "checkout");
  (void)take_events();
  return r;
}

std::optional<std::string> DocInner::check_frontiers_exportable(const Frontiers& f) const {
  const VersionVector& vv = oplog->dag().vv();
  for (ID id : f.to_sorted_vec()) {
    const auto& e = vv.entries();
    auto it = e.find(id.peer);
    if (id.counter < 0 || it == e.end() || id.counter >= it->second) return frontiers_debug(f);
  }
  if (oplog->dag().is_before_shallow_root(f)) return frontiers_debug(f);
  return std::nullopt;
}

Frontiers DocInner::clamp_to_shallow_root(const Frontiers& f) const {
  const AppDag& dag = oplog->dag();
  const Frontiers& root = dag.shallow_root_frontiers();
  if (root.empty()) return f;
  auto vv = dag.frontiers_to_vv(f);
  if (!vv) return root;
  auto root_vv = dag.frontiers_to_vv(root);
  if (root_vv && vv_partial_cmp(*vv, *root_vv) == VvOrder::Less) return root;
  return f;
}

Frontiers DocInner::shallow_root_start(Frontiers f) const {
  // Heads are reduced pair by pair to their common ancestors until fewer
  // than two remain, halving the work each pass. Every head must descend
  // from the root, else its changes would be built on trimmed history:
  // where two results name one peer, the earlier op is kept (a peer's ops
  // form one chain, so it lies below both), and a pair without a common
  // past leaves no root at all.
  const AppDag& dag = oplog->dag();
  while (f.size() >= 2) {
    const auto ids = f.to_sorted_vec();
    std::map<PeerID, Counter> earliest;
    auto keep = [&](ID id) {
      auto [it, fresh] = earliest.try_emplace(id.peer, id.counter);
      if (!fresh) it->second = std::min(it->second, id.counter);
    };
    for (size_t i = 0; i + 1 < ids.size(); i += 2) {
      const Frontiers common =
          dag.find_common_ancestors(Frontiers(ids[i]), Frontiers(ids[i + 1])).first;
      // Two heads without a common past: neither has the other heads'
      // past, so the history is kept whole.
      if (common.empty()) return clamp_to_shallow_root(Frontiers());
      common.for_each(keep);
    }
    if (ids.size() % 2 == 1) keep(ids.back());
    Frontiers next;
    for (const auto& [peer, counter] : earliest) next.push(ID{peer, counter});
    if (next == f) return clamp_to_shallow_root(next);
    f = std::move(next);
  }
  // A root on the start of a style mark moves one op on, to its end op: a
  // history that kept the end without the start could not place it.
  Frontiers moved;
  for (ID id : f.to_sorted_vec()) {
    if (auto ref = oplog->change_store().get_block(id)) {
      const Change& c = ref->change();
      const Op& op = c.ops[op_index_at(c, id.counter)];
      if (std::holds_alternative<StyleStartOp>(op.content) &&
          id.counter < std::numeric_limits<Counter>::max())
        id.counter += 1;
    }
    moved.push(id);
  }
  return clamp_to_shallow_root(moved);
}

std::set<Bytes, BytesLess> DocInner::container_keys_ordered(
    const std::unordered_set<ContainerIdx>& set) const {
  std::set<Bytes, BytesLess> keys;
  for (ContainerIdx idx : set) {
    auto id = arena.idx_to_id(idx);
    if (!id) invariant_failed("container index without id");
    keys.insert(id->to_bytes());
  }
  return keys;
}

// The alive containers made present, their keys gathered into `keys`;
// UnknownContainer when one of them is of a kind this build cannot encode.
std::optional<KesuEncodeError> DocInner::collect_alive_keys(std::set<Bytes, BytesLess>& keys) {
  auto alive = state->alive_containers();
  if (!alive.ok()) return KesuEncodeError::from(alive.error());
  for (ContainerIdx idx : **alive)
    if (idx.type().is_unknown()) return KesuEncodeError::of(KesuEncodeErrorKind::UnknownContainer);
  keys.merge(container_keys_ordered(**alive));
  return std::nullopt;
}

// The state store's entries whose keys are in `keys`, leaving out those
// `base` holds with the same bytes, with `version` under "fr".
SharedBytes DocInner::export_state_keys(const std::set<Bytes, BytesLess>& keys,
                                        const KvWrapper* base, const Frontiers& version) {
  state->store().encode_into_kv();
  const std::vector<KvPair> pairs = state->store().kv().scan_all();
  KvWrapper out(std::make_unique<MemKvStore>());
  out.with_store([&](KvStore& dst) {
    for (const auto& pair : pairs) {
      if (keys.count(ByteView(pair.key)) == 0) continue;
      if (base) {
        auto in_base = base->get(pair.key.view());
        if (in_base && *in_base == pair.value) continue;
      }
      dst.set(pair.key, pair.value);
    }
  });
  out.set_frontiers(SharedBytes::from_vector(version.encode()));
  return out.export_all();
}

ExportResult DocInner::export_shallow(const Frontiers& target, bool state_only) {
  const std::string mode_name =
      state_only ? "export_state_only_snapshot" : "export_shallow_snapshot";
  const AppDag& dag = oplog->dag();
  const Frontiers root = shallow_root_start(target);
  auto root_vv = dag.frontiers_to_vv(root);
  if (!root_vv)
    return Err(KesuEncodeError::of(KesuEncodeErrorKind::FrontiersNotFound,
                                   mode_name + ": unreachable frontiers " + frontiers_debug(root)));
  // The ops the root names are themselves kept: the history starts at them.
  VersionVector start = *root_vv;
  root.for_each([&](ID id) { start.set(id.peer, id.counter); });
  const Frontiers latest = dag.frontiers();
  VersionVector end_vv = dag.vv();
  Frontiers end_f = latest;
  if (state_only) {
    auto v = dag.frontiers_to_vv(target);
    if (!v)
      return Err(
          KesuEncodeError::of(KesuEncodeErrorKind::FrontiersNotFound,
                              mode_name + ": unreachable frontiers " + frontiers_debug(target)));
    end_vv = std::move(*v);
    end_f = target;
  }
  auto log = oplog->change_store().export_from(start, root, end_vv, end_f);
  if (!log.ok()) return Err(KesuEncodeError::from(log.error()));
  int64_t ops = 0;
  for (const auto& [peer, end] : dag.vv().entries())
    ops += std::max<int64_t>(0, int64_t(end) - std::max<int64_t>(0, start.get(peer)));
  // Up to this many ops the importer replays them from the root's state
  // instead of reading a state part.
  constexpr int64_t kReplayedOpsLimit = 256;
  const bool with_state = state_only || ops > kReplayedOpsLimit;

  const Frontiers shown = state->frontiers();
  const bool was_detached = detached;
  std::optional<KesuEncodeError> failure;
  auto move_or_fail = [&](const Frontiers& to) REQUIRES(mu) {
    if (failure) return false;
    if (auto r = move_quietly(to); !r.ok()) failure = KesuEncodeError::from(r.error());
    return !failure;
  };
  // The keys of the entries both parts keep, and the root's state store.
  std::set<Bytes, BytesLess> keys;
  KvWrapper root_kv(std::make_unique<MemKvStore>());
  std::optional<SharedBytes> reused_root;
  if (!state_only && shallow_root_state && root == dag.shallow_root_frontiers() &&
      shown == latest) {
    // The root this document was loaded at: its stored state is the root
    // part, without a checkout.
    reused_root = *shallow_root_state;
    if (with_state) {
      if (auto r = root_kv.import_all(*reused_root); !r.ok())
        failure = KesuEncodeError::of(KesuEncodeErrorKind::InternalError,
                                      located_message("shallow root state: " + r.error()));
      for (const auto& pair : root_kv.scan_all()) {
        if (failure) continue;
        auto id = ContainerID::from_bytes(pair.key.view());
        if (!id.ok()) continue;  // "fr"
        if (id->container_type().is_unknown())
          failure = KesuEncodeError::of(KesuEncodeErrorKind::UnknownContainer);
        keys.insert(Bytes(pair.key.view().begin(), pair.key.view().end()));
      }
    }
  } else if (move_or_fail(root)) {
    if (auto e = collect_alive_keys(keys))
      failure = std::move(e);
    else if (auto r = root_kv.import_all(export_state_keys(keys, nullptr, root)); !r.ok())
      failure = KesuEncodeError::of(KesuEncodeErrorKind::InternalError,
                                    located_message("shallow root state: " + r.error()));
    (void)move_or_fail(end_f);
  }
  std::optional<SharedBytes> state_part;
  if (with_state && !failure) {
    std::set<Bytes, BytesLess> ignored;
    if (auto alive = state->alive_containers(); !alive.ok())
      failure = KesuEncodeError::from(alive.error());
    // Every container the document knows, but one named like a root op.
    for (size_t slot = 0; !failure && slot < arena.container_count(); ++slot) {
      auto id = arena.idx_to_id(ContainerIdx::from_raw(uint32_t(slot)));
      if (!id) continue;
      if (const auto* n = id->as_normal(); n && root.contains(ID{n->peer, n->counter})) continue;
      keys.insert(id->to_bytes());
    }
    if (!failure) state_part = export_state_keys(keys, &root_kv, state->frontiers());
  }
  SharedBytes root_part;
  if (!failure) {
    if (reused_root && !with_state) {
      root_part = *reused_root;
    } else {
      root_kv.retain_keys(keys);
      root_kv.set_frontiers(SharedBytes::from_vector(root.encode()));
      root_part = root_kv.export_all();
    }
  }
  auto back = move_quietly(shown);
  if (back.ok() && !was_detached) detached = false;
  if (failure) return Err(std::move(*failure));
  if (!back.ok()) return Err(KesuEncodeError::from(back.error()));
  constexpr size_t kMaxPart = 0xFFFFFFFFu;  // each part carries a u32 length
  if (log->size() > kMaxPart || root_part.size() > kMaxPart ||
      (state_part && state_part->size() > kMaxPart))
    return Err(KesuEncodeError::of(KesuEncodeErrorKind::InternalError,
                                   located_message("snapshot length overflow")));
  const size_t state_len = state_part ? state_part->size() : 1;
  auto blob = write_export_blob(EncodeMode::FastSnapshot,
                                34 + log->size() + state_len + root_part.size(), [&](Bytes& out) {
                                  std::optional<ByteView> st;
                                  if (state_part) st = state_part->view();
                                  write_fast_snapshot_body(out, log->view(), st, root_part.view());
                                  return KesuResult<void>();
                                });
  if (!blob.ok()) return Err(KesuEncodeError::from(blob.error()));
  return std::move(blob).value();
}

ExportResult DocInner::export_snapshot_blob() {
  // A history that starts at a shallow root is written as a shallow
  // snapshot at that root.
  if (is_shallow()) return export_shallow(oplog->dag().shallow_root_frontiers(), false);
  const Frontiers shown = state->frontiers();
  const bool was_detached = detached;
  oplog->change_store().flush_meta(oplog->dag().vv(), oplog->dag().frontiers());
  SharedBytes log = oplog->change_store().export_all();
  if (was_detached) {
    if (auto r = move_quietly(oplog->dag().frontiers()); !r.ok())
      return Err(KesuEncodeError::from(r.error()));
  }
  SharedBytes st = export_state();
  if (was_detached) {
    if (auto r = move_quietly(shown); !r.ok()) return Err(KesuEncodeError::from(r.error()));
  }
  return write_snapshot_blob(log.view(), st.view());
}

ExportResult DocInner::write_snapshot_blob(ByteView log, ByteView st) {
  constexpr size_t kMaxPart = 0xFFFFFFFFu;  // each part carries a u32 length
  if (log.size() > kMaxPart || st.size() > kMaxPart)
    return Err(KesuEncodeError::of(KesuEncodeErrorKind::InternalError,
                                   located_message("snapshot length overflow")));
  auto blob =
      write_export_blob(EncodeMode::FastSnapshot, 34 + log.size() + st.size(), [&](Bytes& out) {
        write_fast_snapshot_body(out, log, st, ByteView());
        return KesuResult<void>();
      });
  if (!blob.ok()) return Err(KesuEncodeError::from(blob.error()));
  return std::move(blob).value();
}

ExportResult DocInner::export_snapshot_at(const Frontiers& version) {
  if (shallow_root_state)
    return Err(KesuEncodeError::of(KesuEncodeErrorKind::InternalError,
                                   "Not implemented: fork_at on shallow docs"));
  if (state->in_txn())
    return Err(KesuEncodeError::of(
        KesuEncodeErrorKind::InternalError,
        located_message("encode_snapshot_at: state is unexpectedly still in a transaction")));
  auto vv = oplog->dag().frontiers_to_vv(version);
  if (!vv)
    return Err(KesuEncodeError::of(
        KesuEncodeErrorKind::FrontiersNotFound,
        "frontiers: " + frontiers_debug(version) + " when export in SnapshotAt mode"));
  auto shrunk = oplog->dag().shrink_frontiers(version);
  if (!shrunk.ok()) return Err(KesuEncodeError::from(shrunk.error()));
  // The history up to the version, re-packed into a store of its own.
  ChangeStore cut(arena, merge_window);
  const VersionVector shallow = oplog->dag().shallow_start_vv();
  for (const auto& [peer, end] : vv->entries()) {
    const Counter start = std::max<Counter>(0, shallow.get(peer));
    if (start >= end) continue;
    auto refs = oplog->change_store().changes_in_span_strict(IdSpan{peer, {start, end}});
    if (!refs.ok()) return Err(KesuEncodeError::from(refs.error()));
    for (const auto& ref : *refs)
      if (auto c = cut_change(ref.change(), start, end))
        if (auto r = cut.insert_change(std::move(*c), true, false); !r.ok())
          return Err(KesuEncodeError::from(r.error()));
  }
  cut.flush_meta(*vv, *shrunk);
  SharedBytes log = cut.export_all();
  // A history with a shallow start needs the root's state, which a
  // document without a shallow-root store lacks.
  if (oplog->dag().shallow_start_vv().size() != 0)
    return Err(KesuEncodeError::of(
        KesuEncodeErrorKind::InternalError,
        located_message("encode_snapshot_at: shallow oplog is missing shallow root frontiers")));
  const Frontiers shown = state->frontiers();
  const bool was_detached = detached;
  if (auto r = move_quietly(*shrunk); !r.ok()) {
    (void)move_quietly(shown);
    return Err(KesuEncodeError::from(r.error()));
  }
  std::set<Bytes, BytesLess> keys;
  std::optional<KesuEncodeError> failure = collect_alive_keys(keys);
  SharedBytes st;
  if (!failure) st = export_state_keys(keys, nullptr, state->frontiers());
  auto back = move_quietly(shown);
  if (back.ok() && !was_detached) detached = false;
  if (failure) return Err(std::move(*failure));
  auto blob = write_snapshot_blob(log.view(), st.view());
  if (!blob.ok()) return blob;
  if (!back.ok()) return Err(KesuEncodeError::from(back.error()));
  return blob;
}

ExportResult DocInner::export_blob(const ExportMode& mode) {
  using K = ExportMode::Kind;
  auto updates = [&](const auto& body) -> ExportResult {
    auto blob = write_export_blob(EncodeMode::FastUpdates, kExportHeaderSize, body);
    if (!blob.ok()) return Err(KesuEncodeError::from(blob.error()));
    return std::move(blob).value();
  };
  switch (mode.kind) {
    case K::Snapshot:
      return export_snapshot_blob();
    case K::Updates:
      return updates([&](Bytes& out) REQUIRES(mu) { return write_updates(out, mode.from); });
    case K::UpdatesInRange:
      return updates([&](Bytes& out)
                         REQUIRES(mu) { return write_updates_in_range(out, mode.spans); });
    case K::SnapshotAt:
    case K::ShallowSnapshot:
    case K::StateOnly:
      break;
  }
  const Frontiers target = mode.frontiers ? *mode.frontiers : oplog->dag().frontiers();
  if (auto bad = check_frontiers_exportable(target))
    return Err(KesuEncodeError::of(KesuEncodeErrorKind::FrontiersNotFound, *bad));
  if (mode.kind == K::SnapshotAt) return export_snapshot_at(target);
  return export_shallow(target, mode.kind == K::StateOnly);
}

bool DocInner::can_take_snapshot() const {
  return !detached && !txn && oplog->dag().vv().size() == 0 && arena.container_count() == 0 &&
         oplog->dag().frontiers().empty() && state->frontiers().empty();
}

KesuResult<ImportStatus> DocInner::import_blob(ByteView blob) {
  auto h = parse_export_header(blob, true);
  if (!h.ok()) return Err(std::move(h).error());
  if (h->mode == EncodeMode::OutdatedRle || h->mode == EncodeMode::OutdatedSnapshot)
    return Err(KesuError::of(KesuErrorKind::ImportUnsupportedEncodingMode));
  if (h->mode == EncodeMode::FastSnapshot && can_take_snapshot()) {
    auto parts = split_fast_snapshot(h->mode, h->body);
    if (!parts.ok()) return Err(std::move(parts).error());
    return import_snapshot_parts(std::move(parts).value());
  }
  if (state->in_txn()) return Err(KesuError::of(KesuErrorKind::ImportWhenInTxn));
  ArenaCheckpoint cp = arena.checkpoint();
  auto changes = decode_oplog(*h, oplog->dag().vv(), arena);
  if (!changes.ok()) {
    arena.restore_checkpoint(cp);
    return Err(std::move(changes).error());
  }
  return import_changes(std::move(changes).value(), cp);
}

std::pair<bool, bool> DocInner::classify_import(const std::vector<Change>& changes) const {
  const bool shallow = is_shallow();
  const AppDag& dag = oplog->dag();
  bool ready = false, trimmed = false;
  for (const Change& c : changes) {
    if (int64_t(dag.vv().get(c.id.peer)) >= int64_t(c.id.counter) + c.atom_len()) continue;
    if (shallow && dag.is_on_trimmed_history(c.deps)) {
      trimmed = true;
    } else if (!ready && dag.frontiers_to_next_lamport(c.deps)) {
      ready = true;
    }
    if (ready && (trimmed || !shallow)) break;
  }
  return {ready, trimmed};
}

std::vector<ContainerID> DocInner::roots_touched_by_unready(
    const std::vector<Change>& changes) const {
  const AppDag& dag = oplog->dag();
  const bool shallow = is_shallow();
  std::unordered_set<ContainerID> seen;
  std::vector<ContainerID> roots;
  for (const Change& c : changes) {
    if (int64_t(dag.vv().get(c.id.peer)) >= int64_t(c.id.counter) + c.atom_len()) continue;
    if (shallow && dag.is_on_trimmed_history(c.deps)) continue;
    if (dag.frontiers_to_next_lamport(c.deps)) continue;
    for (const Op& op : c.ops) {
      auto id = arena.idx_to_id(op.container);
      if (!id) throw InternalError("an imported op names an unregistered container");
      if (id->is_root() && !id->is_mergeable_child() && seen.insert(*id).second)
        roots.push_back(*id);
    }
  }
  return roots;
}

KesuResult<ImportStatus> DocInner::import_changes(std::vector<Change> changes,
                                                  const ArenaCheckpoint& cp) {
  if (state->in_txn()) return Err(KesuError::of(KesuErrorKind::ImportWhenInTxn));
  ImportStatus status;
  // A change made on history this document trimmed away cannot be placed:
  // the ops it builds on are gone. The others still go in, and the import
  // reports the trimmed dependency afterwards. When nothing could go in at
  // once (or nothing is applied to a detached state), it is refused whole.
  const bool shallow = is_shallow();
  const auto [has_ready_change, on_trimmed] =
      shallow || !detached ? classify_import(changes) : std::pair{true, false};
  if (on_trimmed && (detached || !has_ready_change)) {
    arena.restore_checkpoint(cp);
    return Err(KesuError::of(KesuErrorKind::ImportUpdatesThatDependsOnOutdatedVersion));
  }
  // Root containers that only changes waiting for a dependency write: they
  // exist (empty) in the state after the import.
  std::vector<ContainerID> unready_roots;
  if (!detached && !has_ready_change) unready_roots = roots_touched_by_unready(changes);
  bool set_aside = false;
  // The usual case, told without asking the graph: the state shows the
  // history's latest version.
  const bool state_at_latest = state->frontiers() == oplog->dag().frontiers();
  std::vector<Change> added = std::move(spare_added);
  added.reserve(changes.size());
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
    // `released`: the change comes out of the parking place.
    auto try_insert = [&](Change& x, bool released) REQUIRES(mu) -> KesuResult<bool> {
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
        }
        if (!oplog->park_pending_change(std::move(x))) ++dropped_parked, ++status.dropped;
        return false;
      }
      // The Lamport a change receives: one past every dependency's, and one
      // past the peer's own previous op (which a well-formed change has in
      // its causal past anyway): a peer's Lamports must grow with its
      // counters, since list elements are named by (peer, Lamport). The
      // Lamport the sender wrote is not trusted; a released change keeps a
      // larger one it carries. That op is looked up once, also when it is
      // among the dependencies.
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
      x.lamport = released ? std::max(x.lamport, expect) : expect;
      const PeerID p = x.id.peer;
      const uint32_t len = x.atom_len();
      const Counter end = Counter(int64_t(x.id.counter) + len);
      extend(status.imported, p, x.id.counter, end);
      added.push_back(x);
      oplog->insert_new_change(std::move(x), len, false, nullptr);
      if (auto bad = op_naming_no_element(added.back()))
        return Err(KesuError::decode("import: the movable-list op " + bad->to_string() +
                                     " names no element of its list"));
      if (!oplog->pending_changes().empty())
        for (auto& released : oplog->take_ready_pending(p, end))
          ready.push_back(std::move(released));
      return true;
    };
    auto refuse = [&](KesuError e) REQUIRES(mu) -> KesuResult<ImportStatus> {
      oplog->abort_import();
      calc.reset();
      return Err(std::move(e));
    };
    for (auto& c : changes) {
      if (auto r = try_insert(c, false); !r.ok()) return refuse(std::move(r).error());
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
  if (!detached) {
    const bool from_before = state_at_latest || state_vv_is(before);
    auto r = from_before && !state->is_recording() && is_linear_extension(state->frontiers(), added)
                 ? apply_linear(added)
                 : move_state(oplog->dag().vv(), oplog->dag().frontiers(), TriggerKind::Import, "",
                              from_before ? &added : nullptr, from_before ? &before : nullptr);
    if (!r.ok()) {
      oplog->abort_import();
      rebuild_state(oplog->dag().frontiers());
      return Err(std::move(r).error());
    }
  }
  oplog->finish_import();
  for (const ContainerID& root : unready_roots)
    if (auto r = state->store().ensure_container(root); !r.ok()) return Err(std::move(r).error());
  if (added.capacity() <= kSpareAddedCapacity) {
    added.clear();
    spare_added = std::move(added);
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

KesuResult<ImportStatus> DocInner::import_snapshot_parts(SnapshotParts parts) {
  // The document must be empty: its history, arena and state.
  if (oplog->dag().vv().size() != 0 || arena.container_count() != 0)
    return Err(KesuError::decode("decode_snapshot: cannot import snapshot into a non-empty doc"));
  if (state->in_txn()) return Err(KesuError::decode("State is in txn"));
  {
    bool empty = !shallow_root_state && state->store().kv().is_empty();
    for (ContainerIdx idx : state->store().loaded()) {
      const ContainerWrapper* e = state->store().loaded_entry(idx);
      if (e && e->is_decoded() && !state_is_empty(e->state())) empty = false;
    }
    if (!empty)
      return Err(KesuError::decode("State is not empty, cannot import snapshot directly"));
  }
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
      for (ContainerIdx idx : state->store().loaded())
        if (auto st = state->store().get_state(idx); !st.ok()) return fail(std::move(st).error());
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

// ---- KesuDoc -------------------------------------------------------------------------

KesuDoc::KesuDoc(DocOptions options) : inner_(std::make_shared<DocInner>(std::move(options))) {}

PeerID KesuDoc::peer_id() const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->peer;
}

KesuResult<void> KesuDoc::set_peer_id(PeerID peer) {
  if (peer == UINT64_MAX)
    return Err(KesuError::with_text(KesuErrorKind::InvalidPeerID, "Invalid peer id"));
  ID next;
  {
    brenvik::MutexLock g(inner_->mu);
    if (inner_->committing || (inner_->txn && !inner_->txn->ops.empty()))
      return Err(KesuError::with_text(KesuErrorKind::TransactionError,
                                      "Cannot change peer id during transaction"));
    if (inner_->txn) {
      inner_->state->set_in_txn(false);
      inner_->txn.reset();
    }
    inner_->peer = peer;
    next = ID{peer, inner_->oplog->dag().vv().get(peer)};
  }
  inner_->peer_change_subs.emit(next);
  return {};
}

KesuResult<void> KesuDoc::renew_peer_id() {
  // The open transaction is committed under the old peer first.
  commit();
  PeerID fresh = random_peer();
  return set_peer_id(fresh);
}

namespace {
template <typename H>
H make_handler(const std::shared_ptr<DocInner>& d, const ContainerID& id) {
  brenvik::MutexLock g(d->mu);
  ContainerIdx idx = d->container(id);
  return H(d, id, idx);
}
}  // namespace

Handler Handler::new_attached(ContainerID id, KesuDoc doc) {
  std::shared_ptr<DocInner> d = std::move(doc.inner_);
  ContainerIdx idx;
  {
    brenvik::MutexLock g(d->mu);
    idx = d->container(id);
  }
  return Handler(std::move(d), std::move(id), idx);
}

ValueOrHandler ValueOrHandler::from_value(KesuValue value, const KesuDoc& doc) {
  if (value.type() != ValueType::Container) return ValueOrHandler(std::move(value));
  return ValueOrHandler(Handler::new_attached(value.as_container(), doc));
}

KesuValue ValueOrHandler::to_value() const {
  if (const Handler* h = handler()) return KesuValue(h->id());
  return *value();
}

MapHandler KesuDoc::get_map(std::string_view name) {
  return map_of(ContainerID::root(name, ContainerType::Kind::Map));
}
ListHandler KesuDoc::get_list(std::string_view name) {
  return list_of(ContainerID::root(name, ContainerType::Kind::List));
}
TextHandler KesuDoc::get_text(std::string_view name) {
  return text_of(ContainerID::root(name, ContainerType::Kind::Text));
}
CounterHandler KesuDoc::get_counter(std::string_view name) {
  return counter_of(ContainerID::root(name, ContainerType::Kind::Counter));
}
MapHandler KesuDoc::map_of(const ContainerID& id) {
  return make_handler<MapHandler>(inner_, id);
}
ListHandler KesuDoc::list_of(const ContainerID& id) {
  return make_handler<ListHandler>(inner_, id);
}
TextHandler KesuDoc::text_of(const ContainerID& id) {
  return make_handler<TextHandler>(inner_, id);
}
CounterHandler KesuDoc::counter_of(const ContainerID& id) {
  return make_handler<CounterHandler>(inner_, id);
}
MovableListHandler KesuDoc::get_movable_list(std::string_view name) {
  return movable_list_of(ContainerID::root(name, ContainerType::Kind::MovableList));
}
TreeHandler KesuDoc::get_tree(std::string_view name) {
  return tree_of(ContainerID::root(name, ContainerType::Kind::Tree));
}
MovableListHandler KesuDoc::movable_list_of(const ContainerID& id) {
  return make_handler<MovableListHandler>(inner_, id);
}
TreeHandler KesuDoc::tree_of(const ContainerID& id) {
  return make_handler<TreeHandler>(inner_, id);
}

void KesuDoc::commit(const CommitOptions& options) {
  DocInner& d = *inner_;
  if (!d.ever_subscribed.load(std::memory_order_acquire)) {
    std::optional<std::vector<DocEvent>> events;
    {
      brenvik::MutexLock g(d.mu);
      if (d.committing) return;
      d.commit(options, nullptr);
      if (d.state->is_recording()) events = d.take_events();
    }
    if (events && !events->empty()) d.emit(std::move(*events), {});
    return;
  }
  std::optional<PreCommitPayload> pre;
  std::optional<PeerID> first;
  {
    brenvik::MutexLock g(d.mu);
    // A commit asked for by a pre-commit subscriber: the running commit
    // takes the transaction.
    if (d.committing) return;
    if (d.txn && !d.txn->ops.empty()) {
      if (std::exchange(d.txn->first_edit_of_peer, false) && !d.first_commit_subs.empty())
        first = d.txn->peer;
      if (!d.pre_commit_subs.empty())
        pre = PreCommitPayload{d.summarize(options), options.origin,
                               std::make_shared<ChangeAmendment>()};
      d.committing = first || pre;
    }
  }
  // The notices run with no lock held; edits are refused meanwhile.
  if (first) d.first_commit_subs.emit(*first);
  if (pre) d.pre_commit_subs.emit(*pre);
  std::vector<DocEvent> events;
  std::vector<Bytes> updates;
  bool want = d.wants_updates();
  {
    brenvik::MutexLock g(d.mu);
    d.committing = false;
    d.commit(options, want ? &updates : nullptr, pre ? pre->amend.get() : nullptr);
    events = d.take_events();
  }
  d.emit(std::move(events), std::move(updates));
}

KesuResult<Bytes> KesuDoc::export_updates(const VersionVector& from) {
  commit();
  brenvik::MutexLock g(inner_->mu);
  return write_export_blob(EncodeMode::FastUpdates, kExportHeaderSize,
                           [&](Bytes& out)
                               REQUIRES(inner_->mu) { return inner_->write_updates(out, from); });
}

KesuResult<Bytes> KesuDoc::export_updates_range(const VersionVector& from,
                                                const VersionVector& to) {
  commit();
  brenvik::MutexLock g(inner_->mu);
  return write_export_blob(
      EncodeMode::FastUpdates, kExportHeaderSize,
      [&](Bytes& out) REQUIRES(inner_->mu) { return inner_->write_updates(out, from, &to); });
}

KesuResult<Bytes> KesuDoc::export_snapshot() {
  auto r = export_blob(ExportMode::snapshot());
  if (!r.ok()) return Err(KesuError::unknown(r.error().message()));
  return std::move(r).value();
}

ExportResult KesuDoc::export_blob(const ExportMode& mode) {
  commit();
  brenvik::MutexLock g(inner_->mu);
  return inner_->export_blob(mode);
}

KesuResult<ImportStatus> KesuDoc::import(ByteView blob) {
  // With nobody ever subscribed, no commit notice runs unlocked: the open
  // transaction commits under the import's own lock.
  const bool quiet = !inner_->ever_subscribed.load(std::memory_order_acquire);
  if (!quiet) commit();
  std::vector<DocEvent> events;
  std::optional<ID> renewed;
  // Built in place and handed back as built: the status is not moved.
  KesuResult<ImportStatus> result = [&] {
    brenvik::MutexLock g(inner_->mu);
    static const CommitOptions kPlain;
    if (quiet && !inner_->committing) inner_->commit(kPlain, nullptr);
    KesuResult<ImportStatus> r = inner_->import_blob(blob);
    events = inner_->take_events();
    renewed = std::exchange(inner_->renewed_peer, std::nullopt);
    return r;
  }();
  if (renewed) inner_->peer_change_subs.emit(*renewed);
  // As after a commit: with nobody ever subscribed, no queue waits.
  if (!events.empty() || inner_->ever_subscribed.load(std::memory_order_acquire))
    inner_->emit(std::move(events), {});
  return result;
}

KesuResult<void> KesuDoc::checkout(const Frontiers& version) {
  commit();
  std::vector<DocEvent> events;
  KesuResult<void> r;
  {
    DocInner& d = *inner_;
    brenvik::MutexLock g(d.mu);
    for (ID id : version.to_sorted_vec())
      if (id.counter < 0 || d.oplog->dag().vv().get(id.peer) <= id.counter)
        return Err(KesuError::with_id(KesuErrorKind::FrontiersNotFound, id));
    if (d.oplog->dag().is_before_shallow_root(version))
      return Err(KesuError::of(KesuErrorKind::SwitchToVersionBeforeShallowRoot));
    auto shrunk = d.oplog->dag().shrink_frontiers(version);
    if (!shrunk.ok()) return Err(std::move(shrunk).error());
    auto to_vv = d.oplog->dag().frontiers_to_vv(*shrunk);
    if (!to_vv)
      return Err(
          KesuError::with_text(KesuErrorKind::NotFoundError, "Cannot find the specified version"));
    r = d.move_state(*to_vv, *shrunk, TriggerKind::Checkout, "checkout");
    if (r.ok()) d.detached = !(*shrunk == d.oplog->dag().frontiers());
    events = d.take_events();
  }
  inner_->emit(std::move(events), {});
  return r;
}

KesuResult<void> KesuDoc::checkout_to_latest() {
  std::vector<DocEvent> events;
  KesuResult<void> r;
  {
    DocInner& d = *inner_;
    brenvik::MutexLock g(d.mu);
    r = d.move_state(d.oplog->dag().vv(), d.oplog->dag().frontiers(), TriggerKind::Checkout,
                     "checkout");
    if (r.ok()) d.detached = false;
    events = d.take_events();
  }
  inner_->emit(std::move(events), {});
  return r;
}

bool KesuDoc::is_detached() const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->detached;
}

VersionVector KesuDoc::oplog_vv() const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->oplog->dag().vv();
}

VersionVector KesuDoc::shallow_root_version() const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->oplog->dag().shallow_start_vv();
}

Frontiers KesuDoc::oplog_frontiers() const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->oplog->dag().frontiers();
}

Frontiers KesuDoc::state_frontiers() const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->state->frontiers();
}

std::optional<int64_t> KesuDoc::change_timestamp(ID id) const {
  brenvik::MutexLock g(inner_->mu);
  auto b = inner_->oplog->change_store().get_block(id);
  if (!b) return std::nullopt;
  return b->change().timestamp;
}

size_t KesuDoc::parked_changes() const {
  brenvik::MutexLock g(inner_->mu);
  size_t n = 0;
  inner_->oplog->pending_changes().visit([&](const Change&) { ++n; });
  return n;
}

KesuResult<void> KesuDoc::ensure_root_container(const ContainerID& id) {
  if (!id.is_root()) return {};
  brenvik::MutexLock g(inner_->mu);
  auto r = inner_->state->store().ensure_container(id);
  if (!r.ok()) return Err(std::move(r).error());
  return {};
}

bool KesuDoc::has_container(const ContainerID& id) const {
  if (id.is_root() && !id.is_mergeable_child()) return true;
  brenvik::MutexLock g(inner_->mu);
  return inner_->state->does_container_exist(id);
}

bool KesuDoc::is_reachable(const ContainerID& id) const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->state->is_reachable(id);
}

KesuValue KesuDoc::get_deep_value() const {
  brenvik::MutexLock g(inner_->mu);
  auto v = inner_->state->get_deep_value();
  if (!v.ok()) throw InternalError("the state cannot be read: " + v.error().message());
  return std::move(v).value();
}

Bytes KesuDoc::export_state_bytes() const {
  brenvik::MutexLock g(inner_->mu);
  SharedBytes b = inner_->export_state();
  return Bytes(b.view().begin(), b.view().end());
}

SubscriptionId KesuDoc::subscribe_root(DocEventCallback cb) {
  inner_->ever_subscribed.store(true, std::memory_order_release);
  {
    brenvik::MutexLock g(inner_->mu);
    inner_->state->set_recording(true);
  }
  brenvik::MutexLock g(inner_->sub_mu);
  SubscriptionId id = inner_->next_sub++;
  inner_->doc_subs.push_back({id, std::nullopt, std::move(cb)});
  return id;
}

SubscriptionId KesuDoc::subscribe(const ContainerID& target, DocEventCallback cb) {
  inner_->ever_subscribed.store(true, std::memory_order_release);
  ContainerIdx idx;
  {
    brenvik::MutexLock g(inner_->mu);
    inner_->state->set_recording(true);
    idx = inner_->container(target);
  }
  brenvik::MutexLock g(inner_->sub_mu);
  SubscriptionId id = inner_->next_sub++;
  inner_->doc_subs.push_back({id, idx, std::move(cb)});
  return id;
}

SubscriptionId KesuDoc::subscribe_local_update(LocalUpdateCallback cb) {
  inner_->ever_subscribed.store(true, std::memory_order_release);
  brenvik::MutexLock g(inner_->sub_mu);
  SubscriptionId id = inner_->next_sub++;
  inner_->update_subs.emplace_back(id, std::move(cb));
  return id;
}

SubscriptionId KesuDoc::subscribe_pre_commit(PreCommitCallback cb) {
  inner_->ever_subscribed.store(true, std::memory_order_release);
  const SubscriptionId id = inner_->take_sub_id();
  inner_->pre_commit_subs.add(id, [cb = std::move(cb)](const PreCommitPayload& p) {
    return cb(p.summary, p.origin, *p.amend);
  });
  return id;
}

SubscriptionId KesuDoc::subscribe_first_commit_from_peer(FirstCommitCallback cb) {
  inner_->ever_subscribed.store(true, std::memory_order_release);
  const SubscriptionId id = inner_->take_sub_id();
  inner_->first_commit_subs.add(id, std::move(cb));
  return id;
}

SubscriptionId KesuDoc::subscribe_peer_id_change(PeerIdChangeCallback cb) {
  const SubscriptionId id = inner_->take_sub_id();
  inner_->peer_change_subs.add(id, std::move(cb));
  return id;
}

void KesuDoc::unsubscribe(SubscriptionId id) {
  brenvik::MutexLock g(inner_->sub_mu);
  inner_->remove_sub(id);
}

// ---- handlers ------------------------------------------------------------------------

KesuResult<KesuValue> Handler::get_deep_value() const {
  if (local_) return detached::value(*local_);
  brenvik::MutexLock g(doc_->mu);
  return doc_->state->get_container_deep_value(idx_);
}

namespace {

template <typename S>
const S* state_of(DocInner& d, ContainerIdx idx) REQUIRES(d.mu) {
  if (const ContainerState* loaded = d.state->store().decoded_state(idx))
    return std::get_if<S>(loaded);
  auto s = d.state->store().get_state(idx);
  if (!s.ok() || !*s) return nullptr;
  return std::get_if<S>(*s);
}

// The text's state as an edit finds it. Read without marking it changed
// (a refused edit leaves it as it was stored). The edit then opens its
// transaction, which reads the text's parents (whether it is deleted) and
// may turn recorded events into a document event: either can load other
// containers into the store and so move every loaded entry, the text's
// too. `for_edit` gives the state where it stands after that.
class EditedText {
 public:
  EditedText(DocInner& d, ContainerIdx idx) REQUIRES(d.mu) : idx_(idx) {
    ContainerStore& store = d.state->store();
    if (ContainerWrapper* w = store.loaded_entry(idx); w && w->is_decoded()) {
      entry_ = w;
      entries_layout_ = store.entries_layout();
      read_ = std::get_if<TextState>(&w->state());
    } else {
      read_ = state_of<TextState>(d, idx);
    }
  }
  const TextState* read() const { return read_; }
  // After the transaction is open: the decoded state, marked changed (as
  // DocState::apply_local_op would send a keystroke to it), or null.
  [[gnu::always_inline]] TextState* for_edit(DocInner& d) REQUIRES(d.mu) {
    ContainerStore& store = d.state->store();
    if (!entry_ || store.entries_layout() != entries_layout_) {
      ContainerState* known = store.decoded_state_mut(idx_);
      return known ? std::get_if<TextState>(known) : nullptr;
    }
    entry_->touch();
    return std::get_if<TextState>(&entry_->state());
  }

 private:
  const ContainerIdx idx_;
  // The decoded entry found first, and the store's entry layout then.
  ContainerWrapper* entry_ = nullptr;
  uint64_t entries_layout_ = 0;
  const TextState* read_ = nullptr;
};

KesuResult<void> check_child_kind(ContainerType::Kind kind) {
  if (kind == ContainerType::Kind::Unknown)
    return Err(KesuError::with_text(KesuErrorKind::ArgErr, "unknown container kind"));
  return {};
}

}  // namespace

KesuResult<void> MapHandler::insert(std::string_view key, KesuValue value) {
  if (local_) return detached::map_insert(*local_, key, std::move(value));
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  DocInner& d = *doc_;
  brenvik::MutexLock g(d.mu);
  if (const auto* m = state_of<MapState>(d, idx_)) {
    const KesuValue* cur = m->get(key);
    if (cur && *cur == value) return {};
  }
  if (auto r = d.open_txn(); !r.ok()) return r;
  InternalString k(key);
  const MapValue entry{value, d.txn->next_lamport, d.txn->peer};
  return d.apply_local(idx_, MapSetOp{k, value}, {}, [&] {
    MapDelta ev;
    ev.updated.emplace(k, entry);
    return StateEventDiff(StateEventDiff::Variant(std::move(ev)));
  });
}

KesuResult<ContainerID> MapHandler::insert_container(std::string_view key,
                                                     ContainerType::Kind kind) {
  if (local_) return Err(detached::misuse());
  if (auto r = check_child_kind(kind); !r.ok()) return Err(std::move(r).error());
  DocInner& d = *doc_;
  brenvik::MutexLock g(d.mu);
  if (auto r = d.open_txn(); !r.ok()) return Err(std::move(r).error());
  ContainerID child = ContainerID::normal(d.txn->peer, d.txn->next_counter, kind);
  InternalString k(key);
  const MapValue entry{KesuValue(child), d.txn->next_lamport, d.txn->peer};
  auto r = d.apply_local(idx_, MapSetOp{k, KesuValue(child)}, {}, [&] {
    MapDelta ev;
    ev.updated.emplace(k, entry);
    return StateEventDiff(StateEventDiff::Variant(std::move(ev)));
  });
  if (!r.ok()) return Err(std::move(r).error());
  return child;
}

KesuResult<void> MapHandler::erase(std::string_view key) {
  if (local_) {
    detached::map_erase(*local_, key);
    return {};
  }
  DocInner& d = *doc_;
  brenvik::MutexLock g(d.mu);
  if (auto r = d.open_txn(); !r.ok()) return r;
  InternalString k(key);
  const MapValue entry{std::nullopt, d.txn->next_lamport, d.txn->peer};
  return d.apply_local(idx_, MapSetOp{k, std::nullopt}, {}, [&] {
    MapDelta ev;
    ev.updated.emplace(k, entry);
    return StateEventDiff(StateEventDiff::Variant(std::move(ev)));
  });
}

std::optional<KesuValue> MapHandler::get(std::string_view key) const {
  if (local_) return detached::map_get(*local_, key);
  brenvik::MutexLock g(doc_->mu);
  if (const auto* m = state_of<MapState>(*doc_, idx_))
    if (const KesuValue* v = m->get(key)) return *v;
  return std::nullopt;
}

size_t MapHandler::len() const {
  if (local_) return detached::map_len(*local_);
  brenvik::MutexLock g(doc_->mu);
  const auto* m = state_of<MapState>(*doc_, idx_);
  return m ? m->size() : 0;
}

namespace {

KesuResult<void> list_insert(DocInner& d, ContainerIdx idx, size_t pos, KesuValue value)
    REQUIRES(d.mu) {
  const auto* l = state_of<ListState>(d, idx);
  size_t len = l ? l->len() : 0;
  if (pos > len) return Err(KesuError::out_of_bound(pos, len, "list insert"));
  std::vector<KesuValue> values{value};
  return d.apply_local(idx, ListInsertOp{0, 0, uint32_t(pos)}, std::move(values), [&] {
    ListDelta ev;
    if (pos) ev.push_retain(pos);
    push_list_values(ev, {value});
    return StateEventDiff(std::move(ev));
  });
}

}  // namespace

KesuResult<void> ListHandler::insert(size_t pos, KesuValue value) {
  if (local_) return detached::list_insert(*local_, pos, std::move(value));
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  brenvik::MutexLock g(doc_->mu);
  return list_insert(*doc_, idx_, pos, std::move(value));
}

KesuResult<ContainerID> ListHandler::insert_container(size_t pos, ContainerType::Kind kind) {
  if (local_) return Err(detached::misuse());
  if (auto r = check_child_kind(kind); !r.ok()) return Err(std::move(r).error());
  DocInner& d = *doc_;
  brenvik::MutexLock g(d.mu);
  if (auto r = d.open_txn(); !r.ok()) return Err(std::move(r).error());
  ContainerID child = ContainerID::normal(d.txn->peer, d.txn->next_counter, kind);
  auto r = list_insert(d, idx_, pos, KesuValue(child));
  if (!r.ok()) return Err(std::move(r).error());
  return child;
}

KesuResult<void> ListHandler::erase(size_t pos, size_t n) {
  if (local_) return detached::list_erase(*local_, pos, n);
  DocInner& d = *doc_;
  brenvik::MutexLock g(d.mu);
  const auto* l = state_of<ListState>(d, idx_);
  size_t len = l ? l->len() : 0;
  if (pos > len || n > len - pos)
    return Err(KesuError::out_of_bound(pos + n < pos ? UINT64_MAX : pos + n, len, "list delete"));
  if (n == 0) return {};
  // One op per run of consecutive ids, so that each names its first target.
  std::vector<std::pair<ID, size_t>> runs;
  size_t i = 0;
  l->for_each([&](const KesuValue&, const IdFull& id) {
    if (i >= pos && i < pos + n) {
      if (!runs.empty() && runs.back().first.peer == id.peer &&
          runs.back().first.counter + Counter(runs.back().second) == id.counter)
        ++runs.back().second;
      else
        runs.push_back({id.id(), 1});
    }
    ++i;
  });
  for (const auto& [start, len_run] : runs) {
    const size_t n_run = len_run;
    auto r = d.apply_local(idx_, DeleteOp{start, int64_t(pos), int64_t(len_run)}, {}, [&] {
      ListDelta ev;
      if (pos) ev.push_retain(pos);
      ev.push_delete(n_run);
      return StateEventDiff(std::move(ev));
    });
    if (!r.ok()) return r;
  }
  return {};
}

std::optional<KesuValue> ListHandler::get(size_t pos) const {
  if (local_) return detached::list_get(*local_, pos);
  brenvik::MutexLock g(doc_->mu);
  const auto* l = state_of<ListState>(*doc_, idx_);
  if (!l || pos >= l->len()) return std::nullopt;
  std::optional<KesuValue> out;
  size_t i = 0;
  l->for_each([&](const KesuValue& v, const IdFull&) {
    if (i++ == pos) out = v;
  });
  return out;
}

size_t ListHandler::len() const {
  if (local_) return detached::list_len(*local_);
  brenvik::MutexLock g(doc_->mu);
  const auto* l = state_of<ListState>(*doc_, idx_);
  return l ? l->len() : 0;
}

namespace {

// Units whose positions are code-point positions already: no conversion,
// and no position inside a character.
bool counts_code_points(TextUnit u) {
  return u == TextUnit::Unicode || u == TextUnit::Event;
}

}  // namespace

KesuResult<void> TextHandler::insert(size_t pos, std::string_view text, TextUnit unit) {
  if (local_) return detached::text_insert(*local_, pos, text, unit);
  DocInner& d = *doc_;
  brenvik::MutexLock g(d.mu);
  EditedText edited(d, idx_);
  const TextState* s = edited.read();
  size_t upos = pos;
  // Code points of the text, read once: the length in code-point units, and
  // (against the entity count) whether style anchors sit in the text.
  size_t ulen = 0;
  if (s) {
    ulen = s->len_unicode();
    size_t len = counts_code_points(unit) ? ulen : text_state_len(*s, unit);
    if (pos > len) return Err(KesuError::out_of_bound(pos, len, "text insert"));
    auto u = counts_code_points(unit) ? std::optional<size_t>(pos)
                                      : text_state_to_unicode(*s, pos, unit);
    if (!u)
      return Err(KesuError::in_code_point(unit == TextUnit::Bytes
                                              ? KesuErrorKind::UTF8InUnicodeCodePoint
                                              : KesuErrorKind::UTF16InUnicodeCodePoint,
                                          pos));
    upos = *u;
  } else if (pos > 0) {
    return Err(KesuError::out_of_bound(pos, 0, "text insert"));
  }
  if (text.empty()) return {};
  // A typed character is mostly one ASCII byte.
  const bool valid = text.size() == 1 ? uint8_t(text[0]) < 0x80 : brenvik::is_valid_utf8(text);
  if (!valid) return Err(KesuError::with_text(KesuErrorKind::ArgErr, "text is not UTF-8"));
  // Operations count entities: with style anchors in the text the place
  // among them follows the styles' expand rules.
  size_t epos = upos;
  // The styles the typed text takes there: the event tells them as an
  // import of the same op would.
  std::map<std::string, KesuValue> attrs;
  if (s && s->len_entity() != ulen) {
    auto m = d.state->store().get_state_mut(idx_);
    if (m.ok() && *m)
      if (auto* ts = std::get_if<TextState>(*m)) {
        epos = unit == TextUnit::Entity ? pos : text_state_entity_for_insert(*ts, upos);
        if (d.state->is_recording()) attrs = ts->insert_attrs_at(epos);
      }
  }
  if (auto r = d.begin_local(idx_); !r.ok()) return r;
  TextState* typed = edited.for_edit(d);
  ArenaText at = d.arena.alloc_str(text);
  // Checked UTF-8: a code point past U+FFFF (a four-byte sequence) takes two
  // UTF-16 units, every other one takes one.
  uint32_t utf16_len = at.unicode_len;
  if (text.size() > 1)
    for (char c : text) utf16_len += (uint8_t(c) & 0xF8) == 0xF0;
  DocState& state = *d.state;
  return d.record_local(
      idx_, TextInsertOp{std::move(at.bytes), at.unicode_start, at.unicode_len, uint32_t(epos)},
      [&](IdFull id, TextInsertOp& c) -> KesuResult<void> {
        if (!typed) {
          OpContent op = c;
          return state.apply_local_op(id, idx_, op, {});
        }
        if (typed->type_on(id, c, utf16_len)) return {};
        return typed->apply_local_insert(id, c);
      },
      [&] {
        std::vector<TextEventItem> items;
        if (upos) items.push_back({TextEventItem::Kind::Retain, upos, {}, {}});
        items.push_back({TextEventItem::Kind::Insert, 0, std::string(text), std::move(attrs)});
        return StateEventDiff(text_events_to_delta(items));
      });
}

KesuResult<void> TextHandler::erase(size_t pos, size_t n, TextUnit unit) {
  if (local_) return detached::text_erase(*local_, pos, n, unit);
  if (n == 0) return {};
  DocInner& d = *doc_;
  brenvik::MutexLock g(d.mu);
  EditedText edited(d, idx_);
  const TextState* s = edited.read();
  const bool code_points = counts_code_points(unit);
  size_t len = !s ? 0 : code_points ? s->len_unicode() : text_state_len(*s, unit);
  size_t end = pos + n < pos ? SIZE_MAX : pos + n;
  if (end > len) return Err(KesuError::out_of_bound(end, len, "text delete"));
  auto ustart = code_points ? std::optional<size_t>(pos) : text_state_to_unicode(*s, pos, unit);
  auto uend = code_points ? std::optional<size_t>(end) : text_state_to_unicode(*s, end, unit);
  if (!ustart || !uend)
    return Err(KesuError::in_code_point(unit == TextUnit::Bytes
                                            ? KesuErrorKind::UTF8InUnicodeCodePoint
                                            : KesuErrorKind::UTF16InUnicodeCodePoint,
                                        ustart ? end : pos));
  // The runs the deleted code points lie in: each names its first id and its
  // entity range, and counts its code points (`len`).
  RichtextState::EntityRanges ranges;
  s->inner().entity_ranges_for_delete_into(*ustart, *uend - *ustart, PosType::Unicode, ranges);
  // Last range first: earlier positions stay valid. Events count code
  // points: a range's event position is where the ranges before it end.
  size_t event_end = *ustart;
  for (const auto& range : ranges) event_end += range.len;
  if (ranges.empty()) return {};
  if (auto r = d.begin_local(idx_); !r.ok()) return r;
  TextState* typed = edited.for_edit(d);
  DocState& state = *d.state;
  for (size_t k = ranges.size(); k-- > 0;) {
    const EntityRangeInfo* it = &ranges[k];
    event_end -= it->len;
    const size_t event_pos = event_end;
    auto r = d.record_local(
        idx_,
        DeleteOp{it->id_start, int64_t(it->entity_start),
                 int64_t(it->entity_end - it->entity_start)},
        [&](IdFull id, DeleteOp& c) -> KesuResult<void> {
          if (typed) return typed->apply_local_delete(c);
          OpContent op = c;
          return state.apply_local_op(id, idx_, op, {});
        },
        [&] {
          std::vector<TextEventItem> items;
          if (event_pos) items.push_back({TextEventItem::Kind::Retain, event_pos, {}, {}});
          items.push_back({TextEventItem::Kind::Delete, it->len, {}, {}});
          return StateEventDiff(text_events_to_delta(items));
        });
    if (!r.ok()) return r;
  }
  return {};
}

KesuResult<void> TextHandler::mark(size_t start, size_t end, std::string_view key, KesuValue value,
                                   TextUnit unit) {
  if (local_) return detached::text_mark(*local_, start, end, key, value, unit);
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  if (end < start) return Err(KesuError::end_less_than_start(start, end));
  DocInner& d = *doc_;
  brenvik::MutexLock g(d.mu);
  const auto info = mark_style_info(d.opts.text_style_config.get(), key, value);
  if (!info.ok()) return Err(std::move(info).error());
  const auto* s = state_of<TextState>(d, idx_);
  const size_t len = s ? text_state_len(*s, unit) : 0;
  if (end > len) return Err(KesuError::out_of_bound(end, len, "text mark"));
  if (start == end) return {};
  auto ustart = text_state_to_unicode(*s, start, unit);
  auto uend = text_state_to_unicode(*s, end, unit);
  if (!ustart || !uend)
    return Err(KesuError::in_code_point(unit == TextUnit::Bytes
                                            ? KesuErrorKind::UTF8InUnicodeCodePoint
                                            : KesuErrorKind::UTF16InUnicodeCodePoint,
                                        ustart ? end : start));
  auto estart = text_state_entity_of(*s, *ustart);
  auto eend = text_state_entity_of(*s, *uend);
  if (!estart || !eend) return Err(KesuError::out_of_bound(end, len, "text mark"));
  const std::string k(key);
  auto r = d.apply_local(
      idx_,
      StyleStartOp{uint32_t(*estart), uint32_t(*eend), InternalString(key), value, info->data},
      {}, [&] {
        std::vector<TextEventItem> items;
        if (*ustart) items.push_back({TextEventItem::Kind::Retain, *ustart, {}, {}});
        items.push_back({TextEventItem::Kind::Retain, *uend - *ustart, {}, {{k, value}}});
        return StateEventDiff(text_events_to_delta(items));
      });
  if (!r.ok()) return r;
  return d.apply_local(idx_, StyleEndOp{}, {}, [] { return StateEventDiff(TextDelta()); });
}

KesuResult<void> TextHandler::unmark(size_t start, size_t end, std::string_view key,
                                     TextUnit unit) {
  return mark(start, end, key, KesuValue(), unit);
}

std::vector<TextSpan> TextHandler::get_richtext() const {
  if (local_) return detached::text_richtext(*local_);
  brenvik::MutexLock g(doc_->mu);
  const auto* s = state_of<TextState>(*doc_, idx_);
  return s ? text_state_richtext(*s) : std::vector<TextSpan>{};
}

std::string TextHandler::to_string() const {
  if (local_) return detached::text_string(*local_);
  brenvik::MutexLock g(doc_->mu);
  const auto* s = state_of<TextState>(*doc_, idx_);
  return s ? s->to_string() : std::string();
}

size_t TextHandler::len(TextUnit unit) const {
  if (local_) return detached::text_len(*local_, unit);
  brenvik::MutexLock g(doc_->mu);
  if (unit == TextUnit::Entity) {
    const auto* s = state_of<TextState>(*doc_, idx_);
    return s ? s->len_entity() : 0;
  }
  // Answered from the entry: a text still encoded is not built for this.
  const TextLenUnit u = unit == TextUnit::Bytes   ? TextLenUnit::Utf8
                        : unit == TextUnit::Utf16 ? TextLenUnit::Utf16
                                                  : TextLenUnit::Unicode;
  auto n = u == TextLenUnit::Unicode ? doc_->state->text_len_unicode(idx_)
                                     : doc_->state->text_len(idx_, u);
  return n.ok() ? size_t(*n) : 0;
}

KesuResult<void> CounterHandler::increment(double delta) {
  if (local_) {
    detached::counter_add(*local_, delta);
    return {};
  }
  brenvik::MutexLock g(doc_->mu);
  return doc_->apply_local(idx_, CounterOp{delta}, {},
                           [&] { return StateEventDiff::counter(delta); });
}

double CounterHandler::value() const {
  if (local_) return detached::counter_value(*local_);
  brenvik::MutexLock g(doc_->mu);
  const auto* c = state_of<CounterState>(*doc_, idx_);
  return c ? c->value : 0;
}

// ---- what handlers in other files reach --------------------------------------------

namespace doc_access {

// Tells the analysis that the lock the other files take is the document's
// own, so that the helpers below are checked against its members.
brenvik::AnnotatedMutex& lock_of(DocInner& d) LOCK_RETURNED(d.mu);

brenvik::AnnotatedMutex& lock_of(DocInner& d) {
  return d.mu;
}

KesuResult<IdFull> next_op_id(DocInner& d) {
  if (auto r = d.open_txn(); !r.ok()) return Err(std::move(r).error());
  return IdFull{d.txn->peer, d.txn->next_lamport, d.txn->next_counter};
}

KesuResult<void> apply_local(DocInner& d, ContainerIdx idx, OpContent content,
                             std::vector<KesuValue> values,
                             const std::function<StateEventDiff()>& make_event) {
  return d.apply_local(idx, std::move(content), std::move(values), make_event);
}

const ContainerState* state(DocInner& d, ContainerIdx idx) {
  auto s = d.state->store().get_state(idx);
  if (!s.ok() || !*s) return nullptr;
  return *s;
}

SharedArena& arena(DocInner& d) {
  return d.arena;
}

}  // namespace doc_access

}  // namespace kesu
