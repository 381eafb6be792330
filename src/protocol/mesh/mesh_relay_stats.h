// Counters of the multi-hop relay, in the order the host reads them. Each
// counts up from 0 and stops at the largest u64 value; the forwarding
// decision and the forwarding step add to them. `queue_length` is not a
// counter: the relay queue's size is read when the statistics are taken.
#pragma once

#include <cstdint>

namespace brenvik {

struct MeshRelayStats {
  uint64_t delivered_direct = 0;
  uint64_t forwarded = 0;
  uint64_t queued = 0;
  uint64_t dropped_seen = 0;
  uint64_t no_onward_neighbor = 0;
  uint64_t rate_limited = 0;
  uint64_t queue_full = 0;
  uint64_t fanout_deferred = 0;
  uint64_t stale_dropped = 0;
  uint64_t hop_limit_reached = 0;
  uint64_t ttl_capped = 0;
  uint64_t seen_evicted = 0;

  // Adds one to a counter, saturating.
  static void bump(uint64_t& counter) {
    if (counter != UINT64_MAX) ++counter;
  }
};

}  // namespace brenvik
