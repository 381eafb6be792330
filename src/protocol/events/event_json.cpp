#include "protocol/events/event_json.h"

#include <initializer_list>
#include <type_traits>

#include "message_model/sub_records_json.h"
#include "transport/message_json.h"
#include "util/type_traits.h"

namespace brenvik {
namespace {

constexpr size_t kEventJsonRoom = 512;
// Shorter content is escaped as fast as it is found and compared.
constexpr size_t kKeptContentFrom = 128;

struct JsonFieldWriter {
  JsonWriter& w;

  void value(const std::string& v) { w.str(v); }
  void value(bool v) { w.boolean(v); }
  void value(float v) { w.f32(v); }
  void value(const Bytes& v) { w.byte_array(v); }
  void value(const ForwardInfo& v) { forward_info_to_json(w, v); }
  void value(const ReplyContext& v) { reply_context_to_json(w, v); }
  void value(const MediaMetadata& v) { media_metadata_to_json(w, v); }
  // A nested record whose fields are all texts, in the order given.
  struct TextField {
    JsonKey key;
    std::string_view text;
  };
  void text_object(std::initializer_list<TextField> fields) {
    w.begin_object();
    for (const TextField& f : fields) w.field_str(f.key, f.text);
    w.end_object();
  }
  void value(const GroupInfoMemberPayload& v) {
    text_object({{"user_id", v.user_id}, {"role", v.role}, {"joined_at", v.joined_at}});
  }
  void value(const UserGroupSummaryPayload& v) {
    text_object({{"group_id", v.group_id}, {"name", v.name}, {"created_at", v.created_at}});
  }
  void value(const ResolvedClaim& v) {
    w.begin_object();
    w.field_str("address", v.address);
    w.field_str("public_key", v.public_key);
    w.field_i64("issued_at_ms", v.issued_at_ms);
    w.end_object();
  }
  void value(const std::pair<std::string, float>& v) {
    w.begin_array();
    w.str(v.first);
    w.f32(v.second);
    w.end_array();
  }
  void value(const std::map<std::string, std::string>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) w.field_str(k, v);
    w.end_object();
  }
  template <typename T>
  void value(const std::vector<T>& list) {
    w.begin_array();
    for (const auto& e : list) value(e);
    w.end_array();
  }
  template <typename T>
  requires std::is_integral_v<T>
  void value(T v) {
    if constexpr (std::is_signed_v<T>)
      w.i64(v);
    else
      w.u64(v);
  }
  template <typename T>
  requires std::is_enum_v<T>
  void value(T v) { w.str(enum_json_text(v)); }

  // A message's content: on the send road the text just encoded for the
  // wire holds it escaped already, and a long (sealed) one is copied from
  // there instead of being escaped a second time.
  void operator()(const JsonKey& name, const std::string& v, FieldMark m) {
    w.key(name);
    if (m.has(kContent) && v.size() >= kKeptContentFrom) {
      if (const std::string_view quoted = kept_quoted_content(v); !quoted.empty()) {
        w.raw(quoted);
        return;
      }
    }
    w.str(v);
  }

  // Each kind names its fields with literals, so every key is laid out
  // when the program is built.
  template <typename T>
  void operator()(const JsonKey& name, const T& v, FieldMark m) {
    if constexpr (IsOptional<T>::value) {
      if (!v) {
        if (m.has(kNullWhenAbsent)) w.field_null(name);
        return;
      }
      w.key(name);
      value(*v);
    } else {
      w.key(name);
      value(v);
    }
  }
};

}  // namespace

void encode_event_json(JsonWriter& w, const ProtocolEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        w.begin_object();
        w.field_str("type", E::kTag);
        JsonFieldWriter fw{w};
        E::each_field(e, fw);
        w.end_object();
      },
      event.variant());
}

std::string serialize_event_json(const ProtocolEvent& event) {
  // Room for a message event with a short text (about 450 bytes with its
  // ids and times), so that the common events are written without a
  // reallocation; longer ones grow from there.
  JsonWriter w(kEventJsonRoom);
  encode_event_json(w, event);
  return w.take();
}

}  // namespace brenvik
