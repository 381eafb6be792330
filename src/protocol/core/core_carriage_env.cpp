/*
 * Turns the components' narrow send calls into OutgoingFrame values and passes them to the one
 * carriage, where the `kind` and the fields set tell it how to treat each. A flush also needs
 * answers from the secure and media roads, which are fetched anew for that call, so the roads must
 * be built by then.
 */
#include "protocol/core/core_carriage_env.h"

#include "protocol/media_road/media_road.h"
#include "protocol/secure/secure_sessions.h"

namespace brenvik {

Result<MessageId, ProtocolError> ComponentCarriage::send_control(const std::string& recipient,
                                                                 std::string content,
                                                                 MessagePriority priority) {
  return carriage_.carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Control,
                                       .recipient = recipient,
                                       .content = std::move(content),
                                       .priority = priority});
}

// Differs from send_control only in the `replication` mark; the kind stays Control, so the
// carriage has just that flag to tell a copy by.
Result<MessageId, ProtocolError> ComponentCarriage::send_replication_copy(
    const std::string& recipient, std::string content, MessagePriority priority) {
  return carriage_.carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Control,
                                       .recipient = recipient,
                                       .content = std::move(content),
                                       .priority = priority,
                                       .replication = true});
}

// The frame is already built, so it travels in `built` instead of as recipient and content. It is
// copied, which leaves the caller's message untouched, and the returned id is dropped.
Result<void, ProtocolError> ComponentCarriage::send_direct(const Message& frame) {
  BRENVIK_TRY_VOID(
      carriage_.carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Direct, .built = frame}));
  return {};
}

void ComponentCarriage::flush(const std::string& peer, TransportType transport) {
  carriage_.flush(peer, transport, seal_again_through(roads_.secure), roads_.media.chunk_ends());
}

}  // namespace brenvik
