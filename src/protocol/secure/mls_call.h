// One MLS call from the protocol core under the manager's read lock.
//
// lock_mls_manager takes the lock and tells apart the two ways the manager
// cannot be reached: Absent (never initialised) and Poisoned (a call under
// the lock failed part-way, so its state cannot be trusted). Callers decide
// by that kind and map it to the error their operation reports; they never
// look at error text.
//
// mls_call runs one call under the lock with the send path's errors
// (absent: "MLS encryption not initialized"; poisoned: "MLS lock
// poisoned"); the inner result is the MLS layer's own answer, which each
// caller maps to its own error.
#pragma once

#include <memory>
#include <utility>

#include "mls/mls_manager.h"
#include "protocol/common/protocol_error.h"
#include "protocol/mls_state/mls_state.h"

namespace brenvik {

enum class MlsAccessError : uint8_t { Absent, Poisoned };

// The manager under its read lock, held as long as the lease lives.
class MlsManagerLease {
 public:
  const mls::MlsManager& operator*() const { return **guard_; }
  const mls::MlsManager* operator->() const { return guard_->get(); }

 private:
  friend Result<MlsManagerLease, MlsAccessError> lock_mls_manager(const MlsState& state);
  MlsManagerLease(std::shared_ptr<MlsManagerCell> cell, MlsManagerCell::ReadGuard guard)
      : cell_(std::move(cell)), guard_(std::move(guard)) {}
  std::shared_ptr<MlsManagerCell> cell_;
  MlsManagerCell::ReadGuard guard_;
};

// Takes the read lock. Absent without a manager; Poisoned when the lock is
// poisoned (the lock is taken and released again before that error).
inline Result<MlsManagerLease, MlsAccessError> lock_mls_manager(const MlsState& state) {
  std::shared_ptr<MlsManagerCell> cell = state.manager_handle();
  if (!cell) return Err(MlsAccessError::Absent);
  auto guard = cell->read();
  if (cell->is_poisoned()) return Err(MlsAccessError::Poisoned);
  if (!*guard) return Err(MlsAccessError::Absent);
  return MlsManagerLease(std::move(cell), std::move(guard));
}

inline constexpr std::string_view kMlsLockPoisonedText = "MLS lock poisoned";

inline ProtocolError mls_lock_poisoned_error() {
  return ProtocolError::transport(TransportError::send_failed(std::string(kMlsLockPoisonedText)));
}

template <typename F>
auto mls_call(const MlsState& state, F&& work)
    -> Result<decltype(work(std::declval<const mls::MlsManager&>())), ProtocolError> {
  auto lease = lock_mls_manager(state);
  if (!lease.ok()) {
    switch (lease.error()) {
      case MlsAccessError::Absent:
        return Err(ProtocolError::mls_not_initialized());
      case MlsAccessError::Poisoned:
        return Err(mls_lock_poisoned_error());
    }
  }
  return work(**lease);
}

}  // namespace brenvik
