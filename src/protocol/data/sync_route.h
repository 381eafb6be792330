// Routes of data-sync frames, and the seams between the frame dispatcher and
// the attachment handlers that sit beside it. The dispatcher reads a frame
// and hands the three attachment kinds to `AttachmentFrames`; the attachment
// handlers answer through `SyncFrameSender` and hand a snapshot that came
// over the media path to `CarriedSnapshots`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/bytes.h"
#include "util/result.h"

namespace brenvik {

struct SyncBody;

// Where a frame goes, or where an inbound frame came from. The space (a
// peer's user id or a group id) travels beside the route, never in it.
struct SyncRoute {
  enum class Kind : uint8_t {
    Peer,    // the peer whose user id is the space, over its 1:1 session
    Group,   // every member of the group whose id is the space (outbound only)
    Member,  // one member of that group; inbound: the frame's sender
  };
  Kind kind = Kind::Peer;
  std::string member;  // set for Member only

  static SyncRoute peer() { return {}; }
  static SyncRoute group() { return {Kind::Group, {}}; }
  static SyncRoute to_member(std::string m) { return {Kind::Member, std::move(m)}; }
  bool operator==(const SyncRoute&) const = default;
};

// Sends one frame of a space along a route; every failure is logged and
// swallowed by the implementation.
class SyncFrameSender {
 public:
  virtual ~SyncFrameSender() = default;
  virtual void send_sync_frame(const std::string& space, const SyncRoute& route,
                               const SyncBody& body) = 0;
};

// The handlers of "need_blob", "blob_gone" and "chunk". They return nothing,
// log what they drop and never answer an error to the sender. A "chunk" that
// arrived on a 1:1 session never reaches them.
class AttachmentFrames {
 public:
  virtual ~AttachmentFrames() = default;
  virtual void receive_blob_request(const std::string& space, const SyncRoute& route,
                                    const std::string& hash,
                                    const std::optional<std::string>& to) = 0;
  virtual void receive_blob_gone(const std::string& space, const std::string& sender,
                                 const std::string& hash) = 0;
  virtual void receive_blob_chunk(const std::string& space, const std::string& sender,
                                  const std::string& hash, uint32_t i, uint32_t n,
                                  const std::string& blob) = 0;
};

// Judges and applies a document snapshot carried over the media path as a
// remote change of the 1:1 space `peer`, as an inline snapshot from the peer
// would be; why it was refused, when it was.
class CarriedSnapshots {
 public:
  virtual ~CarriedSnapshots() = default;
  virtual Result<void, std::string> apply_carried_snapshot(const std::string& peer,
                                                           const std::string& doc,
                                                           Bytes snapshot) = 0;
};

}  // namespace brenvik
