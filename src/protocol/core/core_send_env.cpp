#include "protocol/core/core_send_env.h"

#include "protocol/core/core_impl.h"

namespace brenvik {

namespace {

class CoreSendEnv final : public SendRoadEnv {
 public:
  explicit CoreSendEnv(CoreImpl& core) : core_(core) {}

  Result<OutgoingContent, ProtocolError> prepare_outgoing(const PrepareRequest& request) override {
    return core_.prepare_outgoing(request);
  }
  void settle_media_chunk_ack(const MessageId& id) override { core_.settle_media_chunk_ack(id); }
  void abort_outbound_media_transfer(const std::string& file_id, std::string_view reason) override {
    core_.abort_outbound_media_transfer(file_id, reason);
  }

 private:
  CoreImpl& core_;
};

}  // namespace

std::unique_ptr<SendRoadEnv> make_core_send_env(CoreImpl& core) {
  return std::make_unique<CoreSendEnv>(core);
}

}  // namespace brenvik
