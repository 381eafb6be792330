// GroupRelay: the group mesh's side of the internet relay server and of the
// data layer's directed frames. It owns, in memory only:
//   - the relay's announced capabilities, the groups it confirmed
//     (`relay_registered_groups`), the registrations waiting for its answer
//     and the tracker of broadcasts waiting for their delivery report;
//   - `group_send_counters`, the per-group count of directed frames since
//     the last whole-roster send in an epoch.
// It registers groups and keeps registrations alive, sends a group message
// as one relay broadcast and falls back to per-member copies when the relay
// stays silent, overflows or goes away, re-issues copies to members a
// delivery report did not name as reached, handles the relay's group
// notices and its copies of members' messages, and sends directed frames.
//
// Timing reads the monotonic clock only: registrations and broadcasts are
// timed by instants, so a host that moves its wall clock neither stalls nor
// expires them.
//
// Every call runs on the host's thread under the facade's lock. The MLS
// lease is never held across a send or an event. Log records carry the
// target GroupMesh::kLogTarget (the notice handler's parse warnings
// kDispatchLogTarget).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "protocol/delivery/relay_frames.h"
#include "protocol/groups/group_send_hooks.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class GroupMesh;
class GroupMeshEnv;
class GroupMlsSource;

// What the relay side needs of the core beyond the mesh's environment.
class GroupRelayLink {
 public:
  virtual ~GroupRelayLink() = default;
  // The relay registration switch: registrations are sent, renewed and
  // followed across connectivity changes only when on.
  virtual bool registration_enabled() const = 0;
  // The relay broadcast switch: group messages go by broadcast only when on.
  virtual bool broadcast_enabled() const = 0;
  // The group replication gate switch.
  virtual bool replication_gate_enabled() const = 0;
  // The internet relay transport is among the usable transports now.
  virtual bool internet_relay_available() const = 0;
  // The peer takes data-layer frames.
  virtual bool peer_data_capable(const std::string& peer) const = 0;
};

// A registration sent to the relay and not answered yet.
struct PendingRelayRegistration {
  MonoTime sent_at;       // the latest send
  uint32_t attempts = 0;  // sends since the entry was made, saturating
};

// A broadcast handed to the relay and waiting for its delivery report.
struct InFlightRelayBroadcast {
  std::string group_id;
  std::string ciphertext;
  std::optional<std::string> reply_to;
  std::optional<ForwardInfo> forward_info;
  uint64_t epoch = 0;
  MonoTime sent_at;       // the latest send
  uint32_t attempts = 1;  // sends so far
  MessagePriority priority = MessagePriority::Medium;
};

// Directed frames sent to one member since the last whole-roster send.
struct GroupSendCounter {
  uint64_t epoch = 0;
  uint32_t directed = 0;  // saturating
};

enum class GroupRelaySyncState : uint8_t { Synced = 1, Pending = 2, Unregistered = 3 };

class GroupRelay final : public GroupSendHooks {
 public:
  static constexpr size_t kMaxCapabilities = 64;
  static constexpr size_t kMaxCapabilityBytes = 128;
  static constexpr size_t kMaxBroadcasts = 64;
  static constexpr std::string_view kDeliveryCapability = "group_delivery_v3";
  // Unanswered registrations are sent again after this, three sends in all.
  static constexpr int64_t kRegistrationRenewSecs = 30;
  static constexpr uint32_t kMaxRegistrationSends = 3;
  // Broadcasts without a report are sent again after this, three in all.
  static constexpr int64_t kBroadcastReportSecs = 60;
  static constexpr uint32_t kMaxBroadcastSends = 3;
  // At most this many directed frames follow one another in an epoch.
  static constexpr uint32_t kDirectedBudget = 256;
  static constexpr size_t kMaxLoggedReasonBytes = 200;

  // All five must outlive the relay; its frames to the relay server leave
  // through `frames`.
  GroupRelay(GroupMesh& mesh, GroupMeshEnv& env, GroupMlsSource& mls, GroupRelayLink& link,
             RelayFrames& frames)
      : mesh_(mesh), env_(env), mls_(mls), link_(link), frames_(frames) {}
  GroupRelay(const GroupRelay&) = delete;
  GroupRelay& operator=(const GroupRelay&) = delete;

  // ------------------------------------------------- registration, state
  // Replaces the capabilities: the first 64 names of 1 to 128 bytes, in
  // list order (a repeated name uses its slot again).
  void internet_relay_capabilities(const std::vector<std::string>& names);
  // True when a registration went to the relay; false with the switch off,
  // the relay unavailable or the send refused (logged).
  Result<bool, ProtocolError> register_group_with_relay(const std::string& group_id,
                                                        const std::optional<std::string>& name,
                                                        const std::vector<std::string>& members);
  // A synced group answers true without a send; "Group not found: " only
  // when neither the MLS layer nor the roster map knows the group.
  Result<bool, ProtocolError> request_group_relay_registration(const std::string& group_id);
  GroupRelaySyncState group_relay_sync_state(const std::string& group_id) const;

  // ------------------------------------------------------------ broadcast
  // Sends one broadcast and tracks it (the oldest tracked ones are
  // downgraded first when 64 are in flight); the tracker is untouched when
  // the send fails.
  Result<MessageId, ProtocolError> send_via_relay_broadcast(
      const std::string& group_id, const std::string& ciphertext, uint64_t epoch,
      const std::optional<std::string>& reply_to, const std::optional<ForwardInfo>& forward,
      MessagePriority priority);
  // The broadcast as per-member copies, each carrying its message id.
  void downgrade_relay_broadcast(const std::string& msg_id, const InFlightRelayBroadcast& b);
  // A delivery report from the relay (JSON). Only an unreadable report is
  // an error ("Parse group delivery report: ..."); one for no tracked
  // broadcast, or naming another group, is logged and accepted.
  Result<void, ProtocolError> internet_group_report_received(std::string_view json);

