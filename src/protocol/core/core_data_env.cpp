/*
 * Carries requests from data sync and attachment traffic to the secure sessions, the media road
 * and the group relay, and returns each owner's result unchanged.
 */
#include "protocol/core/core_data_env.h"

#include "protocol/groups/group_relay.h"
#include "protocol/media/media_transfers.h"
#include "protocol/media_road/media_road.h"
#include "protocol/records/data_purpose_json.h"
#include "protocol/secure/secure_sessions.h"

namespace brenvik {

SealedFrameEnd SecureRoadForData::send_sealed_frame(const std::string& peer,
                                                    const std::string& frame) {
  return secure_.send_sealed_frame(peer, frame);
}

Result<void, ProtocolError> SecureRoadForData::send_key_package(const std::string& peer) {
  return secure_.send_key_package(peer, /*session_reset=*/false);
}

Result<std::string, ProtocolError> MediaRoadForData::send_data_media(const std::string& peer,
                                                                     ByteView bytes,
                                                                     const std::string& name,
                                                                     const DataPurpose& purpose) {
  // The bytes go out as a plain File with default request options, so `purpose` is the argument
  // that marks them as data traffic. data_transfer_in_flight asks the transfer table by a value of
  // the same type.
  return road_.send_media(peer, bytes, name, ContentType::File, MediaSendRequest{}, purpose);
}

bool MediaRoadForData::data_transfer_in_flight(const std::string& peer,
                                               const DataPurpose& purpose) const {
  return transfers_.data_transfer_in_flight(peer, purpose);
}

std::optional<std::vector<std::string>> GroupRelayForData::sync_peers_of_conversation(
    const std::string& space) {
  // relay_() is called anew on each request and no relay is cached here, so whichever of the three
  // group methods runs first can be the one that triggers the build. An absent list from the relay
  // reaches the caller as absent.
  return relay_().sync_peers_of_conversation(space);
}

Result<std::vector<std::string>, ProtocolError> GroupRelayForData::group_roster(
    const std::string& group_id) {
  return relay_().group_roster(group_id);
}

Result<void, ProtocolError> GroupRelayForData::send_directed_replication_frame(
    const std::string& group_id, const std::optional<std::string>& member,
    const std::string& frame) {
  return relay_().send_directed_replication_frame(group_id, member, frame);
}

}  // namespace brenvik
