// Bodies of the whole-message carriers: Wi-Fi Direct, the internet relay and
// the Reticulum gateway. The host owns each link: it pushes what arrives,
// reports the link's state, pulls the frames to send and, for the relay and
// the gateway, reports what became of each pulled frame.
//
// Each carrier's "link up" flag lives in its own mutex, taken alone and
// released before `inner`; the pulls answer none until the host reports the
// link up. A status report raises TransportSwitched only when the flag
// changes (Wi-Fi Direct: on its first and last connected peer), and a change
// to "up" re-offers the whole outbox once.
#include "bindings/carriers_setup.h"
#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"
#include "bindings/send_verdict_bridge.h"
#include "protocol/send/relay_control_kind.h"
#include "transport/wifi_direct_transport.h"
#include "util/log.h"

namespace brenvik::ffi {

namespace {

using CoreTransport = brenvik::TransportType;

constexpr std::string_view kWifiDirectName =
    brenvik::kTransportTypeDisplayNames[size_t(CoreTransport::WifiDirect)];

// The status entries' strict take: stores `up` and gives the previous value.
Result<bool, InterfaceError> swap_link_flag(Mutex<bool>& m, std::string_view name, bool up) {
  auto g = m.lock();
  if (m.is_poisoned()) return Err(poisoned_lock_error(name));
  bool previous = *g;
  *g = up;
  return previous;
}

// The pulls' recovering read.
bool link_up(Mutex<bool>& m, std::string_view name) {
  if (m.is_poisoned()) warn_lock_recovered(kMutexPoisonedText, name);
  return *m.lock();
}

// Checks the flag strictly without changing it (the Wi-Fi Direct peer entries).
Result<void, InterfaceError> check_link_flag(Mutex<bool>& m, std::string_view name) {
  auto g = m.lock();
  if (m.is_poisoned()) return Err(poisoned_lock_error(name));
  return {};
}

void set_status(ProtocolCore& core, CoreTransport type, bool up) {
  if (auto t = core.transport(type))
    t->set_status(up ? TransportStatus::Available : TransportStatus::Disconnected);
}

// Hands one received frame to the carrier's transport (dropped when none is
// registered), then processes everything that became available, all under
// one take of `inner`.
// Only the internet relay takes a frame without a sender (the relay itself
// speaks then); a radio link or the gateway always names the peer, so a frame
// without one is refused by the transport's link-peer check.
Result<void, InterfaceError> hand_over_and_drain(BrenvikProtocol& self, CoreTransport type,
                                                 const std::string& peer_id, Bytes data,
                                                 std::string_view refusal_prefix) {
  BRENVIK_TRY(auto g, self.lock_inner());
  if (auto t = (*g)->transport(type)) {
    auto r = peer_id.empty() && type == CoreTransport::Internet
                 ? t->on_data_received(std::move(data))
                 : t->on_data_received_from(peer_id, std::move(data));
    if (!r.ok())
      return Err(InterfaceError::with_message(InterfaceError::Kind::Transport,
                                              std::string(refusal_prefix) + r.error().message()));
  }
  (*g)->drain_received();
  return {};
}

// A pulled frame whose message could not be encoded never leaves; the
// transport has dropped and counted it. Each carrier settles the loss as its
// pull entry says: Wi-Fi Direct discards it; the relay warns, tells the core
// (a Welcome waiting on the frame learns it failed) and its transport; the
// gateway logs an error and tells its transport only. Either way the pull
// answers none, and the next pull takes the next frame.
void settle_unproduced(ProtocolCore& core, Transport& t, const brenvik::OutboundFrame& f,
                       CoreTransport type) {
  const std::string id = f.message ? display_message_id(f.message->id) : f.target;
  const std::string error = f.unproduced ? f.unproduced->message() : std::string();
  switch (type) {
    case CoreTransport::Internet:
      BRENVIK_LOG(LogLevel::Warn, kBindingsLogTarget,
                  {"message",
                   "Dropping internet outbox frame: failed to deserialize a frame the transport "
                   "itself serialized — message is permanently lost"},
                  {"message_id", id}, {"data_len", uint64_t(f.bytes.size())}, {"error", error});
      if (auto r = core_report_send_failed(core, id,
                                           std::string("Internet outbox frame failed "
                                                       "deserialization"),
                                           std::nullopt);
          !r.ok())
        BRENVIK_LOG(LogLevel::Warn, kBindingsLogTarget,
                    {"message",
                     "Failed to apply transport-failure to pending welcome lifecycle (frame may "
                     "not be a welcome)"},
                    {"message_id", id}, {"error", r.error().message()});
      t.report_send_failure(id);
      return;
    case CoreTransport::Reticulum:
      BRENVIK_LOG(LogLevel::Error, kBindingsLogTarget,
                  {"message",
                   "Failed to deserialize reticulum message — message permanently lost, "
                   "reporting failure"},
                  {"message_id", id}, {"error", error});
      t.report_send_failure(id);
      return;
    case CoreTransport::Ble:
    case CoreTransport::WifiDirect:
    case CoreTransport::Nostr:
      return;
  }
}

// The next frame of a whole-message transport, or none: nothing queued, a
// transport error, or a frame that could not be produced (settled on the
// way). REQUIRES: `inner` held.
std::optional<brenvik::OutboundFrame> next_produced(ProtocolCore& core, CoreTransport type) {
  auto t = core.transport(type);
  if (!t) return std::nullopt;
  auto r = t->get_next_message();
  if (!r.ok() || !r.value()) return std::nullopt;
  brenvik::OutboundFrame& f = *r.value();
  if (!f.unproduced) return std::move(f);
  settle_unproduced(core, *t, f, type);
  return std::nullopt;
}

std::optional<std::string> reply_text(const brenvik::OutboundFrame& f) {
  if (!f.message || !f.message->reply_to_msg) return std::nullopt;
  return display_message_id(*f.message->reply_to_msg);
}

// The verdict entries never fail: a poisoned `inner` is used as it is, and
// the core's refusal is only logged.
void confirm(BrenvikProtocol& self, CoreTransport type, const std::string& message_id,
             std::string_view failure_log) {
  auto g = self.lock_inner_or_recover();
  // The call cannot refuse; a confirmation for no frame the carrier handed
  // out (an empty or unknown id) changes nothing, and the log says so.
  if (auto t = (*g)->transport(type); !t || !t->awaits_verdict(message_id))
    BRENVIK_LOG(LogLevel::Warn, kBindingsLogTarget,
                {"message", "Confirmation for a message id the carrier is not awaiting; ignored"},
                {"message_id", message_id},
                {"transport", std::string(brenvik::transport_type_display_name(type))});
  if (auto r = core_confirm_sent(**g, message_id); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kBindingsLogTarget, {"message", failure_log},
                {"message_id", message_id}, {"error", r.error().message()});
  if (auto t = (*g)->transport(type)) t->confirm_sent(message_id);
}

void fail(BrenvikProtocol& self, CoreTransport type, const std::string& message_id,
          const std::optional<std::string>& reason, bool tell_transport,
          std::string_view failure_log) {
  auto g = self.lock_inner_or_recover();
  if (auto r = core_report_send_failed(**g, message_id, reason, type); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kBindingsLogTarget, {"message", failure_log},
                {"message_id", message_id}, {"error", r.error().message()});
  if (!tell_transport) return;
  if (auto t = (*g)->transport(type)) t->report_send_failure(message_id);
}

WifiDirectTransport* wifi_direct_of(ProtocolCore& core) {
  return transport_cast<WifiDirectTransport>(core.transport(CoreTransport::WifiDirect).get());
}

void emit_wifi_direct_switch(BrenvikProtocol& self, size_t before, size_t after) {
  if (before > 0 && after == 0)
    self.emit_host_event(event::TransportSwitched{std::string(kWifiDirectName), "None",
                                                  "No Wi-Fi Direct peer is connected"});
  else if (before == 0 && after > 0)
    self.emit_host_event(event::TransportSwitched{std::nullopt, std::string(kWifiDirectName),
                                                  "Connected to a Wi-Fi Direct peer"});
}

// Tells the core and the host that a Wi-Fi Direct peer is gone, unless BLE
// still reaches it.
Result<void, InterfaceError> report_wifi_direct_lost(BrenvikProtocol& self,
                                                     const std::string& peer_id) {
  if (self.peer_reachable_elsewhere(peer_id, LostOn::WifiDirect)) return {};
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    (*g)->on_peer_lost(peer_id);
  }
  self.emit_host_event(event::NeighborLost{peer_id});
  return {};
}

// The status entries of the relay and the gateway: the flag, the transport's
// status, the outbox once per "up", and the switch on a change. `on_down`
// runs under `inner` on every "down" report, `on_reconnect` under `inner`
// on an "up" after a "down", before the outbox.
struct CarrierLink {
  CoreTransport type;
  std::string_view state_name;
  std::string_view up_reason;
  std::string_view down_reason;
};

constexpr CarrierLink kInternetLink{CoreTransport::Internet, "internet_state",
                                    "Connected to relay server", "Disconnected from relay server"};
constexpr CarrierLink kReticulumLink{CoreTransport::Reticulum, "reticulum_state",
                                     "Connected to Reticulum daemon",
                                     "Disconnected from Reticulum daemon"};

// The refusal of a status report for a carrier this device does not have.
InterfaceError carrier_not_enabled(CoreTransport type) {
  return InterfaceError::with_message(InterfaceError::Kind::InvalidState,
                                      "the " +
                                          std::string(brenvik::transport_type_display_name(type)) +
                                          " carrier is not enabled on this device");
}

template <typename OnDown, typename OnReconnect>
Result<void, InterfaceError> carrier_status_changed(BrenvikProtocol& self, Mutex<bool>& flag,
                                                    const CarrierLink& link, bool up,
                                                    OnDown on_down, OnReconnect on_reconnect) {
  BRENVIK_TRY(bool previous, swap_link_flag(flag, link.state_name, up));
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    set_status(**g, link.type, up);
  }
  if (up && !previous) {
    BRENVIK_TRY(auto g, self.lock_inner());
    on_reconnect(**g);
    (*g)->flush_outbox();
  }
  if (!up) {
    BRENVIK_TRY(auto g, self.lock_inner());
    on_down(**g);
  }
  if (up == previous) return {};
  if (up)
    self.emit_host_event(event::TransportSwitched{
        std::nullopt, std::string(brenvik::transport_type_display_name(link.type)),
        std::string(link.up_reason)});
  else
    self.emit_host_event(
        event::TransportSwitched{std::string(brenvik::transport_type_display_name(link.type)),
                                 "None", std::string(link.down_reason)});
  return {};
}

