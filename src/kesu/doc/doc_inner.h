// The document's record: its state, history, open transaction and
// subscribers, behind one lock. KesuDoc and the container handlers are
// handles on it; every file of the document reaches it through here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/delivery_queue.h"
#include "kesu/doc/edit_note.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/doc/subscriber_queue.h"
#include "kesu/doc/txn_record.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/kv_store/kv_wrapper.h"
#include "kesu/kv_store/shared_bytes.h"
#include "kesu/oplog/new_peer_batch_summary.h"
#include "kesu/oplog/oplog.h"
#include "kesu/slot_arena/slot_arena.h"
#include "kesu/state/container_state.h"
#include "kesu/state/container_wrapper.h"
#include "kesu/state/doc_state.h"
#include "util/thread_annotations.h"

namespace kesu {

// A random peer id, never the reserved largest value.
PeerID random_peer();

// The wall clock in whole seconds since the Unix epoch.
int64_t wall_clock_seconds();

// The debug rendering of frontiers, as error texts show them.
std::string frontiers_debug(const Frontiers& f);

// ---- the document's record ----------------------------------------------------------

struct PreCommitPayload {
  ChangeSummary summary;
  std::string origin;
  std::shared_ptr<ChangeAmendment> amend;
};

using DocSubscriber = Subscriber<DocEventCallback>;

struct DocSub {
  SubscriptionId id = 0;
  std::optional<ContainerIdx> target;
  // One callable per subscriber: a pass runs it through a reference, never
  // a copy, so that what the callback keeps in its closure carries from one
  // call to the next and a long chain of batches holds no copy per batch.
  std::shared_ptr<DocSubscriber> sub;
};

// One entry of what a document tells its subscribers, in its delivery
// order: a peer-id change, then the batches of events, then the local
// updates of one commit, import, checkout or peer change.
struct Notice {
  std::optional<ID> peer_change;
  std::vector<DocEvent> events;
  std::vector<Bytes> updates;
};

// The subscribers an unsubscription took out of the sets (at most one is
// set), for its caller to wait for and to release once it holds no
// subscriber lock: a callback may hold the document's last handle, and that
// handle's commit takes those locks.
struct RemovedSub {
  std::shared_ptr<DocSubscriber> doc_event;
  std::shared_ptr<QueuedSubscribers<Bytes>::Sub> update;
  std::shared_ptr<QueuedSubscribers<PreCommitPayload>::Sub> pre_commit;
  std::shared_ptr<QueuedSubscribers<PeerID>::Sub> first_commit;
  std::shared_ptr<QueuedSubscribers<ID>::Sub> peer_change;

  // Waits until no call of the removed subscriber runs.
  void wait_idle() {
    if (doc_event) doc_event->wait_idle();
    if (update) update->wait_idle();
    if (pre_commit) pre_commit->wait_idle();
    if (first_commit) first_commit->wait_idle();
    if (peer_change) peer_change->wait_idle();
  }
};

// Aligned to a cache line: the fields every keystroke and its commit touch
// (the lock, the transaction slot, the ends the last commit left) then fall
// on the same lines whatever address the allocator hands the record, and the
// speed of typing does not depend on where the heap placed it.
struct alignas(64) DocInner {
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
  ~DocInner() { dropping.emplace(); }

  std::unique_ptr<DocState> new_state() {
    auto s = std::make_unique<DocState>(arena);
    s->set_root_config(hidden_roots, hide_empty_roots);
    return s;
  }

