// The persisted categories of the protocol-state storage: their codes, and
// which of them hold values that must never reach the storage in the clear.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace brenvik::persist {

inline constexpr uint8_t kUnknownCategory = 255;
// Bit `code` set: the category is sealed (codes 0-6, 13, 15, 16, 18-22).
inline constexpr uint32_t kSealedCategoryMask = 0x7DA07F;

// Category names, in code order (code = index).
namespace category {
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
}  // namespace category

// The code of `name` by exact byte comparison; 255 for any other name.
uint8_t state_category_code(std::string_view name);
// Every category name, in code order (the code of names()[i] is i).
std::span<const std::string_view> state_category_names();
// Whether a category code is sealed; false for 255.
constexpr bool category_code_sealed(uint8_t code) {
  return code <= 22 && ((kSealedCategoryMask >> code) & 1u) != 0;
}
inline bool category_sealed(std::string_view name) {
  return category_code_sealed(state_category_code(name));
}

}  // namespace brenvik::persist
