// SendRoad: every message this device originates, from the host's send (or
// a component's control message) to a transport queue, and what follows
// until its recipient acknowledges it: the refusals in their fixed order,
// the message build with its Lamport step, the signing of control
// messages, the transport stage (direct link first, then the router), the
// deferral of what no transport took, the hand-off to neighbours, the
// acknowledgement waits and parks, the flushes that offer the outbox again,
// the host's verdicts on what it carried, and the delivery acknowledgements
// in both directions (built and routed back, settled on arrival).
//
// Requires: every part outlives the road (the core owns them all
// and builds the road after them). Calls run on the core's thread; nothing
// here locks except the shared state, briefly, to deliver one event.
// Owns: no table of its own. The outbox, acknowledgement waits, retries and
// parks are the DeliveryTracker's; the road decides when they change.
// Persists: through the DeliveryTracker's record hooks (the outbox records)
// and the Lamport checkpoint of ProtocolPersistence; nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/internal_send.h"
#include "protocol/common/log_names.h"
#include "protocol/common/prepare_request.h"
#include "protocol/common/protocol_error.h"
#include "protocol/config/protocol_config.h"
#include "protocol/control/control_gate.h"
#include "protocol/delivery/delivery_tracker.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/lamport/lamport_clock.h"
#include "protocol/media/media_transfers.h"
#include "protocol/mesh/mesh_neighbors.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/persist/persistence.h"
#include "protocol/send/send_options.h"
#include "protocol/send/send_road_env.h"
#include "protocol/sessions/blocked_users.h"
#include "protocol/sessions/session_machine.h"
#include "protocol/transport_manager.h"
#include "reliability/deduplicator.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

// The road is the InternalSend that components and the other roads hold.
class SendRoad final : public InternalSend {
 public:
  // Verdicts on connection requests and Welcomes log under the protocol's
  // own target and control-message signing under the security target
  // (common/log_names.h); everything else under this one.
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::send";
  // The initial message of a connection request is limited to 4096 bytes.
  static constexpr size_t kMaxInitialMessageBytes = 4096;

  // The collaborators, all owned by the core.
  struct Parts {
    const ProtocolConfig& config;  // read at each decision: updates apply at once
    const Clock& clock;
    const std::string& local_user_id;
    TransportManager& transports;
    DeliveryTracker& delivery;
    Deduplicator& deduplicator;
    EventEmitter& events;
    LamportClock& lamport;
    persist::ProtocolPersistence& persist;
    MlsState& mls_state;
    ControlGate& control_gate;
    MeshNeighbors& mesh;
    SessionMachine& sessions;
    MediaTransfers& media;
    const BlockedUsers& blocked;
  };

  // REQUIRES: the parts outlive the road. The road owns its env.
  SendRoad(const Parts& parts, std::unique_ptr<SendRoadEnv> env);
  SendRoad(const SendRoad&) = delete;
  SendRoad& operator=(const SendRoad&) = delete;

  // ------------------------------------------------------------- the host
  // The host's send: refusals in their fixed order, the encryption policy
  // (a message queued behind its session returns the queued id), the build,
  // then the transport stage. Fails while not Running.
  Result<MessageId, ProtocolError> send_message(const std::string& recipient,
                                                const std::string& content,
                                                const SendOptions& options);
  // Every message this device originates is built here: the sender, the
  // recipient and (unless one is given, which is taken unchecked) the
  // configured app id are checked first, and only then does the Lamport
  // clock advance. No priority means Medium.
  Result<Message, ProtocolError> build_message(const std::string& recipient, std::string content,
                                               std::optional<MessagePriority> priority,
                                               std::optional<MessageId> reply_to_msg,
                                               std::optional<std::string> app_id);
  // The same build for relay frames, whose caller always states the priority.
  Result<Message, ProtocolError> build_message_for_relay(const std::string& recipient,
                                                         std::string content,
                                                         MessagePriority priority,
                                                         std::optional<MessageId> reply_to_msg,
                                                         std::optional<std::string> app_id);
  // The plaintext request of a sealed message, kept beside its outbox entry
  // (a resend seals it again; the custody class is read from it).
  void record_sent_message(const MessageId& id, SentRecord record);
  // The transport stage of a built message: marked seen (a seen id is the
  // internal error "Duplicate message"), a direct mesh link first, else the
  // router. Accepted: outbox record, acknowledgement wait, MessageSent.
  // Refused everywhere: deferred with a retry and MessageDeferred; the send
  // still succeeds with the message id.
  Result<MessageId, ProtocolError> send_prepared(Message message);
  // The same on the transport the caller named, without fallback.
  Result<MessageId, ProtocolError> send_via_forced_transport(Message message, TransportType type);
  // TransportSwitched when `carrying` is a transport other than `previous`.
  Result<void, ProtocolError> emit_transport_switch(std::optional<TransportType> previous,
                                                    std::optional<TransportType> carrying);

