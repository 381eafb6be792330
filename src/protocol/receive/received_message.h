// What a received message becomes for the host: decrypted text written into
// it. The MessageReceived event that announces it is raised by the receive
// road alone (ReceiveRoad, receive_road.h).
#pragma once

#include <string_view>

#include "message_model/message.h"
#include "protocol/events/protocol_event.h"

namespace brenvik {

// Writes decrypted text into a received message: a valid rich payload
// gives the content and its extras (reply context, media metadata, forward
// info, and the content type when it names one); anything else becomes the
// content unchanged. The old reply context is always cleared and metadata
// "encrypted" is set to "true".
void parse_rich_content(Message& message, std::string_view text);

}  // namespace brenvik
