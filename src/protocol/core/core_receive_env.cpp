#include "protocol/core/core_receive_env.h"

#include "protocol/core/core_impl.h"

namespace brenvik {

// Named (not in an anonymous namespace) so that the core can befriend it:
// the encrypted-message handler and the group mesh are the core's own.
class CoreReceiveEnv final : public ReceiveEnv {
 public:
  explicit CoreReceiveEnv(CoreImpl& core) : core_(core) {}

  ForwardVerdict forward_for_others(const Message& message) override {
    return core_.forward_for_others(message);
  }
  void settle_delivery_ack(const Message& ack) override { core_.settle_delivery_ack(ack); }
  Result<void, ProtocolError> send_delivery_ack(const Message& received,
                                                TransportType arrival) override {
    return core_.send_delivery_ack(received, arrival);
  }
  MediaChunkOutcome receive_media_chunk(const Message& message, TransportType arrival) override {
    return core_.receive_media_chunk(message, arrival);
  }
  DispatchOutcome handle_encrypted_message(const std::string& sender, std::string_view payload,
                                           const Message& message,
                                           std::optional<TransportType> arrival) override {
    return core_.handle_encrypted_message(sender, payload, message, arrival);
  }
  void handle_key_package(const std::string& sender, std::string_view payload,
                          const ControlAdmission& admission) override {
    core_.handle_key_package(sender, payload, admission);
  }
  DispatchOutcome handle_welcome(const std::string& sender, std::string_view payload) override {
    return core_.handle_welcome(sender, payload);
  }
  void handle_confirm_probe(const std::string& sender) override {
    core_.handle_confirm_probe(sender);
  }
  void handle_confirm_ack(const std::string& sender) override { core_.handle_confirm_ack(sender); }
  void handle_custody_receipt(const std::string& custodian, std::string_view json,
                              int64_t timestamp_ms) override {
    core_.handle_custody_receipt(custodian, json, timestamp_ms);
  }
  GroupMesh& group_mesh() override { return core_.groups(); }
  GroupRelay& group_relay() override { return core_.group_relay(); }

 private:
  CoreImpl& core_;
};

std::unique_ptr<ReceiveEnv> make_core_receive_env(CoreImpl& core) {
  return std::make_unique<CoreReceiveEnv>(core);
}

}  // namespace brenvik
