// The document record's transaction and state moves: committing the open
// transaction, moving the state between versions, rebuilding it.

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "kesu/change_store/block_encode.h"
#include "kesu/common/internal_error.h"
#include "kesu/common/small_vector.h"
#include "kesu/dag/version_ops.h"
#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_inner.h"
#include "kesu/doc/first_exception.h"
#include "kesu/doc/subscriber_queue.h"
#include "kesu/doc/text_ops.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/encoding/value_checks.h"
#include "kesu/kv_store/mem_store.h"
#include "kesu/oplog/history_cache.h"
#include "kesu/oplog/oplog.h"
#include "kesu/richtext/richtext_state.h"
#include "kesu/slot_arena/invariant.h"
#include "kesu/state/container_state.h"
#include "kesu/state/container_wrapper.h"
#include "kesu/state/doc_state.h"
#include "util/log.h"
#include "util/thread_annotations.h"
#include "util/utf8.h"

namespace kesu {

PeerID random_peer() {
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      throw InternalError("the random source failed");
    if (v != UINT64_MAX) return v;
  }
}

int64_t wall_clock_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void DocInner::commit_locked(const CommitOptions& o, std::vector<Bytes>* updates,
                             const ChangeAmendment* amend, bool keep_settings) {
  const size_t told = updates ? updates->size() : 0;
  // Noted again by commit() once it knows the transaction has ops.
  commit_undo.ops = false;
  // A member, not an argument: the commit after a keystroke passes nothing
  // for it.
  keep_empty_settings = keep_settings;
  try {
    commit(o, updates, amend);
  } catch (const std::exception& e) {
    fail_commit(e, updates, told);
  }
  keep_empty_settings = false;
}

void DocInner::fail_commit(const std::exception& e, std::vector<Bytes>* updates, size_t told) {
  // The change may be in the causal graph and not in the store, or the
  // other way round: no later edit or import may build on either.
  poisoned.store(true, std::memory_order_release);
  // The record outlives the transaction: its last op's id is still there.
  const Txn& t = *txn;
  if (txn) txn.reset();
  // Local-update subscribers hear of no change the history refused.
  if (updates) updates->resize(told);
  BRENVIK_LOG(brenvik::LogLevel::Error, "kesu_internal::kesu",
              {"message", "commit failed; the document takes no further edits"},
              {"error", std::string_view(e.what())});
  commit_events.clear();
  std::optional<Frontiers> base;
  std::optional<ID> last;
  if (commit_undo.ops) {
    base = commit_undo.single ? Frontiers(commit_undo.base) : commit_undo_many;
    last = ID{t.peer, Counter(t.next_counter - 1)};
  }
  roll_back_failed_commit(base, last);
}

namespace {
// At namespace scope: the commit after a keystroke checks no guard for it.
const CommitOptions kNoCommitOptions;
}  // namespace

void DocInner::commit_plain() {
  if (!ever_subscribed.load(std::memory_order_acquire)) [[likely]] {
    DocLock g(*this, DocLock::kReportsPoison);
    if (g.poisoned()) [[unlikely]]
      return;
    // Nothing recorded and nothing to merge: the commit needs no more than
    // the lock. (Recording and options are rare here; commit_entry takes
    // them.)
    if (!committing && !state->is_recording() && !(txn && (txn->has_settings || txn->is_explicit)))
        [[likely]] {
      // commit_locked with nobody told, one call shorter.
      commit_undo.ops = false;
      try {
        commit(kNoCommitOptions, nullptr);
      } catch (const std::exception& e) {
        fail_commit(e, nullptr, 0);
      }
      return;
    }
  }
  commit_entry(kNoCommitOptions);
}

