/*
 * Checks what a caller hands to a send and reports each refusal as an error value, without
 * changing the caller's data or keeping state. The two id checks give core errors, which the
 * recipient and app id checks wrap as invalid input under a prefix of their own. The forward and
 * rich-extras checks call the routines that derive the forward info and encode the extras, and
 * judge what those return.
 */
#include "protocol/helpers/send_checks.h"

#include <algorithm>
#include <string>

#include "message_model/address.h"
#include "message_model/identifier.h"
#include "message_model/rich_payload.h"
#include "protocol/reserved_markers.h"

namespace brenvik {

// The label names the id in the identifier rules' message; the core error adds the kind, so
// callers can tell a bad user id from a bad app id.
Result<void, CoreError> check_core_user_id(std::string_view id) {
  auto r = validate_identifier(id, kUserIdLabel);
  if (!r.ok()) return Err(CoreError::invalid_user_id(r.error().message()));
  return {};
}

Result<void, CoreError> check_core_app_id(std::string_view id) {
  auto r = validate_identifier(id, kAppIdLabel);
  if (!r.ok()) return Err(CoreError::invalid_app_id(r.error().message()));
  return {};
}

Result<void, ProtocolError> validate_recipient_id(std::string_view recipient) {
  auto r = check_core_user_id(recipient);
  if (!r.ok())
    return Err(ProtocolError::invalid_input("Invalid recipient user ID: " + r.error().message()));
  // An address is written in lower case only, and no device answers to the
  // same text with an upper-case letter in it: taken, the message would
  // wait for nobody until its lifetime ended.
  if (recipient.size() == kAddressTextLength &&
      std::ranges::any_of(recipient, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    // Lowered only to ask whether the text would then parse as an address. An id of that length
    // which is no address even in lower case is accepted with its capitals kept.
    std::string lower(recipient);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (parse_address(lower).ok())
      return Err(ProtocolError::invalid_input(
          "Invalid recipient user ID: " +
          AddressError{.kind = AddressError::Kind::NotLowercase}.message()));
  }
  return {};
}

Result<void, ProtocolError> refuse_own_address(std::string_view recipient,
                                               std::string_view local_user_id) {
  if (recipient != local_user_id) return {};
  return Err(ProtocolError::invalid_input(
      "Cannot send to this device's own address: no carrier or session reaches it"));
}

Result<std::optional<std::string>, ProtocolError> validate_optional_app_id(
    const std::optional<std::string>& app_id) {
  // An absent app id is a success holding an empty optional, so a refusal shows in the result and
  // not in the optional.
  if (!app_id) return std::optional<std::string>();
  // An explicit app id is checked like any other: an empty one would be
  // refused by every receiver, so it is refused here.
  auto r = check_core_app_id(*app_id);
  if (!r.ok()) return Err(ProtocolError::invalid_input("Invalid app_id: " + r.error().message()));
  return app_id;
}

Result<void, ProtocolError> check_content_size(std::string_view content) {
  // Counts bytes, not characters, and the limit itself passes: 262144 is accepted, 262145 refused.
  if (content.size() <= kMaxContentBytes) return {};
  return Err(ProtocolError::invalid_input(
      "Message content too large: " + std::to_string(content.size()) + " bytes (max " +
      std::to_string(kMaxContentBytes) + "); use send_media for large payloads"));
}

Result<void, ProtocolError> check_signal_size(std::string_view frame) {
  if (frame.size() <= kMaxContentBytes) return {};
  return Err(ProtocolError::invalid_input("Signal too large: its arguments make a frame of " +
                                          std::to_string(frame.size()) + " bytes (max " +
                                          std::to_string(kMaxContentBytes) + ")"));
}

ProtocolError format_invalid_reply_to(const CoreError& e) {
  return ProtocolError::invalid_input("Invalid reply_to_msg: " + e.message());
}

Result<ForwardInfo, ProtocolError> check_forwardable(const Message& original) {
  // Longest forward chain a copy may carry; a copy at exactly this count is
  // still sent.
  constexpr uint32_t kMaxForwardCount = 100;
  if (is_reserved_content_marker(original.content))
    return Err(ProtocolError::invalid_input(
        "Cannot forward a message with reserved internal prefix content"));
  if (original.content_type == ContentType::FileChunk)
    return Err(ProtocolError::invalid_input(
        "FileChunk is an internal content type and cannot be forwarded"));
  // The count tested is the one the copy would carry, not the original's: 100 passes and 101 is
  // refused.
  ForwardInfo forward = next_forward_info(original);
  if (forward.forward_count > kMaxForwardCount)
    return Err(
        ProtocolError::invalid_input("Forward count " + std::to_string(forward.forward_count) +
                                     " exceeds maximum of " + std::to_string(kMaxForwardCount)));
  return forward;
}

Result<void, ProtocolError> check_rich_extras(const RichSendExtras& extras) {
  // A default message carries just the extras through the encoder. The encoded output is
  // discarded, since only success or the kind of error matters here.
  Message probe;
  probe.reply_context = extras.reply_context;
  probe.media_metadata = extras.media_metadata;
  probe.forwarded_from = extras.forward_info;
  auto e = encode_rich_extras(probe);
  if (e.ok()) return {};
  // Too large is something the caller can mend by sending less, so it becomes invalid input; other
  // encoder failures are reported as serialization errors.
  if (e.error().kind == RichExtrasError::Kind::TooLarge)
    return Err(ProtocolError::invalid_input(e.error().text));
  return Err(ProtocolError::serialization(e.error().text));
}

}  // namespace brenvik
