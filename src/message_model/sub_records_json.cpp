/*
 * Maps the three message sub-records to and from JSON through one field table per type. Each
 * JsonRecord specialization lists keys, members and special codecs, and the generic record writer
 * and reader work from that list, so both directions share one definition. Around the plain
 * readers sit two wrappers: optional_record accepts null as absent, and whole_text demands that no
 * further content follows the value. Id fields go through the codecs defined here, which attach
 * UUID parsing and the identifier check to reading.
 */
#include "message_model/sub_records_json.h"

#include "message_model/identifier.h"
#include "util/json_record.h"

namespace brenvik {

namespace {

// Runs read on a fresh reader over text, then finish, so a valid record followed by more content
// is still an error.
template <typename T, typename F>
Result<T, JsonError> whole_text(std::string_view text, F&& read) {
  JsonReader r(text);
  BRENVIK_TRY(T v, read(r));
  BRENVIK_TRY_VOID(r.finish());
  return v;
}

template <typename T, typename F>
Result<std::optional<T>, JsonError> optional_record(JsonReader& r, F&& read) {
  // Peeking leaves the null in place, so it has to be consumed before returning, or the reader
  // would still stand on it when the next member is due.
  BRENVIK_TRY(bool is_null, r.peek_null());
  if (is_null) {
    BRENVIK_TRY_VOID(r.read_null());
    return std::optional<T>();
  }
  BRENVIK_TRY(T v, read(r));
  return std::optional<T>(std::move(v));
}

// Writes the id unchecked, unlike read_user_id_json; an id such as "a/b" is therefore written out
// but refused when read back.
void write_user_id_json(JsonWriter& w, const std::string& id) {
  w.str(id);
}

constexpr auto kMessageIdCodec = json_codec(write_message_id_json, read_message_id_json);
constexpr auto kUserIdCodec = json_codec(write_user_id_json, read_user_id_json);

}  // namespace

// List order is also the order of the array form, so moving an entry changes what existing arrays
// mean. The three non-optional fields stand first, which lets an array stop after file_size. The
// specializations must stay above the functions that use them, since the language wants them
// declared before first use.
template <>
struct JsonRecord<MediaMetadata> {
  static constexpr std::string_view kName = "struct MediaMetadata";
  static constexpr auto fields() {
    using M = MediaMetadata;
    return std::tuple{
        json_field("mime_type", &M::mime_type),
        json_field("file_name", &M::file_name),
        json_field("file_size", &M::file_size),
        json_field("duration_ms", &M::duration_ms),
        json_field("width", &M::width),
        json_field("height", &M::height),
        json_field("thumbnail_base64", &M::thumbnail_base64),
        json_field("media_id", &M::media_id),
        json_field("download_url", &M::download_url),
        json_field("thumbnail_url", &M::thumbnail_url),
        json_field("encryption_key", &M::encryption_key),
        json_field("iv", &M::iv),
        json_field("ciphertext_hash", &M::ciphertext_hash),
        json_field("sticker_provider", &M::sticker_provider),
        json_field("sticker_remote_id", &M::sticker_remote_id),
        json_field("sticker_kind", &M::sticker_kind),
    };
  }
};

template <>
struct JsonRecord<ForwardInfo> {
  static constexpr std::string_view kName = "struct ForwardInfo";
  static constexpr auto fields() {
    using F = ForwardInfo;
    // No field here is optional, so the array form needs all four values.
    return std::tuple{
        json_field("original_sender", &F::original_sender, kUserIdCodec),
        json_field("original_message_id", &F::original_message_id, kMessageIdCodec),
        json_field("original_timestamp", &F::original_timestamp),
        json_field("forward_count", &F::forward_count),
    };
  }
};

template <>
struct JsonRecord<ReplyContext> {
  static constexpr std::string_view kName = "struct ReplyContext";
  static constexpr auto fields() {
    using C = ReplyContext;
    // reply_content_type is read as plain text, not through content_type_from_name, so an unknown
    // name is kept instead of becoming File.
    return std::tuple{
        json_field("sender", &C::sender, kUserIdCodec),
        json_field("text", &C::text),
        json_field("timestamp", &C::timestamp),
        json_field("reply_media_label", &C::reply_media_label),
        json_field("reply_content_type", &C::reply_content_type),
    };
  }
};

void media_metadata_to_json(JsonWriter& w, const MediaMetadata& m) {
  write_json_record(w, m);
}

void forward_info_to_json(JsonWriter& w, const ForwardInfo& f) {
  write_json_record(w, f);
}

void reply_context_to_json(JsonWriter& w, const ReplyContext& c) {
  write_json_record(w, c);
}

void write_message_id_json(JsonWriter& w, const MessageId& id) {
  std::string text;
  text.reserve(36);
  append_message_id(text, id);
  w.str(text);
}

Result<MessageId, JsonError> read_message_id_json(JsonReader& r) {
  BRENVIK_TRY(JsonType t, r.peek_type());
  // Checked ahead of the read so that a number or null is reported as a type error naming the
  // expected UUID string.
  if (t != JsonType::String) return Err(r.invalid_type("a UUID string"));
  BRENVIK_TRY(std::string_view text, r.read_string_view());
  auto id = parse_uuid_text(text);
  if (!id.ok()) return Err(r.error("UUID parsing failed: " + id.error()));
  return id.value();
}

Result<std::string, JsonError> read_user_id_json(JsonReader& r) {
  BRENVIK_TRY(std::string s, r.read_string());
  if (auto c = validate_identifier(s, kUserIdLabel); !c.ok()) {
    // The rule's message is worded as a CoreError first, then raised through the reader, so
    // callers see an ordinary JSON read error.
    return Err(r.error(CoreError::invalid_user_id(c.error().message()).message()));
  }
  return s;
}

Result<MediaMetadata, JsonError> media_metadata_from_json(JsonReader& r) {
  return read_json_record<MediaMetadata>(r);
}

Result<ForwardInfo, JsonError> forward_info_from_json(JsonReader& r) {
  return read_json_record<ForwardInfo>(r);
}

Result<ReplyContext, JsonError> reply_context_from_json(JsonReader& r) {
  return read_json_record<ReplyContext>(r);
}

Result<std::optional<MediaMetadata>, JsonError> read_optional_media_metadata_json(JsonReader& r) {
  return optional_record<MediaMetadata>(r, media_metadata_from_json);
}
Result<std::optional<ForwardInfo>, JsonError> read_optional_forward_info_json(JsonReader& r) {
  return optional_record<ForwardInfo>(r, forward_info_from_json);
}
Result<std::optional<ReplyContext>, JsonError> read_optional_reply_context_json(JsonReader& r) {
  return optional_record<ReplyContext>(r, reply_context_from_json);
}

Result<MediaMetadata, JsonError> media_metadata_from_text(std::string_view text) {
  return whole_text<MediaMetadata>(text, media_metadata_from_json);
}
Result<ForwardInfo, JsonError> forward_info_from_text(std::string_view text) {
  return whole_text<ForwardInfo>(text, forward_info_from_json);
}
Result<ReplyContext, JsonError> reply_context_from_text(std::string_view text) {
  return whole_text<ReplyContext>(text, reply_context_from_json);
}

}  // namespace brenvik