void DocInner::roll_back_failed_commit(const std::optional<Frontiers>& base,
                                       const std::optional<ID>& last) {
  after_commit.reset();
  spare_ops = std::vector<Op>();
  try {
    // The graph keeps only what the store holds; the state shows the
    // transaction's base, or its end when the store took the change after
    // all, so that reads agree with the history.
    oplog->restore_graph_from_store();
    Frontiers at = oplog->dag().frontiers();
    if (base && last) {
      const bool stored = oplog->dag().vv().get(last->peer) > last->counter;
      at = stored ? Frontiers(*last) : *base;
      if (!stored) {
        // The refused change created these containers: their indices stay
        // (handlers hold them), but no read may find them in the tree.
        const PeerID peer = last->peer;
        const Counter from = oplog->dag().vv().get(peer), to = last->counter;
        arena.forget_placement_of([&](const ContainerID& id) {
          const auto* n = id.as_normal();
          return n->peer == peer && n->counter >= from && n->counter <= to;
        });
      }
    }
    rebuild_state(at);
    detached = !(state->frontiers() == oplog->dag().frontiers());
  } catch (const std::exception& e) {
    // Reads of the state may then show edits the history lacks.
    BRENVIK_LOG(brenvik::LogLevel::Error, "kesu_internal::kesu",
                {"message", "rolling back the failed commit failed"},
                {"error", std::string_view(e.what())});
  }
}

bool DocInner::commit_entry(const CommitOptions& options, uint64_t only_serial,
                            const std::function<void()>* then, bool keep_settings) {
  DocInner& d = *this;
  // Whether the open transaction is the one to commit, under the lock. A
  // commit of the document's own (no serial) takes the auto-commit
  // transaction only: an explicit one is its caller's to commit.
  auto chosen = [&]() REQUIRES(d.mu) {
    if (!only_serial) return !(d.txn && d.txn->is_explicit);
    return d.txn && d.txn->serial == only_serial;
  };
  // `then` runs under the lock hold that commits.
  auto finish = [&]() REQUIRES(d.mu) {
    if (then) (*then)();
  };
  std::optional<CommitOptions> scratch;
  if (!d.ever_subscribed.load(std::memory_order_acquire)) {
    std::optional<Ticket> told;
    bool went_on = false;
    {
      DocLock g(d, DocLock::kReportsPoison);
      if (g.poisoned()) [[unlikely]]
        return false;
      if (!d.committing && chosen()) {
        d.commit_locked(d.commit_options(options, scratch), nullptr, nullptr, keep_settings);
        if (d.state->is_recording()) told = d.to_tell(d.take_events());
      }
      finish();
      // Set under this lock only: a failure of this commit shows here.
      went_on = !d.poisoned.load(std::memory_order_relaxed);
    }
    d.tell_through(told);
    return went_on;
  }
  return commit_entry_told(options, only_serial, then, keep_settings);
}