  // Set as the document is dropped and destroyed after every other member:
  // the segments of its arenas go back to the allocator rather than into
  // the thread's cache, which keeps room for the trees a diff builds.
  std::optional<arena_detail::SegmentsFreedOutright> dropping;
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
  uint64_t next_txn_serial GUARDED_BY(mu) = 1;
  // Set by start_auto_commit and by the first edit through a plain handler
  // form.
  std::atomic<bool> auto_commit{false};
  std::shared_ptr<DocConfig> config = std::make_shared<DocConfig>(merge_window, hide_empty_roots);
  // Set when the local commit path failed inside: the history and the state
  // may disagree from then on, so the document takes no edit, commit or
  // import any more; reads go on.
  std::atomic<bool> poisoned{false};
  // `_with_txn` edits of this document running now (on any thread).
  std::atomic<int> scoped_edits{0};
  // The document's handles (KesuDoc copies and attached handlers,
  // CountedDocRef): the one that takes this to zero commits the open
  // transaction before it lets go of the record.
  std::atomic<uint64_t> handles{0};
  // Makes the next commit fail inside, as an internal error would.
  CommitFault TEST_fail_next_commit GUARDED_BY(mu) = CommitFault::None;
  size_t dropped_parked GUARDED_BY(mu) = 0;
  // The list of the last import's inserted changes, emptied, when the
  // import had to build one apart from its batch (a parked change came
  // free) and it was small: an import per remote edit would otherwise
  // allocate and free it each time.
  std::vector<Change> spare_added GUARDED_BY(mu);
  // Where the next transaction starts when nothing changed since the last
  // commit (base = the frontiers that commit left).
  std::optional<TxnStart> after_commit GUARDED_BY(mu);
  // The op buffer of the last committed change when the store folded it
  // into the change before: the next transaction fills it again instead of
  // allocating one.
  std::vector<Op> spare_ops GUARDED_BY(mu);
  // The events a commit built from its notes, between building them (before
  // the history takes the ops) and recording them (after). A member: a
  // commit nobody listens to neither builds nor frees a list.
  std::vector<ContainerDiffEntry> commit_events GUARDED_BY(mu);
  // What a failed commit rolls back to, noted by commit() before it hands
  // the change (whose deps are the transaction's base) to the history:
  // `ops` whether the transaction had any, `base` its base when that is one
  // id, else commit_undo_many. (Its last op's id stays in the transaction
  // record.) Plain data: a commit that succeeds pays a few stores for them.
  struct CommitUndo {
    bool ops = false;
    bool single = false;
    ID base;
  } commit_undo GUARDED_BY(mu);
  Frontiers commit_undo_many GUARDED_BY(mu);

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
  QueuedSubscribers<Bytes> update_subs;
  // The commit goes on with what pre-commit subscribers amend, and tells
  // first-commit subscribers before it stores the change: their notices
  // are delivered by the committing thread.
  QueuedSubscribers<PreCommitPayload> pre_commit_subs;
  QueuedSubscribers<PeerID> first_commit_subs;
  QueuedSubscribers<ID> peer_change_subs;
  // Set (under mu) while pre-commit and first-commit subscribers run: the
  // open transaction must stay as they were shown it.
  bool committing GUARDED_BY(mu) = false;
  // The thread that set `committing` (meaningful while it is set): the
  // release of a last handle its subscribers held commits on that thread.
  std::thread::id committer GUARDED_BY(mu);
  // Signalled (under mu) when `committing` clears: a commit of another
  // thread that met it waits for the running commit's notice.
  std::condition_variable_any committing_ended;
  // The peer id an import renewed, told to peer-id-change subscribers once
  // the lock is released.
  std::optional<ID> renewed_peer GUARDED_BY(mu);

  // ---- under mu ----

  ContainerIdx container(const ContainerID& id) REQUIRES(mu) {
    ContainerIdx idx = arena.register_container(id);
    return idx;
  }

  // Makes sure a transaction is open for an edit. A `_with_txn` edit of this
  // thread edits only its own explicit transaction; a plain edit opens the
  // auto-commit transaction when none is open, and is refused while an
  // explicit one is. Inlined into every edit: the checks are few, the
  // opening runs out of line.
  [[gnu::always_inline]] KesuResult<void> open_txn() REQUIRES(mu) {
    // A keystroke reads no thread-local: only while a `_with_txn` edit of
    // this document runs can a scope name it. (`poisoned` is set under mu.)
    if (!committing && scoped_edits.load(std::memory_order_relaxed) == 0 &&
        !poisoned.load(std::memory_order_relaxed)) [[likely]] {
      if (txn) {
        if (!txn->is_explicit) [[likely]]
          return {};
      } else if (!detached) [[likely]] {
        // The auto-commit transaction of the keystroke after a commit.
        return open_auto_txn();
      }
    }
    return open_txn_slow();
  }

