#include "protocol/core/core_carriage_env.h"

#include "protocol/media_road/media_road.h"
#include "protocol/secure/secure_sessions.h"

namespace brenvik {

namespace {

class CoreResendSealing final : public ResendSealing {
 public:
  explicit CoreResendSealing(CoreRoads roads) : roads_(roads) {}
  Result<OutgoingContent, ProtocolError> seal_again(const PrepareRequest& request) override {
    return roads_.secure->prepare_outgoing(request);
  }

 private:
  CoreRoads roads_;
};

class CoreChunkFate final : public ChunkFate {
 public:
  explicit CoreChunkFate(CoreRoads roads) : roads_(roads) {}
  void chunk_acknowledged(const MessageId& id) override {
    roads_.media->settle_media_chunk_ack(id);
  }
  void transfer_failed(const std::string& file_id, std::string_view reason) override {
    roads_.media->abort_outbound_media_transfer(file_id, reason);
  }

 private:
  CoreRoads roads_;
};

OutgoingFrame component_control_frame(const std::string& recipient, std::string content,
                                      MessagePriority priority, bool own) {
  return OutgoingFrame{.kind = OutgoingFrame::Kind::Control,
                       .recipient = recipient,
                       .content = std::move(content),
                       .priority = priority,
                       .own = own};
}

}  // namespace

Result<MessageId, ProtocolError> ComponentCarriage::send_control(const std::string& recipient,
                                                                 std::string content,
                                                                 MessagePriority priority) {
  return carriage_->carry(component_control_frame(recipient, std::move(content), priority, false));
}

Result<MessageId, ProtocolError> ComponentCarriage::send_own_control(const std::string& recipient,
                                                                     std::string content,
                                                                     MessagePriority priority) {
  return carriage_->carry(component_control_frame(recipient, std::move(content), priority, true));
}

Result<void, ProtocolError> ComponentCarriage::send_direct(const Message& frame) {
  BRENVIK_TRY_VOID(
      carriage_->carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Direct, .built = frame}));
  return {};
}

std::unique_ptr<ResendSealing> make_core_resend_sealing(CoreRoads roads) {
  return std::make_unique<CoreResendSealing>(roads);
}

std::unique_ptr<ChunkFate> make_core_chunk_fate(CoreRoads roads) {
  return std::make_unique<CoreChunkFate>(roads);
}

}  // namespace brenvik