template <typename Proxy>
void wire_messages_callback(BrenvikProtocol& self, CoreTransport type,
                            const std::shared_ptr<Proxy>& cb) {
  auto g = self.lock_inner_or_recover();
  auto t = (*g)->transport(type);
  if (!t || !cb) return;
  std::shared_ptr<Proxy> held = cb;
  std::weak_ptr<HostCallbackQueue> out = self.host_callback_queue();
  // The transport signals inside a send, with `inner` held: the call waits
  // in the host callback queue like an event. The host only notes the signal, so a
  // failure of its callback does not undo the send.
  t->set_on_messages_available([held, out] {
    if (auto queue = out.lock()) queue->push([held] { (void)held->on_messages_available(); });
  });
}

}  // namespace

void wire_wifi_direct_callback(BrenvikProtocol& self,
                               const std::shared_ptr<WifiDirectTransportCallbackProxy>& cb) {
  wire_messages_callback(self, CoreTransport::WifiDirect, cb);
}

void wire_reticulum_callback(BrenvikProtocol& self,
                             const std::shared_ptr<ReticulumTransportCallbackProxy>& cb) {
  wire_messages_callback(self, CoreTransport::Reticulum, cb);
}

void reinstall_carrier_callbacks(BrenvikProtocol& self) {
  std::shared_ptr<WifiDirectTransportCallbackProxy> wifi;
  std::shared_ptr<ReticulumTransportCallbackProxy> reticulum;
  {
    auto g = read_or_recover(self.transport_callbacks());
    wifi = g->wifi_direct;
    reticulum = g->reticulum;
  }
  if (wifi) wire_wifi_direct_callback(self, wifi);
  if (reticulum) wire_reticulum_callback(self, reticulum);
}

