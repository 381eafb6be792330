// The fixed tables of the inbound session handlers: the descriptions of join
// failures and the Welcome tie-break. What a failed decryption leads to is
// the classifier's (mls_state/decrypt_error_class.h), shared with the media
// road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mls/mls_error.h"
#include "protocol/events/event_enums.h"
#include "protocol/mls_state/decrypt_error_class.h"

namespace brenvik {

// A fixed English description of every MLS error (join failure reasons).
std::string_view mls_error_description(mls::MlsError::Kind k);

// The Welcome-wins tie-break: addresses compare by their 20-byte payloads,
// other ids bytewise. True when the local side adopts the remote Welcome.
bool local_id_wins_tiebreak(std::string_view local, std::string_view remote);

}  // namespace brenvik
