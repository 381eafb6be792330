/*
 * Gives the mesh services their view of the protocol core: an adapter that holds a reference to
 * the core, passes calls on to it and keeps no state of its own.
 */
#include "protocol/services/core_service_env.h"

#include "protocol/core/protocol_core.h"

namespace brenvik {

namespace {

class CoreServiceEnv final : public ServiceEnv {
 public:
  explicit CoreServiceEnv(ProtocolCore& core) : core_(core) {}

  const std::string& local_user_id() const override { return core_.local_user_id(); }
  std::vector<std::string> known_peer_ids() const override {
    // The ids are copied out in table order, so the caller's list stays valid if the table changes
    // while it is being used.
    const auto& entries = core_.known_peers().entries();
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const auto& [id, _] : entries) ids.push_back(id);
    return ids;
  }
  Result<MessageId, ProtocolError> send_internal(const std::string& recipient, std::string content,
                                                 MessagePriority priority) override {
    return core_.send_internal(recipient, std::move(content), priority);
  }
  void emit(ProtocolEvent event) override { core_.emit_event(std::move(event)); }

 private:
  ProtocolCore& core_;
};

}  // namespace

std::unique_ptr<ServiceEnv> make_core_service_env(ProtocolCore& core) {
  return std::make_unique<CoreServiceEnv>(core);
}

}  // namespace brenvik
