// The construction record of an in-process core as the end-to-end
// benchmarks (and the tests that share their harnesses) build their
// devices: BLE only; with `sealed`, encryption required, key packages
// offered on discovery and a send starting the session, else plaintext.
#pragma once

#include <string>

#include "protocol/config/protocol_config.h"

namespace brenvik {

inline ProtocolConfig bench_core_config(const std::string& name, bool sealed = true) {
  ProtocolConfig c;
  c.app_id = "demo.chat";
  c.local_user_id = name;
  c.initial_ttl = 8;
  c.transports.ble = true;
  c.encryption.enabled = sealed;
  c.encryption.require_encryption = sealed;
  c.encryption.auto_key_exchange = sealed;
  c.encryption.auto_establish_sessions = sealed;
  c.encryption.pending_queue.max_pending_per_peer = 100;
  c.encryption.pending_queue.max_pending_global = 1000;
  c.encryption.pending_queue.pending_ttl_ms = 86'400'000;
  c.group.max_group_members = 50;
  return c;
}

}  // namespace brenvik
