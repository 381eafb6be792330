// ReceiveRoad: the one road by which a frame a peer sent becomes this
// device's business, from the transport registry's poll to the host's
// MessageReceived. Each poll hands the host at most one message and
// consumes, on the way, every frame that is not for the host: frames for
// other devices (to the forwarding decision), forged own-origin frames,
// acknowledgements, duplicates, blocked senders' frames, internal kinds
// (through the control gate to their handlers), plaintext the encryption
// policy refuses, and file chunks (to the media road).
//
// Requires: the parts and the hand-ons outlive the road (the core owns them
// all); every call runs on the host's thread under the facade's lock.
// Owns: no state of its own. It reads and changes the components it is
// built from: the seen set (Deduplicator), the Lamport clock, the control
// gate's peer sets, the outbox's connection requests.
// Persists: through the persistence component only, the Lamport checkpoint
// and the seen set's count of unwritten changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "message_model/message.h"
#include "protocol/carriage/carriage.h"
#include "protocol/decrypt_queue/session_release.h"
#include "protocol/media/media_transfer.h"
#include "protocol/receive/custody_receipts.h"
#include "protocol/receive/forwarding_decision.h"
#include "protocol/receive/group_handlers.h"
#include "protocol/records/dispatch_outcome.h"
#include "protocol/records/internal_kinds.h"
#include "protocol/secure/opened_frame.h"

namespace brenvik {

class BlockedUsers;
class Clock;
class ControlGate;
class DataComponent;
class Deduplicator;
class EncryptionPolicy;
class DeliveryTracker;
class EventEmitter;
class GivingPass;
class LamportClock;
class MediaRoad;
class MlsState;
class PeerKeyPackages;
class SecureSessions;
class ServicesComponent;
class SessionMachine;
class TransportManager;
struct ControlAdmission;
struct ProtocolConfig;
namespace persist {
class ProtocolPersistence;
}

// The components the receive road works over.
struct ReceiveRoadParts {
  const ProtocolConfig& config;
  const Clock& clock;
  const std::string& local_user_id;
  TransportManager& transports;
  Deduplicator& deduplicator;
  BlockedUsers& blocked;
  LamportClock& lamport;
  const MlsState& mls;
  persist::ProtocolPersistence& persist;
  EventEmitter& events;
  ControlGate& control_gate;
  // Whether plaintext from a peer may be delivered.
  EncryptionPolicy& policy;
  SessionMachine& sessions;
  PeerKeyPackages& key_packages;
  ServicesComponent& services;
  DeliveryTracker& delivery;
  // Acknowledgements leave through it and settle through it.
  Carriage& carriage;
  // The media road below: every inbound file chunk, and the release a
  // chunk's session confirmation left.
  MediaRoad& media;
  // The encrypted road below: the 1:1 session kinds are handed to it, and
  // what it opens and releases comes back here to be routed and replayed.
  SecureSessions& secure;
  // Data sync takes the replicated-data frames the encrypted road opened
  // and hears of every session confirmation that changed.
  DataComponent& data;
};

// Where the receive road hands on what is not its own business, each asked
// through the interface named after the question: frames for other devices,
// custody receipts and the group kinds.
struct ReceiveHandOns {
  ForwardingDecision& forwarding;
  CustodyReceipts& custody_receipts;
  GroupHandlers& group_handlers;
};

// It is the only router of inbound plaintext: what the encrypted road opened goes
// to the host (text), to data sync (data frames) or to the media road
// (chunks), and what a session confirmation released is replayed here, in a
// loop, never by a road below calling back up.
class ReceiveRoad final {
 public:
  static constexpr std::string_view kReceiveLogTarget = "brenvik_protocol::protocol::receive";
  static constexpr std::string_view kDispatchLogTarget =
      "brenvik_protocol::protocol::message_dispatch";
  static constexpr std::string_view kSecurityLogTarget = "brenvik_protocol::protocol::security";

  ReceiveRoad(const ReceiveRoadParts& parts, const ReceiveHandOns& hand_ons);
  ReceiveRoad(const ReceiveRoad&) = delete;
  ReceiveRoad& operator=(const ReceiveRoad&) = delete;

  // The next message for the host. Messages waiting in the shared state's
  // ready_messages come first; otherwise the registry is polled (after the
  // pending session confirmations are re-driven, while Running). A returned
  // message has already been announced with MessageReceived. Nothing when
  // the registry holds no further message or the shared state is poisoned.
  // Works in every lifecycle state.
  std::optional<Message> receive_message();
  // Runs receive_message until it returns nothing; how many messages were
  // delivered to the host.
  size_t drain_received();
  // Polls the registry until one message is for the host (announced and
  // returned) or the registry is empty (none); what the tick's drain calls.
  std::optional<Message> receive_from_transports();

  // The dispatcher: the control gate, then the handler of the route the
  // kind's row names (the outcome carries that route). `arrival` is the
  // transport the frame came in on, none for a replayed message.
  DispatchOutcome dispatch_message(Message& message, std::optional<TransportType> arrival);
  // Replays what a session confirmation released: each parked ciphertext
  // goes through the dispatcher again (a decrypted one reaches the host as
  // "delayed"), data sync hears of a confirmation that changed, then the
  // encrypted road finishes the confirmation. A release handed in while
  // another is being replayed waits for it: releases run one after
  // another, in the order they came.
  void replay_release(SessionRelease release);
  // The control gate; only the dispatcher calls it. Anything that is not a
  // control message is admitted unsigned at once.
  ControlAdmission authenticate_control_message(const Message& message,
                                                std::optional<TransportType> arrival);

