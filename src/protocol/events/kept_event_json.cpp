/*
 * Turns stored event JSON back into a ProtocolEvent and tells which kinds belong to the stored
 * set. Control runs from read_kept_event_json, which opens the object and takes the tag, through
 * KindList, which picks the struct for that tag, to read_kind, which consumes the remaining keys
 * up to the end of the object. Each field goes to the read_value overload for its type. The first
 * error ends the read, and the half-filled struct is dropped with it.
 */
#include "protocol/events/kept_event_json.h"

#include <array>
#include <type_traits>

#include "message_model/sub_records_json.h"
#include "util/type_traits.h"

namespace brenvik {
namespace {

JsonStatus read_value(JsonReader& r, std::string& v) {
  BRENVIK_TRY(v, r.read_string());
  return {};
}
// bool is an integral type too, so without this exact match a bool field would go to the integer
// template below.
JsonStatus read_value(JsonReader& r, bool& v) {
  BRENVIK_TRY(v, r.read_bool());
  return {};
}
template <typename T>
requires std::is_integral_v<T> JsonStatus read_value(JsonReader& r, T& v) {
  BRENVIK_TRY(v, r.template read_int<T>());
  return {};
}
JsonStatus read_value(JsonReader& r, MediaMetadata& v) {
  BRENVIK_TRY(v, media_metadata_from_json(r));
  return {};
}
JsonStatus read_value(JsonReader& r, ForwardInfo& v) {
  BRENVIK_TRY(v, forward_info_from_json(r));
  return {};
}
JsonStatus read_value(JsonReader& r, ReplyContext& v) {
  BRENVIK_TRY(v, reply_context_from_json(r));
  return {};
}
template <typename T>
JsonStatus read_value(JsonReader& r, std::vector<T>& list) {
  BRENVIK_TRY_VOID(r.begin_array());
  list.clear();
  for (;;) {
    BRENVIK_TRY(bool more, r.next_element());
    if (!more) return {};
    T e{};
    BRENVIK_TRY_VOID(read_value(r, e));
    list.push_back(std::move(e));
  }
}
// Declared after the list overload so that the inner call can find it for an optional list.
template <typename T>
JsonStatus read_value(JsonReader& r, std::optional<T>& v) {
  BRENVIK_TRY(bool null, r.peek_null());
  if (null) {
    v.reset();
    return r.read_null();
  }
  T inner{};
  BRENVIK_TRY_VOID(read_value(r, inner));
  v = std::move(inner);
  return {};
}

// The fields of kind E after its "type": every field once, each
// non-optional one present.
template <typename E>
Result<ProtocolEvent, JsonError> read_kind(JsonReader& r) {
  E e{};
  constexpr size_t kMaxFields = 32;
  std::array<bool, kMaxFields> seen{};
  std::string_view key;
  for (;;) {
    BRENVIK_TRY(bool more, r.next_key(key));
    if (!more) break;
    size_t idx = 0;
    bool matched = false;
    JsonStatus st;
    E::each_field(e, [&](const JsonKey& name, auto& field, FieldMark) {
      // The position is taken before the early return, so idx also counts the fields that do not
      // match: the third field gets 2 whatever key was read. Testing matched first keeps key from
      // being compared again after read_value has moved the reader on.
      const size_t at = idx++;
      if (matched || name.text() != key) return;
      matched = true;
      if (at >= kMaxFields || seen[at]) {
        st = Err(r.duplicate_field(key));
        return;
      }
      seen[at] = true;
      st = read_value(r, field);
    });
    if (!st.ok()) return Err(std::move(st).error());
    if (!matched) return Err(r.error("unknown field `" + std::string(key) + "`"));
  }
  size_t idx = 0;
  std::optional<JsonError> missing;
  E::each_field(e, [&](const JsonKey& name, auto& field, FieldMark) {
    const size_t at = idx++;
    // An absent optional keeps its initial value; of the required fields, the first absent one in
    // declaration order is reported.
    if constexpr (!IsOptional<std::decay_t<decltype(field)>>::value)
      if (!missing && !seen[at]) missing = r.missing_field(name.text());
  });
  if (missing) return Err(std::move(*missing));
  return ProtocolEvent(std::move(e));
}

// Kept has to remain the union of the other two lists: a kind added only to TakenIn or FileReports
// would pass is_kept_given and then be refused on reading.
template <typename... Kinds>
struct KindList {
  static Result<ProtocolEvent, JsonError> read(JsonReader& r, std::string_view tag) {
    // Empty means that no tag matched, as distinct from a matching kind whose read failed.
    std::optional<Result<ProtocolEvent, JsonError>> out;
    ((tag == Kinds::kTag && !out ? (void)(out.emplace(read_kind<Kinds>(r))) : (void)0), ...);
    if (!out) return Err(r.error("not a kept event: `" + std::string(tag) + "`"));
    return std::move(*out);
  }
  template <typename Variant>
  static bool holds(const Variant& v) {
    return (std::holds_alternative<Kinds>(v) || ...);
  }
};

using TakenIn = KindList<event::MessageReceived, event::GroupMessageReceived, event::FileReceived,
                         event::ReadReceiptReceived>;
using FileReports = KindList<event::MediaSent, event::MediaSendFailed>;
using Kept = KindList<event::MessageReceived, event::GroupMessageReceived, event::FileReceived,
                      event::ReadReceiptReceived, event::MediaSent, event::MediaSendFailed>;

}  // namespace

bool is_taken_in(const ProtocolEvent& event) {
  return TakenIn::holds(event.variant());
}
bool is_file_report(const ProtocolEvent& event) {
  return FileReports::holds(event.variant());
}

Result<ProtocolEvent, JsonError> read_kept_event_json(JsonReader& r) {
  BRENVIK_TRY_VOID(r.begin_object());
  std::string_view key;
  BRENVIK_TRY(bool more, r.next_key(key, "type"));
  // The tag must come first, since it decides which struct the later keys are matched against.
  if (!more || key != "type") return Err(r.missing_field("type"));
  BRENVIK_TRY(std::string tag, r.read_string());
  return Kept::read(r, tag);
}

}  // namespace brenvik
