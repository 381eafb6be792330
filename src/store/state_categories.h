// The categories of the protocol-state storage, written once: each name, its
// code (its place in the table), and whether its records hold values that
// must never reach the storage in the clear. The sealing layer, the file
// stores' survey and every reader and writer of a category take names and
// the sealing rule from here; both are stored, so neither may change.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brenvik::store {

struct StateCategory {
  std::string_view name;
  bool sealed;
};

namespace state_category {
inline constexpr std::string_view kPendingMessages = "pending_messages";
inline constexpr std::string_view kPendingMessageEntries = "pending_message_entries";
inline constexpr std::string_view kPendingDecryptEntries = "pending_decrypt_entries";
inline constexpr std::string_view kCustodyEntries = "custody_entries";
inline constexpr std::string_view kOutbox = "outbox";
inline constexpr std::string_view kMediaDescriptors = "media_descriptors";
inline constexpr std::string_view kPeerKeyPackages = "peer_key_packages";
inline constexpr std::string_view kPeerCapabilities = "peer_capabilities";
inline constexpr std::string_view kSessionStates = "session_states";
inline constexpr std::string_view kWelcomeLifecycles = "welcome_lifecycles";
inline constexpr std::string_view kBlockedUsers = "blocked_users";
inline constexpr std::string_view kBothCreateAwaitingDecrypt = "both_create_awaiting_decrypt";
inline constexpr std::string_view kLamportClock = "lamport_clock";
inline constexpr std::string_view kDedupSeenIds = "dedup_seen_ids";
inline constexpr std::string_view kNostrWatermark = "nostr_watermark";
inline constexpr std::string_view kNostrKeyPackageSlots = "nostr_key_package_slots";
inline constexpr std::string_view kNostrDiscoveryClaim = "nostr_discovery_claim";
inline constexpr std::string_view kProtocolStateAdoption = "protocol_state_adoption";
inline constexpr std::string_view kDataDocs = "data_docs";
inline constexpr std::string_view kDataDeltaLog = "data_delta_log";
inline constexpr std::string_view kDataSpaces = "data_spaces";
inline constexpr std::string_view kDataSync = "data_sync";
inline constexpr std::string_view kDataDocMeta = "data_doc_meta";
inline constexpr std::string_view kInboundMedia = "inbound_media";
inline constexpr std::string_view kOwedReports = "owed_reports";
inline constexpr std::string_view kSpentKeyPackages = "spent_key_packages";
inline constexpr std::string_view kOwedGroupChanges = "owed_group_changes";
}  // namespace state_category

// In code order: the code of a category is its index.
inline constexpr std::array<StateCategory, 27> kStateCategories{{
    {state_category::kPendingMessages, true},
    {state_category::kPendingMessageEntries, true},
    {state_category::kPendingDecryptEntries, true},
    {state_category::kCustodyEntries, true},
    {state_category::kOutbox, true},
    {state_category::kMediaDescriptors, true},
    {state_category::kPeerKeyPackages, true},
    {state_category::kPeerCapabilities, false},
    {state_category::kSessionStates, false},
    {state_category::kWelcomeLifecycles, false},
    {state_category::kBlockedUsers, false},
    {state_category::kBothCreateAwaitingDecrypt, false},
    {state_category::kLamportClock, false},
    {state_category::kDedupSeenIds, true},
    {state_category::kNostrWatermark, false},
    {state_category::kNostrKeyPackageSlots, true},
    {state_category::kNostrDiscoveryClaim, true},
    {state_category::kProtocolStateAdoption, false},
    {state_category::kDataDocs, true},
    {state_category::kDataDeltaLog, true},
    {state_category::kDataSpaces, true},
    {state_category::kDataSync, true},
    {state_category::kDataDocMeta, true},
    {state_category::kInboundMedia, true},
    {state_category::kOwedReports, true},
    {state_category::kSpentKeyPackages, true},
    {state_category::kOwedGroupChanges, true},
}};

inline constexpr uint8_t kUnknownStateCategory = 255;

// The code of `name` by exact byte comparison; 255 for any other name.
constexpr uint8_t state_category_code(std::string_view name) {
  for (size_t i = 0; i < kStateCategories.size(); ++i)
    if (kStateCategories[i].name == name) return uint8_t(i);
  return kUnknownStateCategory;
}

// Whether a category code is sealed; false for 255 and any other unknown code.
constexpr bool state_category_code_sealed(uint8_t code) {
  return code < kStateCategories.size() && kStateCategories[code].sealed;
}

}  // namespace brenvik::store
