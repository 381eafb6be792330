/*
 * Picks how a whole-document snapshot reaches a peer from facts the caller has already gathered,
 * and turns a refusal into its reason code; both functions are pure.
 */
#include "datastore/catch_up.h"

namespace brenvik::datastore {

SnapshotCarrier choose_snapshot_carrier(uint64_t bytes, bool peer_route, bool carriage,
                                        bool in_flight) {
  // Both limits are inclusive: 32,768 bytes still goes inline, even on a group route, and
  // 4,194,304 can still take the media path.
  if (bytes <= kInlineBlobLimit) return SnapshotCarrier::Inline;
  if (!peer_route) return SnapshotCarrier::RefuseGroup;
  if (bytes > kMediaSnapshotLimit) return SnapshotCarrier::RefuseCeiling;
  if (!carriage) return SnapshotCarrier::RefuseCarriage;
  if (in_flight) return SnapshotCarrier::AlreadyCrossing;
  return SnapshotCarrier::Media;
}

std::string_view unsyncable_reason(SnapshotCarrier c) {
  switch (c) {
    case SnapshotCarrier::RefuseGroup:
      return "group_space_has_no_media_path";
    case SnapshotCarrier::RefuseCeiling:
      return "over_record_ceiling";
    case SnapshotCarrier::RefuseCarriage:
      return "peer_cannot_carry_snapshots";
    case SnapshotCarrier::Inline:
    case SnapshotCarrier::AlreadyCrossing:
    case SnapshotCarrier::Media:
      return {};
  }
  return {};
}

}  // namespace brenvik::datastore
