// Bodies of the DataStore attachment exports: each takes `inner` for the
// call, runs the core's attachment operation and maps its error for the
// host. Sends happen inside the call; their failures are logged, not
// returned.
#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/objects.h"
#include "protocol/core/protocol_core.h"

namespace brenvik::ffi::body {

namespace {

template <typename Op>
Result<void, InterfaceError> on_attachments(DataStore& self, Op&& op) {
  BRENVIK_TRY(auto g, self.protocol_ref()->lock_inner());
  auto r = op(**g);
  if (!r.ok()) return Err(to_interface_error(r.error()));
  return {};
}

}  // namespace

Result<void, InterfaceError> datastore_fetch_attachment(DataStore& self, std::string space,
                                                        std::string hash) {
  return on_attachments(self, [&](ProtocolCore& c) { return c.fetch_attachment(space, hash); });
}

Result<void, InterfaceError> datastore_fetch_attachment_from(DataStore& self, std::string space,
                                                             std::string peer, std::string hash) {
  return on_attachments(
      self, [&](ProtocolCore& c) { return c.fetch_attachment_from(space, peer, hash); });
}

Result<void, InterfaceError> datastore_provide_attachment(DataStore& self, std::string space,
                                                          std::string peer, std::string hash,
                                                          Bytes data) {
  return on_attachments(self, [&](ProtocolCore& c) {
    return c.provide_attachment(space, peer, hash, std::move(data));
  });
}

Result<void, InterfaceError> datastore_decline_attachment(DataStore& self, std::string space,
                                                          std::string peer, std::string hash) {
  return on_attachments(self,
                        [&](ProtocolCore& c) { return c.decline_attachment(space, peer, hash); });
}

}  // namespace brenvik::ffi::body
