// AttachmentSync: the attachment traffic of the data layer. It keeps the
// fetches this device has put to peers (at most 64, each waiting on one peer
// or group member) and the throttle on the requests peers put to it, turns
// the host's fetch, provide and decline calls into frames, and settles
// fetches from the frames and media transfers that come back. Documents only
// refer to attachments by hash; the bytes travel here, over the media path
// inside a 1:1 space and as "chunk" frames inside a group space.
//
// Everything runs on the caller's thread under the facade's `inner` lock; the
// component has no lock of its own. Nothing it holds is persisted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/attachment_blob.h"
#include "datastore/blob_requests.h"
#include "protocol/common/protocol_error.h"
#include "protocol/data/data_sync_parts.h"
#include "protocol/data/sync_route.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class DataEvents;
struct DataPurpose;

class AttachmentSync final : public AttachmentFrames {
 public:
  static constexpr size_t kMaxFetches = 64;
  static constexpr int64_t kFetchWindowSecs = 30;    // a fetch asked again within it is not sent
  static constexpr int64_t kFetchTimeoutSecs = 900;  // untouched this long: "timeout"
  // Largest snapshot accepted over the media path (the delta record limit).
  static constexpr size_t kCarriedSnapshotLimit = 4194304;

  // REQUIRES: what `shared` refers to, `events`, `snapshots` and `sender`
  // outlive the component.
  AttachmentSync(const DataSyncShared& shared, DataEvents& events, CarriedSnapshots& snapshots,
                 SyncFrameSender& sender);
  ~AttachmentSync() override;
  AttachmentSync(const AttachmentSync&) = delete;
  AttachmentSync& operator=(const AttachmentSync&) = delete;

  // ------------------------------------------------------ host operations
  // Asks the peer of a 1:1 space for the bytes of `hash`. Errors: data layer
  // disabled; invalid_request for a bad hash, a group space or a peer without
  // carriage. A repeat inside the window succeeds without sending.
  Result<void, ProtocolError> fetch(const std::string& space, const std::string& hash);
  // Asks one member of a group space. Errors as for fetch, plus a member
  // outside the group, this device, or a member that cannot take the frame.
  Result<void, ProtocolError> fetch_from(const std::string& space, const std::string& member,
                                         const std::string& hash);
  // Sends the bytes of `hash` to `peer`: over the media path in a 1:1 space,
  // as at most 32 "chunk" frames to the member in a group space.
  Result<void, ProtocolError> provide(const std::string& space, const std::string& peer,
                                      const std::string& hash, Bytes bytes);
  // Tells `peer` this device will not supply `hash` ("blob_gone").
  Result<void, ProtocolError> decline(const std::string& space, const std::string& peer,
                                      const std::string& hash);

  // ------------------------------------------------------------ core hooks
  // Ends every fetch untouched for kFetchTimeoutSecs with "timeout".
  void expire_fetches();
  // Ends with "peer_gone" every fetch of the peer's 1:1 space and every
  // fetch put to it as a group member (the core forgot what it supports).
  void end_fetches_for_peer(const std::string& peer);
  // Ends every fetch with "peer_gone" and forgets every request (the core
  // forgot what all peers support).
  void end_all_fetches();
  // Forgets the requests the peer made.
  void forget_requests_of(const std::string& peer) { requests_.forget_requester(peer); }
  // A media transfer from `peer` that carried a data purpose arrived whole.
  void receive_data_transfer(const std::string& peer, const DataPurpose& purpose, Bytes bytes);
  // A media transfer from `peer` that carried a data purpose will not
  // complete (stale, cancelled, refused for capacity, failed its checks): an
  // attachment fetch waiting on it ends with `reason`; a carried snapshot is
  // only logged (the next offer carries it again).
  void transfer_failed(const std::string& peer, const DataPurpose& purpose,
                       std::string_view reason);
  // A chunk of such a transfer was accepted: the fetch it answers is alive,
  // so its timeout counts from now.
  void transfer_progressed(const std::string& peer, const DataPurpose& purpose);
  // A fetch of `hash` waits on the 1:1 peer `peer` (media-path bytes are
  // welcome from it).
  bool awaits_bytes(const std::string& peer, const std::string& hash) const {
    return fetches_.contains(datastore::blob_fetch_key(peer, hash));
  }
  // Forgets every fetch and request without an event (wipe_all).
  void clear();

  // ------------------------------------------------------ AttachmentFrames
  void receive_blob_request(const std::string& space, const SyncRoute& route,
                            const std::string& hash, const std::optional<std::string>& to) override;
  void receive_blob_gone(const std::string& space, const std::string& sender,
                         const std::string& hash) override;
  void receive_blob_chunk(const std::string& space, const std::string& sender,
                          const std::string& hash, uint32_t i, uint32_t n,
                          const std::string& blob) override;

  size_t TEST_fetch_count() const { return fetches_.size(); }
  size_t TEST_request_count() const { return requests_.size(); }
  bool TEST_has_fetch(const std::string& space, const std::string& hash) const {
    return fetches_.contains(datastore::blob_fetch_key(space, hash));
  }

 private:
  struct BlobFetch {
    std::optional<std::string> member;  // the group member asked; none in a 1:1 space
    MonoTime touched;                   // asked, or latest piece accepted
    std::unique_ptr<datastore::BlobAssembly> receiving;  // none while only asked
  };

  Result<void, ProtocolError> check_hash(const std::string& hash) const;
  // The member the fetch waits on: its member, else the 1:1 peer (the space).
  static const std::string& waited_on(const std::string& space, const BlobFetch& f);
  // Makes room for one more fetch, ending the least recently touched one.
  void make_room_for(const std::string& key);
  // Raises DataAttachmentUnavailable for a fetch already taken out.
  void end_fetch(const std::string& key, const std::optional<std::string>& member,
                 std::string_view reason);

  DataSyncShared shared_;
  DataEvents& events_;
  CarriedSnapshots& snapshots_;
  SyncFrameSender& sender_;
  std::map<std::string, BlobFetch> fetches_;  // blob_fetch_key -> fetch
  datastore::BlobRequestTable requests_;
};

}  // namespace brenvik
