// Export: update blobs, snapshots, shallow snapshots and state-only blobs.

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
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

namespace {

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

}  // namespace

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
  BRENVIK_LOG(brenvik::LogLevel::Trace, "kesu_internal::kesu",
              {"span", "_checkout_without_emitting"});
  auto vv = oplog->dag().frontiers_to_vv(to);
  if (!vv)
    return Err(
        KesuError::with_text(KesuErrorKind::NotFoundError, "Cannot find the specified version"));
  auto r = checkout_state(*vv, to);
  (void)take_events();
  return r;
}

KesuResult<void> DocInner::checkout_state(const VersionVector& to_vv, const Frontiers& to) {
  const Frontiers was = state->frontiers();
  auto r = move_state(to_vv, to, TriggerKind::Checkout, "checkout");
  if (r.ok()) return r;
  // A diff that failed part way left some containers moved and others
  // not: the state is rebuilt where it was, and what the failed pass
  // recorded for subscribers is dropped with it.
  rebuild_state(was);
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

// The state store's entries whose keys are in `keys` (every entry when
// null), leaving out those `base` holds with the same bytes, with `version`
// under "fr".
SharedBytes DocInner::export_state_keys(const std::set<Bytes, BytesLess>* keys,
                                        const KvWrapper* base, const Frontiers& version) {
  state->store().encode_into_kv();
  const std::vector<KvPair> pairs = state->store().kv().scan_all();
  KvWrapper out(std::make_unique<MemKvStore>());
  out.with_store([&](KvStore& dst) {
    for (const auto& pair : pairs) {
      if (keys && keys->count(ByteView(pair.key)) == 0) continue;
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

std::optional<Frontiers> DocInner::change_beside_root(const Frontiers& root,
                                                      const VersionVector& start,
                                                      const VersionVector& end) {
  // A peer's later changes are built on its earlier ones: when the first
  // one kept is built on the root (or is a root op), so are the others.
  const AppDag& dag = oplog->dag();
  const std::vector<ID> root_ids = root.to_sorted_vec();
  for (const auto& [peer, to] : end.entries()) {
    const Counter from = std::max<Counter>(0, start.get(peer));
    if (from >= to || root.contains(ID{peer, from})) continue;
    auto ref = oplog->change_store().get_block(ID{peer, from});
    if (!ref) continue;
    const Change& c = ref->change();
    // A change cut at `from` hangs on the op before it; that is the
    // trimmed-dependency check's to move.
    if (c.id.counter != from) continue;
    if (!dag.includes_ids(c.deps, root_ids)) return c.deps;
  }
  return std::nullopt;
}

Frontiers DocInner::root_below_kept_changes(Frontiers root, const VersionVector& end,
                                            const Frontiers& end_f) {
  // A shallow snapshot keeps the history from its root up to `end`. A
  // change made beside a past target (on the target's past, not after the
  // target) is kept too, but its dependencies would lie in the trimmed
  // history and the blob could not be imported: the root then moves to
  // where it meets that dependency, until none is left out. Of one peer's
  // two ops the earlier lies below the other.
  // A kept change must also be built on the root itself: the importer
  // starts from the root's state, where the root's elements are known
  // only as a run, so a change made beside the root could be placed
  // against them neither by replay (a snapshot without a state part) nor
  // by a later checkout, and two concurrent inserts at one place would
  // swap. The root then moves back to where the change and the root meet.
  const AppDag& dag = oplog->dag();
  // At the end version nothing but the root is kept; at the document's
  // own shallow root every change was checked when it was imported.
  if (root == end_f || (is_shallow() && root == dag.shallow_root_frontiers())) return root;
  const Frontiers whole = clamp_to_shallow_root(Frontiers());
  // Each pass moves the root back; a history that keeps moving it this
  // often is kept whole.
  for (int pass = 0; pass < 64; ++pass) {
    if (root.empty()) return root;
    auto root_vv = dag.frontiers_to_vv(root);
    if (!root_vv) return root;
    VersionVector start = *root_vv;
    root.for_each([&](ID id) { start.set(id.peer, id.counter); });
    std::optional<ID> left_out;
    for (const auto& [peer, to] : end.entries()) {
      const Counter from = std::max<Counter>(0, start.get(peer));
      if (left_out || from >= to) continue;
      for (const auto& ref : oplog->change_store().iter_changes_in_span(IdSpan{peer, {from, to}})) {
        const Change& c = ref.change();
        if (c.id.counter < from) {
          // The export cuts this change at `from`; the cut part hangs on
          // the op just before it, which only a root op may stand for.
          if (!root.contains(ID{peer, from})) left_out = ID{peer, from - 1};
          if (left_out) break;
          continue;
        }
        // A root op's own dependencies lie below the root by design.
        if (c.id.counter == from && root.contains(c.id)) continue;
        c.deps.for_each([&](ID d) {
          if (!left_out && d.counter >= 0 && d.counter < start.get(d.peer)) left_out = d;
        });
        if (left_out) break;
      }
    }
    Frontiers next;
    if (left_out) {
      std::map<PeerID, Counter> earliest;
      auto keep = [&](ID id) {
        auto [it, fresh] = earliest.try_emplace(id.peer, id.counter);
        if (!fresh) it->second = std::min(it->second, id.counter);
      };
      root.for_each(keep);
      keep(*left_out);
      for (const auto& [peer, counter] : earliest) next.push(ID{peer, counter});
      next = shallow_root_start(std::move(next));
      if (next == root) return root;
    } else if (auto beside = change_beside_root(root, start, end)) {
      // Where the change's past and the root's meet; a change with no past
      // in common with the root leaves no root at all.
      const Frontiers meet =
          beside->empty() ? Frontiers() : dag.find_common_ancestors(root, *beside).first;
      if (meet.empty()) return whole;
      next = shallow_root_start(meet);
      if (next == root) return whole;
    } else {
      return root;
    }
    root = std::move(next);
  }
  return whole;
}

ExportResult DocInner::export_shallow(const Frontiers& target, bool state_only) {
  const std::string mode_name =
      state_only ? "export_state_only_snapshot" : "export_shallow_snapshot";
  const AppDag& dag = oplog->dag();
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
  const Frontiers root = root_below_kept_changes(shallow_root_start(target), end_vv, end_f);
  auto root_vv = dag.frontiers_to_vv(root);
  if (!root_vv)
    return Err(KesuEncodeError::of(KesuEncodeErrorKind::FrontiersNotFound,
                                   mode_name + ": unreachable frontiers " + frontiers_debug(root)));
  // The ops the root names are themselves kept: the history starts at them.
  VersionVector start = *root_vv;
  root.for_each([&](ID id) { start.set(id.peer, id.counter); });
  auto log = oplog->change_store().export_from(start, root, end_vv, end_f);
  if (!log.ok()) return Err(KesuEncodeError::from(log.error()));
  int64_t ops = 0;
  for (const auto& [peer, end] : dag.vv().entries())
    ops += std::max<int64_t>(0, int64_t(end) - std::max<int64_t>(0, start.get(peer)));
  // Up to this many ops the importer replays them from the root's state
  // instead of reading a state part.
  constexpr int64_t kReplayedOpsLimit = 256;
  // A document loaded from a blob whose root some kept change was not built
  // on (its root cannot move back: the history before it is gone) cannot
  // be replayed from the root: it carries its state.
  const bool with_state = state_only || ops > kReplayedOpsLimit ||
                          (is_shallow() && root == dag.shallow_root_frontiers() &&
                           change_beside_root(root, start, end_vv));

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
    if (auto e = collect_alive_keys(keys)) failure = std::move(e);
    // Every state the root holds, a child no longer alive there included:
    // the keys kept of it are chosen once the set is complete.
    else if (auto r = root_kv.import_all(export_state_keys(nullptr, nullptr, root)); !r.ok())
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
    if (!failure) state_part = export_state_keys(&keys, &root_kv, state->frontiers());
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
  // A child taken out of its parent before the version keeps its state
  // there too: a checkout of the importer back to where the child was
  // alive brings it back with that state, and a diff of it (a delete of
  // text it holds) must meet it. Every container created within the
  // version and held by the state goes in; one created after it has no
  // place in a history that ends at the version.
  for (size_t slot = 0; !failure && slot < arena.container_count(); ++slot) {
    auto id = arena.idx_to_id(ContainerIdx::from_raw(uint32_t(slot)));
    if (!id || id->container_type().is_unknown()) continue;
    if (!state->store().contains(ContainerIdx::make(uint32_t(slot), id->container_type())))
      continue;
    const auto* n = id->as_normal();
    if (n && n->counter < vv->get(n->peer)) keys.insert(id->to_bytes());
  }
  SharedBytes st;
  if (!failure) st = export_state_keys(&keys, nullptr, state->frontiers());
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

bool DocInner::can_take_snapshot() {
  // A document that already took a snapshot of an empty history (a shallow
  // root's state, a loaded change store) takes the blob as changes: again
  // loading it whole would meet that history instead of an empty one. An
  // open transaction and registered containers are the state's to tell.
  return !detached && oplog->dag().vv().size() == 0 && oplog->dag().frontiers().empty() &&
         state->frontiers().empty() && !shallow_root_state && state->is_empty() &&
         !oplog->change_store().holds_loaded_history();
}

}  // namespace kesu