namespace body {

// ------------------------------------------------------------ Wi-Fi Direct

Result<void, InterfaceError> brenvikprotocol_wifi_direct_message_received(BrenvikProtocol& self,
                                                                          std::string peer_id,
                                                                          Bytes data) {
  BRENVIK_TRY_VOID(hand_over_and_drain(self, CoreTransport::WifiDirect, peer_id, std::move(data),
                                       "Failed to process WiFi Direct message: "));
  return self.note_neighbor_discovered(peer_id, kWifiDirectName, std::nullopt);
}

std::optional<OutboundFrame> brenvikprotocol_wifi_direct_get_next_message(BrenvikProtocol& self) {
  if (!link_up(self.wifi_direct_state(), "wifi_direct_state")) return std::nullopt;
  auto g = self.lock_inner_or_recover();
  auto f = next_produced(**g, CoreTransport::WifiDirect);
  if (!f) return std::nullopt;
  return OutboundFrame{std::move(f->target), std::move(f->bytes)};
}

Result<void, InterfaceError> brenvikprotocol_wifi_direct_peer_connected(BrenvikProtocol& self,
                                                                        std::string peer_id) {
  BRENVIK_TRY_VOID(check_link_flag(self.wifi_direct_state(), "wifi_direct_state"));
  size_t before = 0, after = 0;
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    if (auto* wd = wifi_direct_of(**g)) {
      before = wd->connected_peers().size();
      wd->peer_connected(peer_id);
      after = wd->connected_peers().size();
    }
  }
  emit_wifi_direct_switch(self, before, after);
  return self.note_neighbor_discovered(peer_id, kWifiDirectName, std::nullopt);
}

