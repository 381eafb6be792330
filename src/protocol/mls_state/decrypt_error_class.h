// How the receive roads handle an MLS error of a decryption: the class of
// the error (a sender or slot refusal, a session not ready yet, no MLS, a
// desynchronised session, a cryptographic failure, anything else) and the
// failure kind reported for it, with the host event code of that kind. The
// session road and the media road read the same classes, so a kind of error
// is handled alike on both.
#pragma once

#include <cstdint>

#include "mls/mls_error.h"
#include "protocol/events/event_enums.h"
#include "telemetry/decrypt_failure_kind.h"

namespace brenvik {

// How a decryption error is handled.
struct DecryptRow {
  enum class Kind : uint8_t {
    IdentityRefusal,
    SlotRefusal,
    NotReady,
    NotInitialized,
    Desync,
    Crypto,
    Other,
  };
  Kind kind;
  DecryptFailureKind failure_kind;
};
DecryptRow classify_decrypt_error(mls::MlsError::Kind k);

// The host event code of a decryption failure of this kind.
DecryptionFailureCode decrypt_failure_code(DecryptFailureKind kind);

}  // namespace brenvik