  // open_txn's answer when the keystroke's fast cases do not hold.
  [[gnu::noinline]] KesuResult<void> open_txn_slow() REQUIRES(mu) {
    if (poisoned.load(std::memory_order_acquire)) return Err(poisoned_error());
    if (committing)
      return Err(KesuError::with_text(KesuErrorKind::TransactionError,
                                      "Cannot edit while the transaction is being committed"));
    // A scope naming this document is set only by a `_with_txn` edit, which
    // counts itself first on its own thread: with none counted, none is set.
    const TxnScope* scope =
        scoped_edits.load(std::memory_order_relaxed) != 0 && t_txn_scope && t_txn_scope->doc == this
            ? t_txn_scope
            : nullptr;
    if (txn && !scope && !txn->is_explicit) return {};
    if (scope) {
      if (scope->foreign) return Err(KesuError::unmatched_context(scope->expected, scope->found));
      if (txn && txn->serial == scope->serial) return {};
      return Err(KesuError::with_text(KesuErrorKind::TransactionError,
                                      "The transaction has been committed"));
    }
    if (txn) return Err(KesuError::of(KesuErrorKind::DuplicatedTransactionError));
    // The auto-commit procedure: with no transaction open, a checked-out
    // document without detached editing is read-only.
    if (detached && !config->detached_editing())
      return Err(KesuError::of(KesuErrorKind::AutoCommitNotStarted));
    return open_auto_txn();
  }

  // Opens the auto-commit transaction (none may be open). Out of line: a
  // keystroke after its own commit opens one here, with the ends that
  // commit left and no recorded events to group.
  [[gnu::noinline]] KesuResult<void> open_auto_txn() REQUIRES(mu) {
    auto_commit.store(true, std::memory_order_release);
    const ID* at = state->frontiers().as_single();
    if (at && continues_last_commit(*at) && !state->is_recording()) [[likely]] {
      start_txn(at, state->frontiers(), after_commit->next_counter, after_commit->next_lamport,
                after_commit->timestamp_floor, false);
      return {};
    }
    static const InternalString kNoOrigin;
    return open_new_txn(kNoOrigin, false);
  }

  // Whether the state stands where this replica's last commit left it
  // (nothing arrived since): the ends that commit noted hold.
  bool continues_last_commit(const ID& at) const REQUIRES(mu) {
    return after_commit && after_commit->peer == peer && at == after_commit->base;
  }

  // A transaction is open and holds edits: they are in the state and the
  // causal graph, and in no change yet. After a commit on the way, an
  // explicit one may; the auto-commit one only while a commit asks its
  // pre-commit or first-commit subscribers about it.
  bool txn_holds_edits() const REQUIRES(mu) { return txn && !txn->ops.empty(); }

  // Opens a transaction on the state's version (none may be open).
  KesuResult<void> open_new_txn(const InternalString& origin, bool is_explicit) REQUIRES(mu) {
    const Frontiers& base = state->frontiers();
    Counter counter = 0;
    Lamport lamport = 0;
    int64_t floor = 0;
    const ID* at = base.as_single();
    if (at && continues_last_commit(*at)) {
      counter = after_commit->next_counter;
      lamport = after_commit->next_lamport;
      floor = after_commit->timestamp_floor;
    } else {
      // With detached editing on, a version that lacks this peer's newest
      // change would start a second line of changes of one peer.
      auto st = oplog->local_txn_start(base, peer, config->detached_editing());
      if (!st.ok()) return Err(std::move(st).error());
      counter = st->counter;
      lamport = st->lamport;
      floor = st->latest_timestamp;
    }
    // Only recorded events are grouped by origin: without them there is
    // nothing to close before the transaction.
    if (state->is_recording()) state->pre_txn(origin, TriggerKind::Local);
    start_txn(at, base, counter, lamport, floor, is_explicit);
    return {};
  }

