// The internet relay server's notices about groups that carry state: a group
// it registered ("__GROUP_CREATED__"), a member it added
// ("__GROUP_MEMBER_ADDED__") and its copy of a member's group message
// ("__GROUP_MSG__"). Read only, never written here. Keys may come in any
// order, unknown keys are skipped, a missing required key or a key given
// twice refuses the record, and only whitespace may follow it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "message_model/message.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik {

struct GroupCreatedPayload {
  std::string group_id;
  std::string name;

  static Result<GroupCreatedPayload, JsonError> from_json(std::string_view text);
};

struct GroupMemberAddedPayload {
  std::string group_id;
  std::string user_id;
  std::string added_by;
  std::optional<std::string> group_name;

  static Result<GroupMemberAddedPayload, JsonError> from_json(std::string_view text);
};

// A relay copy of a group message: `content` is base64 of the MLS message
// for an MLS group, else the plain text; `timestamp` passes through as the
// relay wrote it.
struct GroupMessageReceivedPayload {
  std::string group_id;
  std::string sender;
  std::string content;
  std::string timestamp;
  std::string message_id;
  std::optional<std::string> reply_to_msg;
  std::optional<ForwardInfo> forward_info;

  static Result<GroupMessageReceivedPayload, JsonError> from_json(std::string_view text);
};

}  // namespace brenvik
