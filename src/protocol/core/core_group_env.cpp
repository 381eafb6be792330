// The group mesh's environment over the protocol core, and the core's
// accessor that builds the mesh on first use.
#include "protocol/core/core_group_env.h"
#include "message_model/identifier.h"
#include "message_model/message_id.h"
#include "protocol/core/core_impl.h"
#include "protocol/core/core_roads.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/groups/group_mesh_component.h"
#include "protocol/key_packages/peer_key_package_records.h"
#include "protocol/secure/secure_sessions.h"

namespace brenvik {

namespace {

// Answers the group mesh from three sources: the core for configuration, identity and events, the
// key-package tables for what is known of peers, and the data component for sync traffic. It owns
// none of them.
class CoreGroupEnv final : public GroupMeshEnv {
 public:
  CoreGroupEnv(CoreImpl& core, CoreRoads roads, GroupEnvParts parts)
      : core_(core), roads_(roads), seen_(parts.seen), parts_(parts) {}

  const std::string& local_user_id() const override { return core_.local_user_id(); }
  const Clock& clock() const override { return core_.clock(); }
  bool rich_payloads_enabled() const override {
    return core_.config().switches.rich_payloads_enabled;
  }
  // Goes straight to emit_event, whereas the data-sync environment uses emit_or_defer_event.
  void emit(ProtocolEvent event) override { core_.emit_event(std::move(event)); }

  bool peer_rich_capable(const std::string& peer) const override {
    return parts_.key_packages.rich_known(peer);
  }

  Result<void, ProtocolError> send_key_package(const std::string& user) override {
    return roads_.secure.send_key_package(user, /*session_reset=*/false);
  }

  void offer_versions_to_group(const std::string& group_id, const std::string& peer,
                               std::string_view reason) override {
    // `data` refers to the core's unique_ptr and is followed only here and in receive_sync_frame,
    // so the data component must exist before the mesh makes either call. The reason is copied
    // into a string of its own because it arrives as a view.
    parts_.data->sync().offer_versions_to_member(group_id, peer, std::string(reason));
  }

  void receive_sync_frame(const std::string& group_id, const std::string& sender,
                          ByteView frame) override {
    parts_.data->sync().receive_sync_frame(group_id, sender, frame);
  }

  Result<void, ProtocolError> require_running() const override { return core_.require_running(); }
  Result<void, ProtocolError> validate_recipient(const std::string& user) const override {
    return validate_recipient_id(user);
  }
  uint64_t max_group_members() const override { return core_.config().group.max_group_members; }
  std::optional<PeerKeyPackage> peer_key_package(const std::string& peer) override {
    auto kp = parts_.key_package_records.for_group_addition(peer);
    // No usable record gives nullopt; otherwise only the package bytes and the local expiry in
    // milliseconds are passed on to the mesh.
    if (!kp) return std::nullopt;
    return PeerKeyPackage{std::move(kp->key_package_data), kp->local_expires_at_ms};
  }
  void drop_peer_key_package(const std::string& peer, bool delete_record) override {
    parts_.key_package_records.drop(peer, delete_record);
  }
  void spend_peer_key_package(const std::string& peer, ByteView package) override {
    parts_.key_package_records.spend(peer, package);
  }
  Result<void, ProtocolError> push_fresh_key_package(const std::string& peer) override {
    // The old push entry is forgotten before sending. In the reverse order, forgetting would also
    // wipe any entry the new send had made. If the send fails, the old entry is already gone.
    parts_.key_packages.forget_push(peer);
    return roads_.secure.send_key_package(peer, /*session_reset=*/false);
  }
  uint64_t key_packages_received() const override {
    return parts_.key_package_records.kept_count();
  }
  VersionList peer_data_versions(const std::string& peer) const override {
    return parts_.key_packages.known_data_versions(peer);
  }
  // The relay link's replication gate reads this same switch, so the mesh and the relay turn the
  // data layer on and off together.
  bool data_layer_enabled() const override { return core_.config().switches.data_layer_enabled; }
  void record_attested_versions(const std::string& peer, const VersionList& versions,
                                bool rich) override {
    parts_.key_package_records.record_attested_versions(peer, versions, rich);
  }
  void forget_received_id(const std::string& message_id) override {
    // The core is told of a change only when forget returns true, so an id that was not held
    // causes no notice.
    if (seen_.forget(message_id)) core_.note_seen_set_change();
  }
  void give_received_id(const std::string& message_id) override {
    core_.give_received_id(message_id);
  }
  void keep_owed_change(const OwedGroupChange& change) override {
    core_.keep_owed_group_change(change);
  }
  void forget_owed_change(const OwedGroupChange& change) override {
    core_.forget_owed_group_change(change);
  }

 private:
  CoreImpl& core_;
  CoreRoads roads_;
  // The same object as parts_.seen, kept under a shorter name.
  Deduplicator& seen_;
  // A copy of the struct whose members are references, so it tracks the core's own components and
  // extends no lifetimes.
  GroupEnvParts parts_;
};

}  // namespace

std::unique_ptr<GroupMeshEnv> make_core_group_env(CoreImpl& core, CoreRoads roads,
                                                  GroupEnvParts parts) {
  return std::make_unique<CoreGroupEnv>(core, roads, parts);
}

// The first call builds the mesh and relay as one component, and later calls return the same mesh.
// group_relay() calls this first so that groups_ is set before it reads the relay. groups_ stays
// empty until construction finishes, so nothing run during the build may call groups() again, or a
// second build would start. data_ is passed as the unique_ptr itself, which lets the environment
// see whatever it holds at call time. Environment and relay link both refer back to this core and
// its key_packages_, so the component must not be used after the core is gone.
GroupMesh& CoreImpl::groups() {
  if (!groups_)
    groups_ = std::make_shared<GroupMeshComponent>(
        make_core_group_env(*this, roads(),
                            {deduplicator_, key_packages_, key_package_records_, data_}),
        component_carriage_, component_carriage_, component_carriage_, mls_state_,
        make_core_group_relay_link(*this, key_packages_));
  return groups_->mesh;
}

}  // namespace brenvik
