/*
 * Turns queued records into the JSON batches that are uploaded, and reads such a batch back far
 * enough to identify it. cut_batches encodes each record with encode_event, groups neighbours of
 * one session up to the byte limit and has cut_one wrap each group in the batch header under a
 * fresh random id. data_json picks the fields for each record kind and collects them in a
 * DataObject, which sorts the keys and leaves out members without a value. Records whose batch got
 * no id are handed back, not lost. read_batch accepts the layout cut_one writes, so the two have
 * to change together.
 */
#include "telemetry/wire.h"

#include "telemetry/decrypt_failure_kind.h"
#include "util/overload.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/uuid.h"

namespace brenvik::telemetry {
namespace {

// In this table and those below, a code is the index of its name, so entries cannot be reordered.
// In kReasonNames, for instance, 7 is poor_signal, and escalation_slot in the session pairer
// relies on the same number.
constexpr std::string_view kTransportNames[] = {"ble", "wifi_direct", "internet", "reticulum",
                                                "nostr"};
constexpr std::string_view kPhaseNames[] = {"score_updated", "selected", "switched", "escalated"};
constexpr std::string_view kReasonNames[] = {
    "initial_selection", "primary_selected",   "primary_success",
    "fallback_success",  "escalation_applied", "current_unavailable",
    "retry_threshold",   "poor_signal",        "congestion",
    "low_ttl",           "low_success_rate"};
constexpr std::string_view kStateNames[] = {"available", "unavailable", "connecting",
                                            "disconnected", "error"};
constexpr std::string_view kContextNames[] = {"send", "receive", "initialize", "session_lookup",
                                              "welcome"};
constexpr std::string_view kOsNames[] = {"ios", "android", "linux", "macos", "windows", "other"};
constexpr std::string_view kBucketTransportNames[] = {"ble", "wifi_direct", "internet", "none"};

template <size_t N>
std::optional<std::string_view> name_of(const std::string_view (&names)[N], uint64_t code) {
  // A code past the end of the table, such as kNoTransport, has no name; the caller then leaves
  // the key out, writes null or puts in a fallback.
  if (code < N) return names[code];
  return std::nullopt;
}

int64_t clamp_i(int64_t v, int64_t lo, int64_t hi) {
  return std::min(std::max(v, lo), hi);
}
// Values out of range stop at the limit instead of wrapping: 70000 becomes 32767, where a plain
// cast to 16 bits would give 4464.
int64_t sat_i16(int64_t v) {
  return clamp_i(v, INT16_MIN, INT16_MAX);
}
int64_t sat_i32(int64_t v) {
  return clamp_i(v, INT32_MIN, INT32_MAX);
}
// The type stays unsigned, but the result fits a signed 32-bit field: anything above 2147483647
// becomes 2147483647.
uint64_t sat_u32_into_i32(uint64_t v) {
  return std::min<uint64_t>(v, INT32_MAX);
}

// One JSON object whose members are written sorted by key, with members
// holding null left out (nulls inside arrays are written by their builder).
class DataObject {
 public:
  void integer(std::string_view key, int64_t v) {
    std::string t;
    json_append_i64(t, v);
    members_.emplace_back(key, std::move(t));
  }
  void unsigned_(std::string_view key, uint64_t v) {
    std::string t;
    json_append_u64(t, v);
    members_.emplace_back(key, std::move(t));
  }
  // A missing value is stored as a member without text, which write then skips, so callers can
  // pass the result of name_of straight in.
  void text(std::string_view key, std::optional<std::string_view> v) {
    if (!v) return members_.emplace_back(key, std::nullopt), void();
    std::string t;
    json_append_string(t, *v);
    members_.emplace_back(key, std::move(t));
  }
  void boolean(std::string_view key, bool v) { members_.emplace_back(key, v ? "true" : "false"); }
  void number(std::string_view key, std::optional<double> v) {
    members_.emplace_back(key, float_text(v));
  }
  // The text goes into the output verbatim, so it must already be a complete JSON value, such as
  // the result of str or scores_json.
  void raw(std::string_view key, std::string json) { members_.emplace_back(key, std::move(json)); }

