// How the receive roads handle an MLS error of a decryption: the class of
// the error (a sender or slot refusal, a session not ready yet, no MLS, a
// desynchronised session, a cryptographic failure, anything else) and the
// failure kind reported for it, with the host event code of that kind. The
// session road and the media road read the same classes, so a kind of error
// is handled alike on both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mls/mls_error.h"
#include "protocol/events/event_enums.h"
#include "protocol/records/dispatch_outcome.h"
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

// What a road does with a failed decryption once the MLS lock is released:
// the extra step, the outcome, and the failure event (code and reason) when
// one is raised. `withhold` is the report_decryption_failures switch. The
// encrypted road follows it whole; the media road takes the step, the
// outcome and the code, and words its own reason (a chunk stalls a file).
struct DecryptFailureAction {
  enum class Step : uint8_t { None, SlotWarning, Park, Rekey };
  Step step = Step::None;
  DispatchOutcome::Kind outcome = DispatchOutcome::Kind::Consumed;
  std::optional<DecryptionFailureCode> code;
  std::string reason;
};
DecryptFailureAction decrypt_failure_action(DecryptRow row, bool withhold);

}  // namespace brenvik
