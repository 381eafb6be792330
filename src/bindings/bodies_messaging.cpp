// Bodies that send one message to one peer, forward a message the host
// holds, send the small control messages, and hand the host the next
// received message.
#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"
#include "bindings/send_conversions.h"
#include "message_model/identifier.h"
#include "message_model/message_id.h"
#include "message_model/rich_payload.h"
#include "protocol/events/event_enums.h"
#include "util/log.h"

namespace brenvik::ffi::body {

namespace {

// Maps by position: the interface enum counts one higher than the core's, so interface value 1
// becomes core value 0 and 3 becomes 2. The cast checks nothing, so a status added to one enum
// must be added at the same place in the other.
brenvik::PresenceStatus core_presence(PresenceStatus s) {
  return static_cast<brenvik::PresenceStatus>(static_cast<int32_t>(s) - 1);
}

// Common tail of the plain and the rich send. It takes `inner`, completes the options, sends, and
// turns the core's message id into its display form. The guard lives to the end of the function,
// so the id is also formatted under the lock.
Result<std::string, InterfaceError> send_with_options(BrenvikProtocol& self,
                                                      const std::string& recipient,
                                                      const std::string& content,
                                                      SendOptions options) {
  BRENVIK_TRY(auto g, self.lock_inner());
  // Overwrites whatever the caller left in this field, so neither send method has to set it. A
  // failed read returns here, before anything is sent.
  BRENVIK_TRY(options.forced_transport, self.read_forced_transport());
  auto r = (*g)->send_message(recipient, content, options);
  if (!r.ok()) return Err(map_send_error(r.error()));
  return display_message_id(r.value());
}

// Turns the core's answer into the host's for the bodies that call the core directly instead of
// through send_with_options. Their guard is a local of the caller, so `inner` is still held while
// this runs.
Result<std::string, InterfaceError> id_or_send_error(Result<MessageId, ProtocolError> r) {
  if (!r.ok()) return Err(map_send_error(r.error()));
  return display_message_id(r.value());
}

}  // namespace

// Sets only the priority and the reply reference; the other options keep the defaults of
// SendOptions, apart from the forced transport that send_with_options fills in.
Result<std::string, InterfaceError> brenvikprotocol_send_message(
    BrenvikProtocol& self, std::string recipient, std::string content, MessagePriority priority,
    std::optional<std::string> reply_to_msg) {
  SendOptions o;
  o.priority = core_priority(priority);
  o.reply_to_msg = std::move(reply_to_msg);
  return send_with_options(self, recipient, content, std::move(o));
}

Result<std::string, InterfaceError> brenvikprotocol_send_message_rich(BrenvikProtocol& self,
                                                                      std::string recipient,
                                                                      std::string content,
                                                                      RichMessageOptions options) {
  // These two conversions can fail, so they run before the lock is taken and before any option is
  // built: a bad reply context or forward info is refused with nothing sent.
  BRENVIK_TRY(auto reply_context, convert_reply_context(options.reply_context));
  BRENVIK_TRY(auto forward_info, convert_forward_info(options.forward_info));
  SendOptions o;
  // An absent optional leaves the default of SendOptions in place instead of overwriting it; the
  // content type and the media metadata below follow the same rule.
  if (options.priority) o.priority = core_priority(*options.priority);
  o.reply_to_msg = std::move(options.reply_to_msg);
  if (options.content_type) o.content_type = core_content_type(*options.content_type);
  o.reply_context = std::move(reply_context);
  if (options.media_metadata) o.media_metadata = core_media(*options.media_metadata);
  o.forward_info = std::move(forward_info);
  o.app_id = std::move(options.app_id);
  return send_with_options(self, recipient, content, std::move(o));
}

// Calls the core directly, so the forced transport is not read here, unlike in the two content
// sends. The same holds for the read receipt, the typing indicator and the forward.
Result<std::string, InterfaceError> brenvikprotocol_send_presence_update(BrenvikProtocol& self,
                                                                         std::string recipient,
                                                                         PresenceStatus status) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return id_or_send_error((*g)->send_presence_update(recipient, core_presence(status)));
}

Result<std::string, InterfaceError> brenvikprotocol_send_read_receipt(
    BrenvikProtocol& self, std::string recipient, std::vector<std::string> message_ids) {
  // The id list is passed on as it came: an empty list or repeated ids are not filtered here, and
  // what becomes of them is up to the core.
  BRENVIK_TRY(auto g, self.lock_inner());
  return id_or_send_error((*g)->send_read_receipt(recipient, std::move(message_ids)));
}

Result<std::string, InterfaceError> brenvikprotocol_send_typing_indicator(
    BrenvikProtocol& self, std::string recipient, std::string conversation_id, bool is_typing) {
  BRENVIK_TRY(auto g, self.lock_inner());
  return id_or_send_error((*g)->send_typing_indicator(recipient, conversation_id, is_typing));
}

Result<std::string, InterfaceError> brenvikprotocol_forward_message(
    BrenvikProtocol& self, std::string message_json, std::string recipient,
    std::optional<MessagePriority> priority) {
  // Read before `inner`, so a malformed text is refused even while another
  // call holds it.
  BRENVIK_TRY(auto original, parse_original_message(message_json));
  BRENVIK_TRY(auto g, self.lock_inner());
  // Without a priority from the host the forward goes out as Medium; the priority of the original
  // message is not consulted here.
  return id_or_send_error((*g)->forward_message(
      original, recipient, priority ? core_priority(*priority) : brenvik::MessagePriority::Medium));
}

}  // namespace brenvik::ffi::body

namespace brenvik::ffi::body {

// Failures go through the general error mapping, not through map_send_error, because no message id
// is at stake; the core's boolean is passed on unchanged.
Result<bool, InterfaceError> brenvikprotocol_rekey_session(BrenvikProtocol& self,
                                                           std::string peer_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  auto r = (*g)->rekey_session(peer_id);
  if (!r.ok()) return Err(to_interface_error(r.error()));
  return r.value();
}

// Has no way to report an error, so a lock that cannot be had also reads as false. The host cannot
// tell that from a peer with no pending package.
bool brenvikprotocol_has_pending_key_package(BrenvikProtocol& self, std::string peer_id) {
  auto g = self.lock_inner();
  if (!g.ok()) return false;
  return (**g)->has_pending_key_package(peer_id);
}

}  // namespace brenvik::ffi::body
