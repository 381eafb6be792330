#include "kesu/oplog/new_peer_batch_summary.h"

#include <atomic>
#include <variant>

#include "kesu/oplog/oplog.h"

namespace kesu {

namespace {

std::atomic<size_t> g_new_peer_batch_diffs{0};

// Whether `op` writes a plain value (or a deletion) into a root map with a
// sound name; the map is added to `roots` then.
bool is_plain_root_map_write(const SharedArena& arena, const Op& op,
                             std::unordered_set<ContainerID>& roots) {
  auto id = arena.idx_to_id(op.container);
  if (!id || !id->is_root() || id->is_mergeable_child() ||
      id->container_type().kind() != ContainerType::Kind::Map)
    return false;
  const auto* set = std::get_if<MapSetOp>(&op.content);
  if (!set) return false;
  if (set->value) {
    // A child container, or the marker that stands for a mergeable child,
    // is more than a plain value: its container has its own history.
    if (set->value->type() == ValueType::Container) return false;
    if (set->value->type() == ValueType::Binary &&
        parse_mergeable_marker(*id, set->key.as_str(), set->value->as_binary()))
      return false;
  }
  // Decoding does not check root names; a batch carrying a name no root may
  // have takes the ordinary road.
  if (!ContainerID::is_valid_root_name(id->as_root()->name.as_str())) return false;
  roots.insert(*std::move(id));
  return true;
}

}  // namespace

std::optional<NewPeerBatchSummary> summarize_new_peer_batch(OpLog& log,
                                                            const std::vector<Change>& changes,
                                                            const DecodedOps* side) {
  const AppDag& dag = log.dag();
  if (changes.empty() || !dag.shallow_root_frontiers().empty() ||
      dag.shallow_start_vv().size() != 0)
    return std::nullopt;
  // A batch that opens with a peer the history knows is settled by one
  // lookup (the changes of a peer already met, most imports of a document
  // that is being edited together).
  const VersionVector& vv = dag.vv();
  if (vv.get(changes.front().id.peer) != 0) return std::nullopt;
  NewPeerBatchSummary out;
  // The ops next: any other op (most imports start with text) settles it
  // at once, before a version is built over the whole batch.
  const SharedArena& arena = log.arena();
  if (side) {
    for (const Op& op : side->ops)
      if (!is_plain_root_map_write(arena, op, out.roots)) return std::nullopt;
  } else {
    for (const Change& c : changes)
      for (const Op& op : c.ops)
        if (!is_plain_root_map_write(arena, op, out.roots)) return std::nullopt;
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    if (vv.get(c.id.peer) != 0) return std::nullopt;
    // A peer's first change starts at 0 and each later one where the
    // previous one ended (an absent peer reads as 0).
    if (c.id.counter != out.ends.get(c.id.peer)) return std::nullopt;
    out.ends.set(c.id.peer,
                 Counter(int64_t(c.id.counter) + (side ? side->atom_len(i) : c.atom_len())));
  }
  for (const Change& c : changes) {
    const bool outside = c.deps.any_of([&](ID d) {
      if (d.counter < 0) return false;
      return !out.ends.entries().contains(d.peer) || d.counter >= out.ends.get(d.peer);
    });
    if (outside) return std::nullopt;
  }
  if (log.change_store().history_touches_roots(out.roots)) return std::nullopt;
  return out;
}

size_t TEST_new_peer_batch_diffs_taken() {
  return g_new_peer_batch_diffs.load(std::memory_order_relaxed);
}
void TEST_note_new_peer_batch_diff() {
  g_new_peer_batch_diffs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kesu
