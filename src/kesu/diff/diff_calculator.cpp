#include "kesu/diff/diff_calculator.h"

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

ListRawDiff list_diff_from_rope(const std::vector<CrdtRopeDelta>& d) {
  ListRawDiff out;
  for (const auto& item : d) {
    if (const auto* r = std::get_if<RopeRetain>(&item)) {
      out.items.push_back(ListRawItem::retain(r->len));
    } else if (const auto* del = std::get_if<RopeDelete>(&item)) {
      out.items.push_back(ListRawItem::del(del->len));
    } else {
      const auto& ins = std::get<RopeInsert>(item);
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

  void catch_up(OpLog& log, const VersionVector& merged) {
    if (vv_partial_cmp(synced_vv, merged) == VvOrder::Greater || synced_vv == merged) return;
    VersionVector target = synced_vv;
    vv_merge(target, merged);
    Frontiers target_f = log.dag().vv_to_frontiers(target);
    auto [common, mode, it] = log.iter_changes_causally(synced_vv, synced, target, target_f);
    (void)common;
    (void)mode;
    while (auto c = it.next()) feed(log.dag(), *c);
    synced_vv = std::move(target);
    synced = std::move(target_f);
  }
};

DiffCalculator::DiffCalculator() : impl_(std::make_unique<Impl>()) {}
DiffCalculator::~DiffCalculator() = default;
DiffCalculator::DiffCalculator(DiffCalculator&&) noexcept = default;
DiffCalculator& DiffCalculator::operator=(DiffCalculator&&) noexcept = default;

void DiffCalculator::reset() {
  impl_ = std::make_unique<Impl>();
}

size_t DiffCalculator::skipped_containers() const {
  return impl_->skipped.size() + impl_->broken.size();
}

std::vector<ContainerDiffEntry> DiffCalculator::calc(OpLog& log, const VersionVector& from_vv,
                                                     const Frontiers& from,
                                                     const VersionVector& to_vv,
                                                     const Frontiers& to, DiffMode* mode_out) {
  VersionVector merged = from_vv;
  vv_merge(merged, to_vv);
  auto [common_vv, mode, it] = log.iter_changes_causally(from_vv, from, to_vv, to);
  (void)common_vv;
  if (mode_out) *mode_out = mode;

  std::set<ContainerIdx> sequences;
  std::map<ContainerIdx, std::set<std::string>> map_keys;
  std::map<ContainerIdx, double> counters;
  while (auto c = it.next()) {
    for (const Op& op : c->ops) {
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
            ID id{c->id.peer, op.counter};
            int sign = int(includes(to_vv, id)) - int(includes(from_vv, id));
            counters[idx] += sign * k->delta;
          }
          break;
        default:
          impl_->skipped.insert(idx);
          break;
      }
    }
  }

  std::vector<ContainerDiffEntry> out;
  if (!sequences.empty()) impl_->catch_up(log, merged);
  for (ContainerIdx idx : sequences) {
    if (impl_->broken.count(idx)) continue;
    auto t = impl_->trackers.find(idx);
    if (t == impl_->trackers.end()) continue;
    auto rope = t->second.diff(from_vv, to_vv);
    if (rope.empty()) continue;
    ContainerDiffEntry e;
    e.idx = idx;
    e.diff_mode = mode;
    if (kind_of(idx) == Kind::Text)
      e.internal = InternalDiff(text_raw_diff_from_rope(rope, log.arena()));
    else
      e.internal = InternalDiff(list_diff_from_rope(rope));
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
