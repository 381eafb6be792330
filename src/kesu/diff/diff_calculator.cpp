#include "kesu/diff/diff_calculator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "kesu/common/internal_error.h"
#include "kesu/diff/richtext_linear.h"
#include "kesu/diff/rope_convert.h"
#include "kesu/diff/tree_diff.h"
#include "kesu/oplog/movable_list_replay.h"
#include "kesu/oplog/oplog.h"
#include "kesu/richtext/style.h"
#include "kesu/tracker/tracker.h"
#include "util/log.h"

namespace kesu {

namespace {

using Kind = ContainerType::Kind;

Kind kind_of(ContainerIdx idx) {
  return idx.type().kind();
}

// Marks the calculation of one container's diff in the trace (`span` names
// the step); off unless the trace level is on.
void trace_container(const OpLog& log, const char* span, ContainerIdx idx) {
  if (!brenvik::log_enabled(brenvik::LogLevel::Trace)) return;
  auto id = log.arena().idx_to_id(idx);
  brenvik::log_event(brenvik::LogLevel::Trace, "kesu_internal::diff_calc",
                     {{"span", span}, {"container", id ? id->to_string() : std::string("?")}});
}

// Marks one calculation between two distinct versions in the trace.
void trace_calculation() {
  if (!brenvik::log_enabled(brenvik::LogLevel::Trace)) return;
  brenvik::log_event(brenvik::LogLevel::Trace, "kesu_internal::diff_calc", {{"span", "DiffCalc"}});
}

// Containers whose ops a tracker replays: lists, texts and movable lists.
bool is_tracked(Kind k) {
  return k == Kind::List || k == Kind::Text || k == Kind::MovableList;
}

// The root list's elements [from, from + len), one insert each (their ids
// need not follow each other).
void push_base_list(ListRawDiff& out, const ListState& base, size_t from, size_t len) {
  size_t i = 0;
  base.for_each([&](const KesuValue& v, const IdFull& id) {
    if (i >= from && i < from + len) out.items.push_back(ListRawItem::insert({v}, id));
    ++i;
  });
  if (i < from + len)
    throw InternalError("a list diff names more of the shallow root than it holds");
}

ListRawDiff list_diff_from_rope(const std::vector<CrdtRopeDelta>& d, const ListState* base) {
  ListRawDiff out;
  for (const auto& item : d) {
    if (const auto* r = std::get_if<RopeRetain>(&item)) {
      out.items.push_back(ListRawItem::retain(r->len));
    } else if (const auto* del = std::get_if<RopeDelete>(&item)) {
      out.items.push_back(ListRawItem::del(del->len));
    } else {
      const auto& ins = std::get<RopeInsert>(item);
      if (base && ins.placeholder_offset && ins.chunk.is_unknown()) {
        push_base_list(out, *base, *ins.placeholder_offset, ins.chunk.end);
        continue;
      }
      if (!ins.chunk.is_text() || !ins.lamport)
        throw InternalError("a list diff met content the history did not insert");
      ListRawItem it;
      it.kind = ListRawItem::Kind::Insert;
      it.range = std::pair(ins.chunk.start, ins.chunk.end);
      it.id = IdFull{ins.id.peer, *ins.lamport, ins.id.counter};
      out.items.push_back(std::move(it));
    }
  }
  return out;
}

bool includes(const VersionVector& v, ID id) {
  return v.get(id.peer) > id.counter;
}

}  // namespace

// DiffCalculator::Impl holds these, so they are named where the linker can
// see them; no other file uses them.
namespace diff_calculator_detail {

// A version as (peer, end) pairs. The replay of fed changes copies and
// merges one per change, and a document has a handful of peers: a short
// array does that without the hashing and node copies of a VersionVector.
class FlatVersion {
 public:
  using Entry = std::pair<PeerID, Counter>;
  Counter get(PeerID p) const {
    for (const Entry& e : e_)
      if (e.first == p) return e.second;
    return 0;
  }
  void set(PeerID p, Counter end) {
    for (Entry& e : e_)
      if (e.first == p) {
        e.second = end;
        return;
      }
    e_.emplace_back(p, end);
  }
  // set(p, end) when get(p) < end.
  void raise(PeerID p, Counter end) {
    for (Entry& e : e_)
      if (e.first == p) {
        if (e.second < end) e.second = end;
        return;
      }
    if (end > 0) e_.emplace_back(p, end);
  }
  void merge(const FlatVersion& o) {
    for (const Entry& e : o.e_) raise(e.first, e.second);
  }
  void assign(const VersionVector& v) {
    e_.clear();
    for (const auto& [p, end] : v.entries()) e_.emplace_back(p, end);
  }
  std::span<const Entry> entries() const { return e_; }

 private:
  std::vector<Entry> e_;
};

// The containers of one diff in ascending order, each once, with how many
// ops of the scanned changes each takes and the first of them. A diff names
// one or a few: a sorted vector holds them without a node per entry, and
// its storage is kept from one diff to the next.
class ContainerSet {
 public:
  struct Entry {
    ContainerIdx idx;
    size_t ops = 0;
    // The first op and its change; they point into the scanned changes and
    // are read only while those live (an import's own changes).
    const Change* change = nullptr;
    const Op* op = nullptr;
  };
  // Counts `op` of `c` for its container.
  void add(const Change& c, const Op& op) {
    const ContainerIdx idx = op.container;
    // Ops of one container mostly follow each other.
    if (last_ < v_.size() && v_[last_].idx == idx) {
      ++v_[last_].ops;
      return;
    }
    auto it = std::lower_bound(v_.begin(), v_.end(), idx,
                               [](const Entry& e, ContainerIdx i) { return e.idx < i; });
    if (it == v_.end() || !(it->idx == idx)) it = v_.insert(it, Entry{idx, 0, &c, &op});
    ++it->ops;
    last_ = size_t(it - v_.begin());
  }
  bool empty() const { return v_.empty(); }
  bool contains(ContainerIdx idx) const {
    auto it = std::lower_bound(v_.begin(), v_.end(), idx,
                               [](const Entry& e, ContainerIdx i) { return e.idx < i; });
    return it != v_.end() && it->idx == idx;
  }
  void clear() {
    v_.clear();
    last_ = 0;
  }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }

 private:
  std::vector<Entry> v_;
  size_t last_ = 0;
};

}  // namespace diff_calculator_detail

using diff_calculator_detail::ContainerSet;
using diff_calculator_detail::FlatVersion;

namespace {

std::atomic<bool> g_new_changes_first{true};
std::atomic<size_t> g_new_changes_first_taken{0};
std::atomic<bool> g_lone_insert_diff{true};
std::atomic<bool> g_check_lone_insert_diffs{false};
std::atomic<size_t> g_lone_insert_diffs_taken{0};
std::atomic<size_t> g_started_taken{0};
std::atomic<StartVersions> g_start_versions{StartVersions::Near};
std::atomic<size_t> g_start_version_diffs{0};
std::atomic<size_t> g_start_version_named{0};
std::atomic<size_t> g_start_version_movable{0};
std::atomic<size_t> g_start_version_named_moves{0};

}  // namespace

bool TEST_set_new_changes_first(bool on) {
  return g_new_changes_first.exchange(on, std::memory_order_relaxed);
}

size_t TEST_imports_with_new_changes_first() {
  return g_new_changes_first_taken.load(std::memory_order_relaxed);
}

bool TEST_set_lone_insert_diffs(bool on) {
  return g_lone_insert_diff.exchange(on, std::memory_order_relaxed);
}

bool TEST_set_check_lone_insert_diffs(bool on) {
  return g_check_lone_insert_diffs.exchange(on, std::memory_order_relaxed);
}

size_t TEST_imports_on_started_trackers() {
  return g_started_taken.load(std::memory_order_relaxed);
}

StartVersions TEST_set_start_versions(StartVersions when) {
  return g_start_versions.exchange(when, std::memory_order_relaxed);
}

size_t TEST_start_version_diffs() {
  return g_start_version_diffs.load(std::memory_order_relaxed);
}

size_t TEST_start_version_named_runs() {
  return g_start_version_named.load(std::memory_order_relaxed);
}

size_t TEST_start_version_movable_diffs() {
  return g_start_version_movable.load(std::memory_order_relaxed);
}

size_t TEST_start_version_named_moves() {
  return g_start_version_named_moves.load(std::memory_order_relaxed);
}

size_t TEST_lone_insert_diffs_taken() {
  return g_lone_insert_diffs_taken.load(std::memory_order_relaxed);
}

namespace {

// The run an insert op puts into a tracker: list values by their arena
// range, text by its code points.
RichtextChunk inserted_chunk(const ListInsertOp& op) {
  return RichtextChunk::text(op.start, op.end);
}
RichtextChunk inserted_chunk(const TextInsertOp& op) {
  return RichtextChunk::text(op.unicode_start, op.unicode_start + op.unicode_len);
}

// Replays a list or text insert, or a delete, into `t`; false for any other
// content (style anchors), which the caller places itself.
bool feed_plain_op(Tracker& t, const IdFull& id, const Op& op) {
  if (const auto* li = std::get_if<ListInsertOp>(&op.content)) {
    t.insert(id, li->pos, inserted_chunk(*li));
  } else if (const auto* ti = std::get_if<TextInsertOp>(&op.content)) {
    t.insert(id, ti->pos, inserted_chunk(*ti));
  } else if (const auto* d = std::get_if<DeleteOp>(&op.content)) {
    t.remove_signed(id.id(), d->id_start, size_t(d->pos), d->signed_len);
  } else {
    return false;
  }
  return true;
}

// Whether the elements a delete took out (`removed`, in sequence order) are
// the run of `len` ids from `first` that it names.
bool removed_run_is(std::span<const IdSpan> removed, ID first, size_t len) {
  int64_t next = first.counter;
  for (const IdSpan& piece : removed) {
    if (piece.peer != first.peer || piece.counter.start != next) return false;
    next = piece.counter.end;
  }
  return next - int64_t(first.counter) == int64_t(len);
}

}  // namespace

// A movable list's positions replayed, and which element each move put at
// the position it created.
struct MovableListTrack {
  Tracker tracker;
  std::unordered_map<ID, IdLp> moves;
};

struct DiffCalculator::Impl {
  std::unordered_map<ContainerIdx, Tracker> trackers;
  std::unordered_map<ContainerIdx, MovableListTrack> movable_lists;
  // Per text, the styles its tracker's anchors name (by index), with the
  // end each style's start op gave.
  struct StyleRecord {
    StyleOpHandle style;
    uint32_t end = 0;
  };
  std::unordered_map<ContainerIdx, std::vector<StyleRecord>> styles;
  std::unordered_map<ContainerIdx, TreeMoveCache> trees;
  // Containers whose history the trackers cannot replay (style marks).
  std::set<ContainerIdx> broken;
  std::set<ContainerIdx> skipped;
  // Every change the trackers have replayed.
  VersionVector synced_vv;
  BaseState base_state;
  // Per tree of a shallow history: every node the root's state holds, as
  // the move that placed it there (kept: the root's state never changes).
  std::unordered_map<ContainerIdx, std::vector<TreeMoveSource>> root_tree_moves;

