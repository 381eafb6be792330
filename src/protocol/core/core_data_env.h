// What data sync and the attachment traffic ask of the parts the core builds
// after the data component: the encrypted road (frames sealed to a 1:1 peer,
// key-package probes), the media road (bytes over the media path) and the
// group relay, built on first use (rosters, replication frames). Each
// adapter holds a plain reference to its owner, a road member of the core
// bound before the road is built and called only once the core is; each
// method is one call on that owner.
#pragma once

#include <functional>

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

// REQUIRES (all three): the owner outlives the adapter and is built before
// the first call.
class SecureRoadForData final : public SealedPeerFrames, public CapabilityProbes {
 public:
  explicit SecureRoadForData(SecureSessions& secure) : secure_(secure) {}
  SealedFrameEnd send_sealed_frame(const std::string& peer, const std::string& frame) override;
  // Without a session reset.
  Result<void, ProtocolError> send_key_package(const std::string& peer) override;

 private:
  SecureSessions& secure_;
};

// Sends through the media road; the transfers in flight are the media
// transfer table's, which the road drives.
class MediaRoadForData final : public DataMediaPath {
 public:
  MediaRoadForData(MediaRoad& road, const MediaTransfers& transfers)
      : road_(road), transfers_(transfers) {}
  Result<std::string, ProtocolError> send_data_media(const std::string& peer, ByteView bytes,
                                                     const std::string& name,
                                                     const DataPurpose& purpose) override;
  bool data_transfer_in_flight(const std::string& peer, const DataPurpose& purpose) const override;

 private:
  MediaRoad& road_;
  const MediaTransfers& transfers_;
};

// `relay` builds the group mesh and its relay on first use.
class GroupRelayForData final : public GroupRosters, public ReplicationFrames {
 public:
  explicit GroupRelayForData(std::function<GroupRelay&()> relay) : relay_(std::move(relay)) {}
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