  // Opens the transaction record on `base` (`at`: its one id, when it has
  // one) with the ends given.
  [[gnu::always_inline]] void start_txn(const ID* at, const Frontiers& base, Counter counter,
                                        Lamport lamport, int64_t floor, bool is_explicit)
      REQUIRES(mu) {
    Txn& t = txn.emplace();
    // A buffer a large transaction grew is not kept. (The new transaction's
    // buffer is empty: a swap hands the spare over.)
    if (spare_ops.capacity() <= 64) [[likely]]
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
    t.serial = next_txn_serial++;
    t.is_explicit = is_explicit;
    state->set_in_txn(true);
  }

  // Opens the transaction when none is open and gives the id (peer, Lamport,
  // counter) the next operation will take.
  KesuResult<IdFull> next_op_id() REQUIRES(mu) {
    if (auto r = open_txn(); !r.ok()) return Err(std::move(r).error());
    return IdFull{txn->peer, txn->next_lamport, txn->next_counter};
  }

  // The container's state; null when it has none yet.
  const ContainerState* state_or_null(ContainerIdx idx) REQUIRES(mu) {
    auto s = state->store().get_state(idx);
    if (!s.ok() || !*s) return nullptr;
    return *s;
  }

  // Records and applies one local operation. `values` are a list insert's
  // values; `make_note()` tells what the edit looked like to the user (called
  // once the state holds the edit).
  template <typename MakeNote>
  KesuResult<void> apply_local(ContainerIdx idx, OpContent content, std::vector<KesuValue> values,
                               MakeNote make_note) REQUIRES(mu) {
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
        make_note);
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
  // content)` changes the state, then the op and its note are recorded. `Content` is
  // OpContent or, for the text keystrokes, the op's own type (TextInsertOp,
  // DeleteOp): the op is then built straight into the transaction, with no
  // variant to move and destroy on the way.
  template <typename Content, typename Apply, typename MakeNote>
  KesuResult<void> record_local(ContainerIdx idx, Content content, Apply apply, MakeNote make_note)
      REQUIRES(mu) {
    Txn& t = *txn;
    const uint32_t len = atom_len_of(content);
    // Every edit covers at least one atom; the callers drop empty ones.
    if (len == 0) [[unlikely]]
      throw InternalError("assertion failed: len > 0");
    // While a transaction is open nothing else moves the history's end for
    // its peer: that end is still the transaction's first counter.
    if (t.ops.empty() && t.first_counter <= 0) t.first_edit_of_peer = true;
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
    t.notes.push(idx, make_note());
    return {};
  }

  // The timestamp a commit of `t` with `o` records, before any amendment.
  int64_t commit_timestamp(const CommitOptions& o, const Txn& t) const REQUIRES(mu) {
    int64_t ts = 0;
    if (o.timestamp)
      ts = *o.timestamp;
    else if (opts.clock_ms)
      ts = stamp_seconds_from_millis(opts.clock_ms());
    else if (config->stamp_commits())
      ts = wall_clock_seconds();
    return std::max(ts, t.timestamp_floor);
  }

