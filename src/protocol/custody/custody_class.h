// The custody class a sender asks for when it hands a sealed frame to a
// neighbour to carry. Only replication state a later device can still use
// is worth a custodian's space: document version offers, deltas, snapshots
// and blob removals. Requests (need_snap, need_blob) and attachment chunks
// are answered or refetched by the live exchange, and an ordinary message
// already has its outbox and retries, so none of them asks.
#pragma once

#include <optional>
#include <string_view>

namespace brenvik {

// The class ("data") of the plaintext a sealed frame was made from, or
// none: `plaintext` must be "__DATA_V1__" followed by a JSON object whose
// "v" is the integer 1 and that reads as a sync body of a held kind. Any
// failure on the way means no class.
std::optional<std::string_view> custody_class_of_plaintext(std::string_view plaintext);

}  // namespace brenvik
