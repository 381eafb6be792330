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
//
// mls_operation runs one call whose MLS error is the operation's own
// (ProtocolError::mls), and lets the caller say what an unreachable manager
// answers; mls_session_call is it with the session operations' errors.
#pragma once

#include <memory>
#include <type_traits>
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
  friend Result<MlsManagerLease, MlsAccessError> lock_mls_cell(
      std::shared_ptr<MlsManagerCell> cell);
  MlsManagerLease(std::shared_ptr<MlsManagerCell> cell, MlsManagerCell::ReadGuard guard)
      : cell_(std::move(cell)), guard_(std::move(guard)) {}
  std::shared_ptr<MlsManagerCell> cell_;
  MlsManagerCell::ReadGuard guard_;
};

// Takes the read lock of a manager cell (the handle the facade copies out).
// Absent without a cell or a manager in it; Poisoned when the lock is
// poisoned (the lock is taken and released again before that error).
inline Result<MlsManagerLease, MlsAccessError> lock_mls_cell(std::shared_ptr<MlsManagerCell> cell) {
  if (!cell) return Err(MlsAccessError::Absent);
  auto guard = cell->read();
  if (cell->is_poisoned()) return Err(MlsAccessError::Poisoned);
  if (!*guard) return Err(MlsAccessError::Absent);
  return MlsManagerLease(std::move(cell), std::move(guard));
}

// The read lock of the state's manager.
inline Result<MlsManagerLease, MlsAccessError> lock_mls_manager(const MlsState& state) {
  return lock_mls_cell(state.manager_handle());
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

// The session operations' errors for a manager that cannot be reached:
// absent "MLS encryption not initialized", poisoned "MLS lock poisoned".
inline ProtocolError mls_session_access_error(MlsAccessError e) {
  switch (e) {
    case MlsAccessError::Absent:
      return ProtocolError::mls_not_initialized();
    case MlsAccessError::Poisoned:
      return ProtocolError::internal(std::string(kMlsLockPoisonedText));
  }
  return ProtocolError::internal(std::string(kMlsLockPoisonedText));
}

// Runs `work(manager)`, which returns Result<T, mls::MlsError>, under the
// read lock; its error comes back as ProtocolError::mls. When the manager
// cannot be reached, `unreachable(kind)` gives the answer (a
// Result<T, ProtocolError>: an error of the operation, or a value that
// stands for "no manager").
template <typename T, typename Unreachable, typename Work>
Result<T, ProtocolError> mls_operation(const MlsState& state, Unreachable&& unreachable,
                                       Work&& work) {
  auto lease = lock_mls_manager(state);
  if (!lease.ok()) return unreachable(lease.error());
  auto r = work(**lease);
  if (!r.ok()) return Err(ProtocolError::mls(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// mls_operation with the session operations' errors for an unreachable
// manager.
template <typename T, typename Work>
Result<T, ProtocolError> mls_session_call(const MlsState& state, Work&& work) {
  return mls_operation<T>(
      state,
      [](MlsAccessError e) -> Result<T, ProtocolError> { return Err(mls_session_access_error(e)); },
      std::forward<Work>(work));
}

// An answer for mls_operation: `value` when there is no manager, the
// session operations' error when its lock is poisoned.
template <typename T>
auto value_when_absent(T value) {
  return [value = std::move(value)](MlsAccessError e) -> Result<T, ProtocolError> {
    if (e == MlsAccessError::Absent) return value;
    return Err(mls_session_access_error(e));
  };
}

}  // namespace brenvik
