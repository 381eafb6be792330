/*
 * Turns a sync record into JSON and back, and moves a stale in-flight fingerprint into its
 * quarantine list. Reading runs read_record over a JsonReader and folds any error into the empty
 * record, so a caller can't tell a bad body from an empty one. The list has its newest entry last,
 * and reading, reading back and quarantining each cut it from the front.
 * quarantine_stale_in_flight changes only the record in memory; nothing here stores it.
 */
#include "datastore/sync_record.h"

#include <algorithm>

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace brenvik::datastore {

std::string write_sync_record_json(const SyncRecord& record) {
  std::string out = "{";
  if (record.in_flight) {
    out += "\"in_flight\":";
    json_append_string(out, *record.in_flight);
  }
  if (!record.quarantined.empty()) {
    // A comma is due only when in_flight was written before this field; an empty record comes out
    // as {}.
    if (record.in_flight) out += ',';
    out += "\"quarantined\":[";
    for (size_t i = 0; i < record.quarantined.size(); ++i) {
      if (i) out += ',';
      json_append_string(out, record.quarantined[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

namespace {

Result<std::vector<std::string>, JsonError> read_string_list(JsonReader& r) {
  std::vector<std::string> out;
  if (auto s = r.begin_array(); !s.ok()) return Err(std::move(s).error());
  while (true) {
    auto more = r.next_element();
    if (!more.ok()) return Err(std::move(more).error());
    if (!*more) break;
    BRENVIK_TRY(std::string item, r.read_string());
    out.push_back(std::move(item));
  }
  return out;
}

Result<SyncRecord, JsonError> read_record(JsonReader& r) {
  SyncRecord rec;
  BRENVIK_TRY(JsonType type, r.peek_type());
  if (type == JsonType::Array) {
    if (auto s = r.begin_array(); !s.ok()) return Err(std::move(s).error());
    // In the array form the position names the field: 0 is in_flight, 1 is the list. The array may
    // stop after either or be empty, which leaves the rest at its defaults, but a third element is
    // an error.
    for (int field = 0;; ++field) {
      BRENVIK_TRY(bool more, r.next_element());
      if (!more) break;
      if (field == 0) {
        BRENVIK_TRY(rec.in_flight, r.read_optional_string());
      } else if (field == 1) {
        BRENVIK_TRY(rec.quarantined, read_string_list(r));
      } else {
        return Err(r.error("trailing elements"));
      }
    }
    return rec;
  }
  if (auto s = r.begin_object(); !s.ok()) return Err(std::move(s).error());
  bool seen_in_flight = false, seen_quarantined = false;
  while (true) {
    std::string_view key_view;
    BRENVIK_TRY(bool more, r.next_key(key_view));
    if (!more) break;
    const std::string key(key_view);
    if (key == "in_flight") {
      // exchange returns the old flag while setting it, so a second key fails even when the first
      // one held null.
      if (std::exchange(seen_in_flight, true)) return Err(r.error("duplicate field `in_flight`"));
      BRENVIK_TRY(rec.in_flight, r.read_optional_string());
    } else if (key == "quarantined") {
      if (std::exchange(seen_quarantined, true))
        return Err(r.error("duplicate field `quarantined`"));
      BRENVIK_TRY(rec.quarantined, read_string_list(r));
    } else if (auto s = r.skip_value(); !s.ok()) {
      return Err(std::move(s).error());
    }
  }
  return rec;
}

}  // namespace

SyncRecord read_sync_record_json(ByteView json) {
  JsonReader r(json);
  auto rec = read_record(r);
  // finish is checked as well, because read_record stops at the end of the record and would not
  // notice text after it.
  if (!rec.ok() || !r.finish().ok()) return {};
  SyncRecord out = std::move(rec).value();
  // A record written elsewhere may hold more than this device keeps.
  if (out.quarantined.size() > kQuarantineLimit)
    out.quarantined.erase(out.quarantined.begin(),
                          out.quarantined.end() - ptrdiff_t(kQuarantineLimit));
  return out;
}

SyncRecord sync_record_read_back(const SyncRecord& record, std::string_view body) {
  auto printable = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  };
  // One character outside 0x20 to 0x7E in any text sends the whole record through the parser; the
  // shortcut covers only texts taken to survive writing and parsing unchanged.
  if ((record.in_flight && !printable(*record.in_flight)) ||
      !std::all_of(record.quarantined.begin(), record.quarantined.end(), printable))
    return read_sync_record_json(as_bytes(body));
  SyncRecord out;
  out.in_flight = record.in_flight;
  const size_t n = record.quarantined.size();
  // With 40 entries and a limit of 32 the first 8 are skipped, the same cut the parsing path
  // makes.
  const size_t skip = n > kQuarantineLimit ? n - kQuarantineLimit : 0;
  out.quarantined.assign(record.quarantined.begin() + ptrdiff_t(skip), record.quarantined.end());
  return out;
}

bool quarantine_stale_in_flight(SyncRecord& record) {
  if (!record.in_flight) return false;
  std::string stale = std::move(*record.in_flight);
  record.in_flight.reset();
  // A fingerprint already listed keeps its old place, yet in_flight is cleared and true is
  // returned all the same, since the record did change.
  if (!is_quarantined(record, stale)) {
    record.quarantined.push_back(std::move(stale));
    while (record.quarantined.size() > kQuarantineLimit)
      record.quarantined.erase(record.quarantined.begin());
  }
  return true;
}

bool is_quarantined(const SyncRecord& record, const std::string& fingerprint) {
  return std::find(record.quarantined.begin(), record.quarantined.end(), fingerprint) !=
         record.quarantined.end();
}

}  // namespace brenvik::datastore
