// The host's group operations of the core: each is one call on the group
// mesh, built on first use, so the bindings hold no component.
#include "protocol/core/core_impl.h"
#include "protocol/groups/group_mesh.h"

namespace brenvik {

// Even a read such as list_groups can be the call that builds the mesh. From then on the group
// steps of run_maintenance, skipped while groups_ is empty, run on each pass.
Result<mls::MlsGroupInfo, ProtocolError> CoreImpl::create_group(const std::string& name) {
  return groups().create_group(name);
}

// There are three outcomes to handle: an error, a success holding group information, and a success
// holding an empty optional. Testing only for ok() does not prove there is information to read.
Result<std::optional<mls::MlsGroupInfo>, ProtocolError> CoreImpl::get_group_info(
    const std::string& group_id) {
  return groups().get_group_info(group_id);
}

Result<std::vector<std::string>, ProtocolError> CoreImpl::list_groups() {
  return groups().list_groups();
}

// The map is keyed by string, so iteration follows the order of the keys and not the order of
// joining.
Result<std::map<std::string, mls::GroupRole>, ProtocolError> CoreImpl::get_group_roles(
    const std::string& group_id) {
  return groups().get_group_roles(group_id);
}

Result<mls::GroupRole, ProtocolError> CoreImpl::get_member_role(const std::string& group_id,
                                                                const std::string& user_id) {
  return groups().get_member_role(group_id, user_id);
}

Result<void, ProtocolError> CoreImpl::rename_group(const std::string& group_id,
                                                   const std::string& name) {
  return groups().rename_group(group_id, name);
}

Result<GroupRichReadiness, ProtocolError> CoreImpl::group_rich_readiness(
    const std::string& group_id) {
  return groups().group_rich_readiness(group_id);
}

// One send can yield several message ids, so a caller tracking delivery must keep the whole list.
// The reply_to value is owned by this call and moved on, which avoids a second copy.
Result<std::vector<MessageId>, ProtocolError> CoreImpl::send_group_message(
    const std::string& group_id, const std::string& content,
    std::optional<MessagePriority> priority, std::optional<std::string> reply_to) {
  return groups().send_group_message(group_id, content, priority, std::move(reply_to));
}

// Success carries no value, so the returned Result is the caller's only direct sign that the
// change was refused.
Result<void, ProtocolError> CoreImpl::set_member_role(const std::string& group_id,
                                                      const std::string& user_id,
                                                      mls::GroupRole role) {
  return groups().set_member_role(group_id, user_id, role);
}

Result<void, ProtocolError> CoreImpl::invite_to_group(const std::string& group_id,
                                                      const std::string& user_id) {
  return groups().invite_to_group(group_id, user_id);
}

Result<void, ProtocolError> CoreImpl::remove_from_group(const std::string& group_id,
                                                        const std::string& user_id) {
  return groups().remove_from_group(group_id, user_id);
}

// Takes no user id, unlike remove_from_group, because it concerns this device's own membership.
Result<void, ProtocolError> CoreImpl::leave_group(const std::string& group_id) {
  return groups().leave_group(group_id);
}

}  // namespace brenvik
