// Bodies of the BLE entries: the host owns the radio, tells the library what
// it sees and pulls the fragments to write.
#include <vector>

#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"
#include "message_model/identifier.h"
#include "transport/ble_transport.h"
#include "util/log.h"

namespace brenvik::ffi::body {

namespace {

InterfaceError ble_state_poisoned() {
  return InterfaceError::with_message(InterfaceError::Kind::LockPoisoned,
                                      "ble_state: " + std::string(kPoisonedLockText));
}

// The strict take of `ble_state` used by the link-state entries: a poisoned
// table would make the peer count and the lost-peer reports disagree.
Result<Mutex<BleState>::Guard, InterfaceError> lock_ble_state_strict(BrenvikProtocol& self) {
  auto g = self.ble_state().lock();
  if (self.ble_state().is_poisoned()) return Err(ble_state_poisoned());
  return g;
}

// A peer id the link-state entries take: an empty id names no peer (it
// would count as one in the peer table and be announced as a neighbour),
// and one longer than any address the library can send to could never be
// reached, only kept.
Result<void, InterfaceError> check_ble_peer_id(std::string_view peer_id) {
  if (peer_id.empty())
    return Err(InterfaceError::with_message(InterfaceError::Kind::InvalidArgument,
                                            "peer_id must not be empty"));
  if (peer_id.size() > brenvik::kMaxIdentifierLength)
    return Err(InterfaceError::with_message(InterfaceError::Kind::InvalidArgument,
                                            "peer_id is " + std::to_string(peer_id.size()) +
                                                " bytes; at most " +
                                                std::to_string(brenvik::kMaxIdentifierLength)));
  return {};
}

// A peer is announced by its user id: an id the identifier rules refuse
// ('/', '\\', ':' or control bytes) names no one a send or a presence report
// could ever reach, so announcing it would only mislead the host.
Result<void, InterfaceError> check_discovered_ble_peer_id(std::string_view peer_id) {
  BRENVIK_TRY_VOID(check_ble_peer_id(peer_id));
  if (auto v = brenvik::validate_identifier(peer_id, brenvik::kUserIdLabel); !v.ok())
    return Err(InterfaceError::with_message(InterfaceError::Kind::InvalidArgument,
                                            "peer_id is no user id: " + v.error().message()));
  return {};
}

BleTransport* ble_transport(ProtocolCore& core) {
  return transport_cast<BleTransport>(core.transport(brenvik::TransportType::Ble).get());
}

// Tells the core and the host that a peer is gone, unless the other radio
// still reaches it.
Result<void, InterfaceError> report_lost(BrenvikProtocol& self, const std::string& peer_id) {
  if (self.peer_reachable_elsewhere(peer_id, LostOn::Ble)) return {};
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    (*g)->on_peer_lost(peer_id);
  }
  self.emit_host_event(event::NeighborLost{peer_id});
  return {};
}

}  // namespace

Lowered<std::optional<OutboundFrame>> brenvikprotocol_ble_get_next_fragment(BrenvikProtocol& self) {
  using Reply = Lowered<std::optional<OutboundFrame>>;
  auto g = self.lock_inner_or_recover();
  BleTransport* ble = ble_transport(**g);
  if (!ble) return Reply::of(std::nullopt);
  // A host that pulls has a working link.
  if (ble->status() != TransportStatus::Available) ble->set_status(TransportStatus::Available);
  // The frame is cut straight into the reply, after the tag and the peer
  // that Codec<std::optional<OutboundFrame>> writes before it.
  struct ReplyRoom final : BleTransport::FrameRoom {
    Writer w;
    uint8_t* room_for(std::string_view peer, size_t size) override {
      // The tag, the peer (length and bytes), the frame's length and the
      // frame in one block.
      w.reserve(1 + 4 + peer.size() + 4 + size);
      w.put(1);
      Codec<std::string>::write(w, peer);
      w.put_length(size);
      return w.put_room(size);
    }
  } room;
  auto r = ble->pull_next_fragment(room);
  if (!r.ok() || !r.value()) return Reply::of(std::nullopt);
  return Reply(room.w);
}

void brenvikprotocol_ble_return_fragment(BrenvikProtocol& /*self*/) {}