Result<void, InterfaceError> brenvikprotocol_wifi_direct_peer_disconnected(BrenvikProtocol& self,
                                                                           std::string peer_id) {
  BRENVIK_TRY_VOID(check_link_flag(self.wifi_direct_state(), "wifi_direct_state"));
  size_t before = 0, after = 0;
  bool removed = false;
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    if (auto* wd = wifi_direct_of(**g)) {
      before = wd->connected_peers().size();
      removed = wd->peer_disconnected(peer_id);
      after = wd->connected_peers().size();
    }
  }
  emit_wifi_direct_switch(self, before, after);
  if (!removed) return {};
  return report_wifi_direct_lost(self, peer_id);
}

Result<void, InterfaceError> brenvikprotocol_wifi_direct_status_changed(BrenvikProtocol& self,
                                                                        bool is_connected) {
  BRENVIK_TRY(bool previous,
              swap_link_flag(self.wifi_direct_state(), "wifi_direct_state", is_connected));
  (void)previous;
  std::vector<ConnectedPeer> before;
  size_t after = 0;
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    if (auto t = (*g)->transport(CoreTransport::WifiDirect)) {
      before = t->connected_peers();
      set_status(**g, CoreTransport::WifiDirect, is_connected);
      after = t->connected_peers().size();
    }
  }
  emit_wifi_direct_switch(self, before.size(), after);
  if (after != 0) return {};
  for (const ConnectedPeer& p : before) BRENVIK_TRY_VOID(report_wifi_direct_lost(self, p.peer_id));
  return {};
}

void brenvikprotocol_set_wifi_direct_transport_callback(
    BrenvikProtocol& self, std::shared_ptr<WifiDirectTransportCallbackProxy> callback) {
  std::shared_ptr<WifiDirectTransportCallbackProxy> current = callback;
  {
    auto g = write_or_recover(self.transport_callbacks());
    std::swap(g->wifi_direct, callback);
  }
  // The replaced callback (now in `callback`) is released after the lock.
  wire_wifi_direct_callback(self, current);
}

// ------------------------------------------------------------ internet relay

Result<void, InterfaceError> brenvikprotocol_internet_message_received(BrenvikProtocol& self,
                                                                       std::string peer_id,
                                                                       Bytes data) {
  BRENVIK_TRY_VOID(hand_over_and_drain(self, CoreTransport::Internet, peer_id, std::move(data),
                                       "Failed to process internet message: "));
  return self.note_neighbor_discovered(
      peer_id, brenvik::transport_type_display_name(CoreTransport::Internet), std::nullopt);
}

std::optional<InternetOutboundMessage> brenvikprotocol_internet_get_next_message(
    BrenvikProtocol& self) {
  if (!link_up(self.internet_state(), "internet_state")) return std::nullopt;
  auto g = self.lock_inner_or_recover();
  auto f = next_produced(**g, CoreTransport::Internet);
  if (!f || !f->message) return std::nullopt;
  InternetOutboundMessage out;
  out.reply_to_msg = reply_text(*f);
  if (auto c = classify_relay_control(*f->message, (*g)->local_user_id())) {
    out.send_kind = std::string(c->kind);
    out.send_body = std::move(c->body);
  }
  out.message_id = std::move(f->target);
  out.recipient = std::move(f->message->recipient);
  out.payload = std::move(f->bytes);
  return out;
}

void brenvikprotocol_internet_confirm_sent(BrenvikProtocol& self, std::string message_id) {
  confirm(self, CoreTransport::Internet, message_id,
          "Failed to apply welcome lifecycle transport confirmation");
}