  // ------------------------------------------------------ control messages
  // One signed control frame to one peer (InternalSend's contract): Running
  // only; deferred to the outbox when no transport takes it.
  Result<MessageId, ProtocolError> send_internal(const std::string& recipient, std::string content,
                                                 MessagePriority priority) override;
  // A signed frame to this device over the internet relay only; a refusal
  // is returned, nothing is deferred.
  Result<MessageId, ProtocolError> send_relay_frame(std::string content);
  Result<MessageId, ProtocolError> send_presence_update(const std::string& recipient,
                                                        PresenceStatus status);
  Result<MessageId, ProtocolError> send_typing_indicator(const std::string& recipient,
                                                         const std::string& conversation_id,
                                                         bool is_typing);
  // At most kMaxReadReceiptIds (reserved_markers.h) ids, at least one.
  Result<MessageId, ProtocolError> send_read_receipt(const std::string& recipient,
                                                     std::vector<std::string> message_ids);
  // Signs a control message with the MLS identity (v2 to oneself or to a
  // peer known to verify v2, else v1); unsigned while MLS is not installed.
  Result<void, ProtocolError> sign_control_message(Message& message);
  // Connection requests at high priority. The initial message's size is
  // refused before the block test; a sent request is remembered so that a
  // verdict saying it cannot reach its peer is told to the host.
  Result<MessageId, ProtocolError> send_connection_request(
      const std::string& recipient, const std::string& sender_name,
      std::optional<Bytes> key_package, std::optional<std::string> initial_message);
  Result<MessageId, ProtocolError> accept_connection_request(const std::string& recipient,
                                                             const std::string& accepted_by_name,
                                                             std::optional<Bytes> key_package);
  Result<MessageId, ProtocolError> reject_connection_request(const std::string& recipient);
  Result<MessageId, ProtocolError> cancel_connection_request(const std::string& recipient);

  // ---------------------------------------------------------------- outbox
  // Admits a message that asks for an acknowledgement, evicting (and
  // failing) the entry the outbox names when it is full; a message whose
  // wait runs is evicted only when every other entry waits too.
  void outbox_insert(const Message& message);
  // The entry's record after a send on `last_transport` (acknowledged
  // messages only).
  void persist_outbox_entry(const Message& message, std::optional<TransportType> last_transport,
                            uint32_t attempt_count);
  std::optional<OutboxEntry> clear_outbox_entry(const MessageId& id);
  std::optional<OutboxEntry> settle_outbox_entry(const MessageId& id);
  // Settles every entry to `peer` whose content starts with `prefix`.
  void settle_outbox_entries_with_prefix(const std::string& peer, std::string_view prefix);
  // Gives the entry up: a chunk's whole transfer is aborted, the last
  // transport is charged with a failure.
  std::optional<OutboxEntry> fail_outbox_entry(const MessageId& id, std::string_view reason);
  // Sets relay_pushed of an outbox entry (the relay's verdict).
  void mark_relay_pushed(const MessageId& id);
  bool is_parked_dm(const MessageId& id) const;
  std::optional<std::string> take_pending_connection_request(const MessageId& id);
  void record_pending_connection_request(const MessageId& id, std::string recipient);
  // The transport an outbound transfer chose for this chunk message.
  std::optional<TransportType> media_transfer_transport(const MessageId& id) const;

