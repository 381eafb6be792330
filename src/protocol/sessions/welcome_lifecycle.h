// The delivery record of one session Welcome (one per peer), the legal moves
// between its states, and its stored form in the "welcome_lifecycles"
// category. The session confirmation state ("session_states") has its value
// codec here too: both records describe the same 1:1 session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message_model/message.h"
#include "protocol/events/event_enums.h"
#include "protocol/records/stored_fields.h"
#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"
#include "util/rfc3339.h"

namespace brenvik {

using FailureReasonCode = WelcomeFailureReason;

struct WelcomeLifecycleRecord {
  Message welcome_message;  // the signed message that carries the Welcome
  std::string peer_id;
  std::string group_id;
  WelcomeLifecycleState state = WelcomeLifecycleState::Created;
  uint32_t attempt = 0;
  uint32_t unreachable_parks = 0;
  std::optional<UnixTime> next_retry_at;
  std::optional<FailureReasonCode> last_reason_code;
  std::optional<std::string> last_transport_error;
  UnixTime created_at;
  UnixTime expires_at;

  bool operator==(const WelcomeLifecycleRecord&) const = default;
};

// Whether `from` may move to `to` (a move to the same state is not asked
// here: it is always a no-op). Nothing leaves Expired.
bool welcome_transition_legal(WelcomeLifecycleState from, WelcomeLifecycleState to);

// The stored object: all eleven keys in their fixed order, absent values as
// null, date-times as RFC 3339 UTC with the shortest exact fraction.
std::string welcome_lifecycle_to_json(const WelcomeLifecycleRecord& r);
// Keys in any order, unknown keys skipped, a repeated key refused; the
// required keys and the value ranges as the writer produces them.
Result<WelcomeLifecycleRecord, JsonError> welcome_lifecycle_from_json(ByteView bytes);

// Confirmation state of a 1:1 session as stored: "\"Pending\"" or
// "\"Confirmed\"". The one-key object form {"Pending":null} reads too.
enum class StoredSessionState : uint8_t { Pending, Confirmed };
std::string_view stored_session_state_name(StoredSessionState s);
std::string session_state_to_json(StoredSessionState s);
Result<StoredSessionState, JsonError> session_state_from_json(ByteView bytes);

// Comparison of two UTC instants field by field (second, then nanosecond).
inline bool utc_before(const UnixTime& a, const UnixTime& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
}
inline bool utc_at_or_before(const UnixTime& a, const UnixTime& b) {
  return !utc_before(b, a);
}
UnixTime utc_from_ns(int64_t unix_ns);
// `t` moved by whole seconds / milliseconds (saturating at the range ends).
UnixTime utc_plus_seconds(UnixTime t, int64_t seconds);
UnixTime utc_plus_ms(UnixTime t, int64_t ms);

}  // namespace brenvik
