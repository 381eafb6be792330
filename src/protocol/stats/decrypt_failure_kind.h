// What kind of failure stopped a decryption, as telemetry records it: the
// receive paths attach one of the six DecryptFailureKind values to the
// record of a failed decryption, written by these names.
#pragma once

#include <cstdint>
#include <string_view>

#include "mls/mls_error.h"
#include "protocol/common/log_names.h"

namespace brenvik {

// "session_not_found", "not_initialized", "invalid_ciphertext",
// "identity_mismatch", "crypto_failure", "unknown".
std::string_view decrypt_failure_kind_name(DecryptFailureKind kind);
DecryptFailureKind decrypt_failure_kind(const mls::MlsError& error);

}  // namespace brenvik
