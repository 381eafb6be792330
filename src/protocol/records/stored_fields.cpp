/*
 * Turns single record fields into JSON and back, for records that embed them. The writers append
 * to the caller's JsonWriter, some with the key and some with the value alone, while the readers
 * start at the field's value and return a JsonError when it is refused. Priorities and welcome
 * states are matched against spelling tables whose index yields the enum value, so table order
 * matters. The date-time writers share one choice of fraction digits, and the optional reader
 * builds on the plain one.
 */
#include "protocol/records/stored_fields.h"

#include <array>

#include "sealed/group_id.h"
#include "transport/message_json.h"

namespace brenvik {

namespace {
// Two spellings per priority, in priority order (the index halved is the
// priority); a refusal lists them in this order.
constexpr std::string_view kPrioritySpellings[] = {"Low",  "low",  "Medium",   "medium",
                                                   "High", "high", "Critical", "critical"};
// Must stay in the order of WelcomeLifecycleState: the name lookup indexes this table by the enum
// value, and the reader casts the matched index back to the enum.
constexpr std::string_view kWelcomeStates[] = {"Created", "SendAttempted", "Sent", "Failed",
                                               "Expired"};
}  // namespace

void write_message_json_field(JsonWriter& w, std::string_view key, const Message& message) {
  w.key(key);
  write_message_json(w, message, /*keep_key_material=*/true);
}

Result<Message, JsonError> read_message_json_field(JsonReader& r) {
  return read_message_json_value(r);
}

void write_priority_field(JsonWriter& w, MessagePriority p) {
  w.field_str("priority", priority_name(p));
}

Result<MessagePriority, JsonError> read_priority_field(JsonReader& r) {
  BRENVIK_TRY(size_t idx, read_unit_enum(r, "enum MessagePriority", kPrioritySpellings));
  // For example "medium" is entry 3 and "Medium" entry 2, and both halve to 1, the second
  // priority. A new priority therefore needs a pair of adjacent spellings.
  return MessagePriority(idx / 2);
}

void write_content_type_field(JsonWriter& w, const ContentType& t) {
  w.str(content_type_name(t));
}

Result<ContentType, JsonError> read_content_type_field(JsonReader& r) {
  BRENVIK_TRY(std::string_view name, r.read_string_view());
  return content_type_from_name(name);
}

void write_transport_type_field(JsonWriter& w, std::string_view key,
                                std::optional<TransportType> t) {
  if (t)
    w.field_str(key, transport_type_name(*t));
  else
    w.field_null(key);
}

void write_group_id_field(JsonWriter& w, std::string_view group_id) {
  w.field_str("group_id", group_id);
}

Result<std::string, JsonError> read_group_id_field(JsonReader& r) {
  BRENVIK_TRY(std::string text, r.read_string());
  // The id is built only to run its check; the text itself is what the caller gets back.
  auto id = GroupId::create(text);
  if (!id.ok()) return Err(r.error(id.error().text));
  return text;
}

JsonStatus GroupIdJsonCodec::read(JsonReader& r, GroupId& out) const {
  BRENVIK_TRY(std::string text, r.read_string());
  auto id = GroupId::create(std::move(text));
  if (!id.ok()) return Err(r.error(id.error().text));
  // Assigned only after the check has passed, so a refused text leaves the caller's id as it was.
  out = std::move(id).value();
  return {};
}

std::string_view welcome_lifecycle_state_name(WelcomeLifecycleState s) {
  auto i = static_cast<size_t>(s);
  // A value outside the table, such as one cast from a bad number, gives "?" instead of reading
  // past the end.
  return i < std::size(kWelcomeStates) ? kWelcomeStates[i] : std::string_view("?");
}

Result<WelcomeLifecycleState, JsonError> read_welcome_lifecycle_state(JsonReader& r) {
  BRENVIK_TRY(size_t idx, read_unit_enum(r, "enum WelcomeLifecycleState", kWelcomeStates));
  return WelcomeLifecycleState(idx);
}

namespace {
// The fewest fraction digits (0, 3, 6 or 9) that hold `t` exactly.
int datetime_digits(UnixTime t) {
  // Tried from coarsest to finest: 500'000'000 ns gives 3 digits, 1'500'000 ns fails the
  // millisecond test and gives 6, and 1'500 ns gives 9.
  if (t.nanos == 0) return 0;
  if (t.nanos % 1'000'000 == 0) return 3;
  if (t.nanos % 1'000 == 0) return 6;
  return 9;
}
}  // namespace

std::string format_datetime_utc(UnixTime t) {
  return format_rfc3339(t, datetime_digits(t));
}

void write_datetime_field(JsonWriter& w, const UnixTime& t) {
  char text[kRfc3339MaxSize];
  // Formats into the stack buffer, and the returned length bounds the view, so no terminator is
  // needed.
  w.str(std::string_view(text, format_rfc3339_into(text, t, datetime_digits(t))));
}

Result<UnixTime, JsonError> read_datetime_field(JsonReader& r) {
  BRENVIK_TRY(JsonType type, r.peek_type());
  // Checked before reading so that a value of another type, null included, is refused with the
  // date-time wording.
  if (type != JsonType::String)
    return Err(r.invalid_type("an RFC 3339 formatted date and time string"));
  BRENVIK_TRY(std::string_view text, r.read_string_view());
  auto t = parse_rfc3339(text);
  if (!t.ok())
    return Err(r.error(std::string("invalid RFC 3339 date-time: ") +
                       std::string(rfc3339_error_message(t.error()))));
  return t.value();
}

Result<std::optional<UnixTime>, JsonError> read_optional_datetime_field(JsonReader& r) {
  BRENVIK_TRY(bool is_null, r.peek_null());
  if (is_null) {
    // Peeking leaves the null in place, so it has to be consumed before the reader can go on to
    // what follows.
    BRENVIK_TRY_VOID(r.read_null());
    return std::optional<UnixTime>();
  }
  BRENVIK_TRY(UnixTime t, read_datetime_field(r));
  return std::optional<UnixTime>(t);
}

}  // namespace brenvik
