// Quarantine keys by the identity of the changes a blob carries. A blob
// that stopped a run while it was applied must stay refused when a peer
// sends the same changes again in other bytes: another framing, a delta cut
// from another version, blocks merged differently. Updates blobs are keyed
// by their changes' id spans ("ids:" then peer.start-end items); a blob whose
// changes cannot be named cheaply (a snapshot, unreadable framing) keeps
// its byte fingerprint.
#pragma once

#include <optional>
#include <string>

#include "datastore/sync_record.h"
#include "util/bytes.h"

namespace brenvik::datastore {

// "ids:..." for an updates blob whose block headers read; none otherwise.
std::optional<std::string> change_identity_key(ByteView blob);

// Whether a blob with `key` must be refused: the quarantine holds the key,
// or holds a change-identity key that names one of the same changes.
bool quarantine_refuses(const SyncRecord& record, const std::string& key);

}  // namespace brenvik::datastore
