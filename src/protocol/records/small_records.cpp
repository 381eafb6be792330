/*
 * Holds the JSON forms of several small records and field types: seen ids, raw events, custody
 * receipts, the telemetry platform, discovery claims, usernames and base64 bytes. Seen ids, events
 * and receipts are driven by field tables, while the discovery claim is written by hand, key by
 * key. The field readers at the end can be used by other records; they turn name and codec
 * failures into JsonError, so a caller handles one kind of error.
 */
#include "protocol/records/small_records.h"

#include "protocol/records/generic_record.h"

#include "message_model/username.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/json_record.h"

namespace brenvik {

namespace {
// Index and enumerator value must agree, as the name lookup and the reader both cast between them.
constexpr std::string_view kPlatforms[] = {"ios", "android", "linux", "macos", "windows", "other"};
}  // namespace

template <>
struct JsonRecord<SeenId> {
  static constexpr std::string_view kName = "struct SeenId";
  static constexpr auto fields() {
    return std::tuple{json_field("id", &SeenId::id), json_field("seen_at_ms", &SeenId::seen_at_ms)};
  }
};

template <>
struct JsonRecord<RawEvent> {
  static constexpr std::string_view kName = "struct RawEvent";
  static constexpr auto fields() {
    return std::tuple{json_field("type", &RawEvent::type), json_field("ts_ms", &RawEvent::ts_ms),
                      json_field("data", &RawEvent::data)};
  }
};

void write_seen_id_json(JsonWriter& w, const SeenId& s) {
  write_json_record(w, s);
}

Result<SeenId, JsonError> read_seen_id_json(JsonReader& r) {
  return read_json_record<SeenId>(r);
}

// This specialization has to stand before the to_json below, which is the first use that needs it.
template <>
struct JsonRecord<CustodyReceipt> {
  static constexpr std::string_view kName = "struct CustodyReceipt";
  static constexpr auto fields() {
    return std::tuple{json_field("v", &CustodyReceipt::v), json_field("id", &CustodyReceipt::id),
                      json_field("hold_ms", &CustodyReceipt::hold_ms)};
  }
};

void CustodyReceipt::to_json(JsonWriter& w) const {
  write_json_record(w, *this);
}

// Works on an already parsed value instead of a JsonReader, and so reports plain text errors. A
// receipt that was only partly filled is dropped when reading fails.
Result<CustodyReceipt, std::string> CustodyReceipt::from_json(const nlohmann::json& value) {
  CustodyReceipt c;
  BRENVIK_TRY_VOID(read_generic_record(value, c));
  return c;
}

void RawEvent::to_json(JsonWriter& w) const {
  write_json_record(w, *this);
}

Result<RawEvent, JsonError> RawEvent::from_json(JsonReader& r) {
  return read_json_record<RawEvent>(r);
}

std::string_view telemetry_platform_name(TelemetryPlatform p) {
  auto i = static_cast<size_t>(p);
  // A value past the table is named "other", the same as the last entry, so the result can always
  // be written as a valid platform name.
  return i < std::size(kPlatforms) ? kPlatforms[i] : std::string_view("other");
}

Result<TelemetryPlatform, JsonError> read_telemetry_platform(JsonReader& r) {
  BRENVIK_TRY(size_t idx, read_unit_enum(r, "enum TelemetryPlatform", kPlatforms));
  return TelemetryPlatform(idx);
}

std::string write_discovery_claim_json(const DiscoveryRecordV1& d) {
  JsonWriter w(256);
  w.begin_object();
  w.field_u64("v", d.v);
  w.field_str("username", d.username);
  w.field_str("address", d.address);
  // Byte fields do not share one encoding: pubkey and sig are base64, nostr_author is hex. A
  // reader must decode each the same way.
  w.field_str("pubkey", base64_encode(d.pubkey));
  w.field_str("nostr_author", hex_encode(d.nostr_author));
  w.field_i64("issued_at_ms", d.issued_at_ms);
  w.field_str("sig", base64_encode(d.sig));
  w.end_object();
  return w.take();
}

namespace {
// Accepts a name only if normalizing it changes nothing. The text is refused, not repaired, so two
// different spellings that normalize to the same name can never both pass.
Result<std::string, JsonError> read_normalized_username(JsonReader& r) {
  BRENVIK_TRY(std::string text, r.read_string());
  auto norm = normalize_username(text);
  // A name that cannot be normalized at all fails here with the normalizer's own message.
  if (!norm.ok()) return Err(r.error(norm.error().message()));
  if (norm.value() != text) return Err(r.error("username is not in normalized form"));
  return text;
}
}  // namespace

Result<std::optional<std::string>, JsonError> read_username_field(JsonReader& r) {
  // Peeking does not consume the null, so it is read explicitly before returning; otherwise the
  // reader would still stand on it when the next field is due.
  BRENVIK_TRY(bool is_null, r.peek_null());
  if (is_null) {
    BRENVIK_TRY_VOID(r.read_null());
    return std::optional<std::string>();
  }
  BRENVIK_TRY(std::string u, read_normalized_username(r));
  return std::optional<std::string>(std::move(u));
}

// Each entry has to be in normalized form, and one bad name refuses the whole list. Order and
// duplicates are kept.
Result<std::vector<std::string>, JsonError> read_username_list_field(JsonReader& r) {
  std::vector<std::string> out;
  BRENVIK_TRY_VOID(r.begin_array());
  for (;;) {
    BRENVIK_TRY(bool more, r.next_element());
    if (!more) return out;
    BRENVIK_TRY(std::string u, read_normalized_username(r));
    out.push_back(std::move(u));
  }
}

void write_bytes_base64(JsonWriter& w, ByteView bytes) {
  w.str(base64_encode(bytes));
}

// Reads the form write_bytes_base64 writes. The result owns its decoded bytes and does not refer
// to the reader's text; an empty vector is not used to signal a failure, which comes back as an
// error.
Result<Bytes, JsonError> read_bytes_base64(JsonReader& r) {
  BRENVIK_TRY(std::string_view text, r.read_string_view());
  auto b = base64_decode(text);
  if (!b.ok()) return Err(r.error(std::string(codec_error_message(b.error()))));
  return std::move(b).value();
}

}  // namespace brenvik
