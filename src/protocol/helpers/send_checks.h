// The checks every send path makes of what a caller hands in, before any
// component is touched: recipient and app ids, the content's size, a
// forward's original, and rich extras. Each refusal is the caller's error
// with its fixed text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "message_model/message.h"
#include "protocol/common/protocol_error.h"
#include "protocol/records/pending_message.h"  // RichSendExtras
#include "util/result.h"

namespace brenvik {

// The largest content a text send carries; larger payloads go as media.
inline constexpr size_t kMaxContentBytes = 262144;

// A user or app id as every message carries it (the identifier rules);
// the error names which id failed.
Result<void, CoreError> check_core_user_id(std::string_view id);
Result<void, CoreError> check_core_app_id(std::string_view id);

Result<void, ProtocolError> validate_recipient_id(std::string_view recipient);
// Refuses this device's own address as a recipient: no carrier reaches it
// and no session is ever made with oneself, so the send could only wait
// without an end.
Result<void, ProtocolError> refuse_own_address(std::string_view recipient,
                                               std::string_view local_user_id);
Result<std::optional<std::string>, ProtocolError> validate_optional_app_id(
    const std::optional<std::string>& app_id);
Result<void, ProtocolError> check_content_size(std::string_view content);
// A signal the host sends (presence, typing, a read receipt, a connection
// request or its answer) is bounded as a text is: its whole frame, the
// host's arguments written into it, at most kMaxContentBytes.
Result<void, ProtocolError> check_signal_size(std::string_view frame);
// The checks every forward makes of the message it copies (reserved
// marker, file chunk, forward chain of at most 100); gives the copy's
// forward info.
Result<ForwardInfo, ProtocolError> check_forwardable(const Message& original);
// Refuses extras whose serialized form is too large (InvalidInput) or
// cannot be written (Serialization).
Result<void, ProtocolError> check_rich_extras(const RichSendExtras& extras);
ProtocolError format_invalid_reply_to(const CoreError& e);

}  // namespace brenvik