  // f32-narrowed shortest form, or null for a non-finite value.
  static std::optional<std::string> float_text(std::optional<double> v) {
    if (!v) return std::nullopt;
    // Narrowing to float and widening again changes most decimals slightly: 0.1 is passed on as
    // the double 0.10000000149011612.
    const float f = static_cast<float>(*v);
    if (!std::isfinite(f)) return std::nullopt;
    std::string t;
    json_append_f64(t, static_cast<double>(f));
    return t;
  }

  void write(std::string& out) {
    // Sorting here lets callers add members in whatever order reads best. Duplicate keys are not
    // merged, so a key must be added once per object.
    std::stable_sort(members_.begin(), members_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : members_) {
      // Commas follow what has been written, not the position in the list; otherwise a skipped
      // first member would leave a leading comma.
      if (!value) continue;
      if (!first) out.push_back(',');
      first = false;
      json_append_string(out, key);
      out.push_back(':');
      out += *value;
    }
    out.push_back('}');
  }
  std::string str() {
    std::string out;
    out.reserve(128);
    write(out);
    return out;
  }

 private:
  // The keys are views and are not copied, so the characters behind them must outlive the object.
  // The callers here pass string literals and entries of static tables.
  std::vector<std::pair<std::string_view, std::optional<std::string>>> members_;
};

std::string scores_json(const std::vector<TransportScores>& scores) {
  std::string out = "[";
  for (size_t i = 0; i < scores.size(); ++i) {
    if (i) out.push_back(',');
    const TransportScores& s = scores[i];
    // Inside an array a non-finite score stays as null.
    std::string obj = "{";
    // The keys are listed in sorted order by hand, with transport after total, to match what
    // DataObject::write produces. Because transport always follows, each score can end with a
    // comma.
    const std::pair<std::string_view, double> values[] = {
        {"bandwidth", s.bandwidth}, {"congestion", s.congestion},
        {"energy", s.energy},       {"load", s.load},
        {"proximity", s.proximity}, {"reliability", s.reliability},
        {"signal", s.signal},       {"total", s.total}};
    for (const auto& [key, v] : values) {
      json_append_string(obj, key);
      obj.push_back(':');
      obj += DataObject::float_text(v).value_or("null");
      obj.push_back(',');
    }
    json_append_string(obj, "transport");
    obj.push_back(':');
    auto t = name_of(kTransportNames, s.transport);
    if (t) {
      json_append_string(obj, *t);
    } else {
      obj += "null";
    }
    obj.push_back('}');
    out += obj;
  }
  out.push_back(']');
  return out;
}

// Builds the data object of one record. std::visit needs a handler for each alternative, so a new
// kind in RecordBody does not compile until it gets one here. Integers are capped to the width of
// their field, 16 or 32 bits, before they are written.
std::string data_json(const RecordBody& body) {
  DataObject d;
  std::visit(
      Overload{
          [&](const MessageDelivered& r) {
            d.integer("hop_count", sat_i16(r.hop_count));
            d.integer("latency_ms", sat_i32(r.latency_ms));
            d.text("transport", name_of(kTransportNames, r.transport));
          },
          [&](const MessageFailed& r) {
            d.text("reason", r.reason);
            d.integer("retry_count", sat_i16(r.retry_count));
          },
          [&](const MessageDeferred& r) {
            d.text("reason", r.reason);
            d.integer("retry_count", sat_i16(r.retry_count));
          },
          [&](const MessageRelayed& r) {
            d.integer("hop_count", sat_i16(r.hop_count));
            d.integer("remaining_ttl", sat_i16(r.remaining_ttl));
          },
          [&](const RelayPromoted& r) {
            // An unknown battery level leaves the key out; writing 0 instead would read as an
            // empty battery.
            if (r.battery_level) d.integer("battery_level", sat_i16(*r.battery_level));
            d.integer("connection_count", sat_i16(r.connection_count));
          },
          [&](const RelayDemoted& r) { d.text("reason", r.reason); },
          [&](const RelayDemotedBattery& r) {
            d.integer("battery_level", sat_i16(r.battery_level));
            d.integer("min_required", sat_i16(r.min_required));
          },
          [&](const RoutingDecision& r) {
            // A transport or reason code without a name drops its key, whereas an unknown phase
            // becomes score_updated, so phase is present whatever the code.
            d.text("from", name_of(kTransportNames, r.from));
            d.text("phase", name_of(kPhaseNames, r.phase).value_or("score_updated"));
            d.text("reason_code", name_of(kReasonNames, r.reason_code));
            // A record without a score list has no scores key, while a list with no entries is
            // written as [].
            if (r.scores) d.raw("scores", scores_json(*r.scores));
            d.text("to", name_of(kTransportNames, r.to));
            d.number("winning_score", r.winning_score);
          },
          [&](const TransportStateChanged& r) {
            d.text("current", name_of(kStateNames, r.current));
            d.text("previous", name_of(kStateNames, r.previous));
            d.text("transport", name_of(kTransportNames, r.transport));
          },
          [&](const CapabilityChanged& r) {
            if (r.battery_level) d.integer("battery_level", sat_i16(*r.battery_level));
            d.integer("changed_fields", sat_i16(r.changed_fields));
            d.boolean("is_charging", r.is_charging);
            d.text("relay_role", r.relay ? "relay" : "regular");
          },
          [&](const DecryptionFailed& r) {
            d.text("context", name_of(kContextNames, r.context));
            // A code that matches no failure kind gives an empty optional, and the failure_kind
            // key is left out.
            const auto kind = decrypt_failure_kind_from_code(r.failure_kind);
            d.text("failure_kind",
                   kind ? std::optional(decrypt_failure_kind_name(*kind)) : std::nullopt);
          },
          [&](const SessionMissing& r) { d.text("context", name_of(kContextNames, r.context)); },
          [&](const MetricsBucket& b) {
            // Written at full width, unlike the counters below: a signed 32-bit field holds less
            // than 25 days of milliseconds.
            d.integer("bucket_start_ms", b.bucket_start_ms);
            d.integer("bucket_duration_s", sat_i16(b.bucket_duration_s));
            d.number("neighbor_count_avg", b.neighbor_count_avg);
            d.integer("neighbor_count_max", sat_i32(b.neighbor_count_max));
            d.integer("neighbor_count_p50", sat_i32(b.neighbor_count_p50));
            d.number("ack_pending_avg", b.ack_pending_avg);
            d.integer("ack_pending_max", sat_i32(b.ack_pending_max));
            d.number("retry_queue_total_avg", b.retry_queue_total_avg);
            d.integer("retry_queue_total_max", sat_i32(b.retry_queue_total_max));
            d.integer("retry_queue_critical_count_max", sat_i32(b.retry_queue_critical_count_max));
            DataObject times;
            // Zero times are written too, so all four transport keys are present in a bucket. The
            // index is the bucket transport index, in which 3 is none, not the transport code used
            // by other records.
            for (size_t i = 0; i < 4; ++i)
              times.unsigned_(kBucketTransportNames[i], sat_u32_into_i32(b.transport_time_ms[i]));
            d.raw("transport_time_ms", times.str());
            d.integer("is_local_relay_duration_s", sat_i32(b.is_local_relay_duration_s));
            d.text(
                "current_transport_at_bucket_end",
                name_of(kBucketTransportNames, b.current_transport_at_bucket_end).value_or("none"));
            d.unsigned_("sends_attempted_sum", sat_u32_into_i32(b.sends_attempted_sum));
            d.unsigned_("sends_succeeded_sum", sat_u32_into_i32(b.sends_succeeded_sum));
            d.unsigned_("sends_failed_sum", sat_u32_into_i32(b.sends_failed_sum));
            d.integer("bytes_sent_sum", 0);
            d.integer("bytes_received_sum", 0);
          },
          [&](const SessionSummary& s) {
            // This order is that of SessionSummary::escalations and escalation_slot, not that of
            // kReasonNames. Changing it alone would put counts under the wrong names.
            static constexpr std::string_view kReasons[] = {
                "poor_signal", "low_success_rate", "retry_threshold",
                "congestion",  "low_ttl",          "current_unavailable"};
            DataObject reasons;
            uint64_t sum = 0;
            for (size_t i = 0; i < 6; ++i) {
              reasons.unsigned_(kReasons[i], sat_u32_into_i32(s.escalations[i]));
              // The total adds the uncapped counts and saturates, then gets its own 32-bit cap
              // below. Counts of 2, 0, 1, 0, 0, 0 give routing_escalations 3, with the four zeros
              // still listed by name.
              sum = s.escalations[i] > UINT64_MAX - sum ? UINT64_MAX : sum + s.escalations[i];
            }
            d.integer("session_duration_s", sat_i32(s.session_duration_s));
            d.unsigned_("routing_switches", sat_u32_into_i32(s.routing_switches));
            d.unsigned_("routing_escalations", sat_u32_into_i32(sum));
            d.raw("escalation_reasons", reasons.str());
            // No finished latency measurement means no key, which keeps it apart from a measured
            // median of 0 ms.
            if (s.mls_ready_latency_p50_ms)
              d.unsigned_("mls_session_ready_latency_p50_ms",
                          sat_u32_into_i32(*s.mls_ready_latency_p50_ms));
            d.unsigned_("mls_encryption_used_count", sat_u32_into_i32(s.mls_encryption_used_count));
          },
      },
      body);
  return d.str();
}

// Writes the three members in a fixed order and inserts data unescaped, so data must be a finished
// JSON object.
void append_event(std::string& out, const QueuedRecord& record, const std::string& data) {
  out += "{\"type\":";
  json_append_string(out, record_type_name(record.body));
  out += ",\"ts_ms\":";
  json_append_i64(out, record.ts_ms);
  out += ",\"data\":";
  out += data;
  out.push_back('}');
}

// The record stays beside its encoded text so that it can be handed back if its batch gets no id.
struct OpenEvent {
  std::string json;
  QueuedRecord record;
};

std::optional<QueuedBatch> cut_one(std::vector<OpenEvent>& events, const SessionId& session,
                                   const BatchHeader& header, int64_t cut_ms,
                                   RandomSource& random) {
  // The id is drawn before anything else, so when the random source fails the events are untouched
  // and the caller can still move their records out.
  auto id = draw_uuid_v4(random);
  if (!id.ok()) return std::nullopt;
  QueuedBatch b;
  b.batch_id = id.value();
  b.cut_ms = cut_ms;
  b.events = static_cast<uint32_t>(std::min<size_t>(events.size(), UINT32_MAX));
  const std::string batch_id = uuid_text(b.batch_id);
  const std::string session_id = uuid_text(session);
  if (header.debug_logging) {
    for (const OpenEvent& e : events) {
      BRENVIK_LOG(LogLevel::Debug, kPipeLogTarget, {"message", "telemetry wire event"},
                  {"batch_id", batch_id}, {"session_id", session_id},
                  {"event_type", record_type_name(e.record.body)}, {"ts_ms", e.record.ts_ms},
                  {"data", LogValue::display(e.json)});
    }
  }
  std::string& out = b.document;
  out.reserve(128);
  out += "{\"batch_id\":";
  json_append_string(out, batch_id);
  out += ",\"session_id\":";
  json_append_string(out, session_id);
  // Without a device id the key is absent, not null; read_batch lists device_id as optional for
  // this reason.
  if (header.device_id) {
    out += ",\"device_id\":";
    json_append_string(out, *header.device_id);
  }
  out += ",\"wire_version\":";
  json_append_u64(out, kWireVersion);
  out += ",\"app_version\":";
  json_append_string(out, header.app_version);
  out += ",\"os\":";
  json_append_string(out, os_name(header.os));
  out += ",\"os_major\":";
  json_append_u64(out, header.os_major);
  out += ",\"sdk_version\":";
  json_append_string(out, kSdkVersion);
  out += ",\"events\":[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) out.push_back(',');
    out += events[i].json;
  }
  out += "]}";
  return b;
}

}  // namespace

