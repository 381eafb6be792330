/*
 * Converts held-back messages and their rich extras to and from the JSON they are stored in. Two
 * field tables hold the layout: the table of the extras is nested in the message's table as its
 * "rich" field, and some of the codecs at the top serve both. The to_json and from_json methods
 * hand over to the table-driven record functions, while the text forms add the buffer and the
 * end-of-input check. The size check of the extras serializes them with the same writer, so it
 * measures that same form.
 */
#include "protocol/records/pending_message.h"

#include "message_model/sub_records_json.h"
#include "protocol/records/stored_fields.h"
#include "util/json_record.h"

namespace brenvik {

namespace {

void write_priority(JsonWriter& w, const MessagePriority& p) {
  w.str(priority_name(p));
}

constexpr auto kReplyContext =
    json_optional(json_codec(reply_context_to_json, reply_context_from_json));
constexpr auto kMediaMetadata =
    json_optional(json_codec(media_metadata_to_json, media_metadata_from_json));
constexpr auto kForwardInfo =
    json_optional(json_codec(forward_info_to_json, forward_info_from_json));
// Has no null handling of its own, as message_id must be present; reply_to_msg wraps it in
// json_nullable instead.
constexpr auto kMessageId = json_codec(write_message_id_json, read_message_id_json);

}  // namespace

template <>
struct JsonRecord<RichSendExtras> {
  static constexpr std::string_view kName = "struct RichSendExtras";
  static constexpr auto fields() {
    using X = RichSendExtras;
    return std::tuple{
        json_field("reply_context", &X::reply_context, kReplyContext, FieldRule::Defaulted),
        json_field("media_metadata", &X::media_metadata, kMediaMetadata, FieldRule::Defaulted),
        json_field("forward_info", &X::forward_info, kForwardInfo, FieldRule::Defaulted),
    };
  }
};

// All ten values are needed in the array form: "queued_at" comes last.
template <>
struct JsonRecord<PendingMessage> {
  static constexpr std::string_view kName = "struct PendingMessage";
  static constexpr auto fields() {
    using M = PendingMessage;
    // Lets the key be missing from an object; the array form still needs a value in that place.
    constexpr auto opt = FieldRule::Optional;
    return std::tuple{
        json_field("content", &M::content),
        json_field("priority", &M::priority, json_codec(write_priority, read_priority_field)),
        json_field("message_id", &M::message_id, kMessageId),
        json_field("reply_to_msg", &M::reply_to_msg, json_nullable(kMessageId), opt),
        json_field("forwarded_from", &M::forwarded_from, kForwardInfo, opt),
        json_field("content_type", &M::content_type,
                   json_codec(write_content_type_field, read_content_type_field), opt),
        json_field("media_metadata", &M::media_metadata, kMediaMetadata, opt),
        json_field("rich", &M::rich, json_optional(JsonRecordCodec<RichSendExtras>{}), opt),
        json_field("app_id", &M::app_id, JsonCodec<std::optional<std::string>>{}, opt),
        json_field("queued_at", &M::queued_at,
                   json_codec(write_datetime_field, read_datetime_field)),
    };
  }
};

void RichSendExtras::to_json(JsonWriter& w) const {
  write_json_record(w, *this);
}

Result<RichSendExtras, JsonError> RichSendExtras::from_json(JsonReader& r) {
  return read_json_record<RichSendExtras>(r);
}

Result<void, std::string> check_rich_send_extras_size(const RichSendExtras& extras) {
  JsonWriter w(256);
  extras.to_json(w);
  // Counts bytes of the JSON text, not characters: 32768 passes and 32769 is refused.
  size_t n = w.text().size();
  if (n > kMaxRichSendExtrasBytes)
    return Err("Rich extras too large: " + std::to_string(n) + " bytes serialized (max " +
               std::to_string(kMaxRichSendExtrasBytes) + ")");
  return {};
}

// The size member is not in the table, so a message read back has 0 there and compares unequal to
// a copy whose size was already measured.
void PendingMessage::to_json(JsonWriter& w) const {
  write_json_record(w, *this);
}

std::string PendingMessage::to_json_text() const {
  // The content is most of the text: one allocation holds it all.
  JsonWriter w(256 + content.size());
  to_json(w);
  return w.take();
}

Result<PendingMessage, JsonError> PendingMessage::from_json(JsonReader& r) {
  return read_json_record<PendingMessage>(r);
}

Result<PendingMessage, JsonError> PendingMessage::from_json_text(std::string_view text) {
  JsonReader r(text);
  BRENVIK_TRY(PendingMessage m, from_json(r));
  // from_json ends after the one value; this refuses anything but whitespace behind it.
  BRENVIK_TRY_VOID(r.finish());
  return m;
}

}  // namespace brenvik
