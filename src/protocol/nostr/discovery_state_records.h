// The two persisted records of the Nostr publication steps: the username
// claim with its owed retractions, and the key-package publication slots.
// Both are compact JSON with their members in a fixed order; both readers
// refuse anything but exactly that shape (storage is hostile input too).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/result.h"

namespace brenvik {

// {"claim":<text or null>,"retracting":[<text>...]}; retracting oldest first.
struct DiscoveryClaimState {
  std::optional<std::string> claim;
  std::vector<std::string> retracting;

  std::string to_json() const;
  static Result<DiscoveryClaimState, std::string> from_json(ByteView stored);
  bool operator==(const DiscoveryClaimState&) const = default;
};

// One slot: a stable id (the "d" tag of its replaceable record) and the id
// of the key package it publishes now.
struct NostrPublicationSlot {
  std::string slot_id;
  std::string package_id;
  bool operator==(const NostrPublicationSlot&) const = default;
};

inline constexpr size_t kPublicationSlotCount = 5;

// [{"slot_id":..,"package_id":..},...]
std::string write_publication_slots(const std::vector<NostrPublicationSlot>& slots);
// At most kPublicationSlotCount entries, both members texts.
Result<std::vector<NostrPublicationSlot>, std::string> read_publication_slots(ByteView stored);

}  // namespace brenvik
