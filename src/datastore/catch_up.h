// Catch-up of a peer that lacks part of a document: the updates since its
// version when they are small, else the whole document inline, over the
// media path of a 1:1 session, or not at all (the host is told why).
#pragma once

#include <cstdint>
#include <string_view>

#include "util/bytes.h"

namespace brenvik::datastore {

inline constexpr size_t kInlineBlobLimit = 32'768;        // "delta" and "snap" frames
inline constexpr size_t kMediaSnapshotLimit = 4'194'304;  // a snapshot over the media path
inline constexpr size_t kMaxBlobTextBytes = 43'694;       // base64 of kInlineBlobLimit bytes

// What a document's comparison with a peer's version gives.
struct CatchUp {
  enum class Kind : uint8_t { UpToDate, NeedsSnapshot, Delta };
  Kind kind = Kind::UpToDate;
  Bytes delta;  // Delta only
};

// How a snapshot of `bytes` reaches the peer, tested in this order: inline;
// refused on a group route, over the ceiling, to a peer without carriage;
// already crossing; over the media path.
enum class SnapshotCarrier : uint8_t {
  Inline,
  RefuseGroup,
  RefuseCeiling,
  RefuseCarriage,
  AlreadyCrossing,
  Media,
};
SnapshotCarrier choose_snapshot_carrier(uint64_t bytes, bool peer_route, bool carriage,
                                        bool in_flight);
// The reason code of a refusal ("group_space_has_no_media_path",
// "over_record_ceiling", "peer_cannot_carry_snapshots"); empty otherwise.
std::string_view unsyncable_reason(SnapshotCarrier c);

}  // namespace brenvik::datastore
