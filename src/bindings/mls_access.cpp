#include "bindings/mls_access.h"

namespace brenvik::ffi {

InterfaceError mls_interface_error(const mls::MlsError& e) {
  if (e.kind() == mls::MlsError::Kind::NotInitialized) return InterfaceError::mls_not_initialized();
  return InterfaceError::with_message(InterfaceError::Kind::Mls, e.message());
}

Result<std::shared_ptr<MlsManagerCell>, InterfaceError> mls_manager_handle(BrenvikProtocol& self) {
  std::shared_ptr<MlsManagerCell> cell;
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    cell = (*g)->mls_state().manager_handle();
  }
  if (!cell) return Err(InterfaceError::mls_not_initialized());
  return cell;
}

}  // namespace brenvik::ffi