  // A container's state at the shallow root when it is of kind S; none for
  // a complete history or a container the root did not hold.
  template <typename S>
  const S* root_state(ContainerIdx idx) const {
    if (!base_state) return nullptr;
    const ContainerState* s = base_state(idx);
    return s ? std::get_if<S>(s) : nullptr;
  }

  // The list item a movable-list element occupies in the root's state.
  std::optional<ID> placed_at_root(ContainerIdx idx, const IdLp& elem) const {
    const MovableListState* root = root_state<MovableListState>(idx);
    const MovableListElement* e = root ? root->element(elem) : nullptr;
    if (!e) return std::nullopt;
    auto item = root->item_id(e->pos);
    return item ? std::optional<ID>(item->id()) : std::nullopt;
  }

  // The root's tree nodes as moves, before every move of the retained
  // history in (Lamport, peer) order; the root's own op, which the history
  // keeps, is not repeated.
  const std::vector<TreeMoveSource>& root_moves_of(ContainerIdx idx,
                                                   const std::set<IdLp>& in_history) {
    auto it = root_tree_moves.find(idx);
    if (it != root_tree_moves.end()) return it->second;
    std::vector<TreeMoveSource> out;
    if (const TreeState* root = root_state<TreeState>(idx)) {
      for (const auto& [node, rec] : root->nodes()) {
        const IdLp key = rec.last_move_op.idlp();
        if (in_history.count(key)) continue;
        auto op = std::make_shared<TreeOp>();
        op->target = node;
        if (rec.parent.kind == TreeParentId::Kind::Deleted) {
          op->kind = TreeOp::Kind::Delete;
        } else {
          op->kind = TreeOp::Kind::Move;
          if (rec.parent.is_node()) op->parent = rec.parent.node;
          op->position = rec.position.value_or(Bytes{0x80});
        }
        out.push_back({key, rec.last_move_op.counter, std::move(op), true});
      }
    }
    return root_tree_moves.emplace(idx, std::move(out)).first->second;
  }

  // A history that starts at a shallow root is replayed from the root: the
  // trackers' placeholder run stands for the elements the root holds.
  void seed_at_shallow_root(const OpLog& log) {
    if (!synced_vv.entries().empty()) return;
    const Frontiers& root = log.dag().shallow_root_frontiers();
    if (root.empty()) return;
    auto vv = log.dag().frontiers_to_vv(root);
    if (!vv) throw InternalError("the shallow root has no version");
    synced_vv = std::move(*vv);
  }

  // Per peer, the last few changes with tracked ops that were fed: their
  // counters and the version of their dependencies. Within a change the
  // atoms follow each other, so the version of {peer, k} for a k inside one
  // of them is that version with the peer raised to k + 1. A new change
  // depends on ids of such recent changes (the peer's previous commit, the
  // changes of others it has just taken in), and then its version is their
  // union, without walking the graph.
  struct FedChange {
    Counter start = 0, end = 0;
    FlatVersion deps_vv;
  };
  static constexpr size_t kFedPerPeer = 16;
  // A ring of the peer's last fed changes; `next` is where the next goes.
  struct FedRing {
    std::array<FedChange, kFedPerPeer> slots;
    size_t used = 0, next = 0;
  };
  std::unordered_map<PeerID, FedRing> fed;
  // The rings last looked up (the map's elements never move): a change
  // names its own peer and one or two others, the same few over and over.
  static constexpr size_t kRingCache = 4;
  std::array<std::pair<PeerID, FedRing*>, kRingCache> ring_cache{};
  size_t ring_cache_next = 0;
  // The peer's ring; none when it has none and `add` is false.
  FedRing* ring_of(PeerID p, bool add) {
    for (const auto& [peer, ring] : ring_cache)
      if (ring && peer == p) return ring;
    FedRing* ring = nullptr;
    if (add) {
      ring = &fed[p];
    } else {
      auto it = fed.find(p);
      if (it == fed.end()) return nullptr;
      ring = &it->second;
    }
    ring_cache[ring_cache_next] = {p, ring};
    ring_cache_next = (ring_cache_next + 1) % kRingCache;
    return ring;
  }

  // Puts the version of the frontiers `deps` into `out` from the recent
  // changes; false (`out` left in any state) when one of them is not there.
  // Assigning into `out` reuses its storage: a change fed costs no
  // allocation for its version.
  bool recent_version(const Frontiers& deps, FlatVersion& out) {
    bool first = true;
    auto add = [&](ID d) {
      const FedRing* found = ring_of(d.peer, false);
      if (!found) return false;
      const FedRing& ring = *found;
      for (size_t k = 1; k <= ring.used; ++k) {
        const FedChange& f = ring.slots[(ring.next + kFedPerPeer - k) % kFedPerPeer];
        if (d.counter < f.start || d.counter >= f.end) continue;
        if (first) {
          out = f.deps_vv;
          first = false;
        } else {
          out.merge(f.deps_vv);
        }
        out.raise(d.peer, Counter(d.counter + 1));
        return true;
      }
      return false;
    };
    // Every step takes maxima: the order of the dependencies does not matter.
    if (deps.empty()) return false;
    return deps.all_of(add);
  }

  void remember_fed(const Change& c, const FlatVersion& deps_vv) {
    FedRing& ring = *ring_of(c.id.peer, true);
    FedChange& slot = ring.slots[ring.next];
    slot.start = c.id.counter;
    slot.end = c.ctr_end();
    slot.deps_vv = deps_vv;
    ring.next = (ring.next + 1) % kFedPerPeer;
    ring.used = std::min(ring.used + 1, kFedPerPeer);
  }

  // The version a fed change's ops are replayed at (kept: its storage is
  // reused from one change to the next).
  FlatVersion feed_version;
  // The last container a change's ops went to and its tracker (the map's
  // elements never move).
  ContainerIdx last_container;
  Tracker* last_container_tracker = nullptr;

  // Replays one change's sequence ops into the trackers.
  void feed(OpLog& log, const Change& c) {
    const AppDag& dag = log.dag();
    FlatVersion& version = feed_version;
    Counter own_before = 0;
    FlatVersion* at = nullptr;
    // The tracker the previous op of this change went to: it stands at `at`
    // but for this change's own peer, which that op raised to its end.
    Tracker* last = nullptr;
    for (const Op& op : c.ops) {
      const Kind kind = kind_of(op.container);
      if (!is_tracked(kind)) continue;
      if (!broken.empty() && broken.count(op.container)) continue;
      if (rejoining) {
        if (!(op.container == *rejoining)) continue;
      } else if (!behind.empty() && behind.count(op.container)) {
        continue;
      }
      if (!at) {
        if (!recent_version(c.deps, version)) {
          auto v = dag.frontiers_to_vv(c.deps);
          if (!v) throw InternalError("a change's dependencies are not in the history");
          version.assign(*v);
        }
        own_before = version.get(c.id.peer);
        at = &version;
      }
      at->set(c.id.peer, op.counter);
      const Lamport lamport = Lamport(c.lamport + uint32_t(op.counter - c.id.counter));
      if (kind == Kind::MovableList) {
        MovableListTrack& m = movable_lists[op.container];
        m.tracker.checkout_to(at->entries(), false);
        m.tracker.keep_removed(true);
        RichOp rich(op, c.id.peer, lamport, c.timestamp, 0, op.atom_len());
        const ContainerIdx idx = op.container;
        const std::optional<ID> placed = apply_movable_list_op(
            m.tracker, m.moves, log, rich, true,
            [this, idx](const IdLp& elem) { return placed_at_root(idx, elem); });
        // As for a text's deletes below: a delete that took out the ids it
        // names, and a move that took the element from the place the history
        // gives it, may name those list items when a checkout brings them
        // back (see diff_from_start).
        const ID op_id{c.id.peer, op.counter};
        if (log.names_truly(op_id)) continue;
        if (const auto* d = std::get_if<DeleteOp>(&op.content)) {
          const size_t len = size_t(d->signed_len < 0 ? -d->signed_len : d->signed_len);
          if (len > 0 && removed_run_is(m.tracker.last_removed(), d->id_start, len))
            log.note_named_truly(IdSpan{
                c.id.peer,
                {op.counter,
                 Counter(std::min<int64_t>(int64_t(op.counter) + int64_t(len), INT32_MAX))}});
        } else if (placed && m.tracker.last_move_removed() == placed) {
          log.note_named_truly(
              IdSpan{c.id.peer,
                     {op.counter, Counter(std::min<int64_t>(int64_t(op.counter) + 1, INT32_MAX))}});
        }
        continue;
      }
      if (!last_container_tracker || !(last_container == op.container)) {
        last_container = op.container;
        last_container_tracker = &trackers[op.container];
      }
      Tracker& t = *last_container_tracker;
      // Ops of a change follow each other: after the previous one the
      // tracker is at this op's version already, unless it was elsewhere.
      if (&t != last || t.current_end(c.id.peer) != op.counter) t.checkout_to(at->entries(), false);
      last = &t;
      const IdFull id{c.id.peer, lamport, op.counter};
      if (const auto* d = std::get_if<DeleteOp>(&op.content)) {
        // The replay sees which elements stand at the delete's positions:
        // when they are the ids it names, a later checkout may bring them
        // back by those names (see diff_from_start).
        t.keep_removed(true);
        t.remove_signed(id.id(), d->id_start, size_t(d->pos), d->signed_len);
        const size_t len = size_t(d->signed_len < 0 ? -d->signed_len : d->signed_len);
        if (len > 0 && !log.names_truly(id.id()) &&
            removed_run_is(t.last_removed(), d->id_start, len))
          log.note_named_truly(
              IdSpan{c.id.peer,
                     {op.counter,
                      Counter(std::min<int64_t>(int64_t(op.counter) + int64_t(len), INT32_MAX))}});
        continue;
      }
      if (feed_plain_op(t, id, op)) continue;
      if (const auto* st = std::get_if<StyleStartOp>(&op.content)) {
        // The start anchor goes in now; the end op that follows places the
        // end anchor after the range (one further: past the start anchor).
        auto& list = styles[op.container];
        list.push_back(
            {std::make_shared<const StyleOp>(StyleOp{lamport, c.id.peer, op.counter, st->key,
                                                     st->value, TextStyleInfo{st->info}}),
             st->end});
        t.insert(id, st->start, RichtextChunk::style_anchor(uint32_t(list.size() - 1), true));
      } else if (std::holds_alternative<StyleEndOp>(op.content)) {
        auto& list = styles[op.container];
        size_t k = list.size();
        while (k > 0 &&
               !(list[k - 1].style->peer == c.id.peer && list[k - 1].style->cnt + 1 == op.counter))
          --k;
        if (k == 0) {
          // The start was never fed here: it lies behind a shallow root.
          auto found = log.style_op_of_end(op, c.id.peer, 0);
          if (!found) throw InternalError("Unhandled checkout case");
          list.push_back({std::make_shared<const StyleOp>(std::move(found->first)), found->second});
          k = list.size();
        }
        t.insert(id, list[k - 1].end + 1, RichtextChunk::style_anchor(uint32_t(k - 1), false));
      } else {
        throw InternalError("a text or list op of an unknown content");
      }
    }
    if (at) {
      version.set(c.id.peer, own_before);
      remember_fed(c, version);
    }
  }

