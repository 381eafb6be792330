// The construction record's defaults and positional mapping, checked through
// the core's own first-failing-rule check.
#include <gtest/gtest.h>

#include <functional>

#include "bindings/host_config.h"

namespace brenvik::ffi {
namespace host_config_test {

// Checks how a host's construction record becomes the core's ProtocolConfig: which defaults fill
// the absent parts, that a set field leaves its neighbours alone, and that switches reach their
// sections. The tests start from this record, which passes the core's rules as it stands, so a
// single change to it accounts for a different result. protocol_config_from_host converts a bad
// record without refusing it; first_violation then names the broken rule on the converted config.
// BLE is the only transport turned on here, and the mesh_relay and custody sub-records are left
// unset.
BrenvikProtocolConfig valid_host_record() {
  BrenvikProtocolConfig h;
  h.app_id = "com.example.chat";
  h.user_id = "alice";
  h.enable_ble = true;
  h.initial_ttl = 8;
  h.max_pending_per_peer = 32;
  h.max_pending_global = 256;
  h.pending_ttl_ms = 60'000;
  h.pending_overflow_policy = OverflowPolicy::DropOldest;
  h.max_group_members = 64;
  return h;
}

TEST(HostConfig, AbsentSubRecordsTakeEveryDefault) {
  auto c = protocol_config_from_host(valid_host_record());
  // The record must pass the rules with its sub-records absent, which means the defaults listed
  // below form a valid set together.
  EXPECT_EQ(c.first_violation(), std::nullopt);
  const MeshRelayConfig& m = c.mesh_relay;
  EXPECT_EQ(m.fanout, 3u);
  EXPECT_EQ(m.max_ttl, 8);
  EXPECT_EQ(m.dense_max_ttl, 5);
  EXPECT_EQ(m.dense_neighbor_threshold, 6u);
  EXPECT_EQ(m.queue_capacity, 256u);
  // The float checks allow a few units in the last place, while the integer and duration checks
  // are exact.
  EXPECT_FLOAT_EQ(m.rate_per_sec, 10.0f);
  EXPECT_FLOAT_EQ(m.burst, 30.0f);
  EXPECT_FLOAT_EQ(m.peer_rate_per_sec, 5.0f);
  EXPECT_FLOAT_EQ(m.peer_burst, 15.0f);
  EXPECT_FLOAT_EQ(m.bias_min_scale, 0.25f);
  EXPECT_EQ(m.jitter_min, ConfigDuration::from_millis(20));
  EXPECT_EQ(m.jitter_max, ConfigDuration::from_millis(200));
  EXPECT_EQ(m.bias_max_handicap, ConfigDuration::from_millis(400));
  EXPECT_EQ(m.activity_window, ConfigDuration::from_secs(60));
  EXPECT_EQ(m.activity_min_forwards, 3u);
  EXPECT_EQ(m.activity_idle_windows, 2u);
  // Custody is off by default, but its limits are filled in all the same, so they are already
  // there when a host only turns it on.
  EXPECT_FALSE(c.custody.enabled);
  // 21'600'000 ms is 6 hours (6 * 3'600'000), and the byte limit below is 16 MiB (16 * 1024 *
  // 1024).
  EXPECT_EQ(c.custody.hold_ms, 21'600'000u);
  EXPECT_EQ(c.custody.max_bytes, 16'777'216u);
  EXPECT_EQ(c.ack.default_timeout_ms, 10'000u);
  EXPECT_EQ(c.retry.max_retries, 10u);
  EXPECT_EQ(c.reliability.dedup.max_tracked_messages, 5'000u);
  EXPECT_TRUE(c.relay.enabled);
  EXPECT_EQ(c.relay.min_battery_percent, 30);
  EXPECT_FLOAT_EQ(c.dors.hysteresis_margin, 15.0f);
  EXPECT_EQ(c.dors.poor_rssi_dbm, -85);
}

TEST(HostConfig, SetSubRecordFieldsOverrideOnlyThemselves) {
  auto h = valid_host_record();
  MeshRelayTunables t;
  t.fanout = 7;
  // The host gives a plain number of milliseconds; the conversion wraps it in a ConfigDuration, so
  // 1'500 here is read back as from_millis(1'500).
  t.jitter_max = 1'500;
  h.mesh_relay = t;
  CustodyTunables k;
  k.hold_ms = 1'000;
  k.overflow_policy = OverflowPolicy::DropNewest;
  h.custody = k;
  auto c = protocol_config_from_host(h);
  EXPECT_EQ(c.mesh_relay.fanout, 7u);
  EXPECT_EQ(c.mesh_relay.jitter_max, ConfigDuration::from_millis(1'500));
  // Not set in the tunables above, so the default must survive although the sub-record itself is
  // present. The max_entries check below does the same for custody.
  EXPECT_EQ(c.mesh_relay.max_ttl, 8);
  // A custody record with `enabled` unset leaves custody off but carries the rest.
  EXPECT_FALSE(c.custody.enabled);
  EXPECT_EQ(c.custody.hold_ms, 1'000u);
  // The full name picks the core's enum; inside brenvik::ffi a bare OverflowPolicy would look in
  // that namespace first.
  EXPECT_EQ(c.custody.overflow_policy, brenvik::OverflowPolicy::DropNewest);
  EXPECT_EQ(c.custody.max_entries, 512u);
}

TEST(HostConfig, SwitchesLandInTheirOwnSections) {
  struct Case {
    // Printed with a failed check, since the table's cases share the two checks in the loop.
    const char* name;
    std::function<void(BrenvikProtocolConfig&)> set;
    // Reads the core field that the switch in `set` has to reach. The pacing case joins two fields
    // with &&, so one host switch must turn on both.
    std::function<bool(const ProtocolConfig&)> reads;
  };
  const Case cases[] = {
      {"dors", [](auto& h) { h.dors_switch = true; },
       [](const auto& f) { return f.dors.prefer_online; }},
      {"key exchange", [](auto& h) { h.auto_key_exchange = true; },
       [](const auto& f) { return f.encryption.auto_key_exchange; }},
      {"sessions", [](auto& h) { h.auto_establish_sessions = true; },
       [](const auto& f) { return f.encryption.auto_establish_sessions; }},
      {"pacing", [](auto& h) { h.retry_pacing_enabled = true; },
       [](const auto& f) { return f.retry.pacing_enabled && f.retry.park_retry_once; }},
      {"group relay", [](auto& h) { h.group_relay_enabled = true; },
       [](const auto& f) { return f.group.relay_enabled; }},
      {"group broadcast", [](auto& h) { h.group_relay_broadcast_enabled = true; },
       [](const auto& f) { return f.group.relay_broadcast_enabled; }},
      {"group switch", [](auto& h) { h.group_switch = true; },
       [](const auto& f) { return f.group.enforce_commit_authorization; }},
      {"compact wire", [](auto& h) { h.compact_wire_enabled = true; },
       [](const auto& f) { return f.switches.compact_wire_enabled; }},
      {"nostr start", [](auto& h) { h.nostr_start_option = true; },
       [](const auto& f) { return f.switches.nostr_start_option; }},
      {"sealed envelope", [](auto& h) { h.sealed_envelope_enabled = true; },
       [](const auto& f) { return f.switches.sealed_envelope_enabled; }},
      {"rich payloads", [](auto& h) { h.rich_payloads_enabled = true; },
       [](const auto& f) { return f.switches.rich_payloads_enabled; }},
      {"decrypt failures", [](auto& h) { h.report_decryption_failures = true; },
       [](const auto& f) { return f.switches.report_decryption_failures; }},
      {"data layer", [](auto& h) { h.data_layer_enabled = true; },
       [](const auto& f) { return f.switches.data_layer_enabled; }},
      {"session switch", [](auto& h) { h.session_switch = true; },
       [](const auto& f) { return f.switches.enforce_control_freshness; }},
  };
  for (const auto& tc : cases) {
    auto h = valid_host_record();
    // Reading false before the switch is set matters: a field that is on by default would
    // otherwise pass the second check without any mapping.
    EXPECT_FALSE(tc.reads(protocol_config_from_host(h))) << tc.name;
    tc.set(h);
    EXPECT_TRUE(tc.reads(protocol_config_from_host(h))) << tc.name;
  }
}

TEST(HostConfig, InvalidRecordsFailWithTheFirstRule) {
  struct Case {
    std::function<void(BrenvikProtocolConfig&)> set;
    const char* message;
  };
  // Each case breaks one rule. The valid record has BLE as its only transport, so clearing that
  // flag alone leaves none.
  const Case cases[] = {
      {[](auto& h) { h.enable_ble = false; }, "At least one transport must be enabled"},
      {[](auto& h) { h.initial_ttl = 0; }, "initial_ttl must be greater than 0"},
      {[](auto& h) {
         MeshRelayTunables t;
         // An explicit 0 is not the same as an unset field: it is carried over and breaks the
         // rule, whereas an unset fanout becomes the default 3.
         t.fanout = 0;
         h.mesh_relay = t;
       },
       "mesh_relay.fanout must be greater than 0"},
      {[](auto& h) {
         // Neither value is wrong alone; the rule is broken by demanding encryption while it is
         // turned off.
         h.require_encryption = true;
         h.encryption_enabled = false;
       },
       "encryption.require_encryption requires encryption.enabled=true"},
  };
  for (const auto& tc : cases) {
    auto h = valid_host_record();
    tc.set(h);
    // The comparison covers the whole text, so rewording a rule's message in the core means
    // changing it here too.
    EXPECT_EQ(protocol_config_from_host(h).first_violation(),
              std::optional<std::string>(tc.message));
  }
  // Only Nostr on counts as a transport.
  auto h = valid_host_record();
  // This alone would fail like the first case above; turning Nostr on is what makes the record
  // valid again.
  h.enable_ble = false;
  h.enable_nostr = true;
  EXPECT_EQ(protocol_config_from_host(h).first_violation(), std::nullopt);
}

}  // namespace host_config_test
}  // namespace brenvik::ffi
