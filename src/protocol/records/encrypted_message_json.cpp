#include "protocol/records/encrypted_message_json.h"

#include "protocol/records/receive_enums.h"
#include "protocol/records/stored_fields.h"
#include "util/json_record.h"
#include "util/json_writer.h"

namespace brenvik {

namespace {
void write_mls_message_type(JsonWriter& w, const MlsMessageType& t) {
  w.str(mls_message_type_name(t));
}
}  // namespace

template <>
struct JsonRecord<EncryptedMessage> {
  static constexpr std::string_view kName = "struct EncryptedMessage";
  static constexpr auto fields() {
    using T = EncryptedMessage;
    return std::tuple{
        json_field("group_id", &T::group_id, GroupIdJsonCodec{}),
        json_field("message_type", &T::message_type,
                   json_codec(write_mls_message_type, read_mls_message_type)),
        json_field("epoch", &T::epoch),
        json_field("ciphertext", &T::ciphertext),
        json_field("sender_id", &T::sender_id),
        json_field("timestamp_ms", &T::timestamp_ms),
    };
  }
};

namespace {
Result<EncryptedMessage, JsonError> read_whole_encrypted_message(JsonReader& r) {
  BRENVIK_TRY(EncryptedMessage m, read_encrypted_message(r));
  BRENVIK_TRY_VOID(r.finish());
  return m;
}
}  // namespace

Result<EncryptedMessage, JsonError> read_encrypted_message(JsonReader& r) {
  // GroupId has no empty value: the record is read over one holding a
  // placeholder id, which the required "group_id" replaces whenever the
  // read succeeds.
  static const GroupId kUnread = GroupId::create("unread").value();
  EncryptedMessage m{kUnread, MlsMessageType::Application, 0, {}, {}, 0};
  BRENVIK_TRY_VOID(read_json_record(r, m));
  return m;
}

Result<EncryptedMessage, JsonError> encrypted_message_from_json(std::string_view text) {
  JsonReader r(text);
  return read_whole_encrypted_message(r);
}

Result<EncryptedMessage, JsonError> encrypted_message_from_json(ByteView bytes) {
  JsonReader r(bytes);
  return read_whole_encrypted_message(r);
}

std::string encrypted_message_to_json(const EncryptedMessage& m) {
  // The shared writer, not a generic JSON dump: a sender id that is not
  // valid UTF-8 must not make writing throw.
  JsonWriter w(128 + m.ciphertext.size() * 4);
  write_json_record(w, m);
  return w.take();
}

}  // namespace brenvik