void brenvikprotocol_internet_send_failed_with_reason(BrenvikProtocol& self, std::string message_id,
                                                      std::optional<std::string> reason) {
  const bool tell_transport = failure_counts_against_transport(reason);
  fail(self, CoreTransport::Internet, message_id, reason, tell_transport,
       "Failed to apply welcome lifecycle transport failure");
}

void brenvikprotocol_internet_send_failed(BrenvikProtocol& self, std::string message_id) {
  brenvikprotocol_internet_send_failed_with_reason(self, std::move(message_id),
                                                   std::string("Internet transport send failed"));
}

Result<void, InterfaceError> brenvikprotocol_internet_status_changed(BrenvikProtocol& self,
                                                                     bool is_connected) {
  // A device built without the relay carrier has nothing the report could
  // be about: taken, it would tell the host the device switched to a
  // carrier it cannot send on.
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    if (!(*g)->transport(CoreTransport::Internet))
      return Err(carrier_not_enabled(CoreTransport::Internet));
  }
  return carrier_status_changed(
      self, self.internet_state(), kInternetLink, is_connected, [](ProtocolCore&) {},
      [](ProtocolCore&) {});
}

// ------------------------------------------------------------ Reticulum

Result<void, InterfaceError> brenvikprotocol_reticulum_message_received(BrenvikProtocol& self,
                                                                        std::string peer_id,
                                                                        Bytes data) {
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    if (auto t = (*g)->transport(CoreTransport::Reticulum)) {
      auto r = t->on_data_received_from(peer_id, std::move(data));
      if (!r.ok())
        return Err(InterfaceError::with_message(
            InterfaceError::Kind::Transport,
            "Failed to process reticulum message: " + r.error().message()));
    }
  }
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    (*g)->drain_received();
  }
  return self.note_neighbor_discovered(
      peer_id, brenvik::transport_type_display_name(CoreTransport::Reticulum), std::nullopt);
}

std::optional<ReticulumOutboundMessage> brenvikprotocol_reticulum_get_next_message(
    BrenvikProtocol& self) {
  if (!link_up(self.reticulum_state(), "reticulum_state")) return std::nullopt;
  auto g = self.lock_inner_or_recover();
  auto f = next_produced(**g, CoreTransport::Reticulum);
  if (!f || !f->message) return std::nullopt;
  ReticulumOutboundMessage out;
  out.reply_to_msg = reply_text(*f);
  out.message_id = std::move(f->target);
  out.recipient = std::move(f->message->recipient);
  out.payload = std::move(f->bytes);
  return out;
}

void brenvikprotocol_reticulum_confirm_sent(BrenvikProtocol& self, std::string message_id) {
  confirm(self, CoreTransport::Reticulum, message_id,
          "Failed to apply welcome lifecycle transport confirmation (reticulum)");
}

void brenvikprotocol_reticulum_send_failed_with_reason(BrenvikProtocol& self,
                                                       std::string message_id,
                                                       std::optional<std::string> reason) {
  fail(self, CoreTransport::Reticulum, message_id, reason, true,
       "Failed to apply welcome lifecycle transport failure (reticulum)");
}

void brenvikprotocol_reticulum_send_failed(BrenvikProtocol& self, std::string message_id) {
  brenvikprotocol_reticulum_send_failed_with_reason(self, std::move(message_id),
                                                    std::string("Reticulum transport send failed"));
}

Result<void, InterfaceError> brenvikprotocol_reticulum_status_changed(BrenvikProtocol& self,
                                                                      bool is_connected) {
  // Every "down" forgets the gateway's capabilities: a later connection may
  // reach another gateway, which announces its own. A device without the
  // carrier still forgets them, but is refused like the relay's report:
  // taken, it would tell the host of a switch to a carrier it cannot use.
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    if (!(*g)->transport(CoreTransport::Reticulum)) {
      if (!is_connected) (*g)->clear_gateway_capabilities();
      return Err(carrier_not_enabled(CoreTransport::Reticulum));
    }
  }
  return carrier_status_changed(
      self, self.reticulum_state(), kReticulumLink, is_connected,
      [](ProtocolCore& core) { core.clear_gateway_capabilities(); },
      [](ProtocolCore& core) { core.reticulum_gateway_reconnected(); });
}

Result<void, InterfaceError> brenvikprotocol_reticulum_gateway_capabilities(
    BrenvikProtocol& self, std::vector<std::string> capabilities) {
  BRENVIK_TRY(auto g, self.lock_inner());
  (*g)->reticulum_gateway_capabilities(capabilities);
  return {};
}

