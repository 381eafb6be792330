// The JSON form of a Message: one compact object, keys in declaration order,
// absent binary content and sub-records left out, an absent reply id written
// as null. The reader accepts the object form (any order, unknown keys
// skipped) and the array form, applies defaults, and checks identifiers as
// soon as they are read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "message_model/errors.h"
#include "message_model/message.h"
#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace brenvik {

// Never writes media key material: a description holding a key or an IV is
// written from its copy without them. Fails only with
// TransportError::Serialization ("Failed to serialize message: ..."), which
// well-formed messages never produce.
Result<Bytes, TransportError> encode_message_json(const Message& message);
// The same text as a string (for callers that embed it).
std::string message_json_text(const Message& message);

// While one of these lives on a thread, the message JSON text the thread
// encodes last with encode_message_json (the wire form) is kept with
// a copy of its message, so that a second writer of the same message on the
// send road (the stored outbox record) copies the text instead of encoding
// it again. A message holding media key material is never kept. Scopes may
// nest: the outermost one holds what is kept, on the stack of the send that
// made it, and nothing of it outlives that scope.
class MessageJsonReuse {
 public:
  MessageJsonReuse();
  ~MessageJsonReuse();
  MessageJsonReuse(const MessageJsonReuse&) = delete;
  MessageJsonReuse& operator=(const MessageJsonReuse&) = delete;

 private:
  friend Result<Bytes, TransportError> encode_message_json(const Message& message);
  friend void write_message_json_reusing(JsonWriter& w, const Message& message);
  friend std::string_view kept_quoted_content(std::string_view content);

  bool outermost_;
  std::optional<Message> message_;
  std::string text_;
  // Where the quoted content lies in text_.
  std::pair<size_t, size_t> content_;
};

// The content as a JSON string (quotes and escapes), cut from the text a
// live MessageJsonReuse keeps, when the kept message's content is `content`
// byte for byte; empty otherwise. A writer of the same content elsewhere on
// the send road (the sent event) copies it instead of escaping it again. The
// view lives as long as the scope and until the thread encodes again.
std::string_view kept_quoted_content(std::string_view content);

// The message object into an open writer. With `keep_key_material` the
// media description is written as held (the stored form of the protocol
// state); without, exactly as encode_message_json writes it.
void write_message_json(JsonWriter& w, const Message& message, bool keep_key_material);
// write_message_json(w, message, true), from the text kept by a live
// MessageJsonReuse when that text is of a message equal to `message` field
// for field (the same text, without encoding it again).
void write_message_json_reusing(JsonWriter& w, const Message& message);
// Reads one message value at the reader's position (object or array form).
Result<Message, JsonError> read_message_json_value(JsonReader& r);

// Reads a whole input (then only whitespace). The error is the JSON reader's,
// with its position; decode_message wraps it.
Result<Message, JsonError> read_message_json(ByteView input);

// read_message_json wrapped as TransportError::Serialization
// ("Failed to deserialize message: " + message with position).
Result<Message, TransportError> decode_message_json(ByteView input);

}  // namespace brenvik
