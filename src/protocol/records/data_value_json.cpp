/*
 * Maps each DataValue alternative to its JSON form and back. The JsonRecord specialisations supply
 * a tag and a field list per alternative, and ValueJson uses the same lists for both directions,
 * with the tag kept under "kind". Both whole-input readers end in read_data_value and then check
 * that the input is finished.
 */
#include "protocol/records/data_value_json.h"

#include "protocol/records/tagged_record.h"

namespace brenvik {

// Declared order of the variant is the order of the error's tag list.
template <>
struct JsonRecord<DataValue::Null> {
  static constexpr std::string_view kTag = "null";
  static constexpr std::string_view kName = "Null";
  // With no fields the tag is the whole record: {"kind":"null"}.
  static constexpr auto fields() { return std::tuple{}; }
};

// The variants that hold one value, each under "value".
template <typename Alt>
struct ScalarValueRecord {
  // The member is looked up in Alt, so each derived record gets a field of its own value type and
  // adds only its tag and name. An alternative whose member is not called value cannot use this
  // base.
  static constexpr auto fields() { return std::tuple{json_field("value", &Alt::value)}; }
};
template <>
struct JsonRecord<DataValue::Bool> : ScalarValueRecord<DataValue::Bool> {
  static constexpr std::string_view kTag = "bool";
  static constexpr std::string_view kName = "Bool";
};
template <>
struct JsonRecord<DataValue::Int> : ScalarValueRecord<DataValue::Int> {
  static constexpr std::string_view kTag = "int";
  static constexpr std::string_view kName = "Int";
};
template <>
struct JsonRecord<DataValue::Float> : ScalarValueRecord<DataValue::Float> {
  static constexpr std::string_view kTag = "float";
  static constexpr std::string_view kName = "Float";
};
template <>
struct JsonRecord<DataValue::Text> : ScalarValueRecord<DataValue::Text> {
  static constexpr std::string_view kTag = "text";
  static constexpr std::string_view kName = "Text";
};
template <>
struct JsonRecord<DataValue::Bytes> : ScalarValueRecord<DataValue::Bytes> {
  static constexpr std::string_view kTag = "bytes";
  static constexpr std::string_view kName = "Bytes";
};

template <>
struct JsonRecord<DataValue::Attachment> {
  static constexpr std::string_view kTag = "attachment";
  static constexpr std::string_view kName = "Attachment";
  static constexpr auto fields() {
    using A = DataValue::Attachment;
    // name and mime are left out when absent; the array form must still
    // hold them (null for absent).
    constexpr JsonCodec<std::optional<std::string>> text{};
    // The object {"kind":"attachment","hash":"h","size":3} reads with name and mime absent, while
    // the array form has to be ["attachment","h",3,null,null]. The array form goes by position, so
    // changing the order here changes the wire format.
    return std::tuple{json_field("hash", &A::hash), json_field("size", &A::size),
                      json_field("name", &A::name, text, FieldRule::Optional),
                      json_field("mime", &A::mime, text, FieldRule::Optional)};
  }
};

namespace {
using ValueJson = TaggedJsonRecord<decltype(DataValue::v)>;
}  // namespace

Result<DataValue, JsonError> read_data_value(JsonReader& r) {
  BRENVIK_TRY(auto v, ValueJson::read(r, "DataValue", "kind"));
  return DataValue{std::move(v)};
}

Result<DataValue, JsonError> read_data_value_json(ByteView input) {
  JsonReader r(input);
  BRENVIK_TRY(DataValue v, read_data_value(r));
  // The value reader stops where the value ends, so this is the step that refuses input such as
  // {"kind":"null"} 5.
  BRENVIK_TRY_VOID(r.finish());
  return v;
}

Result<DataValue, JsonError> read_data_value_json(std::string_view input) {
  // Text takes the byte overload, so its strings are held to the same UTF-8 rule.
  return read_data_value_json(as_bytes(input));
}

void write_data_value(JsonWriter& w, const DataValue& value) {
  ValueJson::write(w, "kind", value.v);
}

std::string write_data_value_json(const DataValue& value) {
  JsonWriter w(64);
  write_data_value(w, value);
  return w.take();
}

}  // namespace brenvik