bool DocInner::commit_entry_told(const CommitOptions& options, uint64_t only_serial,
                                 const std::function<void()>* then, bool keep_settings) {
  DocInner& d = *this;
  auto chosen = [&]() REQUIRES(d.mu) {
    if (!only_serial) return !(d.txn && d.txn->is_explicit);
    return d.txn && d.txn->serial == only_serial;
  };
  auto finish = [&]() REQUIRES(d.mu) {
    if (then) (*then)();
  };
  // Whether the subscribers just told opened the auto-commit transaction
  // and edited in it: this call commits their edits too, with the same
  // options, before `then` runs, so that what `then` reads (an export)
  // holds the answers to the commit it follows.
  auto answered = [&]() REQUIRES(d.mu) {
    return only_serial == 0 && d.txn && !d.txn->is_explicit && !d.txn->ops.empty();
  };
  // The first exception a callback threw: the commit goes on (the other
  // subscribers are asked and told, and `then` runs), and it is rethrown
  // at the end.
  FirstException threw;
  // When this call finds nothing of its own to commit, the last notice made
  // by then: the edits it was to commit may be in that one (another thread
  // committed them), and the call returns once it was told, as it would
  // had it committed them itself.
  std::optional<Ticket> earlier;
  // Rethrown with no lock held.
  const bool went_on = [&]() -> bool {
    for (bool first_look = true;; first_look = false) {
      std::optional<CommitOptions> scratch;
      std::optional<PreCommitPayload> pre;
      std::optional<PeerID> first;
      {
        DocLock g(d, DocLock::kReportsPoison);
        if (g.poisoned()) [[unlikely]]
          return false;
        // Another thread's commit asks its subscribers about the open
        // transaction, which may hold this thread's edits: its notice is
        // made once they answered. Inside a callback the wait could close a
        // cycle (those subscribers may wait for this thread), so the call
        // goes on at once there, as does the commit's own thread (a
        // subscriber leaving the set let go of the last handle).
        if (first_look && d.committing && !CallbackDepth::inside() &&
            d.committer != std::this_thread::get_id()) {
          while (d.committing && !d.poisoned.load(std::memory_order_relaxed))
            d.committing_ended.wait(d.mu);
          if (d.poisoned.load(std::memory_order_relaxed)) return false;
        }
        const bool own = !d.committing && chosen();
        if (first_look && !(own && d.txn && !d.txn->ops.empty())) earlier = d.told.last_untold();
        // A commit asked for by a pre-commit subscriber: the running commit
        // takes the transaction.
        if (!own) {
          finish();
          return true;
        }
        if (d.txn && !d.txn->ops.empty()) {
          const CommitOptions& o = d.commit_options(options, scratch);
          if (std::exchange(d.txn->first_edit_of_peer, false) && !d.first_commit_subs.empty())
            first = d.txn->peer;
          if (!d.pre_commit_subs.empty())
            pre = PreCommitPayload{d.summarize(o), o.origin, std::make_shared<ChangeAmendment>()};
          d.committing = first || pre;
          if (d.committing) d.committer = std::this_thread::get_id();
        }
      }
      // The notices run with no lock held; edits are refused meanwhile.
      if (first) threw.run([&] { d.first_commit_subs.emit(*first); });
      if (pre) threw.run([&] { d.pre_commit_subs.emit(*pre); });
      std::vector<Bytes> updates;
      std::optional<Ticket> told;
      bool want = d.wants_updates();
      {
        DocLock g(d, DocLock::kReportsPoison);
        if (first || pre) {
          d.committing = false;
          d.committing_ended.notify_all();
        }
        if (g.poisoned()) [[unlikely]]
          return false;
        // The subscribers were shown a transaction with ops; nothing may have
        // taken it meanwhile.
        if (pre && only_serial == 0 && !(d.txn && !d.txn->ops.empty()))
          BRENVIK_LOG(brenvik::LogLevel::Error, "kesu_internal::txn",
                      {"message", "missing uncommitted change while committing transaction"});
        if (chosen())
          d.commit_locked(d.commit_options(options, scratch), want ? &updates : nullptr,
                          pre ? pre->amend.get() : nullptr, keep_settings);
        // In the document's order: the commit's place among the versions.
        told = d.to_tell(d.take_events(), std::move(updates));
        // Nobody to tell: nobody can answer, and `then` runs under the hold
        // that committed.
        if (!told) {
          finish();
          return !d.poisoned.load(std::memory_order_relaxed);
        }
      }
      // Told before `then` runs: what it reads holds the subscribers' answers
      // (unless the commit's notice was left to another thread, see
      // DeliveryQueue).
      threw.run([&] { d.tell_through(told); });
      {
        DocLock g(d, DocLock::kReportsPoison);
        if (g.poisoned()) [[unlikely]]
          return false;
        if (!answered()) {
          finish();
          return !d.poisoned.load(std::memory_order_relaxed);
        }
      }
    }
  }();
  threw.run([&] { d.tell_through(earlier); });
  threw.rethrow();
  return went_on;
}

int64_t stamp_seconds_from_millis(uint64_t ms) {
  auto whole = int64_t(double(ms));
  return (whole + 500) / 1000;
}

