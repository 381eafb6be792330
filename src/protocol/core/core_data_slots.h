// What data sync and the attachment traffic ask of the parts the core builds
// after the data component: the encrypted road (frames sealed to a 1:1 peer,
// key-package probes), the media road (bytes over the media path) and the
// group relay, built on first use (rosters, replication frames). Each slot
// refers to the core's slot of its owner, filled before the first frame,
// and each method is one call on that owner.
#pragma once

#include <functional>
#include <memory>

#include "protocol/data/capability_probes.h"
#include "protocol/data/data_media_path.h"
#include "protocol/data/group_rosters.h"
#include "protocol/data/replication_frames.h"
#include "protocol/data/sealed_peer_frames.h"

namespace brenvik {

class GroupRelay;
class MediaRoad;
class MediaTransfers;
class SecureSessions;

// The core's slot of the owner, built after the data component. REQUIRES:
// the slot outlives the adapter and is filled before the first call.
template <class Road>
class RoadSlot {
 protected:
  explicit RoadSlot(const std::unique_ptr<Road>& road) : road_(road) {}
  Road& road() const { return *road_; }

 private:
  const std::unique_ptr<Road>& road_;
};

// REQUIRES (all three): the owner's slot is filled before the first call
// and outlives the slot adapter.
class SecureRoadSlot final : public SealedPeerFrames,
                             public CapabilityProbes,
                             RoadSlot<SecureSessions> {
 public:
  explicit SecureRoadSlot(const std::unique_ptr<SecureSessions>& secure) : RoadSlot(secure) {}
  void send_sealed_frame(const std::string& peer, const std::string& frame) override;
  // Without a session reset.
  Result<void, ProtocolError> send_key_package(const std::string& peer) override;
};

// Sends through the media road; the transfers in flight are the media
// transfer table's, which the road drives.
class DataMediaPathSlot final : public DataMediaPath, RoadSlot<MediaRoad> {
 public:
  DataMediaPathSlot(const std::unique_ptr<MediaRoad>& road, const MediaTransfers& transfers)
      : RoadSlot(road), transfers_(transfers) {}
  Result<std::string, ProtocolError> send_data_media(const std::string& peer, ByteView bytes,
                                                     const std::string& name,
                                                     const DataPurpose& purpose) override;
  bool data_transfer_in_flight(const std::string& peer, const DataPurpose& purpose) const override;

 private:
  const MediaTransfers& transfers_;
};

// `relay` builds the group mesh and its relay on first use.
class GroupRelaySlot final : public GroupRosters, public ReplicationFrames {
 public:
  explicit GroupRelaySlot(std::function<GroupRelay&()> relay) : relay_(std::move(relay)) {}
  std::optional<std::vector<std::string>> sync_peers_of_conversation(
      const std::string& space) override;
  Result<std::vector<std::string>, ProtocolError> group_roster(
      const std::string& group_id) override;
  Result<void, ProtocolError> send_directed_replication_frame(
      const std::string& group_id, const std::optional<std::string>& member,
      const std::string& frame) override;

 private:
  std::function<GroupRelay&()> relay_;
};

}  // namespace brenvik
