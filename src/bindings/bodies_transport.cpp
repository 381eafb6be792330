// Bodies that steer or inspect the choice of transport.
#include <atomic>

#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"
#include "util/log.h"

namespace brenvik::ffi::body {

// Stores the converted type in the forced_transport slot under its write lock. A poisoned lock is
// refused with LockPoisoned and the slot keeps its old value, whereas
// brenvikprotocol_release_transport_lock goes on.
Result<void, InterfaceError> brenvikprotocol_force_transport(BrenvikProtocol& self,
                                                             TransportType transport_type) {
  auto& l = self.forced_transport();
  auto g = l.write();
  if (l.is_poisoned())
    return Err(InterfaceError::with_message(InterfaceError::Kind::LockPoisoned,
                                            "forced_transport: " + std::string(kPoisonedLockText)));
  *g = core_transport_type(transport_type);
  return {};
}

// Clears the slot even when the lock is poisoned, after a warning: the old value is overwritten
// without being read, and a void return has no way to report an error.
void brenvikprotocol_release_transport_lock(BrenvikProtocol& self) {
  auto& l = self.forced_transport();
  if (l.is_poisoned()) warn_lock_recovered(kRwLockPoisonedText, "forced_transport");
  *l.write() = std::nullopt;
}

Result<void, InterfaceError> brenvikprotocol_remove_transport(BrenvikProtocol& self,
                                                              TransportType transport_type) {
  // A failed lock becomes this call's error before anything is removed.
  BRENVIK_TRY(auto g, self.lock_inner());
  (*g)->remove_transport(core_transport_type(transport_type));
  return {};
}

std::vector<std::string> brenvikprotocol_get_active_transports(BrenvikProtocol& self) {
  // The plain list result cannot carry a lock error, so the recovering lock is used here and in
  // brenvikprotocol_should_escalate_to_wifi.
  auto g = self.lock_inner_or_recover();
  std::vector<std::string> out;
  for (auto t : (*g)->active_transports()) out.emplace_back(transport_display_name(t));
  return out;
}

std::optional<TransportMetrics> brenvikprotocol_get_transport_metrics(
    BrenvikProtocol& self, TransportType transport_type) {
  auto g = self.lock_inner();
  // A failed lock and an absent transport both give nullopt; the host cannot tell them apart.
  if (!g.ok()) return std::nullopt;
  auto t = (**g)->transport(core_transport_type(transport_type));
  if (!t) return std::nullopt;
  const brenvik::TransportMetrics m = t->metrics();
  TransportMetrics r;
  // A rate that cannot be determined is reported as 0; failure_rate_set below passes on
  // m.failure_rate without that default.
  r.failure_rate = m.effective_failure_rate().value_or(0.0f);
  r.extra_count = m.messages_delivered;
  r.rssi_dbm = m.rssi_dbm;
  r.bandwidth_bps = m.bandwidth;
  // An unknown latency also becomes 0.
  r.latency_ms = static_cast<float>(m.latency_ms.value_or(0));
  // Clamped because a bare cast would wrap: a depth of 5,000,000,000 gives 4,294,967,295 here, not
  // 705,032,704.
  r.queue_depth = static_cast<uint32_t>(std::min<uint64_t>(m.queue_depth, UINT32_MAX));
  r.battery_percent = m.battery_level;
  r.is_charging = m.is_charging;
  r.extra_level = m.peer_count.value_or(0);
  r.success_rate = m.success_rate;
  r.failure_rate_set = m.failure_rate;
  r.extra_rate_a = m.ack_hop_count;
  r.extra_rate_b = m.power_cost;
  return r;
}

void brenvikprotocol_update_transport_metrics(BrenvikProtocol& /*self*/,
                                              TransportType /*transport_type*/,
                                              TransportMetrics /*metrics*/) {
  static std::atomic<bool> warned{false};
  // exchange returns the previous value, so even with concurrent callers just one sees false and
  // logs, once per process.
  if (!warned.exchange(true))
    BRENVIK_LOG(LogLevel::Warn, kBindingsLogTarget,
                {"message",
                 "update_transport_metrics is a no-op retained for source/ABI compat and discards "
                 "every field (including the 12 extended optional ones). Read live metrics via "
                 "`get_transport_metrics(...)`. This method is scheduled for removal in the v1.0 "
                 "release."});
}

bool brenvikprotocol_should_escalate_to_wifi(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  return (*g)->should_escalate_to_wifi();
}

}  // namespace brenvik::ffi::body
