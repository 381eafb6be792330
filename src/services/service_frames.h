// The four service frames and their payloads. A frame is the text content of
// one mesh message: an ASCII marker followed directly by one compact JSON
// object. Writers emit the fields in declared order; readers take the object
// in any key order (or an array of the values in declared order), skip
// unknown keys, refuse a repeated field, and allow only whitespace after the
// value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "message_model/types.h"
#include "services/service_error.h"
#include "util/result.h"

namespace brenvik::services {

inline constexpr std::string_view kServiceFamilyPrefix = "__SVC_";
inline constexpr std::string_view kDiscoveryQueryMarker = "__SVC_DISC_Q__";
inline constexpr std::string_view kDiscoveryResponseMarker = "__SVC_DISC_R__";
inline constexpr std::string_view kRequestMarker = "__SVC_REQ__";
inline constexpr std::string_view kResponseMarker = "__SVC_RESP__";

// Size limits in bytes of UTF-8 text; a value exactly at its limit passes.
// The JSON text after the marker, checked on receipt only.
inline constexpr size_t kMaxFramePayloadBytes = 131072;
// Request and response bodies, and request method names, checked both ways.
inline constexpr size_t kMaxBodyBytes = 65536;
inline constexpr size_t kMaxMethodBytes = 256;
// The hop budget a new discovery query starts with; also the most an arriving
// query is allowed to carry on (a larger value is lowered to this).
inline constexpr uint8_t kInitialRemainingHops = 10;

using Capabilities = std::map<std::string, std::string>;

struct DiscoveryQueryPayload {
  std::string query_id;
  std::string originator;
  std::optional<std::string> service_id;  // absent: every service answers
  uint8_t remaining_hops = kInitialRemainingHops;
  bool operator==(const DiscoveryQueryPayload&) const = default;
};

struct DiscoveryResponsePayload {
  std::string query_id;
  std::string service_id;
  std::string version;
  std::string provider_peer_id;
  Capabilities capabilities;
  uint8_t hop_count = 0;   // of the message that carried the query to the provider
  std::string originator;  // empty: deliver here
  bool operator==(const DiscoveryResponsePayload&) const = default;
};

struct RequestPayload {
  std::string request_id;
  std::string service_id;
  std::string method;
  std::string body;
  bool operator==(const RequestPayload&) const = default;
};

struct ResponsePayload {
  std::string request_id;
  std::string service_id;
  std::string status;  // "ok", "not_found" or "error"
  std::string body;
  bool operator==(const ResponsePayload&) const = default;
};

// A frame the services layer wants sent; the protocol core sends it.
struct OutboundServiceMessage {
  std::string recipient;
  std::string content;  // marker and JSON
  MessagePriority priority = MessagePriority::Medium;
  bool operator==(const OutboundServiceMessage&) const = default;
};

// Whether `status` is exactly one of the three status texts.
bool is_service_status(std::string_view status);

// The complete frames: marker then compact JSON. Every text field must be
// valid UTF-8 (the frame would be unreadable to every peer otherwise); the
// first field that is not fails with Serialization naming it. JSON over the
// receipt bound fails with PayloadTooLarge.
Result<std::string, ServiceError> write_discovery_query_frame(const DiscoveryQueryPayload& p);
Result<std::string, ServiceError> write_discovery_response_frame(const DiscoveryResponsePayload& p);
Result<std::string, ServiceError> write_request_frame(const RequestPayload& p);
Result<std::string, ServiceError> write_response_frame(const ResponsePayload& p);

// The payloads, from the JSON text after the marker (the caller has applied
// the size bound). The error is the reader's text with its position.
Result<DiscoveryQueryPayload, std::string> read_discovery_query(std::string_view json);
Result<DiscoveryResponsePayload, std::string> read_discovery_response(std::string_view json);
Result<RequestPayload, std::string> read_request(std::string_view json);
Result<ResponsePayload, std::string> read_response(std::string_view json);

// A new random version-4 UUID in lowercase hyphenated text.
std::string new_service_uuid();

}  // namespace brenvik::services
