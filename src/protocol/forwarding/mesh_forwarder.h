// MeshForwarder: carries frames addressed to other devices across the mesh.
// Two halves: `consider` runs in the receive pipeline for every frame that
// is neither for this device nor from it and decides whether a trimmed copy
// goes onto the relay queue, with a delay that is a hash of the frame id
// and this device's id (never a random draw: one device always gives one
// frame the same delay); `fan_out` runs first in every tick and hands the
// frames that are due to the best onward neighbours within the budgets.
//
// It owns the relay queue and the relay's counters. The budgets and the
// seen window are the mesh neighbours' (the send path's hand-off spends the
// same device budget) and are handed in per call, as are the settings, so a
// changed configuration counts at the next decision. The links are reached
// through `RelayLinks`, which the core implements over its transports.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "message_model/message.h"
#include "protocol/common/log_names.h"
#include "protocol/common/protocol_error.h"
#include "protocol/config/protocol_config.h"
#include "protocol/events/protocol_event.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/mesh/mesh_relay_stats.h"
#include "protocol/transport_manager.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class MeshRelayBudget;

// The neighbours a frame can be handed to, and the hand-over itself.
class RelayLinks {
 public:
  virtual ~RelayLinks() = default;
  virtual std::vector<NeighborEntry> connected_neighbors() = 0;
  // The transport that took the frame, or why none did.
  virtual Result<TransportType, ProtocolError> send_to_peer(const std::string& peer_id,
                                                            const Message& message) = 0;
};

// One frame waiting on the relay queue.
struct QueuedFrame {
  // The copy that leaves: TTL and hop count already adjusted, "__custody"
  // removed.
  Message message;
  // Neighbours known to hold the frame already (they sent us a copy).
  std::vector<std::string> holders;
  // The neighbour the frame came from, when the transport named it.
  std::optional<std::string> source_peer;
  // The "__custody" value the frame arrived with, kept for the drop point.
  std::optional<std::string> custody_request;
  // Set only on a held frame custody queued toward this one neighbour.
  std::optional<std::string> redelivery_target;
  // A send of this held frame to its neighbour failed at least once.
  bool hand_off_failed = false;
  MonoTime due_at;
};

// What the forwarder reads per call. The references must outlive the call.
struct ForwardingContext {
  const MeshRelayConfig& mesh;
  const RelayConfig& relay;
  // The battery as the transports report it now.
  BatteryReading battery;
  std::string_view local_user_id;
  MeshRelayBudget& budget;
};

// What the receive pipeline learns of one frame for another device.
enum class ForwardVerdict : uint8_t {
  Queued,
  AlreadySeen,
  RelayDisabled,
  BatteryLow,
  NarrowedByDuplicate,
  PeerRateLimited,
  HopLimitReached,
  QueueFull,
};

// What one fan-out pass produced for the core to finish.
struct FanOutResult {
  // Frames more than 5 s past due, in queue order, for the drop point.
  std::vector<QueuedFrame> overdue;
  // One MessageRelayed per frame that reached at least one neighbour.
  std::vector<ProtocolEvent> relayed;
  // Custody redeliveries: reached their recipient; reached another
  // neighbour; given up (overdue, or no room to wait another tick) after a
  // send to the neighbour failed; given up without a failed send.
  std::vector<MessageId> custody_delivered;
  std::vector<MessageId> custody_handed_on;
  std::vector<MessageId> custody_failed;
  std::vector<MessageId> custody_released;
};

// Whether the battery allows carrying traffic: an unknown level always
// does; otherwise the level must reach the floor (15 when charging or at
// high priority, else the configured floor when it is 16 or more).
bool battery_allows_relay(const BatteryReading& battery, const RelayConfig& relay);

// SipHash-1-3 with both keys 0 over each text followed by one 0xFF byte:
// the relay's stable hash for delays and tie-breaks.
uint64_t relay_hash(std::initializer_list<std::string_view> parts);

// The frame's delay in milliseconds before it may leave: jitter_min, the
// battery handicap, and the hash of (frame id, local id) spread over the
// jitter range widened by the neighbourhood's density.
uint64_t relay_delay_ms(const MeshRelayConfig& mesh, float battery_scale, size_t degree,
                        std::string_view frame_id, std::string_view local_user_id);

