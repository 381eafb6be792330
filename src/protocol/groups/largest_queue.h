// The eviction victim of the group layer's bounded buffers (pending
// commits, early-arrival copies): the group with the longest queue; between
// equally long queues, the one whose oldest entry arrived first. Groups
// with empty queues are never chosen; none when every queue is empty.
#pragma once

namespace brenvik {

// `Map` maps a group id to a queue (front = oldest) of entries that carry
// a `received_at`.
template <typename Map>
typename Map::iterator pick_largest_queue(Map& map) {
  auto best = map.end();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->second.empty()) continue;
    if (best == map.end() || it->second.size() > best->second.size() ||
        (it->second.size() == best->second.size() &&
         it->second.front().received_at < best->second.front().received_at))
      best = it;
  }
  return best;
}

}  // namespace brenvik
