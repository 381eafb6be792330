// The final delivery reports of one giving pass, written before the host
// is given them (category "owed_reports", key "reports-<n>", sealed):
// {"reports":[{"message_id":"…","delivered":true,"latency_ms":N,
// "hop_count":N,"transport":"…","reason":"","retry_count":0},…]}. A launch
// that finds one gives its reports again: a host killed before it had them
// hears each once more, with the same outcome, never not at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/events/protocol_event.h"
#include "reliability/deduplicator.h"
#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik::persist {

struct OwedReport {
  std::string message_id;
  bool delivered = false;
  // MessageDelivered
  uint64_t latency_ms = 0;
  uint32_t hop_count = 0;
  std::string transport;
  // MessageFailed
  std::string reason;
  uint32_t retry_count = 0;

  // The report of a MessageDelivered or MessageFailed event; none for any
  // other event.
  static std::optional<OwedReport> of(const ProtocolEvent& e);
  ProtocolEvent to_event() const;
  bool operator==(const OwedReport&) const = default;
};

struct OwedReportsRecord {
  std::vector<OwedReport> reports;
};

std::string owed_reports_to_json(const OwedReportsRecord& r);
Result<OwedReportsRecord, JsonError> owed_reports_from_json(ByteView bytes);

// What the passes of one tick took in (a text, a group message, a file, a
// read receipt) and the final reports of their files, kept the same way
// until its host has had them (same category, key "given-<n>", sealed),
// with the ids those passes gave: {"events":[<event>,…],"ids":[{"id":"…",
// "seen_at_ms":N},…]}, each event in the JSON form its host is given
// (serialize_event_json). "ids" may be left out (none). A launch that
// finds one gives its events again and knows its ids.
struct GivenEventsRecord {
  std::vector<ProtocolEvent> events;
  std::vector<SeenId> ids;
};

std::string given_events_to_json(std::span<const ProtocolEvent> events,
                                 std::span<const SeenId> ids = {});
// The same record built from lists already written, so that a record that
// grows pass by pass writes each element once: `events` and `ids` hold
// elements appended by the two functions below, comma-separated.
std::string given_record_json(std::string_view events, std::string_view ids);
void append_given_event(std::string& events, const ProtocolEvent& e);
void append_given_id(std::string& ids, const SeenId& id);
Result<GivenEventsRecord, JsonError> given_events_from_json(ByteView bytes);

}  // namespace brenvik::persist
