// Bodies of the group methods of BrenvikProtocol: each takes `inner`, calls
// the core's group mesh once and converts its answer into host records.
// The sends map their errors with map_send_error, so a transport failure
// reaches the host as SendFailed; the others with to_interface_error.
#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/mls_access.h"
#include "bindings/protocol_facade.h"
#include "bindings/send_conversions.h"
#include "message_model/message_id.h"
#include "protocol/groups/group_mesh.h"

namespace brenvik::ffi::body {

Result<GroupInfo, InterfaceError> brenvikprotocol_create_group(BrenvikProtocol& self,
                                                               std::string name) {
  BRENVIK_TRY(auto g, self.lock_inner());
  // The group's info arrives as a local value, so it can be moved into the host record on the next
  // line. A failed creation returns here with the mapped error.
  BRENVIK_TRY(mls::MlsGroupInfo info, to_interface_result((*g)->create_group(name)));
  return group_info_record(std::move(info));
}

// The host can tell three outcomes apart: an error when the lock or the lookup fails, an empty
// optional when the core answers without a group, and the filled record otherwise.
Result<std::optional<GroupInfo>, InterfaceError> brenvikprotocol_get_group_info(
    BrenvikProtocol& self, std::string group_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  BRENVIK_TRY(auto info, to_interface_result((*g)->get_group_info(group_id)));
  if (!info) return std::optional<GroupInfo>();
  return std::optional<GroupInfo>(group_info_record(std::move(*info)));
}

Result<std::vector<std::string>, InterfaceError> brenvikprotocol_list_groups(
    BrenvikProtocol& self) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return to_interface_result((*g)->list_groups());
}

Result<std::map<std::string, std::string>, InterfaceError> brenvikprotocol_get_group_roles(
    BrenvikProtocol& self, std::string group_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  BRENVIK_TRY(auto roles, to_interface_result((*g)->get_group_roles(group_id)));
  // The map orders its entries by user id, whatever order the core's answer has. Roles are given
  // as text, and emplace would keep the first entry if a user came twice.
  std::map<std::string, std::string> out;
  for (const auto& [user, role] : roles) out.emplace(user, mls::group_role_text(role));
  return out;
}

Result<std::string, InterfaceError> brenvikprotocol_get_member_role(BrenvikProtocol& self,
                                                                    std::string group_id,
                                                                    std::string user_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  BRENVIK_TRY(mls::GroupRole role, to_interface_result((*g)->get_member_role(group_id, user_id)));
  // Uses the same role text as get_group_roles, so the two methods agree on how a role is spelled.
  return std::string(mls::group_role_text(role));
}

Result<void, InterfaceError> brenvikprotocol_rename_group(BrenvikProtocol& self,
                                                          std::string group_id, std::string name) {
  BRENVIK_TRY(auto g, self.lock_inner());
  // Only the error is passed on; a successful rename answers with no value.
  auto r = (*g)->rename_group(group_id, name);
  if (!r.ok()) return Err(to_interface_error(r.error()));
  return {};
}

Result<GroupRichReadiness, InterfaceError> brenvikprotocol_group_rich_readiness(
    BrenvikProtocol& self, std::string group_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  BRENVIK_TRY(auto readiness, to_interface_result((*g)->group_rich_readiness(group_id)));
  // The flag and the list of unknown members come from one core call, so they describe the same
  // state of the group.
  return GroupRichReadiness{readiness.rich_ready, std::move(readiness.unknown_members)};
}

Result<std::vector<std::string>, InterfaceError> brenvikprotocol_send_group_message(
    BrenvikProtocol& self, std::string group_id, std::string content, MessagePriority priority,
    std::optional<std::string> reply_to_msg) {
  // Held until the return, so the send and the conversion of its ids happen under one lock. A lock
  // failure returns before anything is sent.
  BRENVIK_TRY(auto g, self.lock_inner());
  // The priority is converted to the core's enum first, and the reply id is moved because it is
  // not needed again.
  auto ids =
      (*g)->send_group_message(group_id, content, core_priority(priority), std::move(reply_to_msg));
  if (!ids.ok()) return Err(map_send_error(ids.error()));
  std::vector<std::string> out;
  // The ids keep the core's order, one text for each. If the core succeeds with no ids, the host
  // receives an empty list and not an error.
  out.reserve(ids.value().size());
  for (const MessageId& id : ids.value()) out.push_back(display_message_id(id));
  return out;
}

}  // namespace brenvik::ffi::body