void brenvikprotocol_set_reticulum_transport_callback(
    BrenvikProtocol& self, std::shared_ptr<ReticulumTransportCallbackProxy> callback) {
  std::shared_ptr<ReticulumTransportCallbackProxy> current = callback;
  {
    auto g = write_or_recover(self.transport_callbacks());
    std::swap(g->reticulum, callback);
  }
  wire_reticulum_callback(self, current);
}

// ------------------------------------------------------------ configuration

namespace {

brenvik::RelayPriority core_priority(RelayPriority p) {
  switch (p) {
    case RelayPriority::Off:
      return brenvik::RelayPriority::Low;
    case RelayPriority::Normal:
      return brenvik::RelayPriority::Normal;
    case RelayPriority::High:
      return brenvik::RelayPriority::High;
  }
  return brenvik::RelayPriority::Normal;
}

Result<void, InterfaceError> mapped(const Result<void, ProtocolError>& r) {
  if (!r.ok()) return Err(to_interface_error(r.error()));
  return {};
}

}  // namespace

Result<void, InterfaceError> brenvikprotocol_update_dedup_config(BrenvikProtocol& self,
                                                                 DedupConfig config) {
  // The host sets the two limits; the Bloom settings stay the construction
  // ones, so duplicate suppression always stays exact.
  brenvik::DedupConfig d;
  d.max_tracked_messages = config.max_tracked_messages;
  d.retention_time_secs = config.retention_time_secs;
  auto g = self.lock_inner_or_recover();
  return mapped((*g)->update_dedup_config(d));
}

Result<void, InterfaceError> brenvikprotocol_update_retry_config(BrenvikProtocol& self,
                                                                 RetryConfig config) {
  auto g = self.lock_inner_or_recover();
  brenvik::RetryConfig r = (*g)->config().retry;  // keeps what the host does not set
  r.max_retries = config.max_retries;
  r.initial_delay_ms = config.initial_delay_ms;
  r.max_delay_ms = config.max_delay_ms;
  r.backoff_multiplier = config.backoff_multiplier;
  r.outbox_max_lifetime_ms = config.outbox_max_lifetime_ms;
  r.pending_message_max_lifetime_ms = config.pending_message_max_lifetime_ms;
  r.pacing_enabled = config.budgeted;
  r.park_retry_once = config.budgeted;
  return mapped((*g)->update_retry_config(r));
}

Result<void, InterfaceError> brenvikprotocol_update_relay_config(BrenvikProtocol& self,
                                                                 RelayConfig config) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return mapped((*g)->update_relay_config(brenvik::RelayConfig{
      config.min_battery_level, config.enabled, core_priority(config.priority)}));
}

Result<void, InterfaceError> brenvikprotocol_set_relay_priority(BrenvikProtocol& self,
                                                                RelayPriority priority) {
  BRENVIK_TRY(auto g, self.lock_inner());
  brenvik::RelayConfig r = (*g)->config().relay;
  r.priority = core_priority(priority);
  return mapped((*g)->update_relay_config(r));
}

Result<void, InterfaceError> brenvikprotocol_update_dors_config(BrenvikProtocol& self,
                                                                DorsConfig config) {
  BRENVIK_TRY(auto g, self.lock_inner());
  // Written as given: the router has no rule that refuses a setting.
  brenvik::DorsConfig c = (*g)->routing_config();
  c.prefer_online = config.prefer_internet;
  c.hysteresis_margin = config.hysteresis_margin;
  c.switch_cooldown_secs = config.switch_cooldown_secs;
  c.failure_threshold = config.failure_escalation_count;
  c.min_success_rate = config.low_success_rate;
  c.min_success_samples = config.min_success_samples;
  c.poor_rssi_dbm = config.poor_signal_rssi_dbm;
  c.congestion_queue_depth = config.congestion_queue_depth;
  c.stability_window_secs = config.stability_window_secs;
  c.poor_signal_secs = config.poor_signal_escalation_secs;
  c.low_ttl_threshold = config.low_ttl_hops;
  c.congestion_secs = config.congestion_escalation_secs;
  c.low_ttl_window_secs = config.low_ttl_memory_secs;
  c.metrics_window = config.metric_window_samples;
  c.congestion_clear_ratio = config.congestion_release_ratio;
  c.battery_low_percent = config.power_battery_percent;
  c.escalation_battery_floor_percent = config.escalation_min_battery_percent;
  c.peer_count_reference = config.load_count_limit;
  (*g)->update_routing_config(c);
  return {};
}

}  // namespace body
}  // namespace brenvik::ffi
