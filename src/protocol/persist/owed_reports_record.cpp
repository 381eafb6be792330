/*
 * Converts two kinds of host-bound records to JSON and back: the final delivery reports of a pass,
 * and the events and message ids a tick gave. Reports go through the JsonRecord field tables,
 * which serve both writing and reading, while OwedReport::of and to_event translate between a
 * report and the ProtocolEvent it came from. Given events are built as text instead: elements are
 * appended to comma-separated lists, then wrapped once by given_record_json. Their reader is
 * written by hand and expects the order that wrapper produces, so the two must change together.
 */
#include "protocol/persist/owed_reports_record.h"

#include <limits>

#include "protocol/events/event_json.h"
#include "protocol/events/kept_event_json.h"
#include "util/json_record.h"
#include "util/json_writer.h"

namespace brenvik {

// Pairs each stored key with its member. The strings are the spelling on disk, so renaming one
// changes which existing records can still be read.
template <>
struct JsonRecord<persist::OwedReport> {
  using R = persist::OwedReport;
  static constexpr std::string_view kName = "struct OwedReport";
  static constexpr auto fields() {
    return std::tuple{
        json_field("message_id", &R::message_id),   json_field("delivered", &R::delivered),
        json_field("latency_ms", &R::latency_ms),   json_field("hop_count", &R::hop_count),
        json_field("transport", &R::transport),     json_field("reason", &R::reason),
        json_field("retry_count", &R::retry_count),
    };
  }
};

template <>
struct JsonRecord<persist::OwedReportsRecord> {
  using R = persist::OwedReportsRecord;
  static constexpr std::string_view kName = "struct OwedReports";
  static constexpr auto fields() {
    return std::tuple{
        json_field("reports", &R::reports, json_array(JsonRecordCodec<persist::OwedReport>{})),
    };
  }
};

namespace persist {

// Both initialisers are positional and follow the member order of OwedReport, so a member added or
// moved there must be matched here. The fields of the other outcome stay at zero or empty.
std::optional<OwedReport> OwedReport::of(const ProtocolEvent& e) {
  if (const auto* d = e.get_if<event::MessageDelivered>())
    return OwedReport{d->message_id, true, d->latency_ms, d->hop_count, d->transport, {}, 0};
  if (const auto* f = e.get_if<event::MessageFailed>())
    return OwedReport{f->message_id, false, 0, 0, {}, f->reason, f->retry_count};
  return std::nullopt;
}

ProtocolEvent OwedReport::to_event() const {
  if (delivered) {
    // The stored count is 32 bits wide but the event holds 8, so it is clamped before the cast:
    // 300 becomes 255, where a bare cast would wrap to 44.
    const uint8_t hops =
        uint8_t(std::min<uint32_t>(hop_count, std::numeric_limits<uint8_t>::max()));
    return ProtocolEvent(event::MessageDelivered{message_id, latency_ms, hops, transport});
  }
  return ProtocolEvent(event::MessageFailed{message_id, reason, retry_count});
}

std::string owed_reports_to_json(const OwedReportsRecord& r) {
  JsonWriter w(64 + 160 * r.reports.size());
  write_json_record(w, r);
  return w.take();
}

Result<OwedReportsRecord, JsonError> owed_reports_from_json(ByteView bytes) {
  JsonReader r(bytes);
  // Parsing the record stops at its closing brace; finish() then refuses text after it.
  BRENVIK_TRY(OwedReportsRecord rec, read_json_record<OwedReportsRecord>(r));
  BRENVIK_TRY_VOID(r.finish());
  return rec;
}

void append_given_event(std::string& events, const ProtocolEvent& e) {
  // The separator goes before an element, and only when the list already has one, so the list is
  // the inside of a JSON array without brackets: "" becomes {a}, then {a},{b}.
  if (!events.empty()) events += ',';
  JsonWriter w(512);
  encode_event_json(w, e);
  events += w.take();
}

void append_given_id(std::string& ids, const SeenId& id) {
  if (!ids.empty()) ids += ',';
  JsonWriter w(64);
  w.begin_object();
  w.field_str("id", id.id);
  w.field_i64("seen_at_ms", id.seen_at_ms);
  w.end_object();
  ids += w.take();
}

std::string given_record_json(std::string_view events, std::string_view ids) {
  std::string out;
  // The fixed text comes to 22 characters at most (11 to open "events", 8 to open "ids", 3 closing
  // marks), so 24 spares a second allocation.
  out.reserve(events.size() + ids.size() + 24);
  out += "{\"events\":[";
  out += events;
  out += ']';
  // An empty list leaves the key out altogether, which given_events_from_json reads back as no
  // ids.
  if (!ids.empty()) {
    out += ",\"ids\":[";
    out += ids;
    out += ']';
  }
  out += '}';
  return out;
}

std::string given_events_to_json(std::span<const ProtocolEvent> events,
                                 std::span<const SeenId> ids) {
  std::string event_list, id_list;
  for (const ProtocolEvent& e : events) append_given_event(event_list, e);
  for (const SeenId& id : ids) append_given_id(id_list, id);
  return given_record_json(event_list, id_list);
}

namespace {

Result<SeenId, JsonError> read_seen_id(JsonReader& r) {
  SeenId id;
  bool has_id = false, has_seen = false;
  BRENVIK_TRY_VOID(r.begin_object());
  std::string_view key;
  for (;;) {
    BRENVIK_TRY(bool more, r.next_key(key));
    if (!more) break;
    // A repeated key fails this test because its flag is already set, and falls through to the
    // duplicate branch below. The two keys may come in either order.
    if (key == "id" && !has_id) {
      BRENVIK_TRY(id.id, r.read_string());
      has_id = true;
    } else if (key == "seen_at_ms" && !has_seen) {
      BRENVIK_TRY(id.seen_at_ms, r.read_i64());
      has_seen = true;
    } else if (key == "id" || key == "seen_at_ms") {
      return Err(r.duplicate_field(key));
    } else {
      return Err(r.error("unknown field `" + std::string(key) + "`"));
    }
  }
  if (!has_id) return Err(r.missing_field("id"));
  if (!has_seen) return Err(r.missing_field("seen_at_ms"));
  return id;
}

}  // namespace

Result<GivenEventsRecord, JsonError> given_events_from_json(ByteView bytes) {
  JsonReader r(bytes);
  GivenEventsRecord rec;
  BRENVIK_TRY_VOID(r.begin_object());
  std::string_view key;
  BRENVIK_TRY(bool more, r.next_key(key, "events"));
  // "events" must be the first key: an empty object and one that starts with "ids" are both
  // refused as missing it.
  if (!more || key != "events") return Err(r.missing_field("events"));
  BRENVIK_TRY_VOID(r.begin_array());
  for (;;) {
    BRENVIK_TRY(bool element, r.next_element());
    if (!element) break;
    BRENVIK_TRY(ProtocolEvent e, read_kept_event_json(r));
    rec.events.push_back(std::move(e));
  }
  // `extra` says whether a key is waiting to be dealt with. After an "ids" array it is overwritten
  // by the next lookup, so the one check below catches an unknown second key as well as anything
  // that follows "ids", a second "ids" included.
  BRENVIK_TRY(bool extra, r.next_key(key, "ids"));
  if (extra && key == "ids") {
    BRENVIK_TRY_VOID(r.begin_array());
    for (;;) {
      BRENVIK_TRY(bool element, r.next_element());
      if (!element) break;
      BRENVIK_TRY(SeenId id, read_seen_id(r));
      rec.ids.push_back(std::move(id));
    }
    BRENVIK_TRY(extra, r.next_key(key));
  }
  if (extra) return Err(r.error("unknown field `" + std::string(key) + "`"));
  BRENVIK_TRY_VOID(r.finish());
  return rec;
}

}  // namespace persist
}  // namespace brenvik