  // The options a commit of the open transaction uses: the commit's own,
  // completed by those set on the transaction. `scratch` holds the merge
  // when one is needed (the commit after every keystroke needs none, and
  // builds no options).
  const CommitOptions& commit_options(const CommitOptions& o,
                                      std::optional<CommitOptions>& scratch) const REQUIRES(mu) {
    if (!txn || !txn->has_settings) [[likely]]
      return o;
    CommitOptions& s = scratch.emplace(o);
    if (s.origin.empty()) s.origin = txn->origin;
    if (!s.message) s.message = txn->message;
    if (!s.timestamp) s.timestamp = txn->explicit_timestamp;
    return s;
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
  // An empty auto-commit transaction hands the options put on it to the
  // next one when `keep_empty_settings` is set (commit_locked sets it for
  // the call), else drops them.
  void commit(const CommitOptions& o, std::vector<Bytes>* updates,
              const ChangeAmendment* amend = nullptr) REQUIRES(mu);
  bool keep_empty_settings GUARDED_BY(mu) = false;

  // The document's commit: tells first-commit and pre-commit subscribers
  // (no lock held), commits, and emits the events and the local update.
  // `only_serial`: commit only that transaction (0: whichever is open). An
  // internal failure inside poisons the document. No lock may be held.
  // `then`, when given, runs under the same hold of the lock as the commit,
  // after it. False when the document is poisoned: found so (nothing was
  // committed and `then` did not run) or made so by this commit's failure.
  // With somebody subscribed, a commit that finds nothing of its own to
  // commit (it had no edit, or another thread's commit took its edits)
  // returns once the notices made before it looked were told, as a commit
  // of its own returns once its notice and those before it were; one that
  // meets another thread's commit asking its pre-commit or first-commit
  // subscribers first waits for that commit to store its change, unless it
  // runs inside a callback (the subscribers asked may be waiting for it).
  bool commit_entry(const CommitOptions& options, uint64_t only_serial = 0,
                    const std::function<void()>* then = nullptr, bool keep_settings = false);
  // The commit of a call that commits on its way (export, import, checkout,
  // peer renewal): the transaction's own options go with its change, and
  // those of an empty auto-commit transaction wait for the next one.
  void commit_on_the_way(const std::function<void()>* then = nullptr) {
    commit_entry(CommitOptions{}, 0, then, true);
  }
  // commit_entry once somebody subscribed: the subscribers are asked and
  // told around the commit. Out of line: the commit after every keystroke
  // of a document nobody listens to stays short.
  [[gnu::noinline]] bool commit_entry_told(const CommitOptions& options, uint64_t only_serial,
                                           const std::function<void()>* then, bool keep_settings);
  // KesuDoc::commit() with no options: with nobody ever subscribed and no
  // options put on the transaction, the commit after a keystroke runs here
  // alone (one hold of the lock, no options merged, no event list); any
  // other commit goes on to commit_entry. No lock may be held.
  void commit_plain();
  // Commits under the held lock, telling nobody before; an internal failure
  // poisons the document.
  void commit_locked(const CommitOptions& o, std::vector<Bytes>* updates,
                     const ChangeAmendment* amend = nullptr, bool keep_settings = false)
      REQUIRES(mu);
  // The failure of commit(), caught in commit_locked: poisons the document,
  // drops the local updates told past `told` and rolls the history and the
  // state back.
  [[gnu::cold, gnu::noinline]] void fail_commit(const std::exception& e,
                                                std::vector<Bytes>* updates, size_t told)
      REQUIRES(mu);
  // After a commit failed inside: the graph goes back to what the change
  // store holds and the state is rebuilt at the transaction's `base` (or at
  // its `last` id when the store took the change). Nothing given: the
  // state is rebuilt at the history's frontiers.
  [[gnu::cold]] void roll_back_failed_commit(const std::optional<Frontiers>& base,
                                             const std::optional<ID>& last) REQUIRES(mu);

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

  bool wants_updates() { return !update_subs.empty(); }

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
  // `met`, when given, receives the containers the diff's ops name (see
  // DiffCalculator::containers_met).
  KesuResult<void> move_state(const VersionVector& to_vv, const Frontiers& to, TriggerKind trigger,
                              const char* origin, const std::vector<Change>* added = nullptr,
                              const VersionVector* state_vv = nullptr,
                              std::vector<ContainerIdx>* met = nullptr) REQUIRES(mu);

  // The first move or set of `c` (already in the history, so that it may
  // name an element its own earlier ops inserted) that names no element of
  // its movable list: a list item held by no element would make every read
  // of the list fail. An element inserted before the shallow root is one the
  // root's state holds. None when every such op names an element.
  std::optional<ID> op_naming_no_element(const Change& c) REQUIRES(mu);

  // After a failed state change: the state is built anew from the history
  // at `version` (its events are dropped: subscribers saw the old state),
  // starting from the shallow root's state when the history has one.
  void rebuild_state(const Frontiers& version) REQUIRES(mu);

  // A container's state at the shallow root; none when the history is
  // complete, the container had no state there or its entry is unreadable.
  const ContainerState* root_state_of(ContainerIdx idx) REQUIRES(mu);

  void forget_shallow_root() REQUIRES(mu) {
    shallow_root_state.reset();
    shallow_root_kv.reset();
    shallow_root_states.clear();
  }

  // Import (under mu).
  bool can_take_snapshot() REQUIRES(mu);
  KesuResult<ImportStatus> import_blob(ByteView blob) REQUIRES(mu);
  KesuResult<ImportStatus> import_snapshot_parts(SnapshotParts parts) REQUIRES(mu);
  // `cp`: the arena before the changes were decoded (restored on failure).
  // Whether some new change of `changes` can go in at once (its dependencies
  // are known), and whether some new one depends on trimmed history.
  // `side`, when given, holds the changes' ops (see DecodedOps).
  std::pair<bool, bool> classify_import(const std::vector<Change>& changes,
                                        const DecodedOps* side) const REQUIRES(mu);
  // Appends to `roots` the root containers `c` writes, once per run of ops
  // on one container (mergeable children are not roots).
  void add_roots_of(const Change& c, std::vector<ContainerID>& roots) const REQUIRES(mu);
  // `one_peer`: every change of `changes` is of one peer. `side`, when
  // given, holds the changes' ops (see DecodedOps); each is moved into its
  // change as the change is taken.
  KesuResult<ImportStatus> import_changes(std::vector<Change> changes, const ArenaCheckpoint& cp,
                                          bool one_peer = false, DecodedOps* side = nullptr)
      REQUIRES(mu);
  // After an import that has a new-peer batch summary: whether its
  // maps are still absent from the state and the history grew by exactly
  // the batch since `before`.
  bool new_peer_summary_holds(const NewPeerBatchSummary& summary, const VersionVector& before)
      REQUIRES(mu);
  // Applies the batch `added` (the changes the summary covers) to the
  // state, diffed from the empty version over the batch alone.
  KesuResult<void> apply_new_peer_batch(const NewPeerBatchSummary& summary,
                                        const std::vector<Change>& added,
                                        std::vector<ContainerIdx>& met) REQUIRES(mu);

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
  SharedBytes export_state_keys(const std::set<Bytes, BytesLess>* keys, const KvWrapper* base,
                                const Frontiers& version) REQUIRES(mu);
  // Where a shallow export of `f` starts its retained history.
  Frontiers shallow_root_start(Frontiers f) const REQUIRES(mu);
  Frontiers clamp_to_shallow_root(const Frontiers& f) const REQUIRES(mu);
  // `root`, moved back until every change a shallow snapshot from it keeps
  // (up to `end`, whose frontiers are `end_f`) names only kept ops as
  // dependencies and is built on the root.
  Frontiers root_below_kept_changes(Frontiers root, const VersionVector& end,
                                    const Frontiers& end_f) REQUIRES(mu);
  // The dependencies of a change kept from `start` (the root's version with
  // its own ops) up to `end` whose past does not hold every op of `root`;
  // none when each is built on it.
  std::optional<Frontiers> change_beside_root(const Frontiers& root, const VersionVector& start,
                                              const VersionVector& end) REQUIRES(mu);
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
  // A checkout's move of the state to `to` (whose version is `to_vv`); when
  // its diff fails, the state is put back at the version it showed.
  KesuResult<void> checkout_state(const VersionVector& to_vv, const Frontiers& to) REQUIRES(mu);

  // ---- telling subscribers ----

  // What the document tells, in the order of its versions: entries are put
  // in under mu, and told with no engine lock held.
  DeliveryQueue<Notice> told;
  using Ticket = DeliveryQueue<Notice>::Ticket;
  // Puts a notice in the delivery order (nothing when it holds nothing).
  std::optional<Ticket> to_tell(std::vector<DocEvent> events, std::vector<Bytes> updates = {},
                                std::optional<ID> peer_change = std::nullopt) REQUIRES(mu) {
    if (events.empty() && updates.empty() && !peer_change) return std::nullopt;
    return told.push(Notice{peer_change, std::move(events), std::move(updates)});
  }
  // Returns once the notice `t` and those before it were told (see
  // DeliveryQueue for the two cases that return before). No lock may be
  // held. The first exception a callback threw is rethrown.
  void tell_through(std::optional<Ticket> t) {
    if (t) told.tell_through(*t, [this](Notice& n) { tell(n); });
  }
  // Tells one notice to every subscriber it concerns; a callback that
  // throws does not keep the others from hearing it.
  void tell(const Notice& n);
  // Tells one batch to the subscribers of each container it touches and
  // then to the whole-document subscribers.
  void tell_event(const DocEvent& ev, std::exception_ptr& first);
  // One pass over the subscribers of `key` (none: the whole document).
  void run_doc_pass(std::optional<ContainerIdx> key, const DocEvent& ev,
                    std::vector<const ContainerEvent*> events, std::exception_ptr& first);
  // The events of `ev` that the subscribers of `key` hear.
  std::vector<const ContainerEvent*> events_under(std::optional<ContainerIdx> key,
                                                  const DocEvent& ev);

  bool is_under(ContainerIdx c, ContainerIdx target);

  // Takes the subscription out of every set; the caller destroys what it
  // returns after releasing sub_mu.
  [[nodiscard]] RemovedSub remove_sub(SubscriptionId id) REQUIRES(sub_mu);
};

// The failure of an operation without an error result that finds the
// document poisoned.
struct DocPoisoned : std::runtime_error {
  DocPoisoned() : std::runtime_error("poisoned KesuMutex") {}
};

// Holds the document's lock for its scope. When the holder fails (an
// exception leaves the scope), the history and the state may be half way
// through a change: the document is poisoned, and no operation goes on past
// its lock any more, reads and exports included: they could show a state
// and a history that disagree. Taking the lock of a poisoned document gives
// it back and fails: with DocPoisoned, or, for a holder that reports
// failures as results (kReportsPoison), by poisoned() being true, which the
// holder checks before it reads anything.
class SCOPED_CAPABILITY DocLock {
 public:
  enum ReportsPoison { kReportsPoison };
  // Inlined: every keystroke takes the lock.
  [[gnu::always_inline]] explicit DocLock(DocInner& d) ACQUIRE(d.mu)
      : d_(d), failing_at_entry_(std::uncaught_exceptions()) {
    d_.mu.lock();
    poisoned_ = d_.poisoned.load(std::memory_order_acquire);
    if (poisoned_) [[unlikely]]
      fail();
  }
  [[gnu::always_inline]] DocLock(DocInner& d, ReportsPoison) ACQUIRE(d.mu)
      : d_(d), failing_at_entry_(std::uncaught_exceptions()) {
    d_.mu.lock();
    poisoned_ = d_.poisoned.load(std::memory_order_acquire);
  }
  // The document was poisoned when the lock was taken.
  bool poisoned() const { return poisoned_; }
  ~DocLock() RELEASE() {
    if (std::uncaught_exceptions() > failing_at_entry_)
      d_.poisoned.store(true, std::memory_order_release);
    d_.mu.unlock();
  }
  DocLock(const DocLock&) = delete;
  DocLock& operator=(const DocLock&) = delete;

 private:
  // The lock is given back before the failure leaves the constructor (no
  // destructor runs then).
  [[noreturn, gnu::noinline, gnu::cold]] void fail() NO_THREAD_SAFETY_ANALYSIS {
    d_.mu.unlock();
    throw DocPoisoned();
  }
  DocInner& d_;
  const int failing_at_entry_;
  bool poisoned_ = false;
};

// The container's state as `S`; null when it has none yet or another kind.
template <typename S>
const S* state_of(DocInner& d, ContainerIdx idx) REQUIRES(d.mu) {
  if (const ContainerState* loaded = d.state->store().decoded_state(idx))
    return std::get_if<S>(loaded);
  auto s = d.state->store().get_state(idx);
  if (!s.ok() || !*s) return nullptr;
  return std::get_if<S>(*s);
}

// A child container's kind must be a known one.
KesuResult<void> check_child_kind(ContainerType::Kind kind);

}  // namespace kesu