std::string_view os_name(uint8_t os) {
  // Unknown codes become other, so the os member of a batch and the user agent have a name for any
  // value.
  return name_of(kOsNames, os).value_or("other");
}

std::string encode_event(const QueuedRecord& record) {
  std::string out;
  out.reserve(128);
  append_event(out, record, data_json(record.body));
  return out;
}

CutResult cut_batches(std::vector<QueuedRecord> records, const BatchHeader& header,
                      uint64_t max_batch_bytes, int64_t cut_ms, RandomSource& random) {
  CutResult result;
  std::vector<OpenEvent> open;
  SessionId session{};
  uint64_t open_bytes = 0;
  // Ends the open group and does nothing when it is empty. It reads session by reference, so it
  // has to run before session takes the next record's id. A group that gets no id goes to
  // unbatched in its original order; the next group draws again and may succeed.
  auto close = [&] {
    if (open.empty()) return;
    if (auto b = cut_one(open, session, header, cut_ms, random)) {
      result.batches.push_back(std::move(*b));
    } else {
      for (OpenEvent& e : open) result.unbatched.push_back(std::move(e.record));
    }
    open.clear();
    open_bytes = 0;
  };
  for (QueuedRecord& r : records) {
    std::string json = encode_event(r);
    const uint64_t len = json.size();
    // The limit is tested only when the group already holds something, so an event too large for
    // it still gets a batch of its own. If the overhead leaves 700 bytes, events of 400 and 300
    // bytes share a batch, and a further event starts the next one.
    if (!open.empty() &&
        (r.session != session || kBatchOverheadBytes + open_bytes + len > max_batch_bytes)) {
      close();
    }
    // Taken from the first record of a group; the test above then keeps records of other sessions
    // out of it.
    if (open.empty()) session = r.session;
    open_bytes += len;
    open.push_back(OpenEvent{std::move(json), std::move(r)});
  }
  // The last group has no following record to close it.
  close();
  return result;
}

