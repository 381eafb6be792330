/*
 * Builds the host's object around the protocol core and carries events from the core to the host.
 * An event raised under `inner` is turned into JSON and queued at once; the hook that runs after
 * each release of `inner` hands the queue over, and emit_host_event does the same for the facade's
 * own events. Methods that can return an error refuse a poisoned lock, while the others that take
 * one log a warning and go on. The rest maps transport types and builds the transports registered
 * at creation.
 */
#include "bindings/protocol_facade.h"

#include <limits>
#include <stdexcept>

#include "bindings/carriers_setup.h"
#include "bindings/error_mapping.h"
#include "bindings/host_config.h"
#include "protocol/events/event_json.h"
#include "protocol/stats/visualizer_recorder.h"
#include "transport/ble_transport.h"
#include "transport/confirming_transport.h"
#include "transport/wifi_direct_transport.h"
#include "util/log.h"

namespace brenvik::ffi {

// The switch has no default label, so a compiler can warn when a new enumerator lacks a case. The
// throw is reached only by a value outside the enumerators, such as a bad integer cast to the
// type.
brenvik::TransportType core_transport_type(TransportType t) {
  switch (t) {
    case TransportType::Internet:
      return brenvik::TransportType::Internet;
    case TransportType::BLE:
      return brenvik::TransportType::Ble;
    case TransportType::WiFiDirect:
      return brenvik::TransportType::WifiDirect;
    case TransportType::Reticulum:
      return brenvik::TransportType::Reticulum;
    case TransportType::Nostr:
      return brenvik::TransportType::Nostr;
  }
  throw std::logic_error("TransportType out of range");
}

// Inverse of core_transport_type: a transport added to one switch needs its pair in the other, or
// the round trip ends in the throw.
TransportType interface_transport_type(brenvik::TransportType t) {
  switch (t) {
    case brenvik::TransportType::Internet:
      return TransportType::Internet;
    case brenvik::TransportType::Ble:
      return TransportType::BLE;
    case brenvik::TransportType::WifiDirect:
      return TransportType::WiFiDirect;
    case brenvik::TransportType::Reticulum:
      return TransportType::Reticulum;
    case brenvik::TransportType::Nostr:
      return TransportType::Nostr;
  }
  throw std::logic_error("TransportType out of range");
}

std::string_view transport_display_name(brenvik::TransportType t) {
  return brenvik::transport_type_display_name(t);
}

InterfaceError poisoned_lock_error(std::string_view lock_name) {
  return InterfaceError::with_message(
      InterfaceError::Kind::LockPoisoned,
      std::string(lock_name) + ": " + std::string(kPoisonedLockText));
}

Result<Ref<BrenvikProtocol>, InterfaceError> BrenvikProtocol::create(
    const BrenvikProtocolConfig& host, const Clock& clock) {
  ProtocolConfig config = protocol_config_from_host(host);
  // Copied before the configuration is moved into the core below; both the registrations and the
  // object's constructor need the switches afterwards.
  const TransportSwitches switches = config.transports;
  auto core = ProtocolCore::create(std::move(config), clock);
  // A core that cannot be built ends the creation here, before any transport or host object
  // exists.
  if (!core.ok()) return Err(to_interface_error(core.error()));
  std::unique_ptr<ProtocolCore> c = std::move(core).value();

  // Only the radio and network transports the host switched on; Nostr needs
  // the MLS identity and is set up with it.
  if (switches.ble) c->register_transport(brenvik::TransportType::Ble, make_ble_transport(clock));
  if (switches.wifi_direct)
    c->register_transport(brenvik::TransportType::WifiDirect, make_wifi_direct_transport(clock));
  if (switches.internet)
    c->register_transport(brenvik::TransportType::Internet, make_internet_transport(clock));
  if (switches.reticulum)
    c->register_transport(brenvik::TransportType::Reticulum,
                          std::make_shared<ReticulumTransport>(clock));

  // The transports are registered while the core is still owned by this function alone, so no lock
  // is needed until here. From now on the core is reached through `inner`.
  auto obj = Ref<BrenvikProtocol>::make(std::move(c), switches);

  // The sink holds the callback slot, the event queue and the host callback
  // queue, never the object, so it neither keeps the object alive nor takes
  // `inner`. It runs inside locked sections, so it only queues; the host
  // callback queue is handed over when `inner` is released.
  {
    auto g = obj->inner_.lock_or_recover();
    std::weak_ptr<EventCallbackSlot> cb = obj->event_callback_;
    std::weak_ptr<EventQueue> q = obj->event_queue_;
    std::weak_ptr<HostCallbackQueue> out = obj->callback_queue_;
    (*g)->add_observer([cb, q, out](const ProtocolEvent& event) {
      auto calls = out.lock();
      if (!calls) return;
      // The event is only a reference for the length of this call, so its JSON is made now and
      // owned by the queued call. The lambda is mutable so that the string can be moved out on
      // delivery.
      calls->push([cb, q, json = serialize_event_json(event)]() mutable {
        auto slot = cb.lock();
        auto queue = q.lock();
        if (slot && queue) deliver_host_event(*slot, *queue, std::move(json));
      });
    });
    // The delivery statistics are kept from the same events. The observer
    // lives in the core, which the object owns, so the visualiser outlives
    // every call of it; the statistics getters take only the visualiser
    // lock, so taking it here under `inner` cannot deadlock.
    (*g)->add_observer(
        [vis = &obj->visualizer_, clock = &(*g)->clock()](const ProtocolEvent& event) {
          auto v = vis->lock();
          // Clamped before the cast to unsigned: a clock set before 1970 that reads -5 ms gives 0,
          // where a bare cast would give 18446744073709551611.
          record_visualizer_event(*v, event, uint64_t(std::max<int64_t>(clock->wall_unix_ms(), 0)));
        });
  }
  return obj;
}

// Members are initialised in the order the class declares them, not in the order written here.
// lock_telemetry_ must stay declared before inner_: it reads the clock through `core`, which the
// next initialiser moves from, and inner_ keeps a reference to it.
BrenvikProtocol::BrenvikProtocol(std::unique_ptr<ProtocolCore> core,
                                 const TransportSwitches& switches)
    : lock_telemetry_(core->clock()),
      inner_(lock_telemetry_, std::move(core)),
      switches_(switches) {
  // The hook holds its own counted reference to the queue rather than `this`, so the queue
  // survives a delivery in which host code drops the last reference to the object.
  inner_.set_after_release([out = callback_queue_] { out->deliver(); });
}

Result<BrenvikProtocol::InnerGuard, InterfaceError> BrenvikProtocol::lock_inner(
    std::source_location site) {
  // The caller's location is passed on; without it the holder record would name this line for
  // every body that takes `inner` through here.
  auto g = inner_.lock(site);
  if (!g.ok()) {
    // The lock reports both refusals as text, so they are told apart by comparing with the shared
    // constant. Re-entry becomes InvalidState, a passing condition, while anything else is
    // reported as poisoning, which is permanent.
    if (g.error() == kReentrantCallText)
      return Err(InterfaceError::with_message(InterfaceError::Kind::InvalidState,
                                              "inner: " + std::string(kReentrantCallText)));
    return Err(poisoned_lock_error("inner"));
  }
  return std::move(g).value();
}

BrenvikProtocol::InnerGuard BrenvikProtocol::lock_inner_or_recover(std::source_location site) {
  return inner_.lock_or_recover(site);
}

LockDiagnostics BrenvikProtocol::lock_diagnostics() const {
  HolderSnapshot s = lock_telemetry_.snapshot();
  return LockDiagnostics{s.held, std::move(s.site), std::move(s.thread), s.held_ms};
}

void BrenvikProtocol::poison_inner_for_test() {
  try {
    // The guard must be taken inside the try block and before the throw: unwinding then destroys
    // it while the exception is in flight, which is what marks the lock poisoned. The handler runs
    // only after that.
    auto g = inner_.lock_or_recover();
    throw std::runtime_error("fault inside a body");
  } catch (const std::runtime_error&) {
  }
}

void BrenvikProtocol::emit_host_event(const ProtocolEvent& event) {
  std::weak_ptr<EventCallbackSlot> cb = event_callback_;
  std::weak_ptr<EventQueue> q = event_queue_;
  // Pushed behind whatever already waits, so the host sees this event after earlier ones instead
  // of overtaking them.
  callback_queue_->push([cb, q, json = serialize_event_json(event)]() mutable {
    auto slot = cb.lock();
    auto queue = q.lock();
    if (slot && queue) deliver_host_event(*slot, *queue, std::move(json));
  });
  deliver_host_calls();
}

void BrenvikProtocol::deliver_host_calls() {
  // The check is also true inside a BusyScope, which notes the same lock as held. The calls then
  // stay queued until a later release of `inner` or a later delivery.
  if (!inner_.held_by_this_thread()) callback_queue_->deliver();
}

brenvik::LifecycleState BrenvikProtocol::state() const {
  auto& l = const_cast<RwLock<brenvik::LifecycleState>&>(state_);
  // This getter has no way to report an error, so a poisoned mirror is logged and still read,
  // whereas write_state refuses it.
  if (l.is_poisoned()) warn_lock_recovered(kRwLockPoisonedText, "state");
  return *l.read();
}

Result<void, InterfaceError> BrenvikProtocol::write_state(brenvik::LifecycleState s) {
  auto g = state_.write();
  // Tested once the write lock is held, so a failure of the holder this call waited for is seen
  // too. On refusal the mirror keeps its old value.
  if (state_.is_poisoned()) return Err(poisoned_lock_error("state"));
  *g = s;
  return {};
}

Result<std::optional<brenvik::TransportType>, InterfaceError>
BrenvikProtocol::read_forced_transport() {
  auto g = forced_transport_.read();
  if (forced_transport_.is_poisoned()) return Err(poisoned_lock_error("forced_transport"));
  // Copied out while the read guard is alive; an empty optional means that no transport is pinned.
  return *g;
}

namespace {

// The host only notes the signal; a failure of its callback must not undo the
// send that queued the fragments.
void signal_fragments_available(const BleTransportCallbackProxy& held) {
  // An error result and a thrown std::exception end in the same warning, so neither reaches the
  // queue that runs this call.
  try {
    auto r = held.on_fragments_available();
    if (!r.ok())
      BRENVIK_LOG(LogLevel::Warn, kBindingsLogTarget, {"message", "BLE transport callback failed"},
                  {"error", r.error()});
  } catch (const std::exception& e) {
    BRENVIK_LOG(LogLevel::Warn, kBindingsLogTarget, {"message", "BLE transport callback failed"},
                {"error", e.what()});
  }
}

}  // namespace

void BrenvikProtocol::wire_ble_callback(const std::shared_ptr<BleTransportCallbackProxy>& cb) {
  auto g = lock_inner_or_recover();
  auto t = (*g)->transport(brenvik::TransportType::Ble);
  // Without a BLE transport, or with a null callback, nothing is installed and a hook set earlier
  // stays in place.
  if (!t || !cb) return;
  std::shared_ptr<BleTransportCallbackProxy> held = cb;
  std::weak_ptr<HostCallbackQueue> out = callback_queue_;
  // The signal arises inside a send, with `inner` held: it waits in the
  // host callback queue like an event.
  t->set_on_messages_available([held, out] {
    // The queued call takes its own reference to the proxy, so the proxy lives until delivery even
    // if the transport holding this hook has been replaced meanwhile.
    if (auto queue = out.lock()) queue->push([held] { signal_fragments_available(*held); });
  });
}

Result<void, InterfaceError> BrenvikProtocol::note_neighbor_discovered(
    const std::string& peer_id, std::string_view label, std::optional<int16_t> rssi) {
  // An empty id counts as success, and neither the core nor the host hears of it.
  if (peer_id.empty()) return {};
  bool blocked = false;
  {
    BRENVIK_TRY(auto g, lock_inner());
    // Only the event depends on this answer: the core is told about a blocked neighbour as well.
    // The flag is carried out of the block so that the event is raised after `inner` is free and
    // can be delivered at once.
    blocked = (*g)->is_user_blocked(peer_id);
    (*g)->on_neighbor_discovered(peer_id, std::nullopt);
  }
  if (!blocked) emit_host_event(event::NeighborDiscovered{peer_id, std::string(label), rssi});
  return {};
}

// Each case asks about the other radio from a different source: a BLE loss searches the Wi-Fi
// Direct transport's connected peers under `inner`, a Wi-Fi Direct loss looks in the host-reported
// BLE table under its own lock. No path takes both locks.
bool BrenvikProtocol::peer_reachable_elsewhere(const std::string& peer_id, LostOn lost_on) {
  switch (lost_on) {
    case LostOn::Ble: {
      auto g = lock_inner_or_recover();
      auto wd = (*g)->transport(brenvik::TransportType::WifiDirect);
      if (!wd) return false;
      for (const auto& p : wd->connected_peers())
        if (p.peer_id == peer_id) return true;
      return false;
    }
    case LostOn::WifiDirect: {
      if (ble_state_.is_poisoned()) warn_lock_recovered(kMutexPoisonedText, "ble_state");
      auto g = ble_state_.lock();
      return g->peers.contains(peer_id);
    }
  }
  return false;
}

std::shared_ptr<BleTransport> make_ble_transport(const Clock& clock) {
  // Passes the largest size_t where the other two makers pass kOutboundCapacity. Arithmetic on it
  // needs care, since adding 1 wraps to 0.
  return std::make_shared<BleTransport>(clock, std::numeric_limits<size_t>::max());
}

std::shared_ptr<WifiDirectTransport> make_wifi_direct_transport(const Clock& clock) {
  return std::make_shared<WifiDirectTransport>(clock, WifiDirectTransport::kOutboundCapacity,
                                               wifi_direct_settings_default());
}

std::shared_ptr<InternetTransport> make_internet_transport(const Clock& clock) {
  // The endpoint is the built-in default, copied into a string; nothing from the host's
  // configuration reaches this maker.
  return std::make_shared<InternetTransport>(clock, InternetTransport::kOutboundCapacity,
                                             std::string(kDefaultRelayEndpoint));
}

}  // namespace brenvik::ffi
