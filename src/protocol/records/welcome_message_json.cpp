#include "protocol/records/welcome_message_json.h"

#include "protocol/records/stored_fields.h"
#include "util/json_record.h"

namespace brenvik {

template <>
struct JsonRecord<WelcomeMessage> {
  static constexpr std::string_view kName = "struct WelcomeMessage";
  static constexpr auto fields() {
    using T = WelcomeMessage;
    return std::tuple{
        json_field("group_id", &T::group_id, GroupIdJsonCodec{}),
        json_field("welcome_data", &T::welcome_data),
        json_field("inviter_id", &T::inviter_id),
        // Written as null when absent; the object may leave it out, the
        // array form may not.
        json_field("group_name", &T::group_name, json_nullable(JsonCodec<std::string>{}),
                   FieldRule::Optional),
        json_field("timestamp_ms", &T::timestamp_ms),
    };
  }
};

namespace {
Result<WelcomeMessage, JsonError> read_whole_welcome_message(JsonReader& r) {
  BRENVIK_TRY(WelcomeMessage m, read_welcome_message(r));
  BRENVIK_TRY_VOID(r.finish());
  return m;
}
}  // namespace

Result<WelcomeMessage, JsonError> read_welcome_message(JsonReader& r) {
  // GroupId has no empty value: the record is read over one holding a
  // placeholder id, which the required "group_id" replaces whenever the
  // read succeeds.
  static const GroupId kUnread = GroupId::create("unread").value();
  WelcomeMessage m{kUnread, {}, {}, {}, 0};
  BRENVIK_TRY_VOID(read_json_record(r, m));
  return m;
}

Result<WelcomeMessage, JsonError> welcome_message_from_json(std::string_view text) {
  JsonReader r(text);
  return read_whole_welcome_message(r);
}

Result<WelcomeMessage, JsonError> welcome_message_from_json(ByteView bytes) {
  JsonReader r(bytes);
  return read_whole_welcome_message(r);
}

std::string welcome_message_to_json(const WelcomeMessage& m) {
  JsonWriter w(96 + m.welcome_data.size() * 4);
  write_json_record(w, m);
  return w.take();
}

}  // namespace brenvik