  // ----------------------------------------------------------- timed steps
  // Tick: registrations unanswered for 30 s are renewed or given up.
  void expire_relay_registrations();
  // Tick: broadcasts without a report for 60 s are re-sent or downgraded.
  void expire_relay_broadcasts();
  // Maintenance: follows the internet relay coming and going.
  void relay_connectivity_changed();

  // ------------------------------------------------ relay-server notices
  // One frame whose content begins with a relay-server group marker;
  // every such frame is consumed whatever becomes of it. `arrival` is none
  // for a replayed message.
  void handle_relay_group_frame(const std::string& sender, std::string_view content,
                                std::optional<TransportType> arrival);
  // "__GROUP_MSG__": the body after the marker.
  void handle_relay_group_message(std::string_view body);

  // ------------------------------------------------------ directed frames
  // A data-layer frame ("__DATA_V1__..." text) for the whole roster (no
  // target) or for one member. Promoted to the whole roster once the
  // group's budget is spent, withheld (success, nothing sent) when the
  // budget is spent and the replication gate is closed.
  Result<void, ProtocolError> send_directed_replication_frame(
      const std::string& group_id, const std::optional<std::string>& target,
      const std::string& frame);
  // The roster entry, else the proven roster (errors included).
  Result<std::vector<std::string>, ProtocolError> group_roster(const std::string& group_id);
  // The group peers of a data-sync conversation; none for "session:" ids
  // and groups unknown here.
  std::optional<std::vector<std::string>> sync_peers_of_conversation(
      const std::string& conversation_id);

  // ------------------------------------------------------ GroupSendHooks
  void record_group_send(const std::string& group_id, uint64_t epoch, bool whole_roster) override;
  std::optional<MessageId> try_relay_broadcast(const std::string& group_id,
                                               const std::string& ciphertext, uint64_t epoch,
                                               const std::optional<std::string>& reply_to,
                                               const std::optional<ForwardInfo>& forward,
                                               MessagePriority priority) override;
  void refresh_relay_registration(const std::string& group_id,
                                  const std::optional<std::string>& name,
                                  const std::vector<std::string>& members) override {
    (void)register_group_with_relay(group_id, name, members);
  }
  void group_gone(const std::string& group_id, std::string_view reason) override;

  // ----------------------------------------------------------- test hooks
  const std::unordered_set<std::string>& TEST_capabilities() const { return relay_capabilities_; }
  const std::unordered_set<std::string>& TEST_registered() const {
    return relay_registered_groups_;
  }
  const std::unordered_map<std::string, PendingRelayRegistration>& TEST_pending() const {
    return pending_relay_registrations_;
  }
  const std::unordered_map<std::string, InFlightRelayBroadcast>& TEST_broadcasts() const {
    return relay_broadcasts_;
  }
  const std::unordered_map<std::string, GroupSendCounter>& TEST_counters() const {
    return group_send_counters_;
  }

 private:
  // The roster for relay upkeep: the proven roster, else the entry; none
  // when neither exists.
  std::optional<std::vector<std::string>> upkeep_roster(const std::string& group_id);
  // The roster of a downgrade or a re-issue: the entry, else the proven
  // roster, else empty.
  std::vector<std::string> message_roster(const std::string& group_id);
  std::optional<bool> registration_admin_flag(const std::string& group_id);
  std::optional<std::string> registration_name(const std::string& group_id,
                                               const std::optional<std::string>& given);
  Result<MessageId, ProtocolError> send_relay_group_broadcast(const InFlightRelayBroadcast& b,
                                                              const std::string& msg_id);
  // The budget of directed frames is spent for the group at `epoch`.
  bool budget_spent(const std::string& group_id, uint64_t epoch) const;
  bool replication_gate_open(const std::vector<std::string>& roster) const;
  void relay_group_created(std::string_view body, std::optional<TransportType> arrival);
  void relay_member_added(const std::string& sender, std::string_view body,
                          std::optional<TransportType> arrival);
  void relay_group_info(std::string_view body);
  void relay_user_groups(std::string_view body);
  void relay_group_error(std::string_view body);
  // Emits GroupRelaySyncChanged.
  void sync_changed(const std::string& group_id, bool synced, std::string_view reason);

  GroupMesh& mesh_;
  GroupMeshEnv& env_;
  GroupMlsSource& mls_;
  GroupRelayLink& link_;
  RelayFrames& frames_;
  std::unordered_set<std::string> relay_capabilities_;
  std::unordered_set<std::string> relay_registered_groups_;
  std::unordered_map<std::string, PendingRelayRegistration> pending_relay_registrations_;
  std::unordered_map<std::string, InFlightRelayBroadcast> relay_broadcasts_;
  // False before the first pass: the first pass that finds the relay
  // registers every group not synced yet.
  bool internet_was_available_ = false;
  std::unordered_map<std::string, GroupSendCounter> group_send_counters_;
};

// The reason code of a relay "__GROUP_ERROR__" ("sync_denied", "not_found",
// "error"), compared byte for byte.
std::string_view relay_group_error_code(std::string_view reason);

}  // namespace brenvik