  // Lets a later copy of the message id be processed afresh; the next tick
  // persists the seen set when the id was in it.
  void forget_received_id(const Message& m);

 private:
  // Tests hand an opened frame to the road as the dispatcher does.
  friend struct ProtocolCoreTestAccess;

  // A message the encrypted road decrypted after it waited for its
  // session: `text` is read as its (rich) content, the message is marked
  // delayed and its Lamport clock observed; MessageReceived is raised with
  // the transport "delayed" and the message waits in ready_messages for the
  // host's next poll. Nothing happens to the host when the shared state is
  // poisoned.
  void deliver_delayed_message(Message& message, std::string_view text);
  // One parked ciphertext of `peer`'s release, through the dispatcher
  // again.
  void replay_parked(const std::string& peer, PendingDecryptEntry& entry);
  // What the encrypted road made of a session frame, as the dispatcher's
  // outcome: its release replayed first, then a data frame handed to data
  // sync (consumed), text and chunks decrypted.
  DispatchOutcome take_opened(const std::string& sender, OpenedFrame opened);
  // An inbound chunk handed to the media road; a release its decryption
  // gives is replayed before the chunk's own events.
  MediaChunkOutcome take_chunk(const Message& m, TransportType arrival);
  // A peer's key package handed to the encrypted road; the data layer
  // forgets what the announcement ends at the step that decides it.
  void take_key_package(const std::string& sender, std::string_view body,
                        const ControlAdmission& admission);
  // Marks the id seen (the next tick persists the seen set when it was not).
  void mark_seen(const std::string& id_text);
  // A failed acknowledgement is the send road's failure: it is logged there.
  static constexpr std::string_view kSendLogTarget = "brenvik_protocol::protocol::send";

  // An acknowledgement from a peer; a blocked peer settles nothing.
  void settle_incoming_ack(const Message& m, bool blocked);
  // Acknowledges, raises MessageReceived and gives the message back (moved
  // out of `m`); none when the shared state is poisoned.
  std::optional<Message> deliver_received(Message& m, TransportType arrival, bool encrypted);
  // Writes the id of a message its host is about to be given, so that a
  // kill before the next write of the seen set still answers its resend as
  // a duplicate.
  void persist_given_id(const Message& m);
  // A giving pass over this road's parts (see GivingPass).
  GivingPass giving_pass();
  // The one place MessageReceived is raised: under the shared-state lock,
  // the event for `m` and, with `queue_for_poll` (a message that arrived
  // outside a poll), its place in ready_messages. False, with nothing
  // raised, when the shared state is poisoned.
  bool raise_message_received(const Message& m, std::string_view transport, bool encrypted,
                              bool queue_for_poll);
  // Sends the delivery acknowledgement when the sender asked for one; a
  // failure is logged with `failure_log`.
  void acknowledge_received(const Message& m, TransportType arrival, std::string_view failure_log);
  // The rule between the gate and the handlers: a control frame admitted
  // unsigned never changes MLS state. Gives the outcome when the frame stops
  // here, none when its handler may run.
  std::optional<DispatchOutcome> guard_unsigned_control(const Message& message,
                                                        const InternalKindRow& row,
                                                        std::string_view body);

  // Signals: each parses its body, logs and drops what it refuses, and
  // raises its host event. A read receipt is kept by its sender until
  // acknowledged, so its id is given (persist_given_id) like a message's.
  void handle_presence(const std::string& sender, std::string_view body);
  void handle_typing(const std::string& sender, std::string_view body);
  void handle_read_receipt(const Message& message, const std::string& sender,
                           std::string_view body);
  // Connection requests; an answer (accepted or rejected) settles the
  // requests this device sent to the peer.
  void handle_connection_request(const std::string& sender, std::string_view body);
  void handle_connection_accepted(const std::string& sender, std::string_view body);
  void handle_connection_rejected(const std::string& sender);
  void handle_connection_cancelled(const std::string& sender);

  const ProtocolConfig& config_;
  const Clock& clock_;
  const std::string& local_user_id_;
  TransportManager& transport_manager_;
  Deduplicator& deduplicator_;
  BlockedUsers& blocked_;
  LamportClock& lamport_;
  const MlsState& mls_state_;
  persist::ProtocolPersistence& persist_;
  EventEmitter& events_;
  ControlGate& control_gate_;
  EncryptionPolicy& policy_;
  SessionMachine& sessions_;
  PeerKeyPackages& key_packages_;
  ServicesComponent& services_;
  DeliveryTracker& delivery_;
  ForwardingDecision& forwarding_;
  CustodyReceipts& custody_receipts_;
  GroupHandlers& group_handlers_;
  Carriage& carriage_;
  MediaRoad& media_;
  SecureSessions& secure_;
  DataComponent& data_;
  // Releases waiting for the one being replayed, oldest first.
  std::deque<SessionRelease> releases_;
  bool replaying_ = false;
};

}  // namespace brenvik
