// Quarantine keys by the identity of the changes a blob carries. A blob
// that stopped a run while it was applied must stay refused when a peer
// sends the same changes again in other bytes: another framing, a delta cut
// from another version, blocks merged differently. Updates blobs are keyed
// by their changes' id spans ("ids:" then peer.start-end items); a blob whose
// changes cannot be named cheaply (a snapshot, unreadable framing) keeps
// its byte fingerprint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datastore/sync_record.h"
#include "util/bytes.h"

namespace brenvik::datastore {

// One peer's run of change counters [start, end), as an updates blob's block
// headers name it.
struct ChangeSpan {
  uint64_t peer = 0;
  int64_t start = 0, end = 0;
  bool operator==(const ChangeSpan&) const = default;
};

// The spans of an updates blob's blocks in blob order, adjacent runs of one
// peer joined; an empty list for a snapshot blob; none when the header,
// its checksum or a block's framing does not read. Read once per inbound
// blob: the quarantine key and the import's judgement both come from it.
std::optional<std::vector<ChangeSpan>> read_change_spans(ByteView blob);

// "ids:..." for an updates blob whose block headers read; none otherwise.
std::optional<std::string> change_identity_key(ByteView blob);
// The same key from spans read_change_spans gave; none for an empty list.
std::optional<std::string> change_identity_key(const std::vector<ChangeSpan>& spans);

// Whether a blob with `key` must be refused: the quarantine holds the key,
// or holds a change-identity key that names one of the same changes.
bool quarantine_refuses(const SyncRecord& record, const std::string& key);

}  // namespace brenvik::datastore
