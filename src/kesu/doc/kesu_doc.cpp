#include "kesu/doc/kesu_doc.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "kesu/change_store/block_encode.h"
#include "kesu/common/internal_error.h"
#include "kesu/dag/version_ops.h"
#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/text_ops.h"
#include "kesu/oplog/oplog.h"
#include "kesu/state/container_state.h"
#include "kesu/state/doc_state.h"
#include "util/utf8.h"

namespace kesu {

namespace {

constexpr uint8_t kMagic[4] = {'K', 'S', 'U', '1'};
constexpr uint8_t kBlobUpdates = 1;
constexpr uint8_t kBlobSnapshot = 2;

void put_uvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// A reader over hostile bytes: every read checks the bounds.
struct Reader {
  ByteView b;
  size_t at = 0;
  std::optional<uint64_t> uvarint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= b.size()) return std::nullopt;
      uint8_t c = b[at++];
      v |= uint64_t(c & 0x7F) << shift;
      if (!(c & 0x80)) return v;
    }
    return std::nullopt;
  }
  std::optional<ByteView> bytes() {
    auto n = uvarint();
    if (!n || *n > b.size() - at) return std::nullopt;
    ByteView v = b.subspan(at, size_t(*n));
    at += size_t(*n);
    return v;
  }
};

KesuError blob_error(std::string what) {
  return KesuError::decode("Decode blob error: " + what);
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
  PeerID peer = 0;
  Counter first_counter = 0, next_counter = 0;
  Lamport first_lamport = 0, next_lamport = 0;
  Frontiers base;
  int64_t timestamp_floor = 0;
  std::vector<Op> ops;
  std::vector<ContainerDiffEntry> events;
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
        oplog(std::make_unique<OpLog>(arena, merge_window)),
        state(std::make_unique<DocState>(arena)),
        peer(opts.peer ? *opts.peer : random_peer()) {
    oplog->pending_changes() = PendingChanges(opts.max_parked_changes);
  }

  std::mutex mu;
  DocOptions opts;
  SharedArena arena;
  std::shared_ptr<std::atomic<int64_t>> merge_window;
  std::unique_ptr<OpLog> oplog;
  std::unique_ptr<DocState> state;
  DiffCalculator calc;
  PeerID peer;
  bool detached = false;
  std::optional<Txn> txn;
  size_t dropped_parked = 0;
  // Where the next transaction starts when nothing changed since the last
  // commit (base = the frontiers that commit left).
  std::optional<Txn> after_commit;

  // Subscribers and what waits to be told to them. Guarded by sub_mu; the
  // callbacks run with no lock held.
  std::mutex sub_mu;
  SubscriptionId next_sub = 1;
  std::vector<DocSub> doc_subs;
  std::vector<std::pair<SubscriptionId, LocalUpdateCallback>> update_subs;
  std::deque<DocEvent> event_queue;
  std::deque<Bytes> update_queue;
  bool emitting = false;

  // ---- under mu ----

  ContainerIdx container(const ContainerID& id) {
    ContainerIdx idx = arena.register_container(id);
    return idx;
  }

  KesuResult<void> open_txn() {
    if (txn) return {};
    if (detached)
      return Err(KesuError::with_text(KesuErrorKind::TransactionError,
                                      "The document is checked out to an older version; call "
                                      "checkout_to_latest before editing."));
    Txn t;
    t.peer = peer;
    t.base = state->frontiers();
    if (after_commit && after_commit->peer == peer && after_commit->base == t.base) {
      // Nothing arrived since this replica's last commit: its ends hold.
      t.first_counter = t.next_counter = after_commit->next_counter;
      t.first_lamport = t.next_lamport = after_commit->next_lamport;
      t.timestamp_floor = after_commit->timestamp_floor;
    } else {
      auto st = oplog->local_txn_start(state->frontiers(), peer, false);
      if (!st.ok()) return Err(std::move(st).error());
      t.first_counter = t.next_counter = st->counter;
      t.first_lamport = t.next_lamport = st->lamport;
      t.timestamp_floor = st->latest_timestamp;
    }
    state->pre_txn(InternalString(), TriggerKind::Local);
    state->set_in_txn(true);
    txn = std::move(t);
    return {};
  }

  // Records and applies one local operation. `values` are a list insert's
  // values; `make_event` builds what subscribers are told (only called
  // while events are recorded).
  template <typename MakeEvent>
  KesuResult<void> apply_local(ContainerIdx idx, OpContent content, std::vector<KesuValue> values,
                               MakeEvent make_event) {
    if (auto r = open_txn(); !r.ok()) return r;
    Txn& t = *txn;
    if (state->is_deleted(idx)) {
      auto id = arena.idx_to_id(idx);
      return Err(KesuError::container_deleted(id ? *id : ContainerID()));
    }
    if (auto* li = std::get_if<ListInsertOp>(&content)) {
      if (values.empty()) return {};
      auto [s, e] = arena.alloc_values(values);
      li->start = s;
      li->end = e;
    }
    const uint32_t len = content_atom_len(content);
    if (len == 0) return {};
    RawOp raw{IdFull{t.peer, t.next_lamport, t.next_counter}, idx, content, std::move(values)};
    if (auto r = state->apply_local_op(raw); !r.ok()) return r;
    oplog->dag().update_pending_txn(t.peer, t.first_counter,
                                    uint64_t(t.next_counter - t.first_counter) + len,
                                    t.first_lamport, t.base);
    Op op{t.next_counter, idx, std::move(content)};
    t.next_counter = Counter(t.next_counter + int32_t(len));
    t.next_lamport = Lamport(t.next_lamport + len);
    state->set_frontiers(Frontiers(ID{t.peer, Counter(t.next_counter - 1)}));
    push_op(t.ops, std::move(op));
    if (state->is_recording()) {
      ContainerDiffEntry e;
      e.idx = idx;
      e.diff_mode = DiffMode::Linear;
      e.event = make_event();
      t.events.push_back(std::move(e));
    }
    return {};
  }

  // Commits the open transaction; the committed change's blob goes to
  // `updates` when somebody listens for local updates.
  void commit(const CommitOptions& o, std::vector<Bytes>* updates) {
    if (!txn) return;
    Txn t = std::move(*txn);
    txn.reset();
    if (t.ops.empty()) {
      state->set_in_txn(false);
      return;
    }
    int64_t ts = 0;
    if (o.timestamp)
      ts = *o.timestamp;
    else if (opts.clock_ms)
      ts = stamp_seconds_from_millis(opts.clock_ms());
    ts = std::max(ts, t.timestamp_floor);
    Change c;
    c.id = ID{t.peer, t.first_counter};
    c.lamport = t.first_lamport;
    c.deps = t.base;
    c.timestamp = ts;
    if (o.message) c.message = std::make_shared<const std::string>(*o.message);
    c.ops = std::move(t.ops);
    if (updates) {
      Bytes blob(kMagic, kMagic + 4);
      blob.push_back(kBlobUpdates);
      put_uvarint(blob, 1);
      Bytes block = encode_change_block({c}, arena);
      put_uvarint(blob, block.size());
      blob.insert(blob.end(), block.begin(), block.end());
      updates->push_back(std::move(blob));
    }
    oplog->insert_new_change(std::move(c), true);
    state->set_in_txn(false);
    state->set_frontiers(Frontiers(ID{t.peer, Counter(t.next_counter - 1)}));
    if (!after_commit) after_commit.emplace();
    after_commit->peer = t.peer;
    after_commit->base = state->frontiers();
    after_commit->next_counter = t.next_counter;
    after_commit->next_lamport = t.next_lamport;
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
  SharedBytes export_state() {
    return state->store().export_state_without(state->frontiers(),
                                               [&](ContainerIdx idx, const ContainerState& s) {
                                                 return state_is_empty(s) && state->is_deleted(idx);
                                               });
  }

  bool wants_updates() {
    std::lock_guard g(sub_mu);
    return !update_subs.empty();
  }

  std::vector<DocEvent> take_events() {
    if (!state->is_recording()) return {};
    state->convert_recorded_diffs();
    return state->take_events();
  }

  bool state_vv_is(const VersionVector& v) {
    auto s = oplog->dag().frontiers_to_vv(state->frontiers());
    return s && *s == v;
  }

  // Moves the state to `to`, recording events with `trigger`. `added`, when
  // given, are exactly the changes between the state's version and `to`.
  KesuResult<void> move_state(const VersionVector& to_vv, const Frontiers& to, TriggerKind trigger,
                              const char* origin, const std::vector<Change>* added = nullptr) {
    auto from_vv = oplog->dag().frontiers_to_vv(state->frontiers());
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

  // After a failed state change: the state is built anew from the history
  // at `version` (its events are dropped: subscribers saw the old state).
  void rebuild_state(const Frontiers& version) {
    bool recording = state->is_recording();
    state = std::make_unique<DocState>(arena);
    calc.reset();
    after_commit.reset();
    auto vv = oplog->dag().frontiers_to_vv(version);
    if (vv) (void)move_state(*vv, version, TriggerKind::Import, "");
    if (recording) state->set_recording(true);
  }

  KesuResult<ImportStatus> import_updates(Reader& r);
  KesuResult<ImportStatus> import_snapshot(Reader& r);
  KesuResult<ImportStatus> import_changes(std::vector<Change> changes);
  KesuResult<Bytes> export_updates(const VersionVector& from, const VersionVector* to = nullptr);

  // ---- emission (no engine lock held) ----

  void emit(std::vector<DocEvent> events, std::vector<Bytes> updates) {
    {
      std::lock_guard g(sub_mu);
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
        std::lock_guard g(sub_mu);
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
        std::lock_guard g(sub_mu);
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

  void remove_sub(SubscriptionId id) {
    std::erase_if(doc_subs, [&](const DocSub& s) { return s.id == id; });
    std::erase_if(update_subs, [&](const auto& s) { return s.first == id; });
  }
};

// ---- import and export --------------------------------------------------------------

KesuResult<Bytes> DocInner::export_updates(const VersionVector& from, const VersionVector* to) {
  Bytes out(kMagic, kMagic + 4);
  out.push_back(kBlobUpdates);
  std::vector<Bytes> blocks;
  for (auto [peer, end] : oplog->dag().vv().entries()) {
    if (to) end = std::min(end, to->get(peer));
    Counter start = std::max<Counter>(0, from.get(peer));
    if (start >= end) continue;
    auto refs = oplog->change_store().changes_in_span_strict(IdSpan{peer, {start, end}});
    if (!refs.ok()) return Err(std::move(refs).error());
    std::vector<Change> run;
    for (const auto& ref : *refs) {
      const Change& c = ref.change();
      if (c.ctr_end() <= start || c.id.counter >= end) continue;
      uint32_t lo = c.id.counter < start ? uint32_t(start - c.id.counter) : 0;
      uint32_t hi = c.ctr_end() > end ? uint32_t(end - c.id.counter) : c.atom_len();
      if (lo == 0 && hi == c.atom_len())
        run.push_back(c);
      else
        run.push_back(c.slice(lo, hi));
    }
    if (!run.empty()) blocks.push_back(encode_change_block(run, arena));
  }
  put_uvarint(out, blocks.size());
  for (const auto& b : blocks) {
    put_uvarint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

KesuResult<ImportStatus> DocInner::import_updates(Reader& r) {
  auto n = r.uvarint();
  if (!n) return Err(blob_error("block count"));
  std::vector<Change> changes;
  ArenaCheckpoint cp = arena.checkpoint();
  for (uint64_t i = 0; i < *n; ++i) {
    auto block = r.bytes();
    if (!block) {
      arena.restore_checkpoint(cp);
      return Err(blob_error("block bounds"));
    }
    auto decoded = decode_change_block(*block, nullptr, arena);
    if (!decoded.ok()) {
      arena.restore_checkpoint(cp);
      return Err(std::move(decoded).error());
    }
    for (auto& c : *decoded) changes.push_back(std::move(c));
  }
  return import_changes(std::move(changes));
}

KesuResult<ImportStatus> DocInner::import_changes(std::vector<Change> changes) {
  if (state->in_txn()) return Err(KesuError::of(KesuErrorKind::ImportWhenInTxn));
  ImportStatus status;
  const VersionVector before = oplog->dag().vv();
  std::vector<Change> added;
  oplog->begin_import(arena.checkpoint());
  try {
    // A change enters when its peer's history reaches its first counter and
    // every dependency is known; its Lamport must follow from them, else the
    // sender's data is broken and the whole import is refused.
    std::vector<Change> ready;
    auto try_insert = [&](Change c) -> KesuResult<bool> {
      auto trimmed = oplog->trim_known_part(std::move(c));
      if (!trimmed) return true;
      Change& x = *trimmed;
      if (x.ops.empty()) return Err(KesuError::data_corruption());
      const VersionVector& vv = oplog->dag().vv();
      bool ready_now = vv.get(x.id.peer) == x.id.counter;
      for (ID d : x.deps.to_sorted_vec()) {
        if (d.peer == x.id.peer && d.counter >= x.id.counter)
          return Err(KesuError::data_corruption());
        if (vv.get(d.peer) <= d.counter) ready_now = false;
      }
      if (!ready_now) {
        if (!oplog->park_pending_change(std::move(x))) ++dropped_parked, ++status.dropped;
        return false;
      }
      auto lamport = oplog->dag().frontiers_to_next_lamport(x.deps);
      Lamport expect = lamport ? *lamport : 0;
      if (x.id.counter > 0) {
        auto prev = oplog->dag().get_lamport(ID{x.id.peer, Counter(x.id.counter - 1)});
        if (prev) expect = std::max<Lamport>(expect, Lamport(*prev + 1));
      }
      if (x.lamport != expect) return Err(KesuError::data_corruption());
      PeerID p = x.id.peer;
      Counter end = x.ctr_end();
      added.push_back(x);
      oplog->insert_new_change(std::move(x), false);
      for (auto& released : oplog->take_ready_pending(p, end)) ready.push_back(std::move(released));
      return true;
    };
    for (auto& c : changes) {
      ready.push_back(std::move(c));
      while (!ready.empty()) {
        Change next = std::move(ready.back());
        ready.pop_back();
        auto r = try_insert(std::move(next));
        if (!r.ok()) {
          oplog->abort_import();
          calc.reset();
          return Err(std::move(r).error());
        }
      }
    }
  } catch (const std::logic_error& e) {
    oplog->abort_import();
    calc.reset();
    return Err(KesuError::unknown(std::string("import refused: ") + e.what()));
  }
  if (!detached) {
    auto r = move_state(oplog->dag().vv(), oplog->dag().frontiers(), TriggerKind::Import, "",
                        state_vv_is(before) ? &added : nullptr);
    if (!r.ok()) {
      oplog->abort_import();
      rebuild_state(oplog->dag().frontiers());
      return Err(std::move(r).error());
    }
  }
  oplog->finish_import();
  for (const auto& [p, c] : oplog->dag().vv().entries())
    if (c > before.get(p)) status.imported.set(p, c);
  oplog->pending_changes().visit([&](const Change& c) {
    ID missing = c.id;
    const VersionVector& vv = oplog->dag().vv();
    if (vv.get(c.id.peer) < c.id.counter) missing = ID{c.id.peer, Counter(c.id.counter - 1)};
    for (ID d : c.deps.to_sorted_vec())
      if (vv.get(d.peer) <= d.counter) missing = d;
    status.parked.push_back({IdSpan{c.id.peer, {c.id.counter, c.ctr_end()}}, missing});
  });
  return status;
}

KesuResult<ImportStatus> DocInner::import_snapshot(Reader& r) {
  auto log_bytes = r.bytes();
  auto state_bytes = r.bytes();
  if (!log_bytes || !state_bytes) return Err(blob_error("snapshot bounds"));
  const bool fresh = oplog->dag().vv().size() == 0 && !txn;
  if (!fresh) {
    // A snapshot for a document with history of its own is taken as the
    // changes it holds.
    KesuDoc other{DocOptions{PeerID(1), {}, 1000, 0}};
    Bytes whole(kMagic, kMagic + 4);
    whole.push_back(kBlobSnapshot);
    put_uvarint(whole, log_bytes->size());
    whole.insert(whole.end(), log_bytes->begin(), log_bytes->end());
    put_uvarint(whole, 0);
    auto s = other.import(whole);
    if (!s.ok()) return Err(std::move(s).error());
    auto blob = other.export_updates();
    if (!blob.ok()) return Err(std::move(blob).error());
    Reader inner{*blob, 5};
    return import_updates(inner);
  }
  ArenaCheckpoint cp = arena.checkpoint();
  if (auto l = oplog->load_from_change_store(SharedBytes::copy_of(*log_bytes)); !l.ok()) {
    oplog->reset(cp);
    return Err(std::move(l).error());
  }
  ImportStatus status;
  status.imported = oplog->dag().vv();
  if (!state_bytes->empty()) {
    auto v = state->store().decode(SharedBytes::copy_of(*state_bytes));
    if (!v.ok()) {
      oplog->reset(cp);
      state = std::make_unique<DocState>(arena);
      return Err(std::move(v).error());
    }
    if (auto reg = state->store().register_roots_from_kv(); !reg.ok()) {
      oplog->reset(cp);
      state = std::make_unique<DocState>(arena);
      return Err(std::move(reg).error());
    }
    state->set_frontiers(*v ? **v : Frontiers());
    if (state->is_recording()) {
      auto all = state->store().iter_all_state_diffs();
      if (all.ok()) {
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
    }
  }
  // The state follows the history when the snapshot did not carry it at
  // the history's latest version.
  auto r2 = move_state(oplog->dag().vv(), oplog->dag().frontiers(), TriggerKind::Import, "");
  if (!r2.ok()) return Err(std::move(r2).error());
  return status;
}

// ---- KesuDoc -------------------------------------------------------------------------

KesuDoc::KesuDoc(DocOptions options) : inner_(std::make_shared<DocInner>(std::move(options))) {}

PeerID KesuDoc::peer_id() const {
  std::lock_guard g(inner_->mu);
  return inner_->peer;
}

KesuResult<void> KesuDoc::set_peer_id(PeerID peer) {
  if (peer == UINT64_MAX)
    return Err(KesuError::with_text(KesuErrorKind::InvalidPeerID, "Invalid peer id"));
  std::lock_guard g(inner_->mu);
  if (inner_->txn && !inner_->txn->ops.empty())
    return Err(KesuError::with_text(KesuErrorKind::TransactionError,
                                    "Cannot change peer id during transaction"));
  if (inner_->txn) {
    inner_->state->set_in_txn(false);
    inner_->txn.reset();
  }
  inner_->peer = peer;
  return {};
}

namespace {
template <typename H>
H make_handler(const std::shared_ptr<DocInner>& d, const ContainerID& id) {
  std::lock_guard g(d->mu);
  ContainerIdx idx = d->container(id);
  return H(d, id, idx);
}
}  // namespace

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

void KesuDoc::commit(const CommitOptions& options) {
  std::vector<DocEvent> events;
  std::vector<Bytes> updates;
  bool want = inner_->wants_updates();
  {
    std::lock_guard g(inner_->mu);
    inner_->commit(options, want ? &updates : nullptr);
    events = inner_->take_events();
  }
  inner_->emit(std::move(events), std::move(updates));
}

KesuResult<Bytes> KesuDoc::export_updates(const VersionVector& from) {
  commit();
  std::lock_guard g(inner_->mu);
  return inner_->export_updates(from);
}

KesuResult<Bytes> KesuDoc::export_updates_range(const VersionVector& from,
                                                const VersionVector& to) {
  commit();
  std::lock_guard g(inner_->mu);
  return inner_->export_updates(from, &to);
}

KesuResult<Bytes> KesuDoc::export_snapshot() {
  commit();
  std::lock_guard g(inner_->mu);
  DocInner& d = *inner_;
  d.oplog->change_store().flush_meta(d.oplog->dag().vv(), d.oplog->dag().frontiers());
  SharedBytes log = d.oplog->change_store().export_all();
  SharedBytes st;
  if (!d.detached) st = d.export_state();
  Bytes out(kMagic, kMagic + 4);
  out.push_back(kBlobSnapshot);
  put_uvarint(out, log.size());
  out.insert(out.end(), log.view().begin(), log.view().end());
  put_uvarint(out, st.size());
  out.insert(out.end(), st.view().begin(), st.view().end());
  return out;
}

KesuResult<ImportStatus> KesuDoc::import(ByteView blob) {
  commit();
  std::vector<DocEvent> events;
  KesuResult<ImportStatus> result = Err(blob_error("header"));
  {
    std::lock_guard g(inner_->mu);
    if (blob.size() < 5 || !std::equal(kMagic, kMagic + 4, blob.begin()))
      return Err(blob_error("header"));
    Reader r{blob, 5};
    if (blob[4] == kBlobUpdates)
      result = inner_->import_updates(r);
    else if (blob[4] == kBlobSnapshot)
      result = inner_->import_snapshot(r);
    else
      return Err(KesuError::of(KesuErrorKind::ImportUnsupportedEncodingMode));
    events = inner_->take_events();
  }
  inner_->emit(std::move(events), {});
  return result;
}

KesuResult<void> KesuDoc::checkout(const Frontiers& version) {
  commit();
  std::vector<DocEvent> events;
  KesuResult<void> r;
  {
    std::lock_guard g(inner_->mu);
    DocInner& d = *inner_;
    for (ID id : version.to_sorted_vec())
      if (id.counter < 0 || d.oplog->dag().vv().get(id.peer) <= id.counter)
        return Err(KesuError::with_id(KesuErrorKind::FrontiersNotFound, id));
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
    std::lock_guard g(inner_->mu);
    DocInner& d = *inner_;
    r = d.move_state(d.oplog->dag().vv(), d.oplog->dag().frontiers(), TriggerKind::Checkout,
                     "checkout");
    if (r.ok()) d.detached = false;
    events = d.take_events();
  }
  inner_->emit(std::move(events), {});
  return r;
}

bool KesuDoc::is_detached() const {
  std::lock_guard g(inner_->mu);
  return inner_->detached;
}

VersionVector KesuDoc::oplog_vv() const {
  std::lock_guard g(inner_->mu);
  return inner_->oplog->dag().vv();
}

Frontiers KesuDoc::oplog_frontiers() const {
  std::lock_guard g(inner_->mu);
  return inner_->oplog->dag().frontiers();
}

Frontiers KesuDoc::state_frontiers() const {
  std::lock_guard g(inner_->mu);
  return inner_->state->frontiers();
}

std::optional<int64_t> KesuDoc::change_timestamp(ID id) const {
  std::lock_guard g(inner_->mu);
  auto b = inner_->oplog->change_store().get_block(id);
  if (!b) return std::nullopt;
  return b->change().timestamp;
}

size_t KesuDoc::parked_changes() const {
  std::lock_guard g(inner_->mu);
  size_t n = 0;
  inner_->oplog->pending_changes().visit([&](const Change&) { ++n; });
  return n;
}

KesuResult<void> KesuDoc::ensure_root_container(const ContainerID& id) {
  if (!id.is_root()) return {};
  std::lock_guard g(inner_->mu);
  auto r = inner_->state->store().ensure_container(id);
  if (!r.ok()) return Err(std::move(r).error());
  return {};
}

KesuValue KesuDoc::get_deep_value() const {
  std::lock_guard g(inner_->mu);
  auto v = inner_->state->get_deep_value();
  if (!v.ok()) throw InternalError("the state cannot be read: " + v.error().message());
  if (!inner_->opts.hide_empty_roots) return std::move(v).value();
  std::vector<std::pair<std::string, KesuValue>> kept;
  for (const auto& [k, x] : v->as_map()) {
    bool empty = (x.type() == ValueType::String && x.as_string().empty()) ||
                 (x.type() == ValueType::List && x.as_list().size() == 0) ||
                 (x.type() == ValueType::Map && x.as_map().size() == 0);
    if (!empty) kept.emplace_back(std::string(k), x);
  }
  return KesuValue::map_from_pairs(std::move(kept));
}

Bytes KesuDoc::export_state_bytes() const {
  std::lock_guard g(inner_->mu);
  SharedBytes b = inner_->export_state();
  return Bytes(b.view().begin(), b.view().end());
}

SubscriptionId KesuDoc::subscribe_root(DocEventCallback cb) {
  {
    std::lock_guard g(inner_->mu);
    inner_->state->set_recording(true);
  }
  std::lock_guard g(inner_->sub_mu);
  SubscriptionId id = inner_->next_sub++;
  inner_->doc_subs.push_back({id, std::nullopt, std::move(cb)});
  return id;
}

SubscriptionId KesuDoc::subscribe(const ContainerID& target, DocEventCallback cb) {
  ContainerIdx idx;
  {
    std::lock_guard g(inner_->mu);
    inner_->state->set_recording(true);
    idx = inner_->container(target);
  }
  std::lock_guard g(inner_->sub_mu);
  SubscriptionId id = inner_->next_sub++;
  inner_->doc_subs.push_back({id, idx, std::move(cb)});
  return id;
}

SubscriptionId KesuDoc::subscribe_local_update(LocalUpdateCallback cb) {
  std::lock_guard g(inner_->sub_mu);
  SubscriptionId id = inner_->next_sub++;
  inner_->update_subs.emplace_back(id, std::move(cb));
  return id;
}

void KesuDoc::unsubscribe(SubscriptionId id) {
  std::lock_guard g(inner_->sub_mu);
  inner_->remove_sub(id);
}

// ---- handlers ------------------------------------------------------------------------

KesuResult<KesuValue> Handler::get_deep_value() const {
  std::lock_guard g(doc_->mu);
  return doc_->state->get_container_deep_value(idx_);
}

namespace {

template <typename S>
const S* state_of(DocInner& d, ContainerIdx idx) {
  auto s = d.state->store().get_state(idx);
  if (!s.ok() || !*s) return nullptr;
  return std::get_if<S>(*s);
}

KesuResult<void> check_child_kind(ContainerType::Kind kind) {
  if (kind == ContainerType::Kind::Unknown)
    return Err(KesuError::with_text(KesuErrorKind::ArgErr, "unknown container kind"));
  return {};
}

// Child containers are made with insert_container, never passed as values.
bool holds_nested_container(const KesuValue& v) {
  return v.type() == ValueType::Container;
}

}  // namespace

KesuResult<void> MapHandler::insert(std::string_view key, KesuValue value) {
  if (holds_nested_container(value))
    return Err(KesuError::with_text(KesuErrorKind::ArgErr,
                                    "a container is inserted with insert_container"));
  std::lock_guard g(doc_->mu);
  DocInner& d = *doc_;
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
  if (auto r = check_child_kind(kind); !r.ok()) return Err(std::move(r).error());
  std::lock_guard g(doc_->mu);
  DocInner& d = *doc_;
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
  std::lock_guard g(doc_->mu);
  DocInner& d = *doc_;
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
  std::lock_guard g(doc_->mu);
  if (const auto* m = state_of<MapState>(*doc_, idx_))
    if (const KesuValue* v = m->get(key)) return *v;
  return std::nullopt;
}

size_t MapHandler::len() const {
  std::lock_guard g(doc_->mu);
  const auto* m = state_of<MapState>(*doc_, idx_);
  return m ? m->size() : 0;
}

namespace {

KesuResult<void> list_insert(DocInner& d, ContainerIdx idx, size_t pos, KesuValue value) {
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
  if (holds_nested_container(value))
    return Err(KesuError::with_text(KesuErrorKind::ArgErr,
                                    "a container is inserted with insert_container"));
  std::lock_guard g(doc_->mu);
  return list_insert(*doc_, idx_, pos, std::move(value));
}

KesuResult<ContainerID> ListHandler::insert_container(size_t pos, ContainerType::Kind kind) {
  if (auto r = check_child_kind(kind); !r.ok()) return Err(std::move(r).error());
  std::lock_guard g(doc_->mu);
  DocInner& d = *doc_;
  if (auto r = d.open_txn(); !r.ok()) return Err(std::move(r).error());
  ContainerID child = ContainerID::normal(d.txn->peer, d.txn->next_counter, kind);
  auto r = list_insert(d, idx_, pos, KesuValue(child));
  if (!r.ok()) return Err(std::move(r).error());
  return child;
}

KesuResult<void> ListHandler::erase(size_t pos, size_t n) {
  std::lock_guard g(doc_->mu);
  DocInner& d = *doc_;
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
  std::lock_guard g(doc_->mu);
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
  std::lock_guard g(doc_->mu);
  const auto* l = state_of<ListState>(*doc_, idx_);
  return l ? l->len() : 0;
}

KesuResult<void> TextHandler::insert(size_t pos, std::string_view text, TextUnit unit) {
  std::lock_guard g(doc_->mu);
  DocInner& d = *doc_;
  const auto* s = state_of<TextState>(d, idx_);
  size_t upos = pos;
  if (s) {
    size_t len = text_state_len(*s, unit);
    if (pos > len) return Err(KesuError::out_of_bound(pos, len, "text insert"));
    auto u = text_state_to_unicode(*s, pos, unit);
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
  if (!brenvik::is_valid_utf8(text))
    return Err(KesuError::with_text(KesuErrorKind::ArgErr, "text is not UTF-8"));
  ArenaText at = d.arena.alloc_str(text);
  return d.apply_local(
      idx_, TextInsertOp{at.bytes, at.unicode_start, at.unicode_len, uint32_t(upos)}, {}, [&] {
        std::vector<TextEventItem> items;
        if (upos) items.push_back({TextEventItem::Kind::Retain, upos, {}, {}});
        items.push_back({TextEventItem::Kind::Insert, 0, std::string(text), {}});
        return StateEventDiff(text_events_to_delta(items));
      });
}

KesuResult<void> TextHandler::erase(size_t pos, size_t n, TextUnit unit) {
  if (n == 0) return {};
  std::lock_guard g(doc_->mu);
  DocInner& d = *doc_;
  const auto* s = state_of<TextState>(d, idx_);
  size_t len = s ? text_state_len(*s, unit) : 0;
  size_t end = pos + n < pos ? SIZE_MAX : pos + n;
  if (end > len) return Err(KesuError::out_of_bound(end, len, "text delete"));
  auto ustart = text_state_to_unicode(*s, pos, unit);
  auto uend = text_state_to_unicode(*s, end, unit);
  if (!ustart || !uend)
    return Err(KesuError::in_code_point(unit == TextUnit::Bytes
                                            ? KesuErrorKind::UTF8InUnicodeCodePoint
                                            : KesuErrorKind::UTF16InUnicodeCodePoint,
                                        ustart ? end : pos));
  auto ranges = text_state_delete_ranges(*s, *ustart, *uend - *ustart);
  // Last range first: earlier positions stay valid.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    auto r = d.apply_local(
        idx_, DeleteOp{it->id_start, int64_t(it->entity_start), int64_t(it->entity_len)}, {}, [&] {
          std::vector<TextEventItem> items;
          if (it->entity_start)
            items.push_back({TextEventItem::Kind::Retain, it->entity_start, {}, {}});
          items.push_back({TextEventItem::Kind::Delete, it->entity_len, {}, {}});
          return StateEventDiff(text_events_to_delta(items));
        });
    if (!r.ok()) return r;
  }
  return {};
}

std::string TextHandler::to_string() const {
  std::lock_guard g(doc_->mu);
  const auto* s = state_of<TextState>(*doc_, idx_);
  return s ? s->to_string() : std::string();
}

size_t TextHandler::len(TextUnit unit) const {
  std::lock_guard g(doc_->mu);
  const auto* s = state_of<TextState>(*doc_, idx_);
  return s ? text_state_len(*s, unit) : 0;
}

KesuResult<void> CounterHandler::increment(double delta) {
  std::lock_guard g(doc_->mu);
  return doc_->apply_local(idx_, CounterOp{delta}, {},
                           [&] { return StateEventDiff::counter(delta); });
}

double CounterHandler::value() const {
  std::lock_guard g(doc_->mu);
  const auto* c = state_of<CounterState>(*doc_, idx_);
  return c ? c->value : 0;
}

}  // namespace kesu
