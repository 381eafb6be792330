// The fixed tables of the inbound session handlers: how each MLS error of a
// decryption is handled and reported, and the descriptions of join failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mls/mls_error.h"
#include "protocol/events/event_enums.h"
#include "protocol/receive/dispatch_outcome.h"
#include "telemetry/decrypt_failure_kind.h"

namespace brenvik {

// The host event code of a decryption failure of this kind.
DecryptionFailureCode decrypt_failure_code(DecryptFailureKind kind);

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

// What the handler does with a failed decryption once the MLS lock is
// released: the extra step, the outcome, and the failure event (code and
// reason) when one is raised. `withhold` is withhold_ack_on_decrypt_failure.
struct DecryptFailureAction {
  enum class Step : uint8_t { None, SlotWarning, Park, Rekey };
  Step step = Step::None;
  DispatchOutcome::Kind outcome = DispatchOutcome::Kind::Consumed;
  std::optional<DecryptionFailureCode> code;
  std::string reason;
};
DecryptFailureAction decrypt_failure_action(DecryptRow row, bool withhold);

// A fixed English description of every MLS error (join failure reasons).
std::string_view mls_error_description(mls::MlsError::Kind k);

// The Welcome-wins tie-break: addresses compare by their 20-byte payloads,
// other ids bytewise. True when the local side adopts the remote Welcome.
bool local_id_wins_tiebreak(std::string_view local, std::string_view remote);

}  // namespace brenvik
