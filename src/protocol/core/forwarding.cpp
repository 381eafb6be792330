// Where the core meets the mesh forwarder: the receive pipeline's decision
// for frames addressed to other devices, the tick's fan-out, and the drop
// point for frames that waited too long (`custody/core_custody.cpp`).
#include "protocol/core/core_impl.h"
#include "protocol/forwarding/transport_relay_links.h"
#include "util/log.h"

namespace brenvik {

BatteryReading CoreImpl::relay_battery() const {
  return battery_view(transport_manager_.current_transport(), transport_manager_.status_snapshot());
}

bool CoreImpl::battery_allows_relay() const {
  return brenvik::battery_allows_relay(relay_battery(), config_.relay);
}

ForwardVerdict CoreImpl::forward_for_others(const Message& message) {
  TransportRelayLinks links(transport_manager_);
  const ForwardingContext ctx{config_.mesh_relay, config_.relay, relay_battery(), local_user_id_,
                              mesh_.budget()};
  return forwarder_.consider(message, clock_.monotonic(), ctx, links);
}

void CoreImpl::forward_queued_frames() {
  if (forwarder_.queue_length() == 0) return;
  TransportRelayLinks links(transport_manager_);
  const ForwardingContext ctx{config_.mesh_relay, config_.relay, relay_battery(), local_user_id_,
                              mesh_.budget()};
  FanOutResult r = forwarder_.fan_out(clock_.monotonic(), ctx, links);
  settle_custody_redeliveries(r);
  for (QueuedFrame& f : r.overdue) deposit_custody_frame(std::move(f));
  for (ProtocolEvent& e : r.relayed) {
    // Each carried frame is traffic for others: the relay gate promotes on it.
    count_forward_for_others();
    emit_event(std::move(e));
  }
}

MeshRelayStats CoreImpl::mesh_relay_stats() const {
  MeshRelayStats s = forwarder_.stats();
  s.seen_evicted = mesh_.budget().seen_window_evictions();
  return s;
}

}  // namespace brenvik
