// The key-package announcement this device sends: the package, its remaining
// lifetime, and the versions and Nostr key this device speaks. Used by the
// direct push to a peer and by the Nostr publication slots.
#pragma once

#include "mls/key_package_bundle.h"
#include "protocol/records/key_package_payload.h"

namespace brenvik {

class ProtocolCore;

KeyPackagePayload key_package_announcement(ProtocolCore& core, const mls::KeyPackageBundle& bundle,
                                           bool session_reset);

}  // namespace brenvik
