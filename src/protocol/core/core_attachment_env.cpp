/*
 * Answers the attachment code's questions about peers, groups and running transfers from the
 * core's state, and carries its sends, snapshots and events back into the core. The adapter keeps
 * no state of its own: it holds references and asks again at each call. Questions about carriage
 * and transfers in flight go on to the CoreImpl methods at the end, which join the configuration
 * switch, the advertised capabilities and the block list. The factory may run before the data and
 * media slots are filled, but both must be filled before a send or a carried snapshot passes
 * through.
 */
#include "protocol/core/core_attachment_env.h"

#include "protocol/core/core_impl.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/events/protocol_event.h"
#include "protocol/groups/group_mesh_component.h"
#include "protocol/media_road/media_road.h"
#include "protocol/records/data_purpose_json.h"
#include "util/log.h"

namespace brenvik {

namespace {

class CoreAttachmentEnv final : public AttachmentEnv {
 public:
  CoreAttachmentEnv(CoreImpl& core, const PeerKeyPackages& key_packages,
                    const std::unique_ptr<DataComponent>& data,
                    const std::unique_ptr<MediaRoad>& media)
      : core_(core), key_packages_(key_packages), data_(data), media_(media) {}

  // Asked of the configuration at each call rather than stored at construction, so the adapter
  // holds no second copy that could fall behind.
  bool data_enabled() const override { return core_.config().switches.data_layer_enabled; }
  const std::string& local_user_id() const override { return core_.local_user_id(); }
  MonoTime now() const override { return core_.clock().monotonic(); }
  std::optional<std::vector<std::string>> group_members(const std::string& space) override {
    // The same members the data sync routes a group space to.
    return core_.sync_peers_of_conversation(space);
  }
  bool attachment_carriage(const std::string& peer) const override {
    return core_.check_attachment_carriage(peer);
  }
  bool data_capable(const std::string& member) const override {
    return key_packages_.data_known(member, 2);
  }
  bool lacks_group_carriage(const std::string& member) const override {
    return key_packages_.lacks_group_carriage(member);
  }
  bool transfer_in_flight(const std::string& peer, const DataPurpose& purpose) const override {
    return core_.transfer_in_flight(peer, purpose);
  }
  // The media road's success value is dropped; the caller learns only whether the send was
  // accepted, or the error. The request is left at its defaults, and `purpose` is what ties the
  // transfer to the attachment traffic and lets transfer_in_flight find it.
  Result<void, ProtocolError> send_media(const std::string& peer, Bytes bytes,
                                         const std::string& name,
                                         const DataPurpose& purpose) override {
    auto r = media_->send_media(peer, bytes, name, ContentType::File, MediaSendRequest{}, purpose);
    if (!r.ok()) return Err(std::move(r).error());
    return {};
  }
  Result<void, std::string> apply_carried_snapshot(const std::string& peer, const std::string& doc,
                                                   Bytes snapshot) override {
    // Judged like an inline snapshot of the peer's 1:1 space.
    return data_->sync().apply_remote_blob(peer, SyncRoute::peer(), doc, std::move(snapshot),
                                           /*snapshot=*/true);
  }
  // Goes through the core's emit-or-defer path instead of straight to an emitter, which leaves the
  // moment of delivery to the core.
  void emit(ProtocolEvent event) override { core_.emit_or_defer_event(std::move(event)); }

 private:
  CoreImpl& core_;
  const PeerKeyPackages& key_packages_;
  // A reference to the owning pointer, not to the object: it sees the component once the slot is
  // filled. Binding to `*data` in the constructor would require the component to exist already.
  const std::unique_ptr<DataComponent>& data_;
  const std::unique_ptr<MediaRoad>& media_;
};

}  // namespace

std::unique_ptr<AttachmentEnv> make_core_attachment_env(CoreImpl& core,
                                                        const PeerKeyPackages& key_packages,
                                                        const std::unique_ptr<DataComponent>& data,
                                                        const std::unique_ptr<MediaRoad>& media) {
  return std::make_unique<CoreAttachmentEnv>(core, key_packages, data, media);
}

// ------------------------------------------------------- core capabilities

bool CoreImpl::peer_supports_data_layer(const std::string& peer) const {
  // A blocked peer is excluded from the data layer whatever it advertised.
  return config_.switches.data_layer_enabled && key_packages_.data_capable(peer, 1) &&
         !is_user_blocked(peer);
}

// The general check comes first, so a blocked peer or a disabled data layer gives false even for a
// peer that advertised 3. A peer that advertised 3 but not 1 is refused as well.
bool CoreImpl::check_attachment_carriage(const std::string& peer) const {
  return peer_supports_data_layer(peer) && key_packages_.data_capable(peer, 3);
}

bool CoreImpl::transfer_in_flight(const std::string& peer, const DataPurpose& purpose) const {
  return media_.data_transfer_in_flight(peer, purpose);
}

}  // namespace brenvik
