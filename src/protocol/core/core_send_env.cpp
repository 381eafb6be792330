/*
 * Gives the send road its answers from two neighbours: the secure sessions prepare outgoing
 * content, and the media road settles chunk acknowledgements and aborts transfers. An error from
 * prepare_outgoing reaches the send road unchanged.
 */
#include "protocol/core/core_send_env.h"

#include "protocol/media_road/media_road.h"
#include "protocol/secure/secure_sessions.h"

namespace brenvik {

namespace {

class CoreSendEnv final : public SendRoadEnv {
 public:
  explicit CoreSendEnv(CoreRoads roads) : roads_(roads) {}

  Result<OutgoingContent, ProtocolError> prepare_outgoing(const PrepareRequest& request) override {
    return roads_.secure->prepare_outgoing(request);
  }
  void settle_media_chunk_ack(const MessageId& id) override {
    roads_.media->settle_media_chunk_ack(id);
  }
  void abort_outbound_media_transfer(const std::string& file_id, std::string_view reason) override {
    roads_.media->abort_outbound_media_transfer(file_id, reason);
  }

 private:
  // Copying CoreRoads copies its references and not the roads, so the roads must outlive this
  // object.
  CoreRoads roads_;
};

}  // namespace

std::unique_ptr<SendRoadEnv> make_core_send_env(CoreRoads roads) {
  return std::make_unique<CoreSendEnv>(roads);
}

}  // namespace brenvik