class MeshForwarder {
 public:
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::mesh_relay";
  // Past this many seconds after due, a frame leaves the queue for the drop
  // point instead of the air (exactly 5 s is still sent).
  static constexpr int64_t kOverdueMs = 5000;
  // A frame that has crossed more hops than this is not carried further.
  static constexpr uint8_t kMaxHopCount = 15;

  MeshForwarder() = default;
  MeshForwarder(const MeshForwarder&) = delete;
  MeshForwarder& operator=(const MeshForwarder&) = delete;

  // The forwarding decision for `m` (neither for nor from this device); a
  // queued copy is kept here. `links` is read for the neighbour count only.
  ForwardVerdict consider(const Message& m, MonoTime now, const ForwardingContext& ctx,
                          RelayLinks& links);
  // The tick's fan-out at `now`: due frames go to their neighbours, failed
  // ones are put back, overdue ones are returned for the drop point.
  FanOutResult fan_out(MonoTime now, const ForwardingContext& ctx, RelayLinks& links);

  // Queues a held frame toward `neighbor` (custody redelivery), making room
  // as for a relayed frame; false when no room can be made.
  bool enqueue_redelivery(Message message, const std::string& neighbor, MonoTime now,
                          const ForwardingContext& ctx);
  // Removes every custody redelivery; other frames keep their order.
  void drop_redeliveries();

  const MeshRelayStats& stats() const { return stats_; }
  size_t queue_length() const { return queue_.size(); }
  const std::deque<QueuedFrame>& queue() const { return queue_; }
  // Counters of the forwarding that the host's statistics do not report.
  uint64_t forward_attempts() const { return forward_attempts_; }
  uint64_t requeued() const { return requeued_; }
  uint64_t queue_evictions() const { return queue_evictions_; }

 private:
  // Step 11: room for a frame of `priority`, evicting a lower one.
  bool make_room(MessagePriority priority, MonoTime now, MeshRelayBudget& budget);
  QueuedFrame* queued_copy(const MessageId& frame_id);
  // Whether a seen frame whose copy has left is its sender's resend: it
  // comes from the neighbour the taken copy came from, with the same hop
  // count. A copy that went round the mesh comes back with more hops or
  // from another neighbour; the same neighbour sends the same id at the
  // same hop count again only when the frame was sent again upstream (a
  // relay takes each copy once). Without this, a relay that lost the
  // recipient's acknowledgement would swallow every resend until its seen
  // window forgot the id, and the sender would give up on a message that
  // had arrived.
  bool is_upstream_resend(const Message& m) const;
  void note_taken(const Message& m, MonoTime now);

  std::deque<QueuedFrame> queue_;
  // The queue's frames during one fan-out pass; empty between passes (kept
  // so that a pass allocates no new queue storage).
  std::deque<QueuedFrame> pass_;
  // Redeliveries evicted to make room, reported by the next fan-out.
  std::vector<MessageId> released_redeliveries_;
  std::vector<MessageId> failed_redeliveries_;
  // Where recently taken frames came from, for `is_upstream_resend`: per
  // frame id, the neighbour's id hashed and the hop count it arrived with,
  // and when it was taken. Exact, so that no other frame can push a frame's
  // record out while the seen window still holds its id (a lost record
  // would swallow every resend of that frame until the window forgot it).
  // Held for the ids taken last, at most kTakenKept of them (the seen
  // window's own default capacity), in the order they were taken.
  struct TakenFrom {
    uint32_t peer_hash = 0;
    uint16_t hop_plus_one = 0;
    MonoTime taken_at{};
  };
  struct IdHash {
    size_t operator()(const MessageId& id) const noexcept;
  };
  static constexpr size_t kTakenKept = 8192;
  std::unordered_map<MessageId, TakenFrom, IdHash> taken_;
  std::deque<std::pair<MessageId, MonoTime>> taken_order_;
  MeshRelayStats stats_;
  uint64_t forward_attempts_ = 0;
  uint64_t requeued_ = 0;
  uint64_t queue_evictions_ = 0;
};

}  // namespace brenvik
