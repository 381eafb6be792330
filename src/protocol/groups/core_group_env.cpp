// The group mesh's environment over the protocol core, and the core's
// accessor that builds the mesh on first use.
#include "protocol/core/protocol_core.h"
#include "protocol/groups/group_mesh_component.h"
#include "util/log.h"

namespace brenvik {

namespace {

class CoreGroupEnv final : public GroupMeshEnv {
 public:
  explicit CoreGroupEnv(ProtocolCore& core) : core_(core) {}

  const std::string& local_user_id() const override { return core_.local_user_id(); }
  const Clock& clock() const override { return core_.clock(); }
  bool rich_payloads_enabled() const override {
    return core_.config().switches.rich_payloads_enabled;
  }
  Result<MessageId, ProtocolError> send_internal(const std::string& recipient, std::string content,
                                                 MessagePriority priority) override {
    return core_.send_internal(recipient, std::move(content), priority);
  }
  void emit(ProtocolEvent event) override { core_.emit_event(std::move(event)); }

  bool peer_announced_rich(const std::string& peer) const override {
    return core_.key_packages().rich_capable(peer);
  }

  void backfill_rich_key_package(const std::vector<std::string>& users) override {
    for (const std::string& user : users) {
      if (auto sent = core_.send_key_package(user, /*session_reset=*/false); !sent.ok())
        BRENVIK_LOG(LogLevel::Warn, GroupMesh::kLogTarget,
                    {"message", "Rich-capability backfill key package deferred (peer unreachable)"},
                    {"peer", user}, {"error", sent.error().message()});
    }
  }

  void receive_sync_frame(const std::string& group_id, const std::string& sender,
                          ByteView frame) override {
    // The data layer's sync glue is not part of this core yet: the frame is
    // acknowledged and dropped, as for a peer without the data layer.
    BRENVIK_LOG(LogLevel::Warn, GroupMesh::kLogTarget,
                {"message", "Group data-sync frame dropped: no data layer on this node"},
                {"group_id", group_id}, {"sender", sender}, {"bytes", uint64_t(frame.size())});
  }

 private:
  ProtocolCore& core_;
};

}  // namespace

GroupMeshComponent::GroupMeshComponent(ProtocolCore& core)
    : env(std::make_unique<CoreGroupEnv>(core)), mls(core.mls_state()), mesh(*env, mls) {}

GroupMesh& ProtocolCore::groups() {
  if (!groups_) groups_ = std::make_shared<GroupMeshComponent>(*this);
  return groups_->mesh;
}

}  // namespace brenvik
