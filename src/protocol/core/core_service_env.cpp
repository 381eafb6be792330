#include "protocol/core/core_service_env.h"

#include "protocol/send/carriage.h"

namespace brenvik {

namespace {

class CoreServiceEnv final : public ServiceEnv {
 public:
  CoreServiceEnv(const std::string& local_user_id, const MeshNeighbors& mesh,
                 const std::unique_ptr<Carriage>& carriage, EventEmitter& events)
      : local_user_id_(local_user_id), mesh_(mesh), carriage_(carriage), events_(events) {}

  const std::string& local_user_id() const override { return local_user_id_; }
  std::vector<std::string> known_peer_ids() const override { return mesh_.known_peers().ids(); }
  Result<MessageId, ProtocolError> send_internal(const std::string& recipient, std::string content,
                                                 MessagePriority priority) override {
    return carriage_->carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Control,
                                          .recipient = recipient,
                                          .content = std::move(content),
                                          .priority = priority});
  }
  void emit(ProtocolEvent event) override { events_.emit(std::move(event)); }

 private:
  const std::string& local_user_id_;
  const MeshNeighbors& mesh_;
  const std::unique_ptr<Carriage>& carriage_;
  EventEmitter& events_;
};

}  // namespace

std::unique_ptr<ServiceEnv> make_core_service_env(const std::string& local_user_id,
                                                  const MeshNeighbors& mesh,
                                                  const std::unique_ptr<Carriage>& carriage,
                                                  EventEmitter& events) {
  return std::make_unique<CoreServiceEnv>(local_user_id, mesh, carriage, events);
}

}  // namespace brenvik
