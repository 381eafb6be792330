// How bodies reach the MLS layer: the direct path (the manager handle copied
// under `inner`, then only the manager's own lock held), and the MLS error as
// an interface error.
#pragma once

#include <memory>
#include <string_view>

#include "bindings/errors.h"
#include "bindings/protocol_facade.h"
#include "mls/group_store.h"
#include "mls/mls_error.h"
#include "protocol/mls_state/mls_call.h"
#include "util/result.h"

namespace brenvik::ffi {

// Mls with the MLS layer's text; the host reads "MLS error: " before it.
InterfaceError mls_interface_error(const mls::MlsError& e);

// The MLS layer's description of a group as the host's record.
GroupInfo group_info_record(mls::MlsGroupInfo info);

// The manager cell of the core: LockPoisoned "inner: ..." when `inner` is
// poisoned, MlsNotInitialized without a manager. `inner` is released on
// return.
Result<std::shared_ptr<MlsManagerCell>, InterfaceError> mls_manager_handle(BrenvikProtocol& self);

// Runs `work(const MlsManager&)` under the manager's read lock (poisoned:
// LockPoisoned "mls_manager: ..."), turning its MLS error into Mls.
template <typename Work>
auto with_mls_manager(BrenvikProtocol& self, Work&& work)
    -> Result<typename std::invoke_result_t<Work, const mls::MlsManager&>::value_type,
              InterfaceError> {
  BRENVIK_TRY(auto cell, mls_manager_handle(self));
  // The MLS layer may call the host's storage provider from here.
  auto busy = self.busy_scope();
  auto lease = lock_mls_cell(std::move(cell));
  if (!lease.ok()) {
    switch (lease.error()) {
      case MlsAccessError::Absent:
        return Err(InterfaceError::mls_not_initialized());
      case MlsAccessError::Poisoned:
        return Err(InterfaceError::with_message(InterfaceError::Kind::LockPoisoned,
                                                "mls_manager: " + std::string(kPoisonedLockText)));
    }
  }
  auto r = work(**lease);
  if (!r.ok()) return Err(mls_interface_error(r.error()));
  return std::move(r).value();
}

}  // namespace brenvik::ffi
