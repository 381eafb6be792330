/*
 * Reads three kinds of relay notice about groups from JSON text. Each notice type has a field
 * table with its record name, keys and members, and one shared template reads a whole text by the
 * table of the type asked for. The public from_json functions only pick that type, so a change to
 * a notice's layout belongs in its table. Values are stored as they come, without checks on ids,
 * times or content.
 */
#include "protocol/records/relay_notice_records.h"

#include "message_model/sub_records_json.h"
#include "util/json_record.h"

namespace brenvik {

template <>
struct JsonRecord<GroupCreatedPayload> {
  static constexpr std::string_view kName = "struct GroupCreatedPayload";
  static constexpr auto fields() {
    using T = GroupCreatedPayload;
    return std::tuple{json_field("group_id", &T::group_id), json_field("name", &T::name)};
  }
};

template <>
struct JsonRecord<GroupMemberAddedPayload> {
  static constexpr std::string_view kName = "struct GroupMemberAddedPayload";
  static constexpr auto fields() {
    using T = GroupMemberAddedPayload;
    return std::tuple{json_field("group_id", &T::group_id), json_field("user_id", &T::user_id),
                      json_field("added_by", &T::added_by),
                      json_field("group_name", &T::group_name)};
  }
};

template <>
struct JsonRecord<GroupMessageReceivedPayload> {
  static constexpr std::string_view kName = "struct GroupMessageReceivedPayload";
  static constexpr auto fields() {
    using T = GroupMessageReceivedPayload;
    // Array-form values follow this order. The reply id stays plain text here, unlike in a pending
    // message, where it is parsed as a MessageId. The forwarding record names its converter pair
    // and its Defaulted rule explicitly, so a notice without the key still reads.
    return std::tuple{
        json_field("group_id", &T::group_id),
        json_field("sender", &T::sender),
        json_field("content", &T::content),
        json_field("timestamp", &T::timestamp),
        json_field("message_id", &T::message_id),
        json_field("reply_to_msg", &T::reply_to_msg),
        json_field("forward_info", &T::forward_info,
                   json_optional(json_codec(forward_info_to_json, forward_info_from_json)),
                   FieldRule::Defaulted),
    };
  }
};

namespace {
template <typename T>
Result<T, JsonError> read_notice(std::string_view text) {
  // Fills p in place by the table of T; an error in any field becomes the result of the whole
  // call.
  return read_whole_record<T>(text, [](JsonReader& r, T& p) { return read_json_record(r, p); });
}
}  // namespace

Result<GroupCreatedPayload, JsonError> GroupCreatedPayload::from_json(std::string_view text) {
  return read_notice<GroupCreatedPayload>(text);
}

Result<GroupMemberAddedPayload, JsonError> GroupMemberAddedPayload::from_json(
    std::string_view text) {
  return read_notice<GroupMemberAddedPayload>(text);
}

Result<GroupMessageReceivedPayload, JsonError> GroupMessageReceivedPayload::from_json(
    std::string_view text) {
  return read_notice<GroupMessageReceivedPayload>(text);
}

}  // namespace brenvik