  // Whether the trackers have replayed every change of `v`: only v's own
  // entries can name one they lack.
  bool covers(const VersionVector& v) const {
    for (const auto& [p, end] : v.entries())
      if (end > 0 && synced_vv.get(p) < end) return false;
    return true;
  }

  // A part of a change that a catch-up replays.
  struct Piece {
    Lamport lamport;
    PeerID peer;
    const Change* change;
    uint32_t lo, hi;
  };
  // Reused by every catch-up: the changes read back and the pieces of them
  // to replay.
  std::vector<BlockChangeRef> held;
  std::vector<Piece> pieces;

  // Replays what the trackers have not seen, up to `merged`. The missing
  // part of every peer is read from the store and fed in (Lamport, peer)
  // order, which is causal: a change's Lamport exceeds its dependencies'.
  void catch_up(OpLog& log, const VersionVector& merged) {
    seed_at_shallow_root(log);
    if (read_missing(log, merged)) feed_missing(log, merged);
  }

  // The first half of a catch-up: reads the parts of changes the trackers
  // lack up to `merged` into `pieces`, in (Lamport, peer) order; false when
  // they lack none.
  bool read_missing(OpLog& log, const VersionVector& merged) {
    return read_pieces(log, synced_vv, merged, held, pieces);
  }

  // The parts of changes beyond `have` up to `upto`, read into `out` in
  // (Lamport, peer) order (`refs` keeps them alive); false when there are none.
  static bool read_pieces(OpLog& log, const VersionVector& have, const VersionVector& upto,
                          std::vector<BlockChangeRef>& refs_out, std::vector<Piece>& out) {
    refs_out.clear();
    out.clear();
    size_t peers = 0;
    // Only peers `upto` names can lie beyond `have`.
    for (const auto& [p, end] : upto.entries()) {
      const Counter start = have.get(p);
      if (end <= start) continue;
      ++peers;
      const IdSpan span{p, {start, end}};
      auto refs = log.change_store().changes_in_span_strict(span);
      if (!refs.ok()) throw InternalError("replay: " + refs.error().message());
      for (auto& ref : *refs) {
        const Change& c = ref.change();
        int64_t lo = std::max<int64_t>(span.counter.start, c.id.counter) - c.id.counter;
        int64_t hi = std::min<int64_t>(span.counter.end, c.ctr_end()) - c.id.counter;
        if (lo >= hi) continue;
        out.push_back({Lamport(c.lamport + uint32_t(lo)), p, &c, uint32_t(lo), uint32_t(hi)});
        refs_out.push_back(std::move(ref));
      }
    }
    if (peers == 0) return false;
    if (peers > 1)
      std::sort(out.begin(), out.end(), [](const Piece& a, const Piece& b) {
        return a.lamport != b.lamport ? a.lamport < b.lamport : a.peer < b.peer;
      });
    return true;
  }

  // Per text whose tracker was left behind by a `Linear` calculation (which
  // composes the ops without it), the version the tracker has replayed;
  // the other trackers have replayed `synced_vv`. The feed passes such a
  // text by until a calculation that needs its tracker brings it up again.
  std::unordered_map<ContainerIdx, VersionVector> behind;
  // The one container a rejoin feeds (none: every container not behind).
  const ContainerIdx* rejoining = nullptr;

  // Brings the tracker of `idx`, when it is behind, up to `synced_vv`:
  // the container's ops it lacks are replayed from the store in causal
  // order, and it then follows the others again.
  void rejoin(OpLog& log, ContainerIdx idx) {
    auto it = behind.find(idx);
    if (it == behind.end()) return;
    const VersionVector have = std::move(it->second);
    behind.erase(it);
    std::vector<BlockChangeRef> refs;
    std::vector<Piece> ps;
    if (!read_pieces(log, have, synced_vv, refs, ps)) return;
    rejoining = &idx;
    try {
      for (const Piece& piece : ps) {
        const Change& c = *piece.change;
        if (piece.lo == 0 && piece.hi == c.atom_len())
          feed(log, c);
        else
          feed(log, c.slice(piece.lo, piece.hi));
      }
    } catch (...) {
      rejoining = nullptr;
      throw;
    }
    rejoining = nullptr;
  }
  // rejoin for every sequence of a calculation that needs the trackers.
  void rejoin_all(OpLog& log, const ContainerSet& seqs) {
    if (behind.empty()) return;
    for (const ContainerSet::Entry& e : seqs) rejoin(log, e.idx);
  }

  // Per text of a `Linear` calculation, its ops composed into a delta.
  std::map<ContainerIdx, RichtextLinearDiff> linear_texts;
  // The entry of linear_texts the last text op went to (none after clear).
  RichtextLinearDiff* last_linear = nullptr;
  ContainerIdx last_linear_idx;
  // The log of the calculation under way (read by a style end whose start
  // came earlier).
  OpLog* scan_log = nullptr;

  // The second half: replays the pieces read, and the trackers then cover
  // `merged` (recorded unless the caller records a version holding it).
  void feed_missing(OpLog& log, const VersionVector& merged, bool record = true) {
    for (const Piece& piece : pieces) {
      const Change& c = *piece.change;
      if (piece.lo == 0 && piece.hi == c.atom_len())
        feed(log, c);
      else
        feed(log, c.slice(piece.lo, piece.hi));
    }
    held.clear();
    if (record) vv_merge(synced_vv, merged);
  }

  // Whether an import's new changes should be replayed before the
  // replica's own changes that the trackers still lack (the pieces read).
  // Any causal order gives every tracker the same sequence, and the order
  // decides only which side is moved out of the way: the changes replayed
  // second are made at versions without the first ones, so the first are
  // retreated for them and brought back for the diff. The smaller side is
  // the one to move. Allowed when the new changes depend on nothing among
  // the pieces, and neither side holds movable-list ops, whose replay
  // reads moves in the order they were fed.
  bool added_before_missing(const VersionVector& from_vv, const std::vector<Change>& added) const {
    // Moving costs per run of elements, not per element: the sides are
    // weighed by their ops (a typed run is one op).
    size_t missing = 0, fresh = 0;
    for (const Piece& piece : pieces) missing += piece.change->ops.size();
    for (const Change& c : added) fresh += c.ops.size();
    if (fresh >= missing || !g_new_changes_first.load(std::memory_order_relaxed)) return false;
    auto plain = [&](const Change& c) {
      return std::none_of(c.ops.begin(), c.ops.end(),
                          [](const Op& op) { return kind_of(op.container) == Kind::MovableList; });
    };
    for (const Piece& piece : pieces)
      if (!plain(*piece.change)) return false;
    for (const Change& c : added) {
      if (!plain(c)) return false;
      // Each dependency is a new change or one the trackers have replayed,
      // and so is the peer's previous op, which a change follows whether or
      // not it names it (the trackers take each peer's ops in order).
      auto replayable = [&](ID d) {
        return d.counter >= from_vv.get(d.peer) || d.counter < synced_vv.get(d.peer);
      };
      if (!c.deps.all_of(replayable)) return false;
      if (c.id.counter > 0 && !replayable(ID{c.id.peer, c.id.counter - 1})) return false;
    }
    return true;
  }

  // Whether a `Linear` calculation composes texts (see the test hook).
  bool linear_text_diffs = true;

  // The mode of the calculation under way, and whether map keys and tree
  // moves come from the fed ops alone in it.
  DiffMode mode = DiffMode::Checkout;
  bool from_fed_ops() const {
    return mode == DiffMode::Linear || mode == DiffMode::ImportGreaterUpdates;
  }
  // Per map, per key, the latest fed write (fed-op modes).
  std::map<ContainerIdx, std::unordered_map<std::string, MapValue>> fed_maps;
  // Per tree, its fed moves in the order fed (fed-op modes).
  std::map<ContainerIdx, std::vector<TreeDeltaItem>> fed_trees;
  // Only containers it accepts are fed (none: all).
  const ContainerFilter* filter = nullptr;
  // The containers the calculation's ops name, each once, in the order met.
  std::vector<ContainerIdx> met;
  std::unordered_set<ContainerIdx> met_set;
  void note_met(ContainerIdx idx) {
    if (!met.empty() && met.back() == idx) return;
    if (met_set.insert(idx).second) met.push_back(idx);
  }
  void clear_met() {
    met.clear();
    met_set.clear();
  }

  // Sorts one change's ops into the per-kind work of a diff.
  void scan(const Change& c, const VersionVector& from_vv, const VersionVector& to_vv,
            ContainerSet& sequences, std::map<ContainerIdx, std::set<std::string>>& map_keys,
            std::map<ContainerIdx, double>& counters) {
    for (const Op& op : c.ops) {
      const ContainerIdx idx = op.container;
      if (filter && *filter && !(*filter)(idx)) continue;
      note_met(idx);
      switch (kind_of(idx)) {
        case Kind::Text:
          if (mode == DiffMode::Linear && linear_text_diffs) {
            if (!fed_between(c, op, from_vv, to_vv)) break;
            // Most ops of a chain go to the text the previous one did: its
            // diff is looked up once per run of them.
            if (!(last_linear_idx == idx) || !last_linear) {
              if (broken.count(idx)) break;
              // The tracker misses these ops from now on.
              behind.try_emplace(idx, synced_vv);
              last_linear = &linear_texts[idx];
              last_linear_idx = idx;
            }
            last_linear->apply(*scan_log, c, op);
            break;
          }
          sequences.add(c, op);
          break;
        case Kind::List:
          sequences.add(c, op);
          break;
        case Kind::MovableList: {
          sequences.add(c, op);
          if (from_fed_ops()) {
            record_fed_element(idx, c, op, from_vv, to_vv);
            break;
          }
          // The elements whose place or value the op may change.
          auto& elems = touched_elements[idx];
          const Lamport lamport = Lamport(c.lamport + uint32_t(op.counter - c.id.counter));
          if (const auto* ins = std::get_if<ListInsertOp>(&op.content)) {
            for (uint32_t i = 0; ins->start + i < ins->end; ++i)
              elems.insert(IdLp{Lamport(lamport + i), c.id.peer});
          } else if (const auto* mv = std::get_if<ListMoveOp>(&op.content)) {
            elems.insert(mv->elem_id);
          } else if (const auto* set = std::get_if<ListSetOp>(&op.content)) {
            elems.insert(set->elem_id);
          }
          break;
        }
        case Kind::Tree:
          if (!from_fed_ops()) {
            touched_trees.insert(idx);
          } else if (const auto* t = std::get_if<std::shared_ptr<const TreeOp>>(&op.content)) {
            if (!fed_between(c, op, from_vv, to_vv) || !*t) break;
            const TreeOp& o = **t;
            TreeDeltaItem it;
            it.target = o.target;
            it.last_effective_move_op_id = IdFull{c.id.peer, lamport_of(c, op), op.counter};
            switch (o.kind) {
              case TreeOp::Kind::Create:
              case TreeOp::Kind::Move:
                it.action = o.kind == TreeOp::Kind::Create ? TreeDeltaItem::Action::Create
                                                           : TreeDeltaItem::Action::Move;
                it.parent = TreeParentId::from_op(o.parent);
                it.position = o.position;
                break;
              case TreeOp::Kind::Delete:
                it.action = TreeDeltaItem::Action::Delete;
                it.parent = TreeParentId::deleted();
                break;
            }
            fed_trees[idx].push_back(std::move(it));
          }
          break;
        case Kind::Map:
          if (const auto* m = std::get_if<MapSetOp>(&op.content)) {
            if (!from_fed_ops()) {
              map_keys[idx].insert(std::string(m->key.as_str()));
              break;
            }
            if (!fed_between(c, op, from_vv, to_vv)) break;
            // Concurrent writes of one key: the larger (Lamport, peer) wins;
            // an equal pair (the same write fed twice) overwrites.
            MapValue fresh{m->value, lamport_of(c, op), c.id.peer};
            auto [it, added] = fed_maps[idx].try_emplace(std::string(m->key.as_str()), fresh);
            if (!added && !(std::pair(fresh.lamport, fresh.peer) <
                            std::pair(it->second.lamport, it->second.peer)))
              it->second = std::move(fresh);
          }
          break;
        case Kind::Counter:
          if (const auto* k = std::get_if<CounterOp>(&op.content)) {
            ID id{c.id.peer, op.counter};
            int sign = int(includes(to_vv, id)) - int(includes(from_vv, id));
            if (sign == 0) break;
            counters[idx] += sign * k->delta;
          }
          break;
        default:
          skipped.insert(idx);
          break;
      }
    }
  }

