/*
 * Writes a Message as JSON and reads it back through a table of fields whose indices select the
 * branch that stores each value. One writer serves both the form sent out, which omits key
 * material, and the form that may keep it. While a MessageJsonReuse scope is alive on the thread,
 * encode_message_json leaves its text there, and later writes of an equal message or lookups of
 * its quoted content take it from the scope. The encode therefore has to come first, on the same
 * thread.
 */
#include "transport/message_json.h"

#include <optional>

#include "message_model/identifier.h"
#include "message_model/sub_records_json.h"
#include "util/json_writer.h"

namespace brenvik {

namespace {

// Returns where the quoted content lies in the writer's text.
std::pair<size_t, size_t> write_message(JsonWriter& w, const Message& m, bool keep_key_material) {
  std::string id;
  id.reserve(36);
  append_message_id(id, m.id);
  w.begin_object();
  w.field_str("id", id);
  w.field_str("sender", m.sender);
  w.field_str("recipient", m.recipient);
  w.field_str("app_id", m.app_id);
  w.field_str("priority", priority_name(m.priority));
  w.field_u64("ttl", m.ttl);
  w.field_u64("hop_count", m.hop_count);
  w.field_i64("timestamp", m.timestamp);
  w.field_u64("lamport_clock", m.lamport_clock);
  w.field_str("content_type", content_type_name(m.content_type));
  w.key("content");
  // Offsets, not pointers, since the buffer may move while it grows and the text is later moved
  // into the reuse scope. The span covers the quotes: for the content hi it is 4 bytes long.
  const size_t content_at = w.text().size();
  w.str(m.content);
  const size_t content_end = w.text().size();
  if (m.binary_content) w.key("binary_content").byte_array(*m.binary_content);
  if (m.media_metadata) {
    w.key("media_metadata");
    if (!keep_key_material && m.media_metadata->has_key_material()) {
      media_metadata_to_json(w, m.media_metadata->without_key_material());
    } else {
      media_metadata_to_json(w, *m.media_metadata);
    }
  }
  w.key("metadata").begin_object();
  for (const auto& [k, v] : m.metadata) w.field_str(k, v);
  w.end_object();
  w.field_bool("requires_ack", m.requires_ack);
  if (m.reply_to_msg) {
    id.clear();
    append_message_id(id, *m.reply_to_msg);
    w.field_str("reply_to_msg", id);
  } else {
    // The other optional fields are left out when absent; this one is written as null, which
    // read_field turns back into no value.
    w.field_null("reply_to_msg");
  }
  if (m.forwarded_from) {
    w.key("forwarded_from");
    forward_info_to_json(w, *m.forwarded_from);
  }
  if (m.reply_context) {
    w.key("reply_context");
    reply_context_to_json(w, *m.reply_context);
  }
  w.end_object();
  return {content_at, content_end};
}

// Fields 0-7 and 10 are required; the array form may stop after "content".
constexpr JsonField kMessageFields[] = {
    {"id", FieldRule::Required},
    {"sender", FieldRule::Required},
    {"recipient", FieldRule::Required},
    {"app_id", FieldRule::Required},
    {"priority", FieldRule::Required},
    {"ttl", FieldRule::Required},
    {"hop_count", FieldRule::Required},
    {"timestamp", FieldRule::Required},
    {"lamport_clock", FieldRule::Defaulted},
    {"content_type", FieldRule::Defaulted},
    {"content", FieldRule::Required},
    {"binary_content", FieldRule::Defaulted},
    {"media_metadata", FieldRule::Defaulted},
    {"metadata", FieldRule::Defaulted},
    {"requires_ack", FieldRule::Defaulted},
    {"reply_to_msg", FieldRule::Defaulted},
    {"forwarded_from", FieldRule::Defaulted},
    {"reply_context", FieldRule::Defaulted},
};

// Two spellings per priority, in priority order (the index halved is the
// priority); a refusal lists them in this order.
constexpr std::string_view kPrioritySpellings[] = {"Low",  "low",  "Medium",   "medium",
                                                   "High", "high", "Critical", "critical"};

template <typename T>
JsonStatus assign(Result<T, JsonError> r, T& out) {
  if (!r.ok()) return Err(std::move(r).error());
  out = std::move(r).value();
  return {};
}

JsonStatus read_identifier(JsonReader& r, std::string& out, bool app_id) {
  // Checked where it lies and copied once, into the message.
  BRENVIK_TRY(std::string_view text, r.read_string_view());
  auto c = validate_identifier(text, app_id ? kAppIdLabel : kUserIdLabel);
  if (c.ok()) {
    out.assign(text);
    return {};
  }
  // Built only for its wording: the reader turns that text into the JsonError the caller gets.
  CoreError e = app_id ? CoreError::invalid_app_id(c.error().message())
                       : CoreError::invalid_user_id(c.error().message());
  return Err(r.error(e.message()));
}

JsonStatus read_metadata(JsonReader& r, MessageMetadata& out) {
  BRENVIK_TRY_VOID(r.begin_object());
  std::string_view key;
  for (;;) {
    BRENVIK_TRY(bool more, r.next_key(key));
    if (!more) return {};
    std::string k(key);  // the view dies at the next read
    BRENVIK_TRY(std::string v, r.read_string());
    out.insert_or_assign(std::move(k), std::move(v));  // a repeated key keeps the later value
  }
}

// `i` is an index into kMessageFields, so the cases and that table must change together: moving an
// entry without its case would store a value in the wrong field.
JsonStatus read_field(JsonReader& r, Message& m, size_t i) {
  switch (i) {
    case 0:
      return assign(read_message_id_json(r), m.id);
    case 1:
      return read_identifier(r, m.sender, false);
    case 2:
      return read_identifier(r, m.recipient, false);
    case 3:
      return read_identifier(r, m.app_id, true);
    case 4: {
      BRENVIK_TRY(size_t idx, read_unit_enum(r, "enum MessagePriority", kPrioritySpellings));
      // Both spellings of a priority halve to one value: "Medium" is index 2 and "medium" 3, and
      // both give 1.
      m.priority = MessagePriority(idx / 2);
      return {};
    }
    case 5:
      return assign(r.read_u8(), m.ttl);
    case 6:
      return assign(r.read_u8(), m.hop_count);
    case 7:
      return assign(r.read_i64(), m.timestamp);
    case 8: {
      BRENVIK_TRY(uint64_t v, r.read_u64());
      m.lamport_clock = clamp_lamport_value(v);
      return {};
    }
    case 9: {
      BRENVIK_TRY(std::string_view name, r.read_string_view());
      // Has no error branch, unlike priority: whatever name was read, content_type_from_name
      // settles the type and the message is not refused here.
      m.content_type = content_type_from_name(name);
      return {};
    }
    case 10:
      return assign(r.read_string(), m.content);
    case 11: {
      // Peeking leaves the null in the input, so read_null still has to consume it, or the next
      // read would start on it.
      BRENVIK_TRY(bool is_null, r.peek_null());
      if (is_null) {
        m.binary_content.reset();
        return r.read_null();
      }
      BRENVIK_TRY(Bytes b, r.read_byte_array());
      m.binary_content = std::move(b);
      return {};
    }
    case 12:
      return assign(read_optional_media_metadata_json(r), m.media_metadata);
    case 13:
      return read_metadata(r, m.metadata);
    case 14:
      return assign(r.read_bool(), m.requires_ack);
    case 15: {
      BRENVIK_TRY(bool is_null, r.peek_null());
      if (is_null) {
        m.reply_to_msg.reset();
        return r.read_null();
      }
      BRENVIK_TRY(MessageId id, read_message_id_json(r));
      m.reply_to_msg = id;
      return {};
    }
    case 16:
      return assign(read_optional_forward_info_json(r), m.forwarded_from);
    case 17:
      return assign(read_optional_reply_context_json(r), m.reply_context);
  }
  return {};
}

// The outermost MessageJsonReuse scope alive on this thread, if any.
thread_local MessageJsonReuse* t_reuse = nullptr;

// The key-material flag of write_message matters only for media metadata that holds a key; for
// other messages both settings give the same text, so one kept text can stand for both.
bool keeps_text_of(const Message& m) {
  return !(m.media_metadata && m.media_metadata->has_key_material());
}

}  // namespace

// outermost_ is settled before t_reuse changes, so a nested scope sees the outer one and leaves it
// in place; encodes made inside it are kept by the outer scope.
MessageJsonReuse::MessageJsonReuse() : outermost_(t_reuse == nullptr) {
  if (outermost_) t_reuse = this;
}

// A nested scope must not cut off the outer one when it ends. t_reuse is per thread, so a scope
// has to end on the thread that opened it.
MessageJsonReuse::~MessageJsonReuse() {
  if (outermost_) t_reuse = nullptr;
}

namespace {
// For a content of 8000 bytes the writer starts with 512 + 8000 + 1000 = 9512; the extra eighth
// gives escaped characters some room.
std::string message_json_text(const Message& m, std::pair<size_t, size_t>& content) {
  // Room for the fixed fields and the content, so that a long text is not
  // copied again each time the buffer doubles.
  JsonWriter w(512 + m.content.size() + m.content.size() / 8);
  content = write_message(w, m, false);
  return w.take();
}
}  // namespace

std::string message_json_text(const Message& m) {
  std::pair<size_t, size_t> content;
  return message_json_text(m, content);
}

void write_message_json(JsonWriter& w, const Message& m, bool keep_key_material) {
  write_message(w, m, keep_key_material);
}

void write_message_json_reusing(JsonWriter& w, const Message& m) {
  // Without key material the stored form and the wire form are one text.
  if (const MessageJsonReuse* kept = t_reuse;
      kept && kept->message_ && keeps_text_of(m) && *kept->message_ == m) {
    w.raw(kept->text_);
    return;
  }
  write_message(w, m, true);
}

// Does not call finish, so the message can be one value inside a larger document and the caller
// can read on after it.
Result<Message, JsonError> read_message_json_value(JsonReader& r) {
  Message m;
  BRENVIK_TRY_VOID(read_record(r, "struct Message", kMessageFields,
                               [&](size_t i) { return read_field(r, m, i); }));
  return m;
}

Result<Bytes, TransportError> encode_message_json(const Message& m) {
  std::pair<size_t, size_t> content;
  std::string text = message_json_text(m, content);
  Bytes out(text.begin(), text.end());
  // `text` may be moved only now that `out` holds its bytes. A newly kept message replaces the
  // earlier one; a message with key material is not kept and leaves the earlier one in place.
  if (MessageJsonReuse* kept = t_reuse; kept && keeps_text_of(m)) {
    kept->message_ = m;
    kept->text_ = std::move(text);
    kept->content_ = content;
  }
  return out;
}

// Matches on the content alone, so another message with the same content finds it too. An empty
// result means no match, since a hit holds at least the two quotes. The view points into the
// scope's text and must not outlive the scope or the next encode that is kept.
std::string_view kept_quoted_content(std::string_view content) {
  const MessageJsonReuse* kept = t_reuse;
  if (kept == nullptr || !kept->message_ || kept->message_->content != content) return {};
  const auto [at, end] = kept->content_;
  return std::string_view(kept->text_).substr(at, end - at);
}

namespace {

// A whole input (then only whitespace) into `m`.
JsonStatus read_whole_message(ByteView input, Message& m) {
  JsonReader r(input);
  BRENVIK_TRY_VOID(read_record(r, "struct Message", kMessageFields,
                               [&](size_t i) { return read_field(r, m, i); }));
  return r.finish();
}

}  // namespace

Result<Message, JsonError> read_message_json(ByteView input) {
  Message m;
  auto st = read_whole_message(input, m);
  if (!st.ok()) return Err(std::move(st).error());
  return m;
}

Result<Message, TransportError> decode_message_json(ByteView input) {
  // Read where the result holds it and returned as it is: a Message is
  // large, and every move of it costs.
  Result<Message, TransportError> out = Message();
  // On failure the half-read message is overwritten by the error, so the caller never sees its
  // fields.
  if (auto st = read_whole_message(input, out.value()); !st.ok()) {
    out = Err(
        TransportError::serialization("Failed to deserialize message: " + st.error().to_string()));
  }
  return out;
}

}  // namespace brenvik