void DocInner::commit(const CommitOptions& o, std::vector<Bytes>* updates,
                      const ChangeAmendment* amend) {
  if (!txn) return;
  Txn& t = *txn;
  if (t.ops.empty()) {
    if (keep_empty_settings && t.has_settings && !t.is_explicit)
      txn.close_keeping_settings();
    else
      txn.reset();
    state->set_in_txn(false);
    return;
  }
  // Where a failure would roll back to, noted while the transaction still
  // holds its base: the history takes the change's deps with it.
  commit_undo.ops = true;
  if (const ID* one = t.base.as_single()) {
    commit_undo.single = true;
    commit_undo.base = *one;
  } else {
    commit_undo.single = false;
    commit_undo_many = t.base;
  }
  BRENVIK_LOG(brenvik::LogLevel::Trace, "kesu_internal::txn", {"span", "_commit"});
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
  // Mostly none, and none left from the last change (the history took it).
  if (*message || c.message) [[unlikely]]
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
  if (TEST_fail_next_commit != CommitFault::None) [[unlikely]] {
    if (TEST_fail_next_commit == CommitFault::MissingNote) {
      // An op whose edit left no note, as a handler that forgot it would.
      TEST_fail_next_commit = CommitFault::None;
      t.notes.TEST_drop_last(0);
    } else {
      // After the graph: as when the store refuses a change the graph took.
      if (std::exchange(TEST_fail_next_commit, CommitFault::None) == CommitFault::AfterGraph)
        oplog->dag().handle_new_change(c, uint32_t(next_counter - t.first_counter), true);
      throw InternalError("injected failure of the commit");
    }
  }
  // The events come from the notes and the ops, read before the history
  // takes the ops.
  const bool recording = state->is_recording();
  if (recording) [[unlikely]]
    commit_events = build_event_diffs(c, t.notes, arena);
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
  // Only a recording commit built any.
  if (recording && !commit_events.empty()) [[unlikely]] {
    InternalString origin(o.origin);
    state->pre_txn(origin, TriggerKind::Local);
    // The event ends where the state now stands: on a checked-out document
    // that edits, the history's frontiers hold other heads besides.
    state->record_diff(
        DocStateDiff{origin, TriggerKind::Local, std::move(commit_events), Frontiers(last)});
    commit_events.clear();
  }
}

KesuResult<void> DocInner::move_state(const VersionVector& to_vv, const Frontiers& to,
                                      TriggerKind trigger, const char* origin,
                                      const std::vector<Change>* added,
                                      const VersionVector* state_vv,
                                      std::vector<ContainerIdx>* met) {
  std::optional<VersionVector> found;
  if (!state_vv) {
    found = oplog->dag().frontiers_to_vv(state->frontiers());
    if (found) state_vv = &*found;
  }
  const VersionVector* from_vv = state_vv;
  if (!from_vv)
    return Err(KesuError::with_text(
        KesuErrorKind::NotFoundError,
        "Cannot find the current state version " + frontiers_debug(state->frontiers())));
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
    // A checkout computes with the document's own calculator; an import
    // with one of its own that replays into the same trackers.
    DiffCalculator once = DiffCalculator::once_over(calc);
    DiffCalculator& c = trigger == TriggerKind::Checkout ? calc : once;
    entries = c.calc(*oplog, *from_vv, state->frontiers(), to_vv, to, &mode, {}, added);
    if (met) *met = c.containers_met();
    state->pre_txn(InternalString(origin), trigger);
    return state->apply_diff(DocStateDiff{InternalString(origin), trigger, std::move(entries), to},
                             mode);
  } catch (const std::logic_error& e) {
    calc.reset();
    return Err(KesuError::unknown(std::string("diff failed: ") + e.what()));
  }
}

std::optional<ID> DocInner::op_naming_no_element(const Change& c) {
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

void DocInner::rebuild_state(const Frontiers& version) {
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

const ContainerState* DocInner::root_state_of(ContainerIdx idx) {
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

}  // namespace kesu
