/*
 * Turns two group payloads, the MLS message and the relay registration, into compact JSON and
 * back. Each JsonRecord lists its payload's fields once, and writing and reading both go through
 * that list, so a change to it changes both directions together. The relay form is not a second
 * list: it is the ordinary text with its end patched.
 */
#include "protocol/records/group_message_payloads.h"

#include "message_model/sub_records_json.h"
#include "util/json_record.h"

namespace brenvik {

template <>
struct JsonRecord<GroupMlsMessagePayload> {
  static constexpr std::string_view kName = "struct GroupMlsMessagePayload";
  static constexpr auto fields() {
    using T = GroupMlsMessagePayload;
    // message_id has to stay last, because to_relay_json adds the absent id behind all other keys
    // and both relay forms must agree on its place.
    return std::tuple{
        json_field("group_id", &T::group_id),
        json_field("ciphertext", &T::ciphertext),
        json_field("epoch", &T::epoch),
        json_field("reply_to", &T::reply_to),
        json_field("forward_info", &T::forward_info,
                   json_optional(json_codec(forward_info_to_json, forward_info_from_json)),
                   FieldRule::Defaulted),
        json_field("message_id", &T::message_id),
    };
  }
};

template <>
struct JsonRecord<GroupRelayRegistrationPayload> {
  static constexpr std::string_view kName = "struct GroupRelayRegistrationPayload";
  static constexpr auto fields() {
    using T = GroupRelayRegistrationPayload;
    return std::tuple{json_field("group_id", &T::group_id),
                      json_field("group_name", &T::group_name), json_field("members", &T::members),
                      json_field("is_admin", &T::is_admin)};
  }
};

std::string GroupMlsMessagePayload::to_json() const {
  JsonWriter w(96 + group_id.size() + ciphertext.size());
  write_json_record(w, *this);
  return w.take();
}

std::string GroupMlsMessagePayload::to_relay_json() const {
  std::string out = to_json();
  if (message_id) return out;
  // Always the last key of the relay form, also when no id was given.
  out.pop_back();
  // The closing brace is gone, so {"group_id":"g","ciphertext":"c","epoch":1} becomes
  // {"group_id":"g","ciphertext":"c","epoch":1,"message_id":null}. The leading comma is right
  // because the three required fields are written in every case.
  out += ",\"message_id\":null}";
  return out;
}

Result<GroupMlsMessagePayload, JsonError> GroupMlsMessagePayload::from_json(std::string_view text) {
  return read_whole_record<GroupMlsMessagePayload>(
      text, [](JsonReader& r, GroupMlsMessagePayload& p) { return read_json_record(r, p); });
}

std::string GroupRelayRegistrationPayload::to_json() const {
  JsonWriter w(64 + group_id.size() + 64 * members.size());
  write_json_record(w, *this);
  return w.take();
}

Result<GroupRelayRegistrationPayload, JsonError> GroupRelayRegistrationPayload::from_json(
    std::string_view text) {
  return read_whole_record<GroupRelayRegistrationPayload>(
      text, [](JsonReader& r, GroupRelayRegistrationPayload& p) { return read_json_record(r, p); });
}

}  // namespace brenvik
