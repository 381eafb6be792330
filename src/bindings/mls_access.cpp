/*
 * Fetches the MLS manager's cell through the core and turns MLS results into the host's types.
 * with_mls_manager builds on it, going on under the manager's own lock.
 */
#include "bindings/mls_access.h"

namespace brenvik::ffi {

GroupInfo group_info_record(mls::MlsGroupInfo info) {
  return GroupInfo{
      std::move(info.group_id), std::move(info.name), std::move(info.members), info.epoch,
      info.is_session,          info.created_at_ms,   info.last_activity_ms};
}

InterfaceError mls_interface_error(const mls::MlsError& e) {
  if (e.kind() == mls::MlsError::Kind::NotInitialized) return InterfaceError::mls_not_initialized();
  return InterfaceError::with_message(InterfaceError::Kind::Mls, e.message());
}

Result<std::shared_ptr<MlsManagerCell>, InterfaceError> mls_manager_handle(BrenvikProtocol& self) {
  std::shared_ptr<MlsManagerCell> cell;
  {
    // The guard ends with this block, so the caller can lock the cell without holding `inner`.
    BRENVIK_TRY(auto g, self.lock_inner());
    cell = (*g)->mls_manager_handle();
  }
  if (!cell) return Err(InterfaceError::mls_not_initialized());
  return cell;
}

}  // namespace brenvik::ffi
