// The fixed tables of the inbound session handlers: what a failed decryption
// leads to, and the descriptions of join failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mls/mls_error.h"
#include "protocol/events/event_enums.h"
#include "protocol/mls_state/decrypt_error_class.h"
#include "protocol/receive/dispatch_outcome.h"

namespace brenvik {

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