// Goes through the whole document but keeps just the batch id and the number of events; the other
// header members are read for their type and discarded. The callback gets a field's index in
// kFields, so the case numbers below must follow the order of that table.
Result<BatchInfo, std::string> read_batch(std::string_view document) {
  JsonReader r(document);
  static constexpr JsonField kFields[] = {
      {"batch_id", FieldRule::Required},    {"session_id", FieldRule::Required},
      {"device_id", FieldRule::Optional},   {"wire_version", FieldRule::Required},
      {"app_version", FieldRule::Required}, {"os", FieldRule::Required},
      {"os_major", FieldRule::Required},    {"sdk_version", FieldRule::Required},
      {"events", FieldRule::Required}};
  static constexpr JsonField kEventFields[] = {
      {"type", FieldRule::Required}, {"ts_ms", FieldRule::Required}, {"data", FieldRule::Required}};
  BatchInfo info;
  auto read_uuid = [&](std::array<uint8_t, 16>* out) -> JsonStatus {
    BRENVIK_TRY(std::string text, r.read_string());
    auto u = Uuid::parse(text);
    if (!u.ok())
      return Err(JsonError{"invalid UUID: " + std::string(uuid_error_message(u.error()))});
    // A null out means the text must parse as a UUID but is not kept, as for session_id.
    if (out) *out = u.value().bytes;
    return {};
  };
  auto st = read_record(r, "struct Batch", kFields, [&](size_t i) -> JsonStatus {
    switch (i) {
      case 0:
        return read_uuid(&info.batch_id);
      case 1:
        return read_uuid(nullptr);
      case 2: {
        BRENVIK_TRY(auto d, r.read_optional_string());
        (void)d;
        return {};
      }
      case 3: {
        BRENVIK_TRY(uint8_t v, r.read_u8());
        (void)v;
        return {};
      }
      case 4:
      case 7: {
        BRENVIK_TRY(std::string s, r.read_string());
        return {};
      }
      case 5: {
        // These names must match kOsNames, from which cut_one takes the os member through os_name.
        static constexpr std::string_view kOs[] = {"ios",   "android", "linux",
                                                   "macos", "windows", "other"};
        BRENVIK_TRY(size_t os, read_unit_enum(r, "enum TelemetryOs", kOs));
        (void)os;
        return {};
      }
      case 6: {
        BRENVIK_TRY(uint16_t v, r.read_u16());
        (void)v;
        return {};
      }
      case 8: {
        BRENVIK_TRY_VOID(r.begin_array());
        for (;;) {
          BRENVIK_TRY(bool more, r.next_element());
          if (!more) break;
          BRENVIK_TRY_VOID(
              read_record(r, "struct RawEvent", kEventFields, [&](size_t j) -> JsonStatus {
                switch (j) {
                  case 0: {
                    BRENVIK_TRY(std::string t, r.read_string());
                    return {};
                  }
                  case 1: {
                    BRENVIK_TRY(int64_t ts, r.read_i64());
                    (void)ts;
                    return {};
                  }
                  // The data value is skipped without a look at its members, so reading a batch
                  // does not depend on the record kinds.
                  default:
                    return r.skip_value();
                }
              }));
          // Counted after the event has been read through; an empty array leaves the count as it
          // was.
          ++info.events;
        }
        return {};
      }
    }
    return {};
  });
  // finish is called only if the record was read without error, so an earlier error is the one
  // reported.
  if (st.ok()) st = r.finish();
  if (!st.ok()) return Err(st.error().to_string());
  return info;
}

}  // namespace brenvik::telemetry
