// The marks of an event field and the small records only events carry. The
// event kinds themselves are generated from the interface description
// (interface/brenvik_protocol.idl) into protocol/events/event_kinds.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvik {

// One username claim gathered by a resolution.
struct ResolvedClaim {
  std::string address;
  std::string public_key;
  int64_t issued_at_ms = 0;
  bool operator==(const ResolvedClaim&) const = default;
};

// Field marks. A field without marks is printed unchanged in the diagnostic
// form and, when optional, left out of the JSON when absent.
enum FieldFlag : uint16_t {
  // Identifier field: redaction rewrites it (for nested records only their
  // identifier sub-fields: ForwardInfo.original_sender, ReplyContext.sender,
  // member user_id, group summary group_id, claim address and public_key).
  kId = 1 << 0,
  kR = 1 << 1,               // diagnostic: "[REDACTED]" whatever the value
  kU = 1 << 2,               // diagnostic: "<redacted>"
  kContent = 1 << 3,         // diagnostic: "[REDACTED n bytes]"
  kFileData = 1 << 4,        // diagnostic: "[n bytes base64]"
  kDataChars = 1 << 5,       // diagnostic: "[n base64 chars]"
  kPresence = 1 << 6,        // diagnostic: true/false for present/absent (under alt name if given)
  kCount = 1 << 7,           // diagnostic: element count under the alt name
  kSkip = 1 << 8,            // diagnostic: left out
  kNullWhenAbsent = 1 << 9,  // JSON: absent optional written as null (else left out)
};

struct FieldMark {
  constexpr FieldMark() = default;
  constexpr explicit FieldMark(uint16_t f, std::string_view a = {}) : flags(f), alt(a) {}
  uint16_t flags = 0;
  std::string_view alt;  // name for kPresence / kCount
  bool has(uint16_t f) const { return (flags & f) != 0; }
};

}  // namespace brenvik
