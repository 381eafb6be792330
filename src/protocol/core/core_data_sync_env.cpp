/*
 * Gives data sync its view of the core: the clock and local identity, ways to send frames and
 * snapshots, group membership, peer capabilities and a path for events to the host. Outgoing 1:1
 * traffic goes through the roads, group traffic and events through the core, and most capability
 * questions to the key-package table. The environment keeps no sync state of its own, so each
 * answer reflects its owner at the moment of the call.
 */
#include "protocol/core/core_data_sync_env.h"

#include "message_model/message_id.h"
#include "protocol/core/core_impl.h"
#include "protocol/core/core_roads.h"
#include "protocol/data/data_sync.h"
#include "protocol/data/data_sync_env.h"
#include "protocol/events/protocol_event.h"
#include "protocol/media_road/media_road.h"
#include "protocol/secure/secure_sessions.h"

namespace brenvik {

namespace {

class CoreDataSyncEnv final : public DataSyncEnv {
 public:
  CoreDataSyncEnv(CoreImpl& core, CoreRoads roads, PeerKeyPackages& key_packages)
      : core_(core), roads_(roads), key_packages_(key_packages) {}

  MonoTime now() const override { return core_.clock().monotonic(); }
  const std::string& local_user_id() const override { return core_.local_user_id(); }

  void send_peer_frame(const std::string& peer, const std::string& frame) override {
    // The method returns nothing, so whatever the send reports ends here and data sync cannot
    // react to it through this call.
    roads_.secure->send_sealed_frame(peer, frame);
  }

  Result<void, ProtocolError> send_directed_replication_frame(
      const std::string& group_id, const std::optional<std::string>& member,
      const std::string& frame) override {
    return core_.send_directed_replication_frame(group_id, member, frame);
  }

  Result<std::string, ProtocolError> send_snapshot_over_media(const std::string& peer,
                                                              ByteView snapshot,
                                                              const std::string& doc) override {
    // `doc` is used twice, as the media name and inside the Snapshot purpose. snapshot_in_flight
    // rebuilds the same purpose to find this transfer, so the two constructions must stay alike.
    return roads_.media->send_media(peer, snapshot, doc, ContentType::File, MediaSendRequest{},
                                    DataPurpose{DataPurpose::Snapshot{doc}});
  }
  bool snapshot_in_flight(const std::string& peer, const std::string& doc) const override {
    return core_.transfer_in_flight(peer, DataPurpose{DataPurpose::Snapshot{doc}});
  }

  std::optional<std::vector<std::string>> sync_peers_of_conversation(
      const std::string& conversation_id) override {
    return core_.sync_peers_of_conversation(conversation_id);
  }
  std::optional<std::vector<std::string>> group_roster(const std::string& group_id) override {
    auto roster = core_.group_roster(group_id);
    // A failed lookup becomes nullopt and its error is dropped. A roster that was read but is
    // empty stays a present, empty list, so callers can tell the two apart.
    if (!roster.ok()) return std::nullopt;
    return std::move(roster).value();
  }

  bool peer_supports_data_layer(const std::string& peer) const override {
    return core_.peer_supports_data_layer(peer);
  }
  bool peer_advertised_data_version(const std::string& peer, uint8_t v) const override {
    return key_packages_.data_capable(peer, v);
  }
  bool peer_data_capable(const std::string& peer) const override {
    // Asks data_known with a fixed 2, while peer_advertised_data_version asks data_capable with
    // the caller's number. They are separate queries of the same table and should not be swapped
    // for one another.
    return key_packages_.data_known(peer, 2);
  }
  bool check_attachment_carriage(const std::string& peer) const override {
    return core_.check_attachment_carriage(peer);
  }
  bool key_package_pushed(const std::string& peer) const override {
    // Only the presence of a push entry matters; its contents are not read.
    return key_packages_.push(peer) != nullptr;
  }
  Result<void, ProtocolError> send_key_package(const std::string& peer) override {
    return roads_.secure->send_key_package(peer, /*session_reset=*/false);
  }

  void doc_removed_by_peer(const std::string& space, const std::string& doc) override {
    // The origin is fixed to Peer, so this path is only for removals that came from the other
    // side.
    core_.emit_or_defer_event(event::DataDocRemoved{space, doc, DocRemovalOrigin::Peer});
  }
  void doc_unsyncable(const std::string& space, const std::string& doc, uint64_t bytes,
                      const std::string& reason) override {
    core_.emit_or_defer_event(event::DataDocUnsyncable{space, doc, bytes, reason});
  }

 private:
  CoreImpl& core_;
  // Held by value, but the roads are followed through it at each call, so what it refers to must
  // still be there after construction.
  CoreRoads roads_;
  PeerKeyPackages& key_packages_;
};

}  // namespace

std::unique_ptr<DataSyncEnv> make_core_data_sync_env(CoreImpl& core, CoreRoads roads,
                                                     PeerKeyPackages& key_packages) {
  return std::make_unique<CoreDataSyncEnv>(core, roads, key_packages);
}

}  // namespace brenvik
