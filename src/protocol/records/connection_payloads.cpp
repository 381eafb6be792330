/*
 * Turns connection request and acceptance payloads into JSON text and back. Each parser walks the
 * body through a field table, whose positions select the case that fills the matching struct
 * member, and the first failing read ends the parse with its JsonError. Key packages have one
 * written form, an array of numbers, but are read from an array, a string or null. The parsers and
 * writers share no state, so the tables, the case numbers and the key names in the writers have to
 * be kept in step by hand.
 */
#include "protocol/records/connection_payloads.h"

#include "util/json_writer.h"

namespace brenvik {

namespace {

// The order matters: the parser's switch works by position, so 0 is sender_name and 3 is
// initial_message. The Defaulted fields are the ones the writer leaves out when they hold no
// value.
constexpr JsonField kRequestFields[] = {{"sender_name", FieldRule::Required},
                                        {"timestamp_ms", FieldRule::Required},
                                        {"key_package", FieldRule::Defaulted},
                                        {"initial_message", FieldRule::Defaulted}};
constexpr JsonField kAcceptedFields[] = {{"accepted_by_name", FieldRule::Required},
                                         {"timestamp_ms", FieldRule::Required},
                                         {"key_package", FieldRule::Defaulted}};

// Peeks at the type first because three forms are accepted. Null gives no key package, while an
// empty array or string gives one that is present but empty.
Result<std::optional<Bytes>, JsonError> read_key_package(JsonReader& r) {
  BRENVIK_TRY(JsonType t, r.peek_type());
  if (t == JsonType::Null) {
    BRENVIK_TRY_VOID(r.read_null());
    return std::optional<Bytes>();
  }
  if (t == JsonType::String) {
    BRENVIK_TRY(std::string s, r.read_string());
    // The string goes to to_bytes as read, with no decoding step here.
    return std::optional<Bytes>(to_bytes(s));
  }
  // Every other type lands here too, so a number or an object fails in read_byte_array and its
  // error goes to the caller.
  BRENVIK_TRY(Bytes b, r.read_byte_array());
  return std::optional<Bytes>(std::move(b));
}

Result<std::optional<std::string>, JsonError> read_optional_text(JsonReader& r) {
  BRENVIK_TRY(bool null, r.peek_null());
  if (null) {
    // Peeking leaves the null in place, so it has to be consumed before the reader can go on to
    // the next field.
    BRENVIK_TRY_VOID(r.read_null());
    return std::optional<std::string>();
  }
  BRENVIK_TRY(std::string s, r.read_string());
  return std::optional<std::string>(std::move(s));
}

// Writes each byte as a decimal number, so the bytes 1 and 255 become [1,255], the array form
// read_key_package takes back.
void write_bytes(JsonWriter& w, const Bytes& b) {
  w.begin_array();
  for (uint8_t v : b) w.u64(v);
  w.end_array();
}

}  // namespace

Result<ConnectionRequestPayload, JsonError> parse_connection_request_payload(
    std::string_view body) {
  return read_whole_record<ConnectionRequestPayload>(
      body, [](JsonReader& r, ConnectionRequestPayload& p) {
        return read_record(r, "struct ConnectionRequestPayload", kRequestFields,
                           [&](size_t i) -> JsonStatus {
                             switch (i) {
                               case 0: {
                                 BRENVIK_TRY(p.sender_name, r.read_string());
                                 return {};
                               }
                               case 1: {
                                 BRENVIK_TRY(p.timestamp_ms, r.read_i64());
                                 return {};
                               }
                               case 2: {
                                 BRENVIK_TRY(p.key_package, read_key_package(r));
                                 return {};
                               }
                               // Stands for position 3, the last in kRequestFields; a field added
                               // to the table needs its own case, or it would be read into
                               // initial_message.
                               default: {
                                 BRENVIK_TRY(p.initial_message, read_optional_text(r));
                                 return {};
                               }
                             }
                           });
      });
}

Result<ConnectionAcceptedPayload, JsonError> parse_connection_accepted_payload(
    std::string_view body) {
  return read_whole_record<ConnectionAcceptedPayload>(
      body, [](JsonReader& r, ConnectionAcceptedPayload& p) {
        return read_record(r, "struct ConnectionAcceptedPayload", kAcceptedFields,
                           [&](size_t i) -> JsonStatus {
                             switch (i) {
                               case 0: {
                                 BRENVIK_TRY(p.accepted_by_name, r.read_string());
                                 return {};
                               }
                               case 1: {
                                 BRENVIK_TRY(p.timestamp_ms, r.read_i64());
                                 return {};
                               }
                               // Position 2, key_package, the last entry of kAcceptedFields.
                               default: {
                                 BRENVIK_TRY(p.key_package, read_key_package(r));
                                 return {};
                               }
                             }
                           });
      });
}

std::string connection_request_json(const ConnectionRequestPayload& p) {
  // Four characters are counted per key package byte, since the widest value, 255, takes three
  // digits and a comma. Escapes in the texts are not counted.
  JsonWriter w(64 + p.sender_name.size() + (p.key_package ? p.key_package->size() * 4 : 0) +
               (p.initial_message ? p.initial_message->size() : 0));
  w.begin_object().key("sender_name").str(p.sender_name).key("timestamp_ms").i64(p.timestamp_ms);
  // An absent value leaves out its key instead of writing null; a present but empty key package is
  // still written, as [].
  if (p.key_package) {
    w.key("key_package");
    write_bytes(w, *p.key_package);
  }
  if (p.initial_message) w.key("initial_message").str(*p.initial_message);
  w.end_object();
  return w.take();
}

std::string connection_accepted_json(const ConnectionAcceptedPayload& p) {
  JsonWriter w(64 + p.accepted_by_name.size() + (p.key_package ? p.key_package->size() * 4 : 0));
  w.begin_object()
      .key("accepted_by_name")
      .str(p.accepted_by_name)
      .key("timestamp_ms")
      .i64(p.timestamp_ms);
  if (p.key_package) {
    w.key("key_package");
    write_bytes(w, *p.key_package);
  }
  w.end_object();
  return w.take();
}

}  // namespace brenvik
