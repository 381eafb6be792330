// The group mesh's environment over the protocol core, and the core's
// accessor that builds the mesh on first use.
#include <algorithm>

#include "message_model/identifier.h"
#include "message_model/message_id.h"
#include "protocol/core/core_group_env.h"
#include "protocol/core/core_impl.h"
#include "protocol/core/core_roads.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/groups/group_mesh_component.h"
#include "protocol/persist/state_category.h"
#include "protocol/secure/mls_call.h"
#include "protocol/secure/secure_sessions.h"
#include "util/log.h"

namespace brenvik {

namespace {

class CoreGroupEnv final : public GroupMeshEnv {
 public:
  CoreGroupEnv(CoreImpl& core, CoreRoads roads, GroupEnvParts parts)
      : core_(core), roads_(roads), seen_(parts.seen), parts_(parts) {}

  const std::string& local_user_id() const override { return core_.local_user_id(); }
  const Clock& clock() const override { return core_.clock(); }
  bool rich_payloads_enabled() const override {
    return core_.config().switches.rich_payloads_enabled;
  }
  Result<MessageId, ProtocolError> send_internal(const std::string& recipient, std::string content,
                                                 MessagePriority priority) override {
    return roads_.send->send_internal(recipient, std::move(content), priority);
  }
  void emit(ProtocolEvent event) override { core_.emit_event(std::move(event)); }

  bool peer_rich_capable(const std::string& peer) const override {
    return parts_.key_packages.rich_known(peer);
  }

  Result<void, ProtocolError> send_key_package(const std::string& user) override {
    return roads_.secure->send_key_package(user, /*session_reset=*/false);
  }

  void offer_versions_to_group(const std::string& group_id, const std::string& peer,
                               std::string_view reason) override {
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
    if (const ReceivedKeyPackage* kp = parts_.key_packages.find(peer))
      return PeerKeyPackage{kp->key_package_data, kp->local_expires_at_ms};
    // The memory table is a bounded cache of what storage holds.
    auto stored = parts_.persist.load_peer_key_package(parts_.mls.state_storage().get(), peer);
    if (stored)
      return PeerKeyPackage{std::move(stored->key_package_data), stored->local_expires_at_ms};
    // A package the host imported (mls_import_key_package) was checked and
    // stored by the MLS layer as the contact's; the add checks its validity
    // window again, so the local bound is only the longest a package lives.
    auto imported = mls_call(parts_.mls, [&](const mls::MlsManager& m) {
      return m.storage().load(mls::kContactKeyPackageType, peer);
    });
    if (!imported.ok() || !imported->ok() || !imported->value()) return std::nullopt;
    const uint64_t now_ms = uint64_t(std::max<int64_t>(core_.clock().wall_unix_ms(), 0));
    const uint64_t lifetime = PeerKeyPackages::local_lifetime_ms(0);
    return PeerKeyPackage{std::move(*imported->value()),
                          now_ms > UINT64_MAX - lifetime ? UINT64_MAX : now_ms + lifetime};
  }
  void drop_peer_key_package(const std::string& peer, bool delete_record) override {
    parts_.key_packages.erase(peer);
    if (!delete_record) return;
    if (auto* st = parts_.mls.state_storage().get())
      (void)st->delete_(persist::category::kPeerKeyPackages, peer);
    // A package is used for one addition only, wherever it was kept.
    (void)mls_call(parts_.mls, [&](const mls::MlsManager& m) {
      return m.storage().delete_(mls::kContactKeyPackageType, peer);
    });
  }
  Result<void, ProtocolError> push_fresh_key_package(const std::string& peer) override {
    parts_.key_packages.forget_push(peer);
    return roads_.secure->send_key_package(peer, /*session_reset=*/false);
  }
  VersionList peer_data_versions(const std::string& peer) const override {
    return parts_.key_packages.known_data_versions(peer);
  }
  bool data_layer_enabled() const override { return core_.config().switches.data_layer_enabled; }
  void record_attested_versions(const std::string& peer, const VersionList& versions,
                                bool rich) override {
    const PeerKeyPackages::Switches switches{core_.config().switches.sealed_envelope_enabled,
                                             core_.config().switches.rich_payloads_enabled,
                                             core_.config().switches.data_layer_enabled};
    PeerKeyPackages& k = parts_.key_packages;
    if (!(rich ? k.attest_rich(peer, versions, switches) : k.attest_data(peer, versions, switches)))
      return;
    ProtocolStateStorage* st = parts_.mls.state_storage().get();
    if (st == nullptr) return;
    PeerCapabilities record;
    auto stored = st->load(persist::category::kPeerCapabilities, peer);
    if (!stored.ok()) {
      BRENVIK_LOG(LogLevel::Warn, GroupMesh::kLogTarget,
                  {"message",
                   "Peer capability record unreadable this session; not persisting the attested "
                   "capability"},
                  {"peer_id", peer});
      return;
    }
    if (*stored)
      if (auto caps = PeerCapabilities::from_json(**stored); caps.ok()) record = std::move(*caps);
    // A group may attest any number of versions; the record keeps the first
    // eight, as it does for announced lists.
    constexpr size_t kKeptVersions = 8;
    VersionList kept(versions.begin(),
                     versions.begin() + std::ptrdiff_t(std::min(versions.size(), kKeptVersions)));
    (rich ? record.attested_rich_versions : record.attested_data_versions) = std::move(kept);
    (void)st->store(persist::category::kPeerCapabilities, peer, as_bytes(record.to_json()));
  }
  void forget_received_id(const std::string& message_id) override {
    if (seen_.forget(message_id)) core_.note_seen_set_change();
  }
  Result<void, ProtocolError> acknowledge(const Message& message, TransportType arrival) override {
    return roads_.send->send_delivery_ack(message, arrival);
  }
  Result<void, ProtocolError> send_deferred_ack(const std::string& recipient,
                                                const std::string& msg_id,
                                                TransportType arrival) override {
    return roads_.send->send_deferred_ack(recipient, msg_id, arrival);
  }

 private:
  CoreImpl& core_;
  CoreRoads roads_;
  Deduplicator& seen_;
  GroupEnvParts parts_;
};

}  // namespace

std::unique_ptr<GroupMeshEnv> make_core_group_env(CoreImpl& core, CoreRoads roads,
                                                  GroupEnvParts parts) {
  return std::make_unique<CoreGroupEnv>(core, roads, parts);
}

GroupMesh& CoreImpl::groups() {
  if (!groups_)
    groups_ = std::make_shared<GroupMeshComponent>(
        make_core_group_env(*this, roads(),
                            {deduplicator_, mls_state_, persist_, key_packages_, data_}),
        mls_state_, make_core_group_relay_link(*this, roads(), key_packages_));
  return groups_->mesh;
}

}  // namespace brenvik
