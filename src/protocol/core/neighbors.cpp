// What the core does when the host reports a neighbour coming into reach or
// going out of it, and the tick's relay gate: the neighbour component keeps
// the tables, the core reads the transports and delivers the events.
#include "protocol/core/core_impl.h"

#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/media_road/media_road.h"
#include "protocol/secure/secure_sessions.h"
#include "util/log.h"

namespace brenvik {

void CoreImpl::on_neighbor_discovered(const std::string& peer_id,
                                      std::optional<TransportType> transport) {
  // Our own id echoed back by a transport is not a neighbour.
  if (peer_id == local_user_id_) return;
  if (is_user_blocked(peer_id)) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Ignoring neighbor discovery for blocked user"}, {"peer_id", peer_id});
    return;
  }
  if (std::optional<std::string> evicted = mesh_.record_sighting(peer_id, clock_.monotonic())) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Known peers at capacity, evicting least-recently-seen"},
                {"peer_id", peer_id}, {"evicted", *evicted},
                {"cap", uint64_t(KnownPeers::kCapacity)});
    // The neighbour table already let it go; what else is kept only while a
    // peer is around (its key-package push record) goes with it, as when a
    // transport reports it lost.
    peer_lost(*evicted);
  }
  // A rediscovered peer is the moment to retry what waited for it: messages
  // parked or unacknowledged towards it go out again now rather than at the
  // next back-off step.
  carriage_.flush(peer_id, transport, seal_again_through(secure_), media_road_.chunk_ends());
  // Held frames of others may now go toward this neighbour.
  redeliver_custody_to(peer_id);
  sessions_.rearm_on_rediscovery(peer_id);
  offer_data_on_rediscovery(peer_id);
  // Key package: a peer we pushed to waits for the re-push back-off.
  if (config_.encryption.enabled && config_.encryption.auto_key_exchange) {
    if (key_packages_.push(peer_id) != nullptr) {
      secure_.repush_key_package(peer_id);
    } else if (mls_state_.has_manager()) {
      if (auto r = secure_.send_key_package(peer_id, false); !r.ok())
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Failed to send key package on discovery"},
                    {"error", r.error().message()}, {"peer_id", peer_id});
    }
  }
}

void CoreImpl::offer_data_on_rediscovery(const std::string& peer_id) {
  DataSync& sync = data_->sync();
  sync.offer_to_peer_when_due(peer_id, "peer_rediscovered");
  if (!config_.switches.data_layer_enabled) return;
  groups().read_stored_rosters();
  // Every group whose known roster holds the peer. A closed group probes its
  // members of unknown capability with key packages, and an answer can be a
  // rediscovery of its own: the member offer probes a member at most once per
  // offer period.
  std::vector<std::string> shared;
  for (const std::string& group_id : groups().roster_group_ids())
    if (const auto* roster = groups().roster_entry(group_id);
        roster && std::find(roster->begin(), roster->end(), peer_id) != roster->end())
      shared.push_back(group_id);
  for (const std::string& group_id : shared)
    sync.offer_versions_to_member(group_id, peer_id, "peer_rediscovered");
}

void CoreImpl::peer_lost(const std::string& peer_id) {
  mesh_.forget(peer_id);
  key_packages_.forget_push(peer_id);
}

void CoreImpl::count_forward_for_others() {
  mesh_.count_forward_for_others();
}

void CoreImpl::relay_gate() {
  if (std::optional<ProtocolEvent> change = mesh_.run_relay_gate(
          clock_.monotonic(), config_.relay, config_.mesh_relay, relay_battery()))
    emit_event(std::move(*change));
}

}  // namespace brenvik
