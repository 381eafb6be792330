// What the Nostr binding tests share: the configuration of a device and two
// reads of one through its handle.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"
#include "nostr/nostr_transport.h"
#include "protocol/nostr/nostr_component.h"

namespace brenvik::ffi::testing {

// A device of the Nostr tests: sealed kind-1059 frames and cold contact on.
inline BrenvikProtocolConfig nostr_device_config(std::string user_id) {
  BrenvikProtocolConfig c;
  c.app_id = "demo.chat";
  c.user_id = std::move(user_id);
  c.enable_nostr = true;
  c.initial_ttl = 8;
  c.max_pending_per_peer = 100;
  c.max_pending_global = 1000;
  c.pending_ttl_ms = 86'400'000;
  c.pending_overflow_policy = OverflowPolicy::DropOldest;
  c.max_group_members = 50;
  c.nostr_start_option = true;
  c.nostr_cold_contact_enabled = true;
  return c;
}

// Drains the device's event queue and keeps the events of one type.
inline std::vector<nlohmann::json> poll_events_of_type(BrenvikProtocol& p, std::string_view type) {
  std::vector<nlohmann::json> out;
  while (auto e = body::brenvikprotocol_poll_event(p)) {
    auto j = nlohmann::json::parse(*e);
    if (j.at("type") == type) out.push_back(j);
  }
  return out;
}

inline std::shared_ptr<nostr::NostrTransport> nostr_transport_of(BrenvikProtocol& p) {
  auto g = p.lock_inner_or_recover();
  return (*g)->nostr_transport();
}

}  // namespace brenvik::ffi::testing
