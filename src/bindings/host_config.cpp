/*
 * Translates the host's flat construction record into the core's nested configuration. It starts
 * from a default ProtocolConfig and overwrites it section by section. Plain fields are copied as
 * they come, while the optional tunables go through helpers that write only when a value is
 * present. Nothing is range-checked along the way.
 */
#include "bindings/host_config.h"

namespace brenvik::ffi {

namespace {

// The host and core enums are separate types, so they are matched by name and not by number. A
// value outside the enum, such as one cast from a stray integer, falls past the switch and becomes
// DropOldest.
brenvik::OverflowPolicy core_policy(ffi::OverflowPolicy p) {
  switch (p) {
    case ffi::OverflowPolicy::DropOldest:
      return brenvik::OverflowPolicy::DropOldest;
    case ffi::OverflowPolicy::DropNewest:
      return brenvik::OverflowPolicy::DropNewest;
  }
  return brenvik::OverflowPolicy::DropOldest;
}

// Absent leaves the default in place, but a present zero counts as a value: fanout unset keeps the
// default fanout, fanout 0 sets it to 0. The cast to the target's type is unchecked.
template <typename T, typename U>
void set_if(T& target, const std::optional<U>& value) {
  if (value) target = static_cast<T>(*value);
}

void set_ms_if(ConfigDuration& target, const std::optional<uint64_t>& ms) {
  if (ms) target = ConfigDuration::from_millis(*ms);
}

}  // namespace

ProtocolConfig protocol_config_from_host(const BrenvikProtocolConfig& h) {
  ProtocolConfig c;  // member initialisers hold the fixed values
  c.app_id = h.app_id;
  c.local_user_id = h.user_id;
  c.initial_ttl = h.initial_ttl;
  // Filled by position: the order here must follow the member order of TransportSwitches, since
  // two swapped switches would still compile.
  c.transports = TransportSwitches{h.enable_ble, h.enable_wifi_direct, h.enable_internet,
                                   h.enable_reticulum, h.enable_nostr};
  c.dors.prefer_online = h.dors_switch;

  c.encryption.enabled = h.encryption_enabled;
  c.encryption.auto_key_exchange = h.auto_key_exchange;
  c.encryption.auto_establish_sessions = h.auto_establish_sessions;
  c.encryption.require_encryption = h.require_encryption;
  // These limits are not optional in the copy: whatever the host passes replaces the default, zero
  // included.
  c.encryption.pending_queue.max_pending_per_peer = h.max_pending_per_peer;
  c.encryption.pending_queue.max_pending_global = h.max_pending_global;
  c.encryption.pending_queue.pending_ttl_ms = h.pending_ttl_ms;
  c.encryption.pending_queue.overflow_policy = core_policy(h.pending_overflow_policy);
  // One host switch: it paces the retry pass and stops rescheduling a direct
  // message parked a second time.
  c.retry.pacing_enabled = h.retry_pacing_enabled;
  c.retry.park_retry_once = h.retry_pacing_enabled;

  c.group.max_group_members = h.max_group_members;
  c.group.relay_enabled = h.group_relay_enabled;
  c.group.relay_broadcast_enabled = h.group_relay_broadcast_enabled;
  c.group.enforce_commit_authorization = h.group_switch;

  FeatureSwitches& f = c.switches;
  f.require_transport_identity = h.require_transport_identity;
  f.compact_wire_enabled = h.compact_wire_enabled;
  f.nostr_start_option = h.nostr_start_option;
  f.nostr_cold_contact_enabled = h.nostr_cold_contact_enabled;
  f.nostr_username_discovery_enabled = h.nostr_username_discovery_enabled;
  f.sealed_envelope_enabled = h.sealed_envelope_enabled;
  f.rich_payloads_enabled = h.rich_payloads_enabled;
  f.report_decryption_failures = h.report_decryption_failures;
  f.data_layer_enabled = h.data_layer_enabled;
  f.enforce_control_freshness = h.session_switch;

  // Without the sub-record the whole section keeps its defaults; with it, each field is still
  // decided on its own.
  if (h.mesh_relay) {
    const MeshRelayTunables& t = *h.mesh_relay;
    MeshRelayConfig& m = c.mesh_relay;
    set_if(m.max_ttl, t.max_ttl);
    set_if(m.dense_max_ttl, t.dense_max_ttl);
    set_if(m.dense_neighbor_threshold, t.dense_neighbor_threshold);
    set_if(m.fanout, t.fanout);
    set_ms_if(m.jitter_min, t.jitter_min);
    set_ms_if(m.jitter_max, t.jitter_max);
    set_if(m.rate_per_sec, t.rate_per_sec);
    set_if(m.burst, t.burst);
    set_if(m.peer_rate_per_sec, t.peer_rate_per_sec);
    set_if(m.peer_burst, t.peer_burst);
    set_if(m.queue_capacity, t.queue_capacity);
    set_if(m.bias_min_scale, t.bias_min_scale);
    set_ms_if(m.bias_max_handicap, t.bias_max_handicap);
    set_ms_if(m.activity_window, t.activity_window);
    set_if(m.activity_min_forwards, t.activity_min_forwards);
    set_if(m.activity_idle_windows, t.activity_idle_windows);
  }
  if (h.custody) {
    const CustodyTunables& t = *h.custody;
    CustodyConfig& k = c.custody;
    // The switch is optional too, so a custody record that leaves it unset does not by itself turn
    // custody on or off.
    set_if(k.enabled, t.enabled);
    set_if(k.hold_ms, t.hold_ms);
    set_if(k.max_entries_per_depositor, t.max_entries_per_depositor);
    set_if(k.max_bytes_per_depositor, t.max_bytes_per_depositor);
    set_if(k.max_entries, t.max_entries);
    set_if(k.max_bytes, t.max_bytes);
    set_if(k.stranger_max_entries, t.stranger_max_entries);
    set_if(k.stranger_max_bytes, t.stranger_max_bytes);
    // Goes through core_policy because set_if would cast between the two enums by number.
    if (t.overflow_policy) k.overflow_policy = core_policy(*t.overflow_policy);
  }
  return c;
}

}  // namespace brenvik::ffi
