// Fills the visualiser state from the events the core delivers: a delivery
// record per direct message sent with an acknowledgement requested,
// pending until its MessageDelivered gives the latency and hop count, and
// a node per peer that a message was received from or delivered to.
//
// Both tables are bounded so that a long-running device's statistics do
// not grow without limit: at most the newest 1,000 delivery records (the
// oldest goes first) and 1,000 nodes (the least recently seen goes first).
// The bound is ours; it matches the known-peer table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/events/protocol_event.h"
#include "protocol/stats/visualizer_stats.h"

namespace brenvik {

inline constexpr size_t kMaxDeliveryRecords = 1000;
inline constexpr size_t kMaxVisualizerNodes = 1000;

// Applies one delivered event; events of other kinds change nothing.
// `now_ms` is the wall clock in Unix milliseconds.
void record_visualizer_event(VisualizerState& state, const ProtocolEvent& event, uint64_t now_ms);

}  // namespace brenvik
