// What the group mesh needs of the rest of the protocol core: the local
// user, the clock, the configuration switches it reads, the event path, the key-package backfill
// and the data layer. The core hands in one implementation (core_group_env.cpp); tests hand in a
// fake that records sends and events and fails on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "protocol/events/protocol_event.h"
#include "protocol/groups/group_membership_state.h"
#include "protocol/records/group_payloads.h"  // VersionList
#include "util/bytes.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class GroupMeshEnv {
 public:
  virtual ~GroupMeshEnv() = default;

  virtual const std::string& local_user_id() const = 0;
  virtual const Clock& clock() const = 0;
  // The rich payload switch of the configuration: off means no member
  // counts as rich-capable and none is reported as unknown.
  virtual bool rich_payloads_enabled() const = 0;

  virtual void emit(ProtocolEvent event) = 0;

  // Whether the peer reads rich payloads: its last key package announced
  // them, or a group attested them since (recorded through
  // `record_attested_versions`).
  virtual bool peer_rich_capable(const std::string& peer) const = 0;

  // Sends the user a key package (no session reset), so that its
  // capabilities become known.
  virtual Result<void, ProtocolError> send_key_package(const std::string& user) = 0;

  // A data-sync frame carried inside a group message ("__DATA_V1__"
  // stripped). Without a data layer it is logged and dropped.
  virtual void receive_sync_frame(const std::string& group_id, const std::string& sender,
                                  ByteView frame) = 0;

  // ------------------------------------------------ membership changes
  // Every method is pure: an implementation that forgot one would otherwise
  // answer permissively (a membership change skipping `require_running`).

  // "Protocol not started" unless the protocol is running: membership
  // changes check it before they touch the MLS state, because a change
  // whose commit cannot leave puts this device an epoch ahead of the group.
  virtual Result<void, ProtocolError> require_running() const = 0;
  // The send path's recipient check ("Invalid recipient user ID: ...").
  virtual Result<void, ProtocolError> validate_recipient(const std::string& user) const = 0;
  // The group section's size limit (validated > 0).
  virtual uint64_t max_group_members() const = 0;
  // The peer's received key package (bytes, local expiry), if held.
  struct PeerKeyPackage {
    Bytes data;
    uint64_t local_expires_at_ms = 0;
  };
  virtual std::optional<PeerKeyPackage> peer_key_package(const std::string& peer) = 0;
  // Drops the held copy; `delete_record` also deletes the persisted one.
  virtual void drop_peer_key_package(const std::string& peer, bool delete_record) = 0;
  // An Add was built from `package`: the held copy and the persisted one go,
  // and a copy the peer sends again never serves another Add.
  virtual void spend_peer_key_package(const std::string& peer, ByteView package) = 0;
  // Pushes a fresh local key package to the peer, whether or not one was
  // pushed before (the push record's entry is removed first).
  virtual Result<void, ProtocolError> push_fresh_key_package(const std::string& peer) = 0;
  // How many peer key packages this run has received: a change that waits
  // for one looks again once this moved.
  virtual uint64_t key_packages_received() const { return 0; }
  // Data-layer versions known for the peer, announced or attested: [2],
  // [2, 6] or nothing.
  virtual VersionList peer_data_versions(const std::string& peer) const = 0;
  // Whether this device speaks the data layer (its own Welcome entry).
  virtual bool data_layer_enabled() const = 0;
  // Versions a group admin attested for the peer (`rich` picks rich or
  // data; at most 8, and the version that matters is listed): they count at
  // once, beside what the peer announced itself, and go into its capability
  // record so that a restart restores the same. The peer's next key package
  // replaces them.
  virtual void record_attested_versions(const std::string& peer, const VersionList& versions,
                                        bool rich) = 0;
  // Offers the group conversation's document versions to the peer; the
  // outcome is not examined.
  virtual void offer_versions_to_group(const std::string& group_id, const std::string& peer,
                                       std::string_view reason) = 0;
  // Removes an id from the receive deduplicator, so that a re-delivered
  // copy is processed again.
  virtual void forget_received_id(const std::string& message_id) = 0;
  // A change this device owes a group while the outbox has no room for it:
  // written when it starts waiting (one record per group and kind, per
  // leaving member for a removal; a second keep replaces the first), and
  // deleted once it is made or no longer owed. A launch hands the stored
  // ones back to the mesh (GroupMesh::restore_owed_changes).
  virtual void keep_owed_change(const OwedGroupChange& change) = 0;
  virtual void forget_owed_change(const OwedGroupChange& change) = 0;
  // The id of a group message whose event is about to be raised: written
  // before the event and the acknowledgement can reach anyone, so that a
  // member killed right after answers the resend as a duplicate instead of
  // failing to open it (or showing it twice).
  virtual void give_received_id(const std::string& message_id) = 0;
};

}  // namespace brenvik
