// Bodies of the membership methods of BrenvikProtocol: invite, remove, role
// change and leave, each one call into the core's group mesh under
// `inner`. A leave's notices are sends, so its error maps as a send's.
#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"
#include "protocol/groups/group_mesh.h"

namespace brenvik::ffi::body {

namespace {

// "admin" or "member" in any ASCII letter case.
std::optional<mls::GroupRole> parse_role(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (lower == "admin") return mls::GroupRole::Admin;
  if (lower == "member") return mls::GroupRole::Member;
  return std::nullopt;
}

}  // namespace

Result<void, InterfaceError> brenvikprotocol_set_member_role(BrenvikProtocol& self,
                                                             std::string group_id,
                                                             std::string user_id,
                                                             std::string role) {
  // Refused before `inner` is taken: a bad role text never waits on a lock.
  std::optional<mls::GroupRole> parsed = parse_role(role);
  if (!parsed)
    return Err(
        InterfaceError::with_message(InterfaceError::Kind::InvalidArgument,
                                     "Invalid role '" + role + "', must be 'admin' or 'member'"));
  BRENVIK_TRY(auto g, self.lock_inner());
  return to_interface_result((*g)->set_member_role(group_id, user_id, *parsed));
}

Result<void, InterfaceError> brenvikprotocol_invite_to_group(BrenvikProtocol& self,
                                                             std::string group_id,
                                                             std::string user_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return to_interface_result((*g)->invite_to_group(group_id, user_id));
}

Result<void, InterfaceError> brenvikprotocol_remove_from_group(BrenvikProtocol& self,
                                                               std::string group_id,
                                                               std::string user_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return to_interface_result((*g)->remove_from_group(group_id, user_id));
}

Result<void, InterfaceError> brenvikprotocol_leave_group(BrenvikProtocol& self,
                                                         std::string group_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  auto r = (*g)->leave_group(group_id);
  if (!r.ok()) return Err(map_send_error(r.error()));
  return {};
}

}  // namespace brenvik::ffi::body
