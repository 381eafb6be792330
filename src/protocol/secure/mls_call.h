// One MLS call from the protocol core under the manager's read lock. The
// outer result says whether the manager could be reached (absent: "MLS
// encryption not initialized"; poisoned lock: "MLS lock poisoned"); the
// inner one is the MLS layer's own answer, which each caller maps to its
// own error.
#pragma once

#include <utility>

#include "mls/mls_manager.h"
#include "protocol/common/protocol_error.h"
#include "protocol/mls_state/mls_state.h"

namespace brenvik {

inline ProtocolError mls_lock_poisoned_error() {
  return ProtocolError::transport(TransportError::send_failed("MLS lock poisoned"));
}

template <typename F>
auto mls_call(const MlsState& state, F&& work)
    -> Result<decltype(work(std::declval<const mls::MlsManager&>())), ProtocolError> {
  auto cell = state.manager_handle();
  if (!cell) return Err(ProtocolError::mls_not_initialized());
  auto guard = cell->read();
  if (cell->is_poisoned() || !*guard) return Err(mls_lock_poisoned_error());
  return work(**guard);
}

}  // namespace brenvik
