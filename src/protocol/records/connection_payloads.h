// Bodies of the connection-request signals: the request and the acceptance
// (rejection and cancellation carry none). Each is one JSON value, an object
// (unknown keys skipped) or an array of the values in field order, followed
// only by whitespace. The optional key package is the byte array senders
// write; a text is taken as its bytes, and null counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik {

struct ConnectionRequestPayload {
  std::string sender_name;
  int64_t timestamp_ms = 0;
  std::optional<Bytes> key_package;
  std::optional<std::string> initial_message;
};

struct ConnectionAcceptedPayload {
  std::string accepted_by_name;
  int64_t timestamp_ms = 0;
  std::optional<Bytes> key_package;
};

Result<ConnectionRequestPayload, JsonError> parse_connection_request_payload(std::string_view body);
Result<ConnectionAcceptedPayload, JsonError> parse_connection_accepted_payload(
    std::string_view body);

// The wire forms, keys in their fixed order without spaces; absent optional
// values are left out.
std::string connection_request_json(const ConnectionRequestPayload& p);
std::string connection_accepted_json(const ConnectionAcceptedPayload& p);

}  // namespace brenvik
