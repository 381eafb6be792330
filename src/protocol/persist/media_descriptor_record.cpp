/*
 * Turns the records of outbound and inbound media transfers into JSON text and back. Each record
 * type has one field table that both its writer and its reader go through, so a key or codec
 * changed there changes both directions at once. Small codecs ahead of the tables handle the
 * times, the optional purpose and the flag that is left out when false. A reader hands back a
 * whole record or an error, never a partly filled one.
 */
#include "protocol/persist/media_descriptor_record.h"

#include "protocol/records/data_purpose_json.h"
#include "protocol/records/stored_fields.h"
#include "protocol/sessions/welcome_lifecycle.h"
#include "util/json_record.h"
#include "util/json_writer.h"

namespace brenvik {
namespace {

void write_ns_datetime(JsonWriter& w, const int64_t& ns) {
  write_datetime_field(w, utc_from_ns(ns));
}
Result<int64_t, JsonError> read_ns_datetime(JsonReader& r) {
  BRENVIK_TRY(UnixTime t, read_datetime_field(r));
  // Nanoseconds since 1970 hold years 1678 to 2262; a time outside them is
  // not one this library wrote.
  constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  // Tested before the multiplication, which could otherwise overflow. The limit is 9223372036 - 1
  // = 9223372035 seconds; the second taken off leaves room for the nanos, as 9223372035999999999
  // is still below INT64_MAX.
  if (t.seconds > kMaxSecs || t.seconds < -kMaxSecs)
    return Err(r.error("date-time out of the nanosecond range"));
  // The nanos are added for times before 1970 too: -1 seconds with 500000000 nanos gives
  // -500000000.
  return t.seconds * 1'000'000'000 + int64_t(t.nanos);
}
struct PurposeCodec {
  // `write` dereferences the value unchecked, so it may be called only where this holds.
  bool present(const std::optional<DataPurpose>& v) const { return v.has_value(); }
  void write(JsonWriter& w, const std::optional<DataPurpose>& v) const {
    write_data_purpose(w, *v);
  }
  JsonStatus read(JsonReader& r, std::optional<DataPurpose>& out) const {
    BRENVIK_TRY(out, read_data_purpose_field(r));
    return {};
  }
};
// Written only when set.
struct OmitFalseCodec : JsonCodec<bool> {
  // A false flag leaves no key behind, so a field with this codec also needs FieldRule::Defaulted
  // to be read back.
  bool present(const bool& v) const { return v; }
};

}  // namespace

template <>
struct JsonRecord<MediaTransferDescriptor> {
  using D = MediaTransferDescriptor;
  static constexpr std::string_view kName = "struct MediaTransferDescriptor";
  static constexpr auto fields() {
    // The keys are the stored format: after a rename, records already on storage no longer match
    // the table. A new field needs a rule that accepts its absence, or older records fail to
    // parse.
    return std::tuple{
        json_field("file_id", &D::file_id),
        json_field("recipient", &D::recipient),
        json_field("file_name", &D::file_name),
        json_field("file_size", &D::file_size),
        json_field("file_checksum", &D::file_checksum),
        json_field("content_type", &D::content_type,
                   json_codec(write_content_type_field, read_content_type_field)),
        json_field("queued_at", &D::queued_at_ns, json_codec(write_ns_datetime, read_ns_datetime)),
        json_field("data_purpose", &D::data_purpose, PurposeCodec{}, FieldRule::Defaulted),
        json_field("app_id", &D::app_id),
        json_field("announced", &D::announced, OmitFalseCodec{}, FieldRule::Defaulted)};
  }
};

template <>
struct JsonRecord<InboundTransferRecord> {
  using R = InboundTransferRecord;
  static constexpr std::string_view kName = "struct InboundTransferRecord";
  // The names pair with the values of State by position, so reordering either one changes what
  // stored records mean.
  static constexpr NamedEnumJsonCodec<R::State, 3> kStateCodec{"enum InboundTransferState",
                                                               {"receiving", "lost", "completed"}};
  static constexpr auto fields() {
    return std::tuple{
        json_field("file_id", &R::file_id),
        json_field("sender", &R::sender),
        json_field("file_name", &R::file_name),
        json_field("file_size", &R::file_size),
        json_field("file_checksum", &R::file_checksum),
        json_field("content_type", &R::content_type,
                   json_codec(write_content_type_field, read_content_type_field)),
        json_field("recorded_at", &R::recorded_at_ns,
                   json_codec(write_ns_datetime, read_ns_datetime)),
        json_field("data_purpose", &R::data_purpose, PurposeCodec{}, FieldRule::Defaulted),
        json_field("app_id", &R::app_id),
        json_field("state", &R::state, kStateCodec),
        json_field("opened_at_ms", &R::opened_at_ms),
        json_field("refused_messages", &R::refused_messages,
                   json_omit_empty(JsonCodec<std::vector<std::string>>{}), FieldRule::Defaulted)};
  }
};

namespace persist {

std::string media_descriptor_to_json(const MediaTransferDescriptor& d) {
  JsonWriter w(256);
  write_json_record(w, d);
  return w.take();
}

Result<MediaTransferDescriptor, JsonError> media_descriptor_from_json(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(MediaTransferDescriptor d, read_json_record<MediaTransferDescriptor>(r));
  // Refuses text left over after the record's closing brace.
  BRENVIK_TRY_VOID(r.finish());
  return d;
}

std::string inbound_transfer_to_json(const InboundTransferRecord& r) {
  JsonWriter w(256);
  write_json_record(w, r);
  return w.take();
}

// An error here costs the record: restore_media_records logs it as corrupted and deletes it while
// the share allows, so a stricter reader discards records already stored.
Result<InboundTransferRecord, JsonError> inbound_transfer_from_json(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(InboundTransferRecord rec, read_json_record<InboundTransferRecord>(r));
  BRENVIK_TRY_VOID(r.finish());
  return rec;
}

}  // namespace persist
}  // namespace brenvik
