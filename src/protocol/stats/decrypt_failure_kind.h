// Which of the six DecryptFailureKind values (telemetry/decrypt_failure_kind.h)
// an MLS error of a decryption stands for: the receive paths attach it to the
// telemetry record of the failed decryption.
#pragma once

#include <cstdint>
#include <string_view>

#include "mls/mls_error.h"
#include "telemetry/decrypt_failure_kind.h"

namespace brenvik {

DecryptFailureKind decrypt_failure_kind(const mls::MlsError& error);

}  // namespace brenvik
