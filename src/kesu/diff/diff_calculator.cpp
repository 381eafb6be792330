#include "kesu/diff/diff_calculator.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "kesu/common/internal_error.h"
#include "kesu/diff/rope_convert.h"
#include "kesu/oplog/oplog.h"
#include "kesu/tracker/tracker.h"

namespace kesu {

namespace {

using Kind = ContainerType::Kind;

Kind kind_of(ContainerIdx idx) {
  return idx.type().kind();
}

bool is_sequence(ContainerIdx idx) {
  Kind k = kind_of(idx);
  return k == Kind::List || k == Kind::Text;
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

struct DiffCalculator::Impl {
  std::unordered_map<ContainerIdx, Tracker> trackers;
  // Containers whose history the trackers cannot replay (style marks).
  std::set<ContainerIdx> broken;
  std::set<ContainerIdx> skipped;
  VersionVector synced_vv;
  Frontiers synced;
  BaseState base_state;

  // A history that starts at a shallow root is replayed from the root: the
  // trackers' placeholder run stands for the elements the root holds.
  void seed_at_shallow_root(const OpLog& log) {
    if (!synced_vv.entries().empty()) return;
    const Frontiers& root = log.dag().shallow_root_frontiers();
    if (root.empty()) return;
    auto vv = log.dag().frontiers_to_vv(root);
    if (!vv) throw InternalError("the shallow root has no version");
    synced_vv = std::move(*vv);
    synced = root;
  }

  // Replays one change's sequence ops into the trackers.
  void feed(const AppDag& dag, const Change& c) {
    std::optional<VersionVector> at;
    for (const Op& op : c.ops) {
      if (!is_sequence(op.container) || broken.count(op.container)) continue;
      if (!at) {
        at = dag.frontiers_to_vv(c.deps);
        if (!at) throw InternalError("a change's dependencies are not in the history");
      }
      at->set(c.id.peer, op.counter);
      Tracker& t = trackers[op.container];
      t.checkout_to(*at, false);
      const Lamport lamport = Lamport(c.lamport + uint32_t(op.counter - c.id.counter));
      const IdFull id{c.id.peer, lamport, op.counter};
      if (const auto* li = std::get_if<ListInsertOp>(&op.content)) {
        t.insert(id, li->pos, RichtextChunk::text(li->start, li->end));
      } else if (const auto* ti = std::get_if<TextInsertOp>(&op.content)) {
        t.insert(id, ti->pos,
                 RichtextChunk::text(ti->unicode_start, ti->unicode_start + ti->unicode_len));
      } else if (const auto* d = std::get_if<DeleteOp>(&op.content)) {
        t.remove_signed(id.id(), d->id_start, size_t(d->pos), d->signed_len);
      } else {
        // Style marks need anchors this calculator does not keep.
        broken.insert(op.container);
        trackers.erase(op.container);
      }
    }
  }

  bool covers(const VersionVector& v) const {
    auto o = vv_partial_cmp(synced_vv, v);
    return o == VvOrder::Greater || o == VvOrder::Equal;
  }

  // Replays what the trackers have not seen, up to `merged`.
  void catch_up(OpLog& log, const VersionVector& merged) {
    seed_at_shallow_root(log);
    if (covers(merged)) return;
    VersionVector target = synced_vv;
    vv_merge(target, merged);
    std::vector<IdSpan> missing;
    for (const auto& [p, end] : target.entries())
      if (end > synced_vv.get(p)) missing.push_back(IdSpan{p, {synced_vv.get(p), end}});
    if (missing.size() == 1 && !synced_vv.entries().empty()) {
      // One peer's run (a replica's own commits since the last exchange):
      // its changes depend only on what was replayed and on each other.
      const IdSpan& span = missing[0];
      auto refs = log.change_store().changes_in_span_strict(span);
      if (!refs.ok()) throw InternalError("replay: " + refs.error().message());
      for (const auto& ref : *refs) {
        const Change& c = ref.change();
        int64_t lo = std::max<int64_t>(span.counter.start, c.id.counter) - c.id.counter;
        int64_t hi = std::min<int64_t>(span.counter.end, c.ctr_end()) - c.id.counter;
        if (lo >= hi) continue;
        if (lo == 0 && hi == c.atom_len())
          feed(log.dag(), c);
        else
          feed(log.dag(), c.slice(uint32_t(lo), uint32_t(hi)));
      }
      synced_vv = std::move(target);
      synced = log.dag().vv_to_frontiers(synced_vv);
      return;
    }
    Frontiers target_f = log.dag().vv_to_frontiers(target);
    auto [common, mode, it] = log.iter_changes_causally(synced_vv, synced, target, target_f);
    (void)common;
    (void)mode;
    while (auto c = it.next()) feed(log.dag(), *c);
    synced_vv = std::move(target);
    synced = std::move(target_f);
  }

  // Sorts one change's ops into the per-kind work of a diff.
  void scan(const Change& c, const VersionVector& from_vv, const VersionVector& to_vv,
            std::set<ContainerIdx>& sequences,
            std::map<ContainerIdx, std::set<std::string>>& map_keys,
            std::map<ContainerIdx, double>& counters) {
    for (const Op& op : c.ops) {
      const ContainerIdx idx = op.container;
      switch (kind_of(idx)) {
        case Kind::List:
        case Kind::Text:
          sequences.insert(idx);
          break;
        case Kind::Map:
          if (const auto* m = std::get_if<MapSetOp>(&op.content))
            map_keys[idx].insert(std::string(m->key.as_str()));
          break;
        case Kind::Counter:
          if (const auto* k = std::get_if<CounterOp>(&op.content)) {
            ID id{c.id.peer, op.counter};
            int sign = int(includes(to_vv, id)) - int(includes(from_vv, id));
            counters[idx] += sign * k->delta;
          }
          break;
        default:
          skipped.insert(idx);
          break;
      }
    }
  }

  std::vector<ContainerDiffEntry> finish(
      OpLog& log, const VersionVector& from_vv, const VersionVector& to_vv, DiffMode mode,
      const std::set<ContainerIdx>& sequences,
      const std::map<ContainerIdx, std::set<std::string>>& map_keys,
      const std::map<ContainerIdx, double>& counters);
};

DiffCalculator::DiffCalculator() : impl_(std::make_unique<Impl>()) {}
DiffCalculator::~DiffCalculator() = default;
DiffCalculator::DiffCalculator(DiffCalculator&&) noexcept = default;
DiffCalculator& DiffCalculator::operator=(DiffCalculator&&) noexcept = default;

void DiffCalculator::reset() {
  BaseState base = std::move(impl_->base_state);
  impl_ = std::make_unique<Impl>();
  impl_->base_state = std::move(base);
}

void DiffCalculator::set_base_state(BaseState base) {
  impl_->base_state = std::move(base);
}

size_t DiffCalculator::skipped_containers() const {
  return impl_->skipped.size() + impl_->broken.size();
}

std::vector<ContainerDiffEntry> DiffCalculator::calc(OpLog& log, const VersionVector& from_vv,
                                                     const Frontiers& from,
                                                     const VersionVector& to_vv,
                                                     const Frontiers& to, DiffMode* mode_out) {
  auto [common_vv, mode, it] = log.iter_changes_causally(from_vv, from, to_vv, to);
  (void)common_vv;
  if (mode_out) *mode_out = mode;
  std::set<ContainerIdx> sequences;
  std::map<ContainerIdx, std::set<std::string>> map_keys;
  std::map<ContainerIdx, double> counters;
  while (auto c = it.next()) impl_->scan(*c, from_vv, to_vv, sequences, map_keys, counters);
  return impl_->finish(log, from_vv, to_vv, mode, sequences, map_keys, counters);
}

std::vector<ContainerDiffEntry> DiffCalculator::calc_added(OpLog& log, const VersionVector& from_vv,
                                                           const VersionVector& to_vv,
                                                           const std::vector<Change>& added) {
  std::set<ContainerIdx> sequences;
  std::map<ContainerIdx, std::set<std::string>> map_keys;
  std::map<ContainerIdx, double> counters;
  impl_->seed_at_shallow_root(log);
  for (const Change& c : added) impl_->scan(c, from_vv, to_vv, sequences, map_keys, counters);
  // The replicas' own commits since the last exchange first.
  if (!sequences.empty() && !impl_->synced_vv.entries().empty()) impl_->catch_up(log, from_vv);
  if (!sequences.empty() && impl_->covers(from_vv)) {
    // The trackers are warm: the new changes are replayed as they are,
    // already in causal order.
    for (const Change& c : added) impl_->feed(log.dag(), c);
    vv_merge(impl_->synced_vv, to_vv);
    impl_->synced = log.dag().vv_to_frontiers(impl_->synced_vv);
  }
  return impl_->finish(log, from_vv, to_vv, DiffMode::Import, sequences, map_keys, counters);
}

std::vector<ContainerDiffEntry> DiffCalculator::Impl::finish(
    OpLog& log, const VersionVector& from_vv, const VersionVector& to_vv, DiffMode mode,
    const std::set<ContainerIdx>& sequences,
    const std::map<ContainerIdx, std::set<std::string>>& map_keys,
    const std::map<ContainerIdx, double>& counters) {
  VersionVector merged = from_vv;
  vv_merge(merged, to_vv);
  std::vector<ContainerDiffEntry> out;
  if (!sequences.empty()) catch_up(log, merged);
  for (ContainerIdx idx : sequences) {
    if (broken.count(idx)) continue;
    auto t = trackers.find(idx);
    if (t == trackers.end()) continue;
    auto rope = t->second.diff(from_vv, to_vv);
    if (rope.empty()) continue;
    ContainerDiffEntry e;
    e.idx = idx;
    e.diff_mode = mode;
    // The root's state is read only where the diff brings root elements back.
    const bool needs_base = base_state && std::any_of(rope.begin(), rope.end(), [](const auto& d) {
                              const auto* ins = std::get_if<RopeInsert>(&d);
                              return ins && ins->placeholder_offset;
                            });
    const ContainerState* base = needs_base ? base_state(idx) : nullptr;
    if (kind_of(idx) == Kind::Text)
      e.internal = InternalDiff(text_raw_diff_from_rope(
          rope, log.arena(), base ? std::get_if<TextState>(base) : nullptr));
    else
      e.internal =
          InternalDiff(list_diff_from_rope(rope, base ? std::get_if<ListState>(base) : nullptr));
    out.push_back(std::move(e));
  }
  if (!map_keys.empty()) {
    log.with_history_cache([&](HistoryCache& h) {
      h.ensure_checkout();
      for (const auto& [idx, keys] : map_keys) {
        auto values = h.map().latest_values_at(idx, to_vv, h.store());
        InternalMapDelta d;
        for (const auto& key : keys) {
          auto v = values.find(key);
          std::optional<MapValue> entry;
          if (v != values.end())
            entry = MapValue{v->second.value, v->second.lamport, v->second.peer};
          else if (const ContainerState* base = base_state ? base_state(idx) : nullptr)
            if (const auto* m = std::get_if<MapState>(base))
              if (const MapValue* at_root = m->entry(key)) entry = *at_root;
          d.updated.emplace(InternalString(key), std::move(entry));
        }
        ContainerDiffEntry e;
        e.idx = idx;
        // The entries are the winners at the target: taken as they are.
        e.diff_mode = DiffMode::Checkout;
        e.internal = InternalDiff(std::move(d));
        out.push_back(std::move(e));
      }
    });
  }
  for (const auto& [idx, delta] : counters) {
    if (delta == 0) continue;
    ContainerDiffEntry e;
    e.idx = idx;
    e.diff_mode = mode;
    e.internal = InternalDiff(delta);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kesu
