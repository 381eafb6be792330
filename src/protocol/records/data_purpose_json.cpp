/*
 * Converts a DataPurpose to and from JSON, and reads the string-collection and failure-code fields
 * of related records. The two JsonRecord specialisations describe each alternative once, and
 * PurposeJson reads and writes from those descriptions, with the tag under "p" choosing the
 * alternative. The whole-input reader and the nullable-field reader both go through
 * read_data_purpose, so the accepted forms of a purpose are the same in both places.
 */
#include "protocol/records/data_purpose_json.h"

#include "protocol/records/tagged_record.h"

namespace brenvik {

template <>
struct JsonRecord<DataPurpose::Attachment> {
  static constexpr std::string_view kTag = "attachment";
  static constexpr std::string_view kName = "Attachment";
  static constexpr auto fields() {
    return std::tuple{json_field("hash", &DataPurpose::Attachment::hash)};
  }
};

template <>
struct JsonRecord<DataPurpose::Snapshot> {
  static constexpr std::string_view kTag = "snapshot";
  static constexpr std::string_view kName = "Snapshot";
  static constexpr auto fields() {
    return std::tuple{json_field("doc", &DataPurpose::Snapshot::doc)};
  }
};

namespace {

using PurposeJson = TaggedJsonRecord<decltype(DataPurpose::v)>;

// Position matters: the index found here is cast straight to WelcomeFailureReason, so "TIMEOUT" at
// index 3 becomes WelcomeFailureReason(3). Reordering this list without the enum would silently
// change what a stored code means.
constexpr std::string_view kReasonCodes[] = {"TRANSPORT_UNAVAILABLE", "PEER_UNREACHABLE",
                                             "PEER_DISCONNECTED",     "TIMEOUT",
                                             "INTERNAL_ERROR",        "RETRY_EXHAUSTED"};

// Add decides how an element joins the collection, the only difference between the set and list
// readers. A refused element ends the read and drops what was gathered so far; an empty array
// gives an empty collection.
template <typename Collection, typename Add>
Result<Collection, JsonError> read_strings(JsonReader& r, Add add) {
  Collection out;
  BRENVIK_TRY_VOID(r.begin_array("a sequence"));
  for (;;) {
    BRENVIK_TRY(bool more, r.next_element());
    if (!more) break;
    BRENVIK_TRY(std::string s, r.read_string());
    add(out, std::move(s));
  }
  return out;
}

}  // namespace

Result<DataPurpose, JsonError> read_data_purpose(JsonReader& r) {
  BRENVIK_TRY(auto v, PurposeJson::read(r, "DataPurpose", "p"));
  return DataPurpose{std::move(v)};
}

Result<DataPurpose, JsonError> read_data_purpose_json(ByteView input) {
  JsonReader r(input);
  BRENVIK_TRY(DataPurpose p, read_data_purpose(r));
  // Without this, extra text after a complete purpose would go unnoticed.
  BRENVIK_TRY_VOID(r.finish());
  return p;
}

Result<std::optional<DataPurpose>, JsonError> read_data_purpose_field(JsonReader& r) {
  BRENVIK_TRY(bool is_null, r.peek_null());
  if (is_null) {
    // Peeking leaves the null in place, so it must be consumed before the caller reads on.
    BRENVIK_TRY_VOID(r.read_null());
    return std::optional<DataPurpose>();
  }
  BRENVIK_TRY(DataPurpose p, read_data_purpose(r));
  return std::optional<DataPurpose>(std::move(p));
}

void write_data_purpose(JsonWriter& w, const DataPurpose& purpose) {
  PurposeJson::write(w, "p", purpose.v);
}

std::string write_data_purpose_json(const DataPurpose& purpose) {
  JsonWriter w(64);
  write_data_purpose(w, purpose);
  return w.take();
}

Result<std::set<std::string>, JsonError> read_string_set_field(JsonReader& r) {
  return read_strings<std::set<std::string>>(
      r, [](std::set<std::string>& out, std::string s) { out.insert(std::move(s)); });
}

Result<std::vector<std::string>, JsonError> read_string_list_field(JsonReader& r) {
  return read_strings<std::vector<std::string>>(
      r, [](std::vector<std::string>& out, std::string s) { out.push_back(std::move(s)); });
}

Result<std::optional<WelcomeFailureReason>, JsonError> read_failure_reason_code_field(
    JsonReader& r) {
  BRENVIK_TRY(bool is_null, r.peek_null());
  if (is_null) {
    BRENVIK_TRY_VOID(r.read_null());
    return std::optional<WelcomeFailureReason>();
  }
  BRENVIK_TRY(size_t i, read_unit_enum(r, "enum FailureReasonCode", kReasonCodes));
  return std::optional<WelcomeFailureReason>(WelcomeFailureReason(i));
}

void write_failure_reason_code_field(JsonWriter& w, std::string_view key,
                                     std::optional<WelcomeFailureReason> code) {
  // The key is written even when there is no code; its null is what read_failure_reason_code_field
  // turns back into no code.
  w.key(key);
  if (code)
    w.str(enum_json_text(*code));
  else
    w.null();
}

}  // namespace brenvik