  static Lamport lamport_of(const Change& c, const Op& op) {
    return Lamport(c.lamport + uint32_t(op.counter - c.id.counter));
  }
  // Whether `op` of `c` lies in `to_vv` and not in `from_vv`: in the fed-op
  // modes every op of the walk should, and any other is not new.
  static bool fed_between(const Change& c, const Op& op, const VersionVector& from_vv,
                          const VersionVector& to_vv) {
    const ID id{c.id.peer, op.counter};
    return includes(to_vv, id) && !includes(from_vv, id);
  }

  // Per movable list, what the fed ops make of each element they touch
  // (fed-op modes): the latest move and the latest set by (Lamport, peer).
  std::map<ContainerIdx, std::map<IdLp, ElementDelta>> fed_elements;
  // The values of inserted elements are read from here.
  const SharedArena* arena = nullptr;

  void record_fed_element(ContainerIdx idx, const Change& c, const Op& op,
                          const VersionVector& from_vv, const VersionVector& to_vv) {
    if (!fed_between(c, op, from_vv, to_vv)) return;
    const IdLp at{lamport_of(c, op), c.id.peer};
    auto& elems = fed_elements[idx];
    if (const auto* ins = std::get_if<ListInsertOp>(&op.content)) {
      for (uint32_t i = 0; ins->start + i < ins->end; ++i) {
        auto v = arena ? arena->get_value(ins->start + i) : std::nullopt;
        if (!v) throw InternalError("a movable-list insert names a value the arena lacks");
        const IdLp elem{Lamport(at.lamport + i), at.peer};
        elems.insert_or_assign(elem, ElementDelta{elem, std::move(*v), true, elem});
      }
    } else if (const auto* mv = std::get_if<ListMoveOp>(&op.content)) {
      auto [it, fresh] = elems.try_emplace(mv->elem_id, ElementDelta{at, KesuValue(), false, {}});
      if (!fresh && !(it->second.pos && at < *it->second.pos)) it->second.pos = at;
    } else if (const auto* set = std::get_if<ListSetOp>(&op.content)) {
      auto [it, fresh] =
          elems.try_emplace(set->elem_id, ElementDelta{std::nullopt, set->value, true, at});
      if (!fresh && !(it->second.value_id && at < *it->second.value_id)) {
        it->second.value_id = at;
        it->second.value = set->value;
      }
    } else if (!std::holds_alternative<DeleteOp>(op.content)) {
      throw InternalError("a movable-list op of an unknown content");
    }
  }

  std::map<ContainerIdx, std::set<IdLp>> touched_elements;
  std::set<ContainerIdx> touched_trees;

  // The child containers that the diffs of the calculation under way bring
  // into existence at the target: a container value a map key takes, a
  // list inserts or a new movable-list element holds, and the metadata map
  // of a tree node created. The fed-op modes report none: their children
  // are told by the state as it applies the writes.
  std::vector<ContainerID> born;
  void report_born(const KesuValue& v) {
    if (v.type() == ValueType::Container) born.push_back(v.as_container());
  }
  // Marks the entries of the born children (the state then rebuilds each
  // child's whole value for the event); a child with no diff of its own
  // gets an entry without one, in `Checkout` mode.
  void bring_back_born(std::vector<ContainerDiffEntry>& out) {
    if (born.empty()) return;
    std::unordered_map<ContainerIdx, size_t> at;
    for (size_t i = 0; i < out.size(); ++i) at.emplace(out[i].idx, i);
    // A handle on the shared arena, whose registry the new ids enter.
    SharedArena registry = *arena;
    for (const ContainerID& id : born) {
      const ContainerIdx idx = registry.register_container(id);
      auto [it, fresh] = at.try_emplace(idx, out.size());
      if (!fresh) {
        out[it->second].bring_back = true;
        continue;
      }
      ContainerDiffEntry e;
      e.idx = idx;
      e.bring_back = true;
      e.diff_mode = DiffMode::Checkout;
      out.push_back(std::move(e));
    }
    born.clear();
  }

  // Per-container start versions. The shared trackers start at the empty
  // version (or the shallow root) and replay the whole history; while they
  // are cold, an import would replay all of it for one remote edit. A list's
  // or a plain text's tracker may instead start at the import's start
  // version: its placeholder run stands for the container's content there,
  // and it replays only the container's ops from there on. It is kept for
  // the next import that starts where it stands (every op of the container
  // up to that start replayed), and replaced by a new one at the next start
  // otherwise.
  struct StartedTrack {
    Tracker tracker;
    VersionVector start_vv;
    // start_vv and every op of the container replayed since.
    VersionVector have;
  };
  std::unordered_map<ContainerIdx, StartedTrack> started;
  // Whether the calculation under way diffs its sequences with them.
  bool on_started = false;

  bool feed_started(OpLog& log, const VersionVector& from_vv, const VersionVector& to_vv,
                    const std::vector<Change>& added);
  // An import of changes made beside some of the replica's own while the
  // shared trackers are cold: sets the walk up for trackers started where
  // both sides last met (see walk_from_meet).
  void walk_from_meet(OpLog& log, const VersionVector& from_vv, const Frontiers& from,
                      const std::vector<Change>& added);
  // A walk of at most this many ops is always taken: it costs about what
  // the import itself does (replicas that exchange their edits as they make
  // them meet a few edits back).
  static constexpr int64_t kShortWalk = 128;
  // Ops the longer walks of imports have covered since the trackers were
  // made. Past the history's length they have cost what one replay costs,
  // and the shared trackers are warmed instead: edits that keep crossing
  // each other unseen would otherwise walk far back on every import.
  int64_t meet_walked_ops = 0;

  // Checkouts while the trackers are cold. Replaying a container's whole
  // history for a checkout costs what the history is long, however close
  // the two versions are. A list's, a text's or a movable list's tracker
  // may instead start at the walk's start (the common ancestor of the two
  // versions): its placeholder run stands for the container's elements
  // there, and only the ops of the walk are replayed. Elements of that run
  // that the diff brings back (a checkout undoing a delete or a move) are
  // named by the delete that took them out, or by the item the history
  // placed a moved element on, which is trusted only when the history knows
  // the op names its targets truly (OpLog::names_truly: made here, or
  // checked by a replay with real ids): a delete or a move from a peer may
  // name any ids, as only its positions bind. A container whose diff needs
  // an element no trusted op names, or whose walk holds a change not made
  // on the start, goes the whole-history road.
  // The walk's changes with list, text or movable-list ops, in causal order
  // (kept: its storage is reused), and the version the walk starts from.
  std::vector<Change> walked;
  VersionVector walk_start;
  bool have_walk = false;
  // Ops of the walked changes. A walk over most of the history replays
  // about as much from its start as from the beginning, and the shared
  // trackers, once they have replayed it, serve the next checkouts too.
  int64_t walked_ops = 0;
  bool any_walk = false;
  // Takes a change (or a piece of one) into the walk.
  template <typename C>
  void add_walked(C&& c) {
    walked_ops += c.atom_len();
    walked.push_back(std::forward<C>(c));
  }
  struct StartedDiff {
    std::vector<CrdtRopeDelta> rope;
    std::vector<StyleOpHandle> styles;
    // A movable list's: the element each move item of `rope` holds.
    std::unordered_map<ID, IdLp> moves;
  };
  std::optional<StartedDiff> diff_from_start(OpLog& log, ContainerIdx idx,
                                             const VersionVector& from_vv,
                                             const VersionVector& to_vv);

  // The sequence containers a diff touches (kept: its storage is reused).
  ContainerSet sequences;

  // The version a diff moves a tracker to (kept: its storage is reused).
  FlatVersion diff_version;

  // The diff of an import that brings exactly one op into the container, an
  // insert, which the trackers have just replayed: the usual keystroke
  // exchanged. The tracker is moved to `to_vv` (where a diff leaves it
  // anyway); the inserted run is visible there and is the only difference
  // from `from_vv`, so every element before it stands where it stood and
  // the diff is the run's place followed by the run. This is the diff the
  // tracker computes by marking the older version and walking the marks,
  // item for item, without the marking (which cuts the run's span) and the
  // walk. False (the tracker possibly moved to `to_vv`, nothing else
  // changed) for an import of another shape.
  // `seq` is the container's entry of the import's scan: its op count and
  // its first op, which lies beyond the state's version (an import's changes
  // are cut to what the history lacked).
  bool lone_insert_diff(Tracker& t, const ContainerSet::Entry& seq, const VersionVector& to_vv,
                        std::vector<CrdtRopeDelta>& out) {
    if (seq.ops != 1 || !g_lone_insert_diff.load(std::memory_order_relaxed)) return false;
    const Op* found = seq.op;
    const Change* in = seq.change;
    RichtextChunk chunk;
    if (const auto* li = std::get_if<ListInsertOp>(&found->content))
      chunk = inserted_chunk(*li);
    else if (const auto* ti = std::get_if<TextInsertOp>(&found->content))
      chunk = inserted_chunk(*ti);
    else
      return false;
    const uint32_t len = chunk.len();
    if (len == 0) return false;
    diff_version.assign(to_vv);
    t.checkout_to(diff_version.entries(), false);
    const ID first{in->id.peer, found->counter};
    const std::optional<LeafIndex> leaf = t.id_to_cursor().get_insert(first);
    if (!leaf) return false;
    const FugueSpan& s = t.rope().span(*leaf);
    const int64_t off = int64_t(first.counter) - int64_t(s.id.counter);
    if (s.id.peer != first.peer || !s.status.is_activated() || off < 0 || off + len > s.rle_len() ||
        !s.real_id)
      return false;
    const Lamport lamport = Lamport(in->lamport + uint32_t(found->counter - in->id.counter));
    RopeInsert ins;
    ins.lamport = Lamport(s.id.lamport + uint32_t(off));
    ins.chunk = s.content.slice_range(uint32_t(off), uint32_t(off + len));
    ins.id = ID{s.real_id->peer(), Counter(s.real_id->counter() + off)};
    if (*ins.lamport != lamport || !(ins.chunk == chunk)) return false;
    const size_t pos = t.rope().tree().index_of_leaf(*leaf, [](const RopeCache& c) {
      return c.active_len;
    }) + size_t(off);
    out.clear();
    out.reserve(2);
    if (pos > 0) out.push_back(RopeRetain{pos});
    out.push_back(ins);
    return true;
  }

