/*
 * Checks an import batch in three passes and gives up with no summary at the first condition that
 * fails. The first pass looks at the changes one by one and collects the map names; the second
 * groups them by peer, so their order in the batch does not matter; the third tests dependencies
 * against the version vector the second has completed. The counter is separate: summarizing does
 * not raise it.
 */
#include "kesu/doc/new_peer_batch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_set>

#include "kesu/shared_arena/shared_arena.h"

namespace kesu {

namespace {
std::atomic<size_t> g_new_peer_batch_diffs{0};
}  // namespace

size_t TEST_new_peer_batch_diffs() {
  return g_new_peer_batch_diffs.load(std::memory_order_relaxed);
}

void count_new_peer_batch_diff() {
  g_new_peer_batch_diffs.fetch_add(1, std::memory_order_relaxed);
}

std::optional<NewPeerBatch> summarize_new_peer_batch(const std::vector<Change>& changes,
                                                     const VersionVector& known, bool shallow,
                                                     const SharedArena& arena) {
  if (changes.empty() || shallow) return std::nullopt;
  // The cheap refusals first, change by change: most batches come from a
  // peer the document knows, or write something other than a map.
  std::unordered_set<std::string> seen;
  NewPeerBatch out;
  for (const Change& c : changes) {
    if (known.get(c.id.peer) > 0 || c.ops.empty()) return std::nullopt;
    std::optional<ContainerIdx> last;
    for (const Op& op : c.ops) {
      if (!std::holds_alternative<MapSetOp>(op.content)) return std::nullopt;
      // Consecutive ops on one container are checked once per change; `seen` keeps names unique
      // across changes.
      if (last == op.container) continue;
      last = op.container;
      if (op.container.type().kind() != ContainerType::Kind::Map) return std::nullopt;
      auto id = arena.idx_to_id(op.container);
      if (!id || !id->is_root() || id->is_mergeable_child()) return std::nullopt;
      std::string name(id->as_root()->name.as_str());
      if (seen.insert(name).second) out.root_maps.push_back(std::move(name));
    }
  }
  // Per peer, its changes' counter ranges must tile [0, end).
  std::map<PeerID, std::vector<std::pair<Counter, Counter>>> runs;
  for (const Change& c : changes) runs[c.id.peer].emplace_back(c.id.counter, c.ctr_end());
  for (auto& [peer, r] : runs) {
    std::sort(r.begin(), r.end());
    Counter end = 0;
    for (const auto& [s, e] : r) {
      // Refuses gaps, overlaps, duplicates and empty ranges. [0,3) and [3,5) pass and end at 5;
      // [0,3) and [4,6) fail because 4 is not 3.
      if (s != end || e <= s) return std::nullopt;
      end = e;
    }
    out.vv.set(peer, end);
  }
  // Needs the finished vector, as a change may depend on any peer of the batch. With a peer's end
  // at 5, a dependency on counter 4 passes and one on 5 does not.
  for (const Change& c : changes)
    if (!c.deps.all_of([&](ID d) { return d.counter < out.vv.get(d.peer); })) return std::nullopt;
  return out;
}

}  // namespace kesu
