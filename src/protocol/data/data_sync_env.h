// What data sync needs from the protocol core: the clock, the carriers of
// frames and media snapshots, the group rosters, the peers' capabilities and
// the two host events it raises. The core implements it; tests join several
// data-sync components with a fake one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/common/protocol_error.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class DataSyncEnv {
 public:
  virtual ~DataSyncEnv() = default;

  virtual MonoTime now() const = 0;
  virtual const std::string& local_user_id() const = 0;

  // One frame text to the peer inside its 1:1 secure session; a frame is
  // never sent in the clear. Logs and swallows every failure.
  virtual void send_peer_frame(const std::string& peer, const std::string& frame) = 0;
  // One frame text to a member of the group, or to the whole roster.
  virtual Result<void, ProtocolError> send_directed_replication_frame(
      const std::string& group_id, const std::optional<std::string>& member,
      const std::string& frame) = 0;
  // A snapshot of `doc` over the media path of the 1:1 session; the
  // transfer id.
  virtual Result<std::string, ProtocolError> send_snapshot_over_media(const std::string& peer,
                                                                      ByteView snapshot,
                                                                      const std::string& doc) = 0;
  // An outgoing media transfer to the peer carries a snapshot of `doc`.
  virtual bool snapshot_in_flight(const std::string& peer, const std::string& doc) const = 0;

  // The group's members (this device included) when the space names a
  // group; none for a 1:1 space.
  virtual std::optional<std::vector<std::string>> sync_peers_of_conversation(
      const std::string& space) = 0;
  // None for an unknown group.
  virtual std::optional<std::vector<std::string>> group_roster(const std::string& group_id) = 0;

  // Capabilities: data layer on and data version 1 advertised; version v
  // advertised; version 2 advertised or attested; carriage (version 3).
  virtual bool peer_supports_data_layer(const std::string& peer) const = 0;
  virtual bool peer_advertised_data_version(const std::string& peer, uint8_t v) const = 0;
  virtual bool peer_data_capable(const std::string& peer) const = 0;
  virtual bool check_attachment_carriage(const std::string& peer) const = 0;
  // Whether this device already sent the peer its key package (the
  // answer, which carries the peer's capabilities, is still to come); and
  // the send of one (no session reset).
  virtual bool key_package_pushed(const std::string& peer) const = 0;
  virtual Result<void, ProtocolError> send_key_package(const std::string& peer) = 0;

  // Host events.
  virtual void doc_removed_by_peer(const std::string& space, const std::string& doc) = 0;
  virtual void doc_unsyncable(const std::string& space, const std::string& doc, uint64_t bytes,
                              const std::string& reason) = 0;
};

}  // namespace brenvik
