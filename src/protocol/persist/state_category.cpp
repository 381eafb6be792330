#include "protocol/persist/state_category.h"

#include <array>

namespace brenvik::persist {
namespace {

constexpr std::array<std::string_view, 23> kCategoryNames = {
    category::kPendingMessages,
    category::kPendingMessageEntries,
    category::kPendingDecryptEntries,
    category::kCustodyEntries,
    category::kOutbox,
    category::kMediaDescriptors,
    category::kPeerKeyPackages,
    category::kPeerCapabilities,
    category::kSessionStates,
    category::kWelcomeLifecycles,
    category::kBlockedUsers,
    category::kBothCreateAwaitingDecrypt,
    category::kLamportClock,
    category::kDedupSeenIds,
    category::kNostrWatermark,
    category::kNostrKeyPackageSlots,
    category::kNostrDiscoveryClaim,
    category::kProtocolStateAdoption,
    category::kDataDocs,
    category::kDataDeltaLog,
    category::kDataSpaces,
    category::kDataSync,
    category::kDataDocMeta,
};

}  // namespace

std::span<const std::string_view> state_category_names() {
  return kCategoryNames;
}

uint8_t state_category_code(std::string_view name) {
  for (size_t i = 0; i < kCategoryNames.size(); ++i)
    if (kCategoryNames[i] == name) return uint8_t(i);
  return kUnknownCategory;
}

}  // namespace brenvik::persist
