// The group mesh's environment over the protocol core, and the core's
// accessor that builds the mesh on first use.
#include "mls/mls_manager.h"
#include "protocol/core/protocol_core.h"
#include "protocol/groups/group_mesh_component.h"
#include "protocol/records/key_package_payload.h"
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

  void backfill_rich_key_package(const std::vector<std::string>& users) override {
    for (const std::string& user : users) {
      if (auto sent = send_key_package(user); !sent.ok())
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
  // The local key package announced to one peer, with the versions this
  // device speaks (each list by its own switch).
  Result<void, ProtocolError> send_key_package(const std::string& peer) {
    auto cell = core_.mls_state().manager_handle();
    if (!cell) return Err(ProtocolError::mls_not_initialized());
    KeyPackagePayload p;
    {
      auto m = cell->read();
      if (cell->is_poisoned() || !*m) return Err(ProtocolError::internal("MLS lock poisoned"));
      auto push = (*m)->key_package_for_push(peer);
      if (!push.ok()) return Err(ProtocolError::mls(push.error().message()));
      const mls::KeyPackageBundle& b = push.value().bundle;
      const int64_t now_ms = core_.clock().wall_unix_ms();
      p.user_id = core_.local_user_id();
      p.key_package_data = b.key_package_data;
      p.remaining_lifetime_ms =
          int64_t(b.expires_at_ms) > now_ms ? b.expires_at_ms - uint64_t(now_ms) : 0;
      p.timestamp_ms = uint64_t(now_ms < 0 ? 0 : now_ms);
    }
    const FeatureSwitches& s = core_.config().switches;
    if (s.compact_wire_enabled) p.wire_versions = {1};
    if (s.sealed_envelope_enabled) p.env_versions = {1};
    if (s.rich_payloads_enabled) p.rich_versions = {1};
    if (s.data_layer_enabled) p.data_versions = {1, 2, 3, 4, 5, 6, 7};
    p.ctrl_versions = {2};
    BRENVIK_TRY(MessageId id,
                core_.send_internal(peer, std::string(kKeyPackageMarker) + p.to_json(),
                                    MessagePriority::Medium));
    (void)id;
    return {};
  }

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