  // The movable list's diff: its positions from the tracker, and for every
  // element that may have changed, its place and value at `to_vv` as the
  // history decides them.
  // With `started`, the positions and move items come from a tracker
  // started at the walk's start (diff_from_start) instead of the shared one.
  std::optional<ContainerDiffEntry> movable_list_diff(OpLog& log, ContainerIdx idx,
                                                      const VersionVector& from_vv,
                                                      const VersionVector& to_vv,
                                                      StartedDiff* started = nullptr);
  std::optional<ContainerDiffEntry> tree_diff(OpLog& log, ContainerIdx idx,
                                              const VersionVector& from_vv,
                                              const VersionVector& to_vv);

  bool feed_added(OpLog& log, const VersionVector& from_vv, const VersionVector& to_vv,
                  const std::vector<Change>& added);

  std::vector<ContainerDiffEntry> finish(
      OpLog& log, const VersionVector& from_vv, const VersionVector& to_vv, DiffMode mode,
      const ContainerSet& sequences, const std::map<ContainerIdx, std::set<std::string>>& map_keys,
      const std::map<ContainerIdx, double>& counters, bool synced = false,
      const std::vector<Change>* added = nullptr);

  // The text ops of an import's changes, whose bytes the text diffs take
  // (kept: its storage is reused from one import to the next).
  std::vector<KnownText> known_text;

  // Scratch kept for the next diff holds at most this many entries once a
  // diff is done: the few of a remote edit are reused, the many of a whole
  // history taken in at once are given back rather than kept for the
  // document's life.
  static constexpr size_t kKeptScratch = 256;
  template <typename V>
  static void release_if_large(V& v) {
    if (v.capacity() > kKeptScratch) V().swap(v);
  }
  void release_large_scratch() {
    release_if_large(known_text);
    release_if_large(pieces);
    release_if_large(held);
    release_if_large(walked);
  }
  void collect_known_text(const std::vector<Change>& added) {
    known_text.clear();
    for (const Change& c : added)
      for (const Op& op : c.ops)
        if (const auto* t = std::get_if<TextInsertOp>(&op.content))
          known_text.push_back(
              {ID{c.id.peer, op.counter}, t->unicode_start, t->unicode_len, t->slice});
  }
};

const char* const kMsgOnceUsedTwice = "DiffCalculator with retain_mode Once can only be used once";

DiffCalculator::DiffCalculator(RetainMode retain)
    : retain_(retain), own_(std::make_unique<Impl>()), impl_(own_.get()) {}
DiffCalculator::DiffCalculator(RetainMode retain, Impl* borrowed)
    : retain_(retain), impl_(borrowed) {}
DiffCalculator::~DiffCalculator() = default;
DiffCalculator::DiffCalculator(DiffCalculator&&) noexcept = default;
DiffCalculator& DiffCalculator::operator=(DiffCalculator&&) noexcept = default;

DiffCalculator DiffCalculator::once_over(DiffCalculator& kept) {
  // Every import makes one: no trackers of its own are built to be dropped.
  return DiffCalculator(RetainMode::Once, kept.impl_);
}

void DiffCalculator::take_use() {
  if (retain_ == RetainMode::Persist) return;
  if (used_) throw InternalError(kMsgOnceUsedTwice);
  used_ = true;
}

void DiffCalculator::reset() {
  // A borrowed calculator's trackers are its owner's to forget.
  if (!own_) throw InternalError("reset of a calculator that borrows its trackers");
  BaseState base = std::move(impl_->base_state);
  const bool linear_texts = impl_->linear_text_diffs;
  own_ = std::make_unique<Impl>();
  impl_ = own_.get();
  impl_->base_state = std::move(base);
  impl_->linear_text_diffs = linear_texts;
}

void DiffCalculator::TEST_set_linear_text_diffs(bool on) {
  impl_->linear_text_diffs = on;
}

void DiffCalculator::set_base_state(BaseState base) {
  impl_->base_state = std::move(base);
}

const std::vector<ContainerIdx>& DiffCalculator::containers_met() const {
  return impl_->met;
}

size_t DiffCalculator::skipped_containers() const {
  return impl_->skipped.size() + impl_->broken.size();
}

namespace {

// The mode a `Once` calculation proposes for the two versions, as the walk
// between them would: the common-ancestor search's answer, `Checkout`
// becoming `Import` when `to` holds `from` (the states then settle
// conflicts themselves); `Checkout` towards the empty version.
DiffMode proposed_mode(const OpLog& log, const VersionVector& from_vv, const Frontiers& from,
                       const VersionVector& to_vv, const Frontiers& to) {
  DiffMode mode = DiffMode::Checkout;
  if (!to.empty()) mode = log.dag().find_common_ancestors(from, to).second;
  if (mode == DiffMode::Checkout && vv_partial_cmp(to_vv, from_vv) == VvOrder::Greater)
    mode = DiffMode::Import;
  return mode;
}

// Whether every change of `added` (in causal order) is made on a version
// that holds `from_vv`. A change made on one that does holds it too; a change
// on the old history alone is asked of the graph.
bool all_made_on(const OpLog& log, const VersionVector& from_vv, const std::vector<Change>& added) {
  if (from_vv.entries().empty()) return true;
  // Per peer, the counter ranges of the changes found to be made on it; a
  // change that continues the last range extends it. A peer's changes come
  // in counter order, so a chain of one peer is one range, and the search
  // from the back finds a change's predecessor first: the test stays
  // constant per change instead of growing with the changes before it.
  std::unordered_map<PeerID, std::vector<std::pair<Counter, Counter>>> on;
  auto is_on = [&](ID id) {
    auto it = on.find(id.peer);
    if (it == on.end()) return false;
    for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
      if (id.counter >= r->first && id.counter < r->second) return true;
    return false;
  };
  for (const Change& c : added) {
    bool made_on = c.id.counter > 0 && is_on(ID{c.id.peer, Counter(c.id.counter - 1)});
    if (!made_on) made_on = !c.deps.all_of([&](ID d) { return !is_on(d); });
    if (!made_on) {
      auto v = log.dag().frontiers_to_vv(c.deps);
      if (!v) return false;
      if (v->get(c.id.peer) < c.id.counter) v->set(c.id.peer, c.id.counter);
      const VvOrder o = vv_partial_cmp(*v, from_vv);
      made_on = o == VvOrder::Greater || o == VvOrder::Equal;
    }
    if (!made_on) return false;
    auto& ranges = on[c.id.peer];
    if (!ranges.empty() && ranges.back().second == c.id.counter)
      ranges.back().second = c.ctr_end();
    else
      ranges.emplace_back(c.id.counter, c.ctr_end());
  }
  return true;
}

// Whether a change holds an op of a list or a text.
bool names_sequence(const Change& c) {
  return std::any_of(c.ops.begin(), c.ops.end(), [](const Op& op) {
    const Kind k = kind_of(op.container);
    return k == Kind::List || k == Kind::Text;
  });
}

// The changes a checkout's trackers started at the walk's start replay:
// movable lists' too.
bool names_started_sequence(const Change& c) {
  return std::any_of(c.ops.begin(), c.ops.end(),
                     [](const Op& op) { return is_tracked(kind_of(op.container)); });
}

}  // namespace

std::vector<ContainerDiffEntry> DiffCalculator::calc(OpLog& log, const VersionVector& from_vv,
                                                     const Frontiers& from,
                                                     const VersionVector& to_vv,
                                                     const Frontiers& to, DiffMode* mode_out,
                                                     const ContainerFilter& filter,
                                                     const std::vector<Change>* added) {
  // Nothing moves: no walk, and the calculator stays unused.
  if (from_vv == to_vv) {
    impl_->clear_met();
    if (mode_out) *mode_out = DiffMode::Linear;
    return {};
  }
  take_use();
  trace_calculation();
  impl_->clear_met();
  // The walk: the changes the caller names, else those between the common
  // ancestor and both versions, read from the store.
  std::optional<CausalChangesIter> walk;
  DiffMode proposed = DiffMode::Checkout;
  // Set again below for a checkout's walk (a failed calculation may have
  // left them behind).
  impl_->have_walk = false;
  impl_->walked.clear();
  impl_->walked_ops = 0;
  if (added) {
    if (retain_ == RetainMode::Once) {
      proposed = proposed_mode(log, from_vv, from, to_vv, to);
      // The fed-op modes take the ops as newer than the state; a change made
      // beside it (concurrent with some of it) has its winners read from the
      // history instead.
      if ((proposed == DiffMode::Linear || proposed == DiffMode::ImportGreaterUpdates) &&
          !all_made_on(log, from_vv, *added))
        proposed = DiffMode::Import;
    }
  } else {
    auto [common_vv, p, it] = log.iter_changes_causally(from_vv, from, to_vv, to);
    proposed = p;
    walk.emplace(std::move(it));
    const StartVersions when = g_start_versions.load(std::memory_order_relaxed);
    impl_->have_walk = retain_ == RetainMode::Persist && when != StartVersions::Off;
    impl_->any_walk = when == StartVersions::Always;
    if (impl_->have_walk) impl_->walk_start = std::move(common_vv);
  }
  const DiffMode mode = retain_ == RetainMode::Persist ? DiffMode::Checkout : proposed;
  if (mode_out) *mode_out = mode;
  impl_->mode = mode;
  impl_->arena = &log.arena();
  impl_->filter = &filter;
  impl_->scan_log = &log;
  // A text left behind must start from the shallow root, like the others.
  impl_->seed_at_shallow_root(log);
  ContainerSet& sequences = impl_->sequences;
  sequences.clear();
  std::map<ContainerIdx, std::set<std::string>> map_keys;
  std::map<ContainerIdx, double> counters;
  if (walk) {
    while (auto item = walk->next()) {
      // A whole change is copied into the walk, a piece of one moved.
      auto visit = [&](auto&& c) {
        impl_->scan(c, from_vv, to_vv, sequences, map_keys, counters);
        if (impl_->have_walk && names_started_sequence(c))
          impl_->add_walked(std::forward<decltype(c)>(c));
      };
      if (item->whole())
        visit(item->change.change());
      else
        visit(item->piece());
    }
  } else {
    for (const Change& c : *added) impl_->scan(c, from_vv, to_vv, sequences, map_keys, counters);
  }
  impl_->filter = nullptr;
  bool fed = false;
  if (added && !sequences.empty()) {
    fed = impl_->feed_added(log, from_vv, to_vv, *added);
    if (!fed) impl_->on_started = impl_->feed_started(log, from_vv, to_vv, *added);
    if (!fed && !impl_->on_started) impl_->walk_from_meet(log, from_vv, from, *added);
  }
  auto out = impl_->finish(log, from_vv, to_vv, mode, sequences, map_keys, counters, fed, added);
  impl_->release_large_scratch();
  return out;
}

