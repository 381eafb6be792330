/*
 * Turns Welcome delivery records and session confirmation states into their stored JSON and back,
 * decides which state moves are allowed, and does the UTC arithmetic behind the session timers.
 * Writing lists the fields by hand, while reading goes through a key table whose positions select
 * the member to fill. A failed read returns the error and no partly filled record. The functions
 * keep no state between calls.
 */
#include "protocol/sessions/welcome_lifecycle.h"

#include <array>
#include <limits>

#include "protocol/records/data_purpose_json.h"
#include "util/json_writer.h"

namespace brenvik {

// A retry runs Created, SendAttempted, Failed, SendAttempted. SendAttempted has no direct way to
// Expired, so schedule_welcome_retry passes through Failed when the tries run out. A move to the
// same state comes out false, so callers must test for that beforehand.
bool welcome_transition_legal(WelcomeLifecycleState from, WelcomeLifecycleState to) {
  using S = WelcomeLifecycleState;
  switch (from) {
    case S::Created:
      return to == S::SendAttempted || to == S::Expired;
    case S::SendAttempted:
      return to == S::Sent || to == S::Failed;
    case S::Sent:
      return to == S::Failed;
    case S::Failed:
      return to == S::Created || to == S::SendAttempted || to == S::Sent || to == S::Expired;
    case S::Expired:
      return false;
  }
  // Reached only by a value outside the enumeration, which then may not move anywhere.
  return false;
}

namespace {

void write_optional_datetime(JsonWriter& w, std::string_view key,
                             const std::optional<UnixTime>& t) {
  if (t)
    w.field_str(key, format_datetime_utc(*t));
  else
    w.field_null(key);
}

// The position of a key here is its case number in welcome_lifecycle_from_json, so a new key or a
// change of order must be made in both.
constexpr std::array<JsonField, 11> kLifecycleFields{{
    {"peer_id", FieldRule::Required},
    {"group_id", FieldRule::Required},
    {"state", FieldRule::Required},
    {"attempt", FieldRule::Required},
    {"unreachable_parks", FieldRule::Defaulted},
    {"welcome_message", FieldRule::Required},
    {"next_retry_at", FieldRule::Defaulted},
    {"last_reason_code", FieldRule::Defaulted},
    {"last_transport_error", FieldRule::Defaulted},
    {"created_at", FieldRule::Required},
    {"expires_at", FieldRule::Required},
}};

// Indexed by the numeric value of StoredSessionState when writing and cast back from the index
// when reading, so the order must follow the enum.
constexpr std::array<std::string_view, 2> kSessionStateNames{"Pending", "Confirmed"};

// On error `out` keeps its earlier value.
template <typename T>
JsonStatus take(Result<T, JsonError> r, T& out) {
  if (!r.ok()) return Err(std::move(r).error());
  out = std::move(r).value();
  return {};
}

}  // namespace

std::string welcome_lifecycle_to_json(const WelcomeLifecycleRecord& r) {
  JsonWriter w(512 + r.welcome_message.content.size());
  w.begin_object();
  w.field_str("peer_id", r.peer_id);
  w.field_str("group_id", r.group_id);
  w.field_str("state", welcome_lifecycle_state_name(r.state));
  w.field_u64("attempt", r.attempt);
  w.field_u64("unreachable_parks", r.unreachable_parks);
  write_message_json_field(w, "welcome_message", r.welcome_message);
  write_optional_datetime(w, "next_retry_at", r.next_retry_at);
  write_failure_reason_code_field(w, "last_reason_code", r.last_reason_code);
  if (r.last_transport_error)
    w.field_str("last_transport_error", *r.last_transport_error);
  else
    w.field_null("last_transport_error");
  w.field_str("created_at", format_datetime_utc(r.created_at));
  w.field_str("expires_at", format_datetime_utc(r.expires_at));
  w.end_object();
  return w.take();
}

Result<WelcomeLifecycleRecord, JsonError> welcome_lifecycle_from_json(ByteView bytes) {
  JsonReader r(bytes);
  WelcomeLifecycleRecord rec;
  BRENVIK_TRY(JsonType type, r.peek_type());
  // Only the object form is a stored lifecycle.
  if (type != JsonType::Object)
    return Err(JsonError{"invalid type: expected struct WelcomeLifecycleRecord"});
  auto st = read_record(r, "struct WelcomeLifecycleRecord", kLifecycleFields,
                        [&](size_t i) -> JsonStatus {
                          switch (i) {
                            case 0:
                              return take(r.read_string(), rec.peer_id);
                            case 1:
                              return take(r.read_string(), rec.group_id);
                            case 2:
                              return take(read_welcome_lifecycle_state(r), rec.state);
                            case 3:
                              return take(r.read_u32(), rec.attempt);
                            case 4:
                              return take(r.read_u32(), rec.unreachable_parks);
                            case 5:
                              return take(read_message_json_field(r), rec.welcome_message);
                            case 6:
                              return take(read_optional_datetime_field(r), rec.next_retry_at);
                            case 7:
                              return take(read_failure_reason_code_field(r), rec.last_reason_code);
                            case 8:
                              return take(r.read_optional_string(), rec.last_transport_error);
                            case 9:
                              return take(read_datetime_field(r), rec.created_at);
                            // Takes position 10, the last key; a key added after it would land
                            // here too unless it gets its own case.
                            default:
                              return take(read_datetime_field(r), rec.expires_at);
                          }
                        });
  if (!st.ok()) return Err(std::move(st).error());
  BRENVIK_TRY_VOID(r.finish());
  return rec;
}

std::string_view stored_session_state_name(StoredSessionState s) {
  return kSessionStateNames[size_t(s)];
}

std::string session_state_to_json(StoredSessionState s) {
  const std::string_view name = stored_session_state_name(s);
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

Result<StoredSessionState, JsonError> session_state_from_json(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(size_t idx, read_unit_enum(r, "enum SessionState", kSessionStateNames));
  BRENVIK_TRY_VOID(r.finish());
  return StoredSessionState(idx);
}

UnixTime utc_from_ns(int64_t ns) {
  int64_t s = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow to keep the nanoseconds
  // positive: -1 ns gives 0 s and -1, which becomes -1 s and 999,999,999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return UnixTime{s, uint32_t(rem)};
}

UnixTime utc_plus_seconds(UnixTime t, int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limit is tested by subtracting from the range end, which cannot overflow for the sign
  // checked, whereas adding first could. A saturated result keeps the nanoseconds of `t`.
  if (seconds > 0 && t.seconds > kMax - seconds) return UnixTime{kMax, t.nanos};
  if (seconds < 0 && t.seconds < kMin - seconds) return UnixTime{kMin, t.nanos};
  return UnixTime{t.seconds + seconds, t.nanos};
}

UnixTime utc_plus_ms(UnixTime t, int64_t ms) {
  UnixTime out = utc_plus_seconds(t, ms / 1000);
  // Quotient and remainder share the sign of ms. Moving 10.2 s by -1500 ms gives 9.2 s, then 200 -
  // 500 = -300 ms, and the borrow makes it 8.7 s. One carry or borrow is enough if t.nanos is
  // below a second.
  int64_t nanos = int64_t(out.nanos) + (ms % 1000) * 1'000'000;
  if (nanos >= 1'000'000'000) {
    out = utc_plus_seconds(out, 1);
    nanos -= 1'000'000'000;
  } else if (nanos < 0) {
    out = utc_plus_seconds(out, -1);
    nanos += 1'000'000'000;
  }
  out.nanos = uint32_t(nanos);
  return out;
}

}  // namespace brenvik