Result<void, InterfaceError> brenvikprotocol_ble_peer_discovered(BrenvikProtocol& self,
                                                                 std::string peer_id,
                                                                 int16_t rssi) {
  BRENVIK_TRY_VOID(check_discovered_ble_peer_id(peer_id));
  {
    BRENVIK_TRY(auto g, lock_ble_state_strict(self));
    g->peers.insert(peer_id);
    g->peer_count = static_cast<uint32_t>(g->peers.size());
  }
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    if (auto* ble = ble_transport(**g))
      ble->peer_discovered(
          BlePeer{peer_id, rssi, std::nullopt, (*g)->clock().wall_unix_ms(), true});
  }
  return self.note_neighbor_discovered(
      peer_id, brenvik::transport_type_display_name(brenvik::TransportType::Ble), rssi);
}

Result<void, InterfaceError> brenvikprotocol_ble_peer_lost(BrenvikProtocol& self,
                                                           std::string peer_id) {
  BRENVIK_TRY_VOID(check_ble_peer_id(peer_id));
  bool was_known = false;
  {
    BRENVIK_TRY(auto g, lock_ble_state_strict(self));
    was_known = g->peers.erase(peer_id) > 0;
    g->peer_count = static_cast<uint32_t>(g->peers.size());
  }
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    if (auto* ble = ble_transport(**g)) ble->peer_lost(peer_id);
  }
  // A peer never reported in reach produces no event.
  if (!was_known) return {};
  return report_lost(self, peer_id);
}

Result<void, InterfaceError> brenvikprotocol_ble_status_changed(BrenvikProtocol& self,
                                                                bool is_available) {
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    if (auto t = (*g)->transport(brenvik::TransportType::Ble))
      t->set_status(is_available ? TransportStatus::Available : TransportStatus::Unavailable);
  }
  if (is_available) return {};
  std::vector<std::string> former;
  {
    BRENVIK_TRY(auto g, lock_ble_state_strict(self));
    former.assign(g->peers.begin(), g->peers.end());
    g->peers.clear();
    g->peer_count = 0;
  }
  for (const auto& id : former) BRENVIK_TRY_VOID(report_lost(self, id));
  return {};
}

Result<void, InterfaceError> brenvikprotocol_ble_set_peer_mtu(BrenvikProtocol& self,
                                                              std::string peer_id,
                                                              uint32_t max_payload) {
  BRENVIK_TRY(auto g, self.lock_inner());
  if (auto t = (*g)->transport(brenvik::TransportType::Ble)) {
    t->set_peer_mtu(peer_id, max_payload);
  } else {
    BRENVIK_LOG(LogLevel::Warn, kBindingsLogTarget,
                {"message", "ble_set_peer_mtu: BLE transport not registered; ignoring"},
                {"peer_id", peer_id}, {"max_payload", uint64_t(max_payload)});
  }
  return {};
}

Result<void, InterfaceError> brenvikprotocol_ble_clear_peer_mtu(BrenvikProtocol& self,
                                                                std::string peer_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  if (auto t = (*g)->transport(brenvik::TransportType::Ble)) {
    t->clear_peer_mtu(peer_id);
  } else {
    BRENVIK_LOG(LogLevel::Warn, kBindingsLogTarget,
                {"message", "ble_clear_peer_mtu: BLE transport not registered; ignoring"},
                {"peer_id", peer_id});
  }
  return {};
}

uint64_t brenvikprotocol_ble_undersized_mtu_reports(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  auto* ble = ble_transport(**g);
  return ble ? ble->undersized_mtu_reports() : 0;
}

uint64_t brenvikprotocol_ble_fragment_fallback_count(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  auto* ble = ble_transport(**g);
  return ble ? ble->fragment_fallback_count() : 0;
}

uint64_t brenvikprotocol_ble_recipient_not_among_peers_count(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  auto* ble = ble_transport(**g);
  return ble ? ble->recipient_not_among_peers_count() : 0;
}

void brenvikprotocol_set_ble_transport_callback(
    BrenvikProtocol& self, std::shared_ptr<BleTransportCallbackProxy> callback) {
  std::shared_ptr<BleTransportCallbackProxy> current = callback;
  {
    auto& l = self.transport_callbacks();
    if (l.is_poisoned()) warn_lock_recovered(kRwLockPoisonedText, "transport_callbacks");
    auto g = l.write();
    std::swap(g->ble, callback);
  }
  // The replaced callback (now in `callback`) is released after the lock.
  self.wire_ble_callback(current);
}

}  // namespace brenvik::ffi::body
