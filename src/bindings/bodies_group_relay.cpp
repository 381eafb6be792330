// Bodies of the group relay methods of BrenvikProtocol: registration with
// the internet relay, its sync state, the relay's capabilities and its
// delivery reports. Each takes `inner` and calls the core's group relay once.
#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"

namespace brenvik::ffi::body {

Result<bool, InterfaceError> brenvikprotocol_request_group_relay_registration(
    BrenvikProtocol& self, std::string group_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return to_interface_result((*g)->request_group_relay_registration(group_id));
}

Result<GroupRelaySyncState, InterfaceError> brenvikprotocol_group_relay_sync_state(
    BrenvikProtocol& self, std::string group_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  // The interface numbers the states as the core does (1, 2, 3).
  return static_cast<GroupRelaySyncState>(
      static_cast<int32_t>((*g)->group_relay_sync_state(group_id)));
}

Result<void, InterfaceError> brenvikprotocol_internet_relay_capabilities(
    BrenvikProtocol& self, std::vector<std::string> capabilities) {
  BRENVIK_TRY(auto g, self.lock_inner());
  (*g)->internet_relay_capabilities(capabilities);
  return {};
}

Result<void, InterfaceError> brenvikprotocol_internet_group_report_received(
    BrenvikProtocol& self, std::string report_json) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return to_interface_result((*g)->internet_group_report_received(report_json));
}

}  // namespace brenvik::ffi::body
