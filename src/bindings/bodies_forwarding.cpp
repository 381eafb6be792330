// Bodies of the connection-request methods: each runs one core operation
// under the inner lock and answers with the sent message's id, or the
// send error the core gave.
#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"
#include "message_model/message_id.h"

namespace brenvik::ffi::body {

namespace {
// Shared ending of the four request methods. On failure the core's error goes through
// map_send_error and no id is returned; on success the id becomes the text form given by
// display_message_id.
Result<std::string, InterfaceError> sent_id(Result<MessageId, ProtocolError> r) {
  if (!r.ok()) return Err(map_send_error(r.error()));
  return display_message_id(r.value());
}
}  // namespace

Result<std::string, InterfaceError> brenvikprotocol_send_connection_request(
    BrenvikProtocol& self, std::string recipient, std::string sender_name,
    std::optional<Bytes> key_package, std::optional<std::string> initial_message) {
  // If the lock cannot be had, the method returns that error here and the core is not called. The
  // guard lives to the end of the method, so the id is turned into text while `inner` is still
  // held.
  BRENVIK_TRY(auto g, self.lock_inner());
  // The optional parts are moved because this body has no further use for them; an absent one
  // reaches the core as an empty optional.
  return sent_id((*g)->send_connection_request(recipient, sender_name, std::move(key_package),
                                               std::move(initial_message)));
}

Result<std::string, InterfaceError> brenvikprotocol_accept_connection_request(
    BrenvikProtocol& self, std::string requester, std::string accepted_by_name,
    std::optional<Bytes> key_package) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return sent_id(
      (*g)->accept_connection_request(requester, accepted_by_name, std::move(key_package)));
}

Result<std::string, InterfaceError> brenvikprotocol_reject_connection_request(
    BrenvikProtocol& self, std::string requester) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return sent_id((*g)->reject_connection_request(requester));
}

Result<std::string, InterfaceError> brenvikprotocol_cancel_connection_request(
    BrenvikProtocol& self, std::string recipient) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return sent_id((*g)->cancel_connection_request(recipient));
}

}  // namespace brenvik::ffi::body