// The trackers replay the named changes as they are, in the order given, when
// they can: they are warm (or cover `from_vv`), so only the replica's own
// changes they lack must come first (or after, see added_before_missing).
// Returns whether they now cover `to_vv`; when not, the diff catches up.
bool DiffCalculator::Impl::feed_added(OpLog& log, const VersionVector& from_vv,
                                      const VersionVector& to_vv,
                                      const std::vector<Change>& added) {
  rejoin_all(log, sequences);
  const bool cold = synced_vv.entries().empty();
  const bool missing = !cold && read_missing(log, from_vv);
  if (missing && added_before_missing(from_vv, added)) {
    g_new_changes_first_taken.fetch_add(1, std::memory_order_relaxed);
    for (const Change& c : added) feed(log, c);
    feed_missing(log, from_vv, false);
    vv_merge(synced_vv, to_vv);
    return true;
  }
  if (cold && !covers(from_vv)) return false;
  if (missing) feed_missing(log, from_vv, false);
  // `to_vv` holds `from_vv` and exactly these changes beyond it.
  for (const Change& c : added) feed(log, c);
  vv_merge(synced_vv, to_vv);
  return true;
}

// The sequences of an import whose shared trackers are cold, replayed into
// trackers started at `from_vv` (kept when they stand there already). Only
// lists and texts without style ops qualify (a text's styles are numbered
// with the shared trackers), and only when every op is made on a version
// that holds `from_vv`: the placeholder run is then present wherever an op
// names a position. False, with nothing changed, otherwise.
bool DiffCalculator::Impl::feed_started(OpLog& log, const VersionVector& from_vv,
                                        const VersionVector& to_vv,
                                        const std::vector<Change>& added) {
  for (const ContainerSet::Entry& e : sequences) {
    const Kind k = kind_of(e.idx);
    if (k != Kind::List && k != Kind::Text) return false;
    if (broken.count(e.idx)) return false;
  }
  // The version each change's ops start from, for the changes that name
  // one of the sequences.
  std::vector<std::pair<const Change*, VersionVector>> work;
  for (const Change& c : added) {
    bool named = false;
    for (const Op& op : c.ops) {
      if (!sequences.contains(op.container)) continue;
      if (std::holds_alternative<StyleStartOp>(op.content) ||
          std::holds_alternative<StyleEndOp>(op.content))
        return false;
      named = true;
    }
    if (!named) continue;
    auto v = log.dag().frontiers_to_vv(c.deps);
    if (!v) throw InternalError("a change's dependencies are not in the history");
    if (v->get(c.id.peer) < c.id.counter) v->set(c.id.peer, c.id.counter);
    const VvOrder o = vv_partial_cmp(*v, from_vv);
    if (o != VvOrder::Greater && o != VvOrder::Equal) return false;
    work.emplace_back(&c, std::move(*v));
  }
  for (const ContainerSet::Entry& e : sequences) {
    auto [it, fresh] = started.try_emplace(e.idx);
    StartedTrack& s = it->second;
    if (fresh || !(s.have == from_vv)) {
      s.tracker = Tracker();
      s.start_vv = from_vv;
      s.have = from_vv;
    }
  }
  FlatVersion at;
  for (auto& [c, v] : work) {
    at.assign(v);
    for (const Op& op : c->ops) {
      if (!sequences.contains(op.container)) continue;
      Tracker& t = started.at(op.container).tracker;
      at.set(c->id.peer, op.counter);
      t.checkout_to(at.entries(), false);
      const Lamport lamport = lamport_of(*c, op);
      const IdFull id{c->id.peer, lamport, op.counter};
      if (!feed_plain_op(t, id, op)) throw InternalError("a text or list op of an unknown content");
    }
  }
  for (const ContainerSet::Entry& e : sequences) started.at(e.idx).have = to_vv;
  g_started_taken.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// An import of changes made beside some of the replica's own, while the
// shared trackers are cold (a replica that has only edited, or only taken
// in chains). Warming them would replay the whole history for a few remote
// edits, and keep every element of it in memory for the document's life.
// Instead the sequences are diffed (diff_from_start) with trackers started
// at the latest version that every change of the walk was made on: the
// replica's own changes since then come first, the imported ones after
// (none of the replica's changes depends on them). An import never brings
// a deleted element back, so the placeholder run needs no names.
// Left unset, and the shared trackers replay, when a walk that is not short
// is more than half the history, or the long walks have covered the
// history's length.
void DiffCalculator::Impl::walk_from_meet(OpLog& log, const VersionVector& from_vv,
                                          const Frontiers& from, const std::vector<Change>& added) {
  const StartVersions when = g_start_versions.load(std::memory_order_relaxed);
  if (when == StartVersions::Off || !log.dag().shallow_root_frontiers().empty()) return;
  const bool any = when == StartVersions::Always;
  const int64_t history = log.count_ops();
  // The start, lowered to what the version each change was made on holds:
  // its dependencies and its own peer's previous op, each with its whole
  // past, so that the start is always a version of the history.
  VersionVector meet = from_vv;
  auto lower_to = [&](const Change& c) {
    auto v = log.dag().frontiers_to_vv(c.deps);
    if (!v) throw InternalError("a change's dependencies are not in the history");
    if (v->get(c.id.peer) < c.id.counter) {
      auto own = log.dag().frontiers_to_vv(Frontiers(ID{c.id.peer, Counter(c.id.counter - 1)}));
      if (!own) throw InternalError("a change's previous op is not in the history");
      vv_merge(*v, *own);
    }
    bool lowered = false;
    for (const auto& [peer, end] : from_vv.entries()) {
      Counter* m = meet.find_mut(peer);
      const Counter held = v->get(peer);
      if (m && *m > held) {
        *m = held;
        lowered = true;
      }
    }
    return lowered;
  };
  int64_t added_ops = 0;
  for (const Change& c : added) {
    if (!names_sequence(c)) continue;
    added_ops += c.atom_len();
    lower_to(c);
  }
  // The replica's own changes since the start may have been made on
  // versions that lack part of it (before it took in a peer's work): the
  // start goes down to what they hold, and the walk grows, until every
  // change of the walk holds the start.
  VersionVector start;
  for (bool lowered = true; lowered;) {
    walked.clear();
    walked_ops = 0;
    // Weighed by the versions alone, before a change is read.
    int64_t ops = added_ops;
    for (const auto& [peer, end] : from_vv.entries()) ops += int64_t(end) - meet.get(peer);
    const bool short_walk = ops <= kShortWalk;
    if (!any && !short_walk && (ops * 2 > history || meet_walked_ops + ops > history)) return;
    lowered = false;
    auto walk = log.iter_changes_causally(meet, log.dag().vv_to_frontiers(meet), from_vv, from);
    start = std::move(std::get<0>(walk));
    CausalChangesIter& it = std::get<2>(walk);
    while (auto item = it.next()) {
      auto keep = [&](auto&& c) {
        if (!names_sequence(c)) return;
        if (lower_to(c)) lowered = true;
        add_walked(std::forward<decltype(c)>(c));
      };
      if (item->whole())
        keep(item->change.change());
      else
        keep(item->piece());
    }
  }
  for (const Change& c : added)
    if (names_sequence(c)) add_walked(c);
  if (walked_ops > kShortWalk) meet_walked_ops += walked_ops;
  walk_start = std::move(start);
  // Its length was weighed here.
  any_walk = true;
  have_walk = true;
}

std::vector<ContainerDiffEntry> DiffCalculator::Impl::finish(
    OpLog& log, const VersionVector& from_vv, const VersionVector& to_vv, DiffMode mode,
    const ContainerSet& sequences, const std::map<ContainerIdx, std::set<std::string>>& map_keys,
    const std::map<ContainerIdx, double>& counters, bool synced, const std::vector<Change>* added) {
  std::vector<ContainerDiffEntry> out;
  born.clear();
  bool known_ready = false;
  // Sequences diffed from the walk's start, and whether any is left for
  // the shared trackers.
  std::unordered_map<ContainerIdx, StartedDiff> from_start;
  bool shared_needed = true;
  if (have_walk && !sequences.empty() && !synced && !on_started &&
      log.dag().shallow_root_frontiers().empty()) {
    VersionVector merged = from_vv;
    vv_merge(merged, to_vv);
    if (!covers(merged) && (any_walk || walked_ops * 2 <= log.count_ops())) {
      shared_needed = false;
      for (const ContainerSet::Entry& seq : sequences) {
        const Kind k = kind_of(seq.idx);
        std::optional<StartedDiff> d;
        // A movable list's on checkouts only: an import's movable-list
        // diff reads the moves the shared tracker has replayed.
        if ((k == Kind::List || k == Kind::Text || (k == Kind::MovableList && !added)) &&
            !broken.count(seq.idx))
          d = diff_from_start(log, seq.idx, from_vv, to_vv);
        if (d) {
          from_start.emplace(seq.idx, std::move(*d));
        } else {
          shared_needed = true;
        }
      }
    }
  }
  have_walk = false;
  walked.clear();
  if (shared_needed) {
    if (from_start.empty()) {
      rejoin_all(log, sequences);
    } else {
      for (const ContainerSet::Entry& e : sequences)
        if (!from_start.count(e.idx)) rejoin(log, e.idx);
    }
  }
  const bool own_start = on_started;
  on_started = false;
  if (!sequences.empty() && !synced && !own_start && shared_needed) {
    // An import's target holds its start already: no union to build.
    const VvOrder o = vv_partial_cmp(to_vv, from_vv);
    if (o == VvOrder::Greater || o == VvOrder::Equal) {
      catch_up(log, to_vv);
    } else {
      VersionVector merged = from_vv;
      vv_merge(merged, to_vv);
      catch_up(log, merged);
    }
  }
  for (const ContainerSet::Entry& seq : sequences) {
    const ContainerIdx idx = seq.idx;
    if (broken.count(idx)) continue;
    trace_container(log, "CalcDiff", idx);
    if (kind_of(idx) == Kind::MovableList) {
      const auto sd = from_start.find(idx);
      if (auto e = movable_list_diff(log, idx, from_vv, to_vv,
                                     sd != from_start.end() ? &sd->second : nullptr))
        out.push_back(std::move(*e));
      continue;
    }
    std::vector<CrdtRopeDelta> rope;
    std::vector<StyleOpHandle> named;
    const auto started_diff = from_start.find(idx);
    if (started_diff != from_start.end()) {
      rope = std::move(started_diff->second.rope);
      named = std::move(started_diff->second.styles);
    } else {
      Tracker* tracker = nullptr;
      if (own_start) {
        tracker = &started.at(idx).tracker;
      } else {
        auto t = trackers.find(idx);
        if (t == trackers.end()) continue;
        tracker = &t->second;
        // The shared tracker serves the container from now on.
        if (!started.empty()) started.erase(idx);
      }
      if (synced && added && lone_insert_diff(*tracker, seq, to_vv, rope)) {
        // Counted only while checked: the count serves the tests, and the
        // import path stays without a shared write.
        if (g_check_lone_insert_diffs.load(std::memory_order_relaxed)) {
          g_lone_insert_diffs_taken.fetch_add(1, std::memory_order_relaxed);
          if (!(tracker->diff(from_vv, to_vv) == rope))
            throw InternalError("an import's insert diff differs from the tracker's");
        }
      } else {
        rope = tracker->diff(from_vv, to_vv);
      }
      // The tracker is kept for the next calculation: the runs this one cut
      // apart are joined back now that its diff has been read.
      tracker->compact();
      if (auto st = styles.find(idx); st != styles.end())
        for (const auto& r : st->second) named.push_back(r.style);
    }
    if (rope.empty()) continue;
    ContainerDiffEntry e;
    e.idx = idx;
    // A sequence diff names final positions: applied as it is.
    e.diff_mode = DiffMode::Checkout;
    // The root's state is read only where the diff brings root elements back.
    const bool needs_base = base_state && std::any_of(rope.begin(), rope.end(), [](const auto& d) {
                              const auto* ins = std::get_if<RopeInsert>(&d);
                              return ins && ins->placeholder_offset;
                            });
    const ContainerState* base = needs_base ? base_state(idx) : nullptr;
    if (kind_of(idx) == Kind::Text) {
      if (added && !known_ready) {
        collect_known_text(*added);
        known_ready = true;
      }
      e.internal = InternalDiff(
          text_raw_diff_from_rope(rope, log.arena(), base ? std::get_if<TextState>(base) : nullptr,
                                  &named, added ? &known_text : nullptr));
    } else {
      ListRawDiff list = list_diff_from_rope(rope, base ? std::get_if<ListState>(base) : nullptr);
      for (const ListRawItem& it : list.items) {
        if (it.kind != ListRawItem::Kind::Insert) continue;
        if (it.range) {
          if (it.range->second > it.range->first)
            for (const KesuValue& v : log.arena().get_values(it.range->first, it.range->second))
              report_born(v);
        } else {
          for (const KesuValue& v : it.values) report_born(v);
        }
      }
      e.internal = InternalDiff(std::move(list));
    }
    out.push_back(std::move(e));
  }
  // `Linear`: each text's composed ops, which apply as they are.
  for (auto& [idx, text] : linear_texts) {
    trace_container(log, "CalcDiff", idx);
    auto d = text.take();
    if (!d) continue;
    ContainerDiffEntry e;
    e.idx = idx;
    e.diff_mode = DiffMode::Linear;
    e.internal = InternalDiff(std::move(d));
    out.push_back(std::move(e));
  }
  linear_texts.clear();
  last_linear = nullptr;
  if (!map_keys.empty()) {
    log.with_history_cache([&](HistoryCache& h) {
      h.ensure_checkout();
      for (const auto& [idx, keys] : map_keys) {
        const ContainerState* base = base_state ? base_state(idx) : nullptr;
        const MapState* root = base ? std::get_if<MapState>(base) : nullptr;
        auto before = h.map().latest_values_at(idx, from_vv, h.store());
        auto after = h.map().latest_values_at(idx, to_vv, h.store());
        // A key's entry at a version: the newest write the version holds,
        // else the shallow root's entry.
        auto entry_in = [&](const auto& values, const std::string& key) -> std::optional<MapValue> {
          if (auto v = values.find(key); v != values.end())
            return MapValue{v->second.value, v->second.lamport, v->second.peer};
          if (root)
            if (const MapValue* at_root = root->entry(key)) return *at_root;
          return std::nullopt;
        };
        InternalMapDelta d;
        for (const auto& key : keys) {
          std::optional<MapValue> was = entry_in(before, key), is = entry_in(after, key);
          // The same write wins at both versions: nothing to tell.
          // (None at both: never written at either version.) A key with no
          // entry at the target goes: a checkout to before it was written.
          if (was == is) continue;
          // A new winner with the value the key had keeps the state's entry
          // true (its Lamport decides later conflicts and is exported); the
          // state tells nobody of it.
          if (is && is->value) report_born(*is->value);
          d.updated.emplace(InternalString(key), std::move(is));
        }
        if (d.updated.empty()) continue;
        ContainerDiffEntry e;
        e.idx = idx;
        // The entries are the winners at the target: taken as they are.
        e.diff_mode = DiffMode::Checkout;
        e.internal = InternalDiff(std::move(d));
        out.push_back(std::move(e));
      }
    });
  }
  // The fed-op modes: the latest fed write per key, which the state weighs
  // against its own entry.
  for (auto& [idx, writes] : fed_maps) {
    InternalMapDelta d;
    for (auto& [key, v] : writes) d.updated.emplace(InternalString(key), std::move(v));
    ContainerDiffEntry e;
    e.idx = idx;
    e.diff_mode = mode;
    e.internal = InternalDiff(std::move(d));
    out.push_back(std::move(e));
  }
  fed_maps.clear();
  for (ContainerIdx idx : touched_trees) {
    trace_container(log, "CalcDiff", idx);
    if (auto e = tree_diff(log, idx, from_vv, to_vv)) out.push_back(std::move(*e));
  }
  // The fed-op modes: in a chain the moves apply in the order they were
  // made; applied to the empty version they apply in (Lamport, peer) order,
  // the order every replica's move rule follows.
  for (auto& [idx, items] : fed_trees) {
    if (mode == DiffMode::ImportGreaterUpdates)
      std::stable_sort(
          items.begin(), items.end(), [](const TreeDeltaItem& a, const TreeDeltaItem& b) {
            const IdFull &x = a.last_effective_move_op_id, &y = b.last_effective_move_op_id;
            return std::pair(x.lamport, x.peer) < std::pair(y.lamport, y.peer);
          });
    ContainerDiffEntry e;
    e.idx = idx;
    // A chain's moves come in (Lamport, peer) order already, but the history
    // may hold a move the replica that made it dropped (into the node's own
    // subtree): the state applies them under its move rule, as an import of
    // greater updates does, so that a replica taking the chain whole agrees
    // with one that took it change by change.
    e.diff_mode = mode == DiffMode::Linear ? DiffMode::ImportGreaterUpdates : mode;
    e.internal = InternalDiff(TreeDelta{std::move(items)});
    out.push_back(std::move(e));
  }
  fed_trees.clear();
  fed_elements.clear();
  touched_elements.clear();
  touched_trees.clear();
  // A counter whose amounts in the range sum to zero still gets its diff:
  // an increment by 0 creates the counter, as it did where it was made.
  // Its amount applies as it is whatever the versions: `Linear`.
  for (const auto& [idx, delta] : counters) {
    ContainerDiffEntry e;
    e.idx = idx;
    e.diff_mode = DiffMode::Linear;
    e.internal = InternalDiff(delta);
    out.push_back(std::move(e));
  }
  bring_back_born(out);
  return out;
}

std::optional<DiffCalculator::Impl::StartedDiff> DiffCalculator::Impl::diff_from_start(
    OpLog& log, ContainerIdx idx, const VersionVector& from_vv, const VersionVector& to_vv) {
  Tracker t;
  t.keep_removed(true);
  std::vector<StyleRecord> st;
  // Style-start op → index of its style in `st`.
  std::unordered_map<ID, uint32_t> style_of_start;
  auto add_style = [&](StyleOp style, uint32_t end) {
    const ID start{style.peer, style.cnt};
    auto [it, fresh] = style_of_start.try_emplace(start, uint32_t(st.size()));
    if (fresh) st.push_back({std::make_shared<const StyleOp>(std::move(style)), end});
    return it->second;
  };
  // The style an end op closes: fed before, else read from the history.
  auto style_of_end = [&](const Op& op, PeerID peer,
                          uint32_t slice_start) -> std::optional<uint32_t> {
    const ID start{peer, Counter(int64_t(op.counter) + slice_start - 1)};
    if (auto it = style_of_start.find(start); it != style_of_start.end()) return it->second;
    auto found = log.style_op_of_end(op, peer, slice_start);
    if (!found) return std::nullopt;
    return add_style(std::move(found->first), found->second);
  };
  // Elements of the placeholder run, [off, off + len), that a trusted
  // delete names first, first + 1, ...
  struct Claim {
    uint32_t off, len;
    ID first;
    bool by_move = false;  // named by a move's source, not by a delete
  };
  std::vector<Claim> claims;
  StartedDiff out;
  FlatVersion at;
  for (const Change& c : walked) {
    if (std::none_of(c.ops.begin(), c.ops.end(), [&](const Op& op) { return op.container == idx; }))
      continue;
    auto v = log.dag().frontiers_to_vv(c.deps);
    if (!v) throw InternalError("a change's dependencies are not in the history");
    if (v->get(c.id.peer) < c.id.counter) v->set(c.id.peer, c.id.counter);
    // A change made beside the start would see the placeholder run as a
    // version it never had.
    const VvOrder o = vv_partial_cmp(*v, walk_start);
    if (o != VvOrder::Greater && o != VvOrder::Equal) return std::nullopt;
    at.assign(*v);
    for (const Op& op : c.ops) {
      if (!(op.container == idx)) continue;
      at.set(c.id.peer, op.counter);
      t.checkout_to(at.entries(), false);
      const IdFull id{c.id.peer, lamport_of(c, op), op.counter};
      if (const auto* d = std::get_if<DeleteOp>(&op.content)) {
        t.remove_signed(id.id(), d->id_start, size_t(d->pos), d->signed_len);
        if (!log.names_truly(id.id())) continue;
        // The i-th element removed, left to right, is id_start + i.
        int64_t i = 0;
        for (const IdSpan& piece : t.last_removed()) {
          const int64_t n = piece.counter.end - piece.counter.start;
          if (piece.peer == kPlaceholderPeer && n > 0)
            claims.push_back({uint32_t(piece.counter.start), uint32_t(n),
                              ID{d->id_start.peer, Counter(d->id_start.counter + i)}});
          i += n;
        }
        continue;
      }
      if (feed_plain_op(t, id, op)) continue;
      if (std::holds_alternative<ListSetOp>(op.content)) continue;
      if (const auto* mv = std::get_if<ListMoveOp>(&op.content)) {
        // The list item holding the element where the move was made, as
        // the history places it.
        VersionVector made_on = *v;
        made_on.set(c.id.peer, op.counter);
        auto src = log.with_history_cache([&](HistoryCache& h) {
          h.ensure(true, true);
          return h.movable_list().last_move(mv->elem_id, made_on, UINT32_MAX, h.store());
        });
        if (!src) return std::nullopt;
        const ID placed = src->id();
        // An item of the placeholder run the move takes is named by the
        // history's placement, when the move is known to take the item at
        // that placement.
        if (log.names_truly(id.id())) {
          if (auto cur = t.rope().query_prefer_right(size_t(mv->from))) {
            const FugueSpan& sp = t.rope().span(cur->leaf);
            if (sp.id.peer == kPlaceholderPeer && sp.is_activated())
              claims.push_back(
                  {uint32_t(int64_t(sp.id.counter) + int64_t(cur->offset)), 1, placed, true});
          }
        }
        out.moves[id.id()] = mv->elem_id;
        t.move_item(id, placed, size_t(mv->from), size_t(mv->to));
        continue;
      }
      if (const auto* s = std::get_if<StyleStartOp>(&op.content)) {
        const uint32_t k = add_style(
            StyleOp{id.lamport, c.id.peer, op.counter, s->key, s->value, TextStyleInfo{s->info}},
            s->end);
        t.insert(id, s->start, RichtextChunk::style_anchor(k, true));
      } else if (std::holds_alternative<StyleEndOp>(op.content)) {
        auto k = style_of_end(op, c.id.peer, 0);
        if (!k) throw InternalError("Unhandled checkout case");
        t.insert(id, st[*k].end + 1, RichtextChunk::style_anchor(*k, false));
      } else {
        return std::nullopt;
      }
    }
  }
  const std::vector<CrdtRopeDelta> rope = t.diff(from_vv, to_vv);
  std::sort(claims.begin(), claims.end(),
            [](const Claim& a, const Claim& b) { return a.off < b.off; });
  // Puts the elements first, first + 1, ... (n of them) in as the ops that
  // inserted them; false when an id is not an insert of this container.
  auto named_run = [&](ID first, uint32_t n) {
    while (n > 0) {
      auto ref = log.get_op_at(first);
      if (!ref) return false;
      const Op& op = ref->op();
      const Change& ch = ref->change();
      if (!(op.container == idx) || first.counter < op.counter) return false;
      const uint32_t off = uint32_t(first.counter - op.counter);
      RopeInsert ins;
      ins.id = first;
      ins.lamport = Lamport(ch.lamport + uint32_t(first.counter - ch.id.counter));
      uint32_t took = 1;
      if (const auto* ti = std::get_if<TextInsertOp>(&op.content)) {
        if (off >= ti->unicode_len) return false;
        took = std::min(n, ti->unicode_len - off);
        ins.chunk = RichtextChunk::text(ti->unicode_start + off, ti->unicode_start + off + took);
      } else if (const auto* li = std::get_if<ListInsertOp>(&op.content)) {
        if (off >= li->end - li->start) return false;
        took = std::min(n, li->end - li->start - off);
        ins.chunk = RichtextChunk::text(li->start + off, li->start + off + took);
      } else if (const auto* s = std::get_if<StyleStartOp>(&op.content)) {
        const uint32_t k = add_style(StyleOp{*ins.lamport, first.peer, first.counter, s->key,
                                             s->value, TextStyleInfo{s->info}},
                                     s->end);
        ins.chunk = RichtextChunk::style_anchor(k, true);
      } else if (std::holds_alternative<StyleEndOp>(op.content)) {
        auto k = style_of_end(op, first.peer, off);
        if (!k) return false;
        ins.chunk = RichtextChunk::style_anchor(*k, false);
      } else if (const auto* mv = std::get_if<ListMoveOp>(&op.content)) {
        // The item a move made, holding the element it moved.
        if (off != 0) return false;
        ins.chunk = RichtextChunk::move_anchor();
        out.moves[first] = mv->elem_id;
      } else {
        return false;
      }
      out.rope.push_back(std::move(ins));
      first.counter = Counter(first.counter + int32_t(took));
      n -= took;
    }
    return true;
  };
  for (const CrdtRopeDelta& item : rope) {
    const auto* ins = std::get_if<RopeInsert>(&item);
    if (!ins || !ins->placeholder_offset) {
      out.rope.push_back(item);
      continue;
    }
    uint32_t off = *ins->placeholder_offset;
    uint32_t n = ins->chunk.end;
    while (n > 0) {
      auto after = std::upper_bound(claims.begin(), claims.end(), off,
                                    [](uint32_t o, const Claim& c) { return o < c.off; });
      // The claim that covers `off` furthest (claims may overlap: two deletes
      // of one element).
      const Claim* best = nullptr;
      for (auto it = claims.begin(); it != after; ++it)
        if (it->off + it->len > off && (!best || it->off + it->len > best->off + best->len))
          best = &*it;
      if (!best) return std::nullopt;
      const uint32_t take = std::min(n, best->off + best->len - off);
      if (!named_run(ID{best->first.peer, Counter(best->first.counter + int32_t(off - best->off))},
                     take))
        return std::nullopt;
      g_start_version_named.fetch_add(1, std::memory_order_relaxed);
      if (best->by_move) g_start_version_named_moves.fetch_add(1, std::memory_order_relaxed);
      off += take;
      n -= take;
    }
  }
  for (const StyleRecord& r : st) out.styles.push_back(r.style);
  g_start_version_diffs.fetch_add(1, std::memory_order_relaxed);
  if (kind_of(idx) == Kind::MovableList)
    g_start_version_movable.fetch_add(1, std::memory_order_relaxed);
  return out;
}

std::optional<ContainerDiffEntry> DiffCalculator::Impl::movable_list_diff(
    OpLog& log, ContainerIdx idx, const VersionVector& from_vv, const VersionVector& to_vv,
    StartedDiff* started) {
  const std::unordered_map<ID, IdLp>* moves = nullptr;
  std::vector<CrdtRopeDelta> rope;
  if (started) {
    moves = &started->moves;
    rope = std::move(started->rope);
  } else {
    auto m = movable_lists.find(idx);
    if (m == movable_lists.end()) return std::nullopt;
    moves = &m->second.moves;
    rope = m->second.tracker.diff(from_vv, to_vv);
  }
  trace_container(log, "calculate_diff", idx);
  MovableListInnerDelta d;
  // The fed-op modes: the places and values the fed ops give win; only the
  // positions come from the tracker.
  const bool fed_only = from_fed_ops();
  if (fed_only) {
    if (auto f = fed_elements.find(idx); f != fed_elements.end()) {
      d.elements = std::move(f->second);
      fed_elements.erase(f);
    }
  }
  std::set<IdLp> elems = std::move(touched_elements[idx]);
  for (const auto& item : rope) {
    using K = MovableListListItem::Kind;
    if (const auto* r = std::get_if<RopeRetain>(&item)) {
      d.list.push_back({K::Retain, r->len, {}});
    } else if (const auto* del = std::get_if<RopeDelete>(&item)) {
      d.list.push_back({K::Delete, del->len, {}});
    } else {
      const auto& ins = std::get<RopeInsert>(item);
      MovableListListItem it{K::Insert, 0, {}};
      if (!ins.lamport) {
        // Items of the shallow root's state (dead ones included, as op
        // indices count them) come back with the elements they hold there.
        const MovableListState* root =
            ins.placeholder_offset ? root_state<MovableListState>(idx) : nullptr;
        if (!root || !ins.chunk.is_unknown())
          throw InternalError("a movable-list diff met positions the history did not create");
        const size_t from = *ins.placeholder_offset, n = ins.chunk.end;
        size_t i = 0;
        for (const auto& slot : root->tree()) {
          if (i >= from && i < from + n) {
            it.ids.push_back(slot.id);
            if (slot.pointed_by) elems.insert(*slot.pointed_by);
          }
          ++i;
        }
        if (i < from + n)
          throw InternalError("a movable-list diff names more of the shallow root than it holds");
        d.list.push_back(std::move(it));
        continue;
      }
      for (uint32_t i = 0; i < ins.chunk.len(); ++i) {
        const IdFull pos{ins.id.peer, Lamport(*ins.lamport + i), Counter(ins.id.counter + i)};
        it.ids.push_back(pos);
        if (fed_only) continue;
        // The element a move put there, else the one the insertion made.
        auto moved = moves->find(pos.id());
        elems.insert(moved != moves->end() ? moved->second : pos.idlp());
      }
      d.list.push_back(std::move(it));
    }
  }
  if (fed_only) {
    if (d.list.empty() && d.elements.empty()) return std::nullopt;
    ContainerDiffEntry e;
    e.idx = idx;
    e.diff_mode = mode;
    e.internal = InternalDiff(std::move(d));
    return e;
  }
  // Elements placed at their own id that only a set gave a value: their id
  // must name an insertion of this list (checked below, outside the cache).
  std::vector<IdLp> placed_by_own_id;
  log.with_history_cache([&](HistoryCache& h) {
    h.ensure_checkout();
    auto& hist = h.movable_list();
    // Where the retained history has not placed or set an element, the
    // shallow root's state holds its place and value.
    const MovableListState* root = root_state<MovableListState>(idx);
    for (const IdLp& elem : elems) {
      const MovableListElement* at_root = root ? root->element(elem) : nullptr;
      auto pos = hist.last_move(elem, to_vv, UINT32_MAX, h.store());
      if (!pos && !at_root) continue;  // the element does not exist at to_vv
      auto value = hist.last_value_with_id(elem, to_vv, UINT32_MAX, h.store());
      if (!value && at_root) value = std::pair(at_root->value_id, at_root->value);
      if (!value) throw InternalError("a movable-list element has a place but no value");
      ElementDelta e;
      e.pos = pos ? pos->idlp() : at_root->pos;
      if (pos && !at_root && e.pos == elem && !(value->first == elem))
        placed_by_own_id.push_back(elem);
      e.value_id = value->first;
      auto before = hist.last_value(elem, from_vv, UINT32_MAX, h.store());
      if (!before && at_root) before = at_root->value;
      e.value_updated = !before || !(*before == value->second);
      // An element that did not exist at the start: a container it holds
      // comes into existence with it.
      if (!before && !hist.last_move(elem, from_vv, UINT32_MAX, h.store()))
        report_born(value->second);
      e.value = std::move(value->second);
      d.elements.emplace(elem, std::move(e));
    }
  });
  // A history that was never checked on import (a stored or snapshot
  // history) may name a move's item, or any other op, as an element: two
  // elements would then claim one list item.
  for (const IdLp& elem : placed_by_own_id)
    if (!log.holds_list_element(idx, elem))
      throw InternalError("a movable-list op names an element its list never inserted");
  if (d.list.empty() && d.elements.empty()) return std::nullopt;
  ContainerDiffEntry e;
  e.idx = idx;
  // Places and values are the winners at to_vv: taken as they are.
  e.diff_mode = DiffMode::Checkout;
  e.internal = InternalDiff(std::move(d));
  return e;
}

std::optional<ContainerDiffEntry> DiffCalculator::Impl::tree_diff(OpLog& log, ContainerIdx idx,
                                                                  const VersionVector& from_vv,
                                                                  const VersionVector& to_vv) {
  std::vector<TreeMoveSource> moves;
  log.with_history_cache([&](HistoryCache& h) {
    h.ensure_importing();
    if (const TreeImportCache* t = h.tree(idx))
      for (const auto& [idlp, mv] : t->moves) moves.push_back({idlp, mv.counter, mv.op});
  });
  if (root_state<TreeState>(idx)) {
    std::set<IdLp> in_history;
    for (const auto& m : moves) in_history.insert(m.idlp);
    const auto& at_root = root_moves_of(idx, in_history);
    if (!at_root.empty()) {
      moves.insert(moves.end(), at_root.begin(), at_root.end());
      std::sort(moves.begin(), moves.end(),
                [](const TreeMoveSource& a, const TreeMoveSource& b) { return a.idlp < b.idlp; });
    }
  }
  TreeDelta d = trees[idx].diff(moves, from_vv, to_vv);
  if (d.items.empty()) return std::nullopt;
  for (const TreeDeltaItem& it : d.items)
    if (it.action == TreeDeltaItem::Action::Create)
      born.push_back(ContainerID::tree_meta(it.target));
  ContainerDiffEntry e;
  e.idx = idx;
  // The items follow the move rule exactly: applied as they are.
  e.diff_mode = DiffMode::Checkout;
  e.internal = InternalDiff(std::move(d));
  return e;
}

}  // namespace kesu
