// SyncRecord: a space's replication bookkeeping, kept in the "data_sync"
// category under the space id. Before a blob from a peer is parsed its
// fingerprint is written as in flight and cleared right after; a run that
// dies in between leaves it, and the next blob of the space moves it to the
// quarantine list, whose blobs are refused for good. That breaks the loop of
// a peer resending a blob that crashes this process while it is parsed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace brenvik::datastore {

inline constexpr size_t kQuarantineLimit = 32;

struct SyncRecord {
  std::optional<std::string> in_flight;
  std::vector<std::string> quarantined;  // oldest first, at most kQuarantineLimit
  bool operator==(const SyncRecord&) const = default;
};

// {"in_flight":"..","quarantined":[..]}, absent and empty fields left out.
std::string write_sync_record_json(const SyncRecord& record);
// Either key may be missing and other keys are skipped; the two fields are
// also read as an array in this order. Malformed JSON or a repeated key is
// the empty record: a lost quarantine list only costs a repeated crash.
SyncRecord read_sync_record_json(ByteView json);
// What read_sync_record_json gives for `body`, which is
// write_sync_record_json(record): a record of printable ASCII texts (every
// fingerprint) is copied with the newest kQuarantineLimit entries instead of
// parsed again; any other is parsed.
SyncRecord sync_record_read_back(const SyncRecord& record, std::string_view body);

// Moves a stale in-flight fingerprint into the quarantine list (once; the
// oldest leave above the limit). True when there was one, so the record
// must be written back.
bool quarantine_stale_in_flight(SyncRecord& record);
bool is_quarantined(const SyncRecord& record, const std::string& fingerprint);

}  // namespace brenvik::datastore
