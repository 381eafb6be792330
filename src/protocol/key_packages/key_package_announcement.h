// The key-package announcement this device sends: the package, its remaining
// lifetime, and the versions and Nostr key this device speaks. Used by the
// direct push to a peer and by the Nostr publication slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mls/key_package_bundle.h"
#include "protocol/config/protocol_config.h"
#include "protocol/records/key_package_payload.h"

namespace brenvik {

// `now_ms`: the wall clock; `nostr_pubkey`: the key of the registered Nostr
// transport, none without one.
KeyPackagePayload key_package_announcement(const std::string& local_user_id,
                                           const FeatureSwitches& switches, uint64_t now_ms,
                                           std::optional<std::string> nostr_pubkey,
                                           const mls::KeyPackageBundle& bundle, bool session_reset);

}  // namespace brenvik
