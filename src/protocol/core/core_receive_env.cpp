/*
 * Connects the receive road to the parts that finish its work. Encrypted payloads, key packages,
 * Welcomes and confirmations go to the secure road, media chunks to the media road, and
 * forwarding, custody receipts and group traffic to the core. Nothing is kept between calls, and
 * outcomes return to the receive road as the handlers gave them.
 */
#include "protocol/core/core_receive_env.h"

#include "protocol/core/core_impl.h"
#include "protocol/core/core_roads.h"
#include "protocol/media_road/media_road.h"
#include "protocol/secure/secure_sessions.h"

namespace brenvik {

// Named (not in an anonymous namespace) so that the core can befriend it:
// the group mesh is built by the core on first use.
class CoreReceiveEnv final : public ReceiveEnv {
 public:
  // CoreImpl declares the secure and media roads before the receive road, so both are built before
  // it and destroyed after it.
  CoreReceiveEnv(CoreImpl& core, CoreRoads roads) : core_(core), roads_(roads) {}

  ForwardVerdict forward_for_others(const Message& message) override {
    return core_.forward_for_others(message);
  }
  MediaChunkOutcome receive_media_chunk(const Message& message, TransportType arrival) override {
    return roads_.media->receive_media_chunk(message, arrival);
  }
  // Unlike a media chunk, an encrypted message may come without an arrival transport; the empty
  // value is passed on as it is.
  DispatchOutcome handle_encrypted_message(const std::string& sender, std::string_view payload,
                                           const Message& message,
                                           std::optional<TransportType> arrival) override {
    return roads_.secure->handle_encrypted_message(sender, payload, message, arrival);
  }
  void handle_key_package(const std::string& sender, std::string_view payload,
                          const ControlAdmission& admission) override {
    roads_.secure->handle_key_package(sender, payload, admission);
  }
  DispatchOutcome handle_welcome(const std::string& sender, std::string_view payload) override {
    return roads_.secure->handle_welcome(sender, payload);
  }
  void handle_confirm_probe(const std::string& sender) override {
    roads_.secure->handle_confirm_probe(sender);
  }
  void handle_confirm_ack(const std::string& sender) override {
    roads_.secure->handle_confirm_ack(sender);
  }
  void handle_custody_receipt(const std::string& custodian, std::string_view json,
                              int64_t timestamp_ms) override {
    core_.handle_custody_receipt(custodian, json, timestamp_ms);
  }
  // Fetched per call instead of stored in the constructor, so creating this env does not build the
  // mesh.
  GroupMesh& group_mesh() override { return core_.groups(); }
  GroupRelay& group_relay() override { return core_.group_relay(); }

 private:
  CoreImpl& core_;
  CoreRoads roads_;
};

std::unique_ptr<ReceiveEnv> make_core_receive_env(CoreImpl& core, CoreRoads roads) {
  return std::make_unique<CoreReceiveEnv>(core, roads);
}

}  // namespace brenvik