  // ----------------------------------------------- deferral, retries, parks
  // A transport took the message: its record, its acknowledgement wait (a
  // full table is logged, never a failed send), and a hand-off to the
  // neighbours when the recipient is out of reach.
  Result<void, ProtocolError> on_transport_accepted(const Message& message,
                                                    std::optional<TransportType> transport);
  // No transport took it: outbox, hand-off, first backoff. Returns when the
  // retry is due (monotonic ns), none when it could not be scheduled.
  std::optional<int64_t> defer_message(const Message& message,
                                       std::optional<TransportType> transport);
  // Starts the acknowledgement wait; false when none is asked or one runs.
  Result<bool, ProtocolError> track_ack(const Message& message);
  // A message a transport carried whose wait the full acknowledgement table
  // refused: the retry queue keeps its schedule instead (the wait's time-out
  // plus the back-off of `attempt`), so it is resent, settled by its
  // acknowledgement and finally failed exactly as a waited-for send. With
  // `attempt` at max_retries it fails now with "Max retries exceeded".
  void retry_without_wait(const Message& message, uint32_t attempt);
  void park_unreachable_dm(const MessageId& id, const std::string& recipient,
                           uint32_t attempt_count, bool stored);
  void release_parked_dms(const std::string& recipient);
  // Seals a resent sealed message again for the peer's confirmed session;
  // anything else, and every failure, leaves it as it is.
  void resend_reseal(Message& message);
  // Offers the unrouted acknowledgements and every outbox entry to the
  // transports again (the first 20 now, the rest rescheduled).
  void flush_outbox();
  void flush_outbox_for_peer(const std::string& peer_id, std::optional<TransportType> transport);

  // ------------------------------------------------------------ hand-off
  // Copies to the best-linked neighbours within the forwarding budget;
  // returns how many took one.
  uint64_t hand_to_neighbors(const Message& message);

  // --------------------------------------------------- host send verdicts
  // The host could not send the message `id_text` (Nostr, Reticulum or the
  // internet relay): parks what the relay pushed or stored, reports an
  // unreachable recipient or a fresh connection request, and retries or
  // parks a Welcome. Only the Welcome lifecycle's errors come back.
  Result<void, ProtocolError> report_send_failed(const std::string& id_text,
                                                 const std::optional<std::string>& reason,
                                                 std::optional<TransportType> transport);
  // The host sent it: a Welcome's lifecycle moves to Sent.
  Result<void, ProtocolError> confirm_sent(const std::string& id_text);

  // --------------------------------------------- delivery acknowledgements
  // The acknowledgement of a received message, back to its sender over the
  // transport it came in on when that reaches the sender, else another
  // route, else held for the next carrier edge. Fails only on this device's
  // own identifiers.
  Result<void, ProtocolError> send_delivery_ack(const Message& received,
                                                TransportType inbound_transport);
  // The acknowledgement of a message delivered later (a group message that
  // waited in a buffer): hop count 0, `recipient` checked as well.
  Result<void, ProtocolError> send_deferred_ack(const std::string& recipient,
                                                const std::string& acknowledged_id,
                                                TransportType arrival);
  // An acknowledgement from a recipient: settles its outbox entry (only
  // when it comes from the recipient), raises MessageDelivered and releases
  // the peer's parked messages.
  void settle_delivery_ack(const Message& incoming);

 private:
  // Events leave through events_ directly: a by-value wrapper here would
  // move every event once more on the way.
  Result<void, ProtocolError> require_running() const { return events_.require_running(); }
  bool is_user_blocked(const std::string& user_id) const { return blocked_.contains(user_id); }
  void advance_lamport_for_send();
  // Takes the message: the event carries its texts without copying them.
  Result<void, ProtocolError> emit_message_sent(Message&& message);
  std::optional<TransportType> flush_send(Message message, uint32_t attempt_count,
                                          std::optional<TransportType> transport);
  void route_delivery_ack(const Message& ack, TransportType inbound_transport);
  bool send_ack_via_route(const Message& ack, TransportType inbound_transport);
  void hold_unrouted_ack(Message ack, TransportType transport, MonoTime held_at);
  bool recipient_reachable(const std::string& recipient) const;
  // The custody class a sealed frame asks its carriers for ("data" for a
  // sealed replication frame of a held kind), read from its sent record.
  std::optional<std::string_view> custody_class_of(const Message& message) const;

  const ProtocolConfig& config_;
  const Clock& clock_;
  const std::string& local_user_id_;
  TransportManager& transport_manager_;
  DeliveryTracker& delivery_;
  Deduplicator& deduplicator_;
  EventEmitter& events_;
  LamportClock& lamport_;
  persist::ProtocolPersistence& persist_;
  MlsState& mls_state_;
  ControlGate& control_gate_;
  MeshNeighbors& mesh_;
  SessionMachine& sessions_;
  MediaTransfers& media_;
  const BlockedUsers& blocked_;
  std::unique_ptr<SendRoadEnv> env_;
};

}  // namespace brenvik
