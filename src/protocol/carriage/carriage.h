// Carriage: the one door every frame this device originates leaves
// through, and what follows it until its recipient acknowledges it. carry()
// has the message built (the identifier checks, then the Lamport step) and
// a control frame signed by the MessageFactory, records a sealed frame's
// plaintext, hands the frame to a transport (a direct mesh link first, then
// the router), writes the outbox record and starts the acknowledgement wait
// when a transport took it, and defers it with a retry and a hand-off to
// the neighbours when none did. Delivery acknowledgements and hand-offs to
// the neighbours are frames too (OutgoingFrame::Kind).
// Beside the door: acknowledge() settles a message from its recipient's
// acknowledgement, recipient_unreachable() acts on the relay's verdict,
// settle() ends a message's delivery and returns what it ended, flush()
// offers the outbox to the transports again, and retry_due(),
// time_out_waits() and expire_lifetimes() are the tick's share.
//
// Requires: every part outlives the carriage (the core owns them all and
// builds the carriage after them). Calls run on the core's thread; nothing
// here locks except the shared state, briefly, to deliver one event.
// Owns: no table of its own: the outbox, waits, retries and parks are the
// DeliveryTracker's; the carriage decides when they change.
// Calls down only: the components below and the transports. What a call
// asks of the roads above is handed in with that call and used only during
// it: the seal of a resent sealed message (SealAgain), and the function told
// of each chunk message it ends (ChunkEnded).
// Persists: through the DeliveryTracker's record hooks (the outbox records);
// the Lamport checkpoint is the MessageFactory's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/carriage/message_factory.h"
#include "protocol/carriage/outgoing_frame.h"
#include "protocol/common/prepare_request.h"
#include "protocol/common/protocol_error.h"
#include "protocol/config/protocol_config.h"
#include "protocol/delivery/delivery_tracker.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/media/media_transfers.h"
#include "protocol/mesh/mesh_neighbors.h"
#include "protocol/records/delivery_ack.h"
#include "protocol/sessions/blocked_users.h"
#include "protocol/sessions/session_machine.h"
#include "protocol/transport_manager.h"
#include "reliability/deduplicator.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

// A resent sealed message is sealed again for its peer's confirmed session
// when its copy can no longer be opened there (the session moved on, or the
// peer's acknowledgements show it opened messages too far past the copy).
// The caller of a call that resends hands in, with that call, the road that
// seals: `seal` answers the content to send now, or an error or a queued
// answer, which leave the message as it is; `position` answers where the
// peer's session would seal next (none without one).
struct SealAgain {
  std::function<Result<OutgoingContent, ProtocolError>(const PrepareRequest&)> seal;
  std::function<std::optional<mls::SealPosition>(const std::string& peer)> position;
  // Seals a file chunk's envelope again for the peer's confirmed session.
  std::function<Result<Bytes, ProtocolError>(const std::string& peer, ByteView plaintext,
                                             ByteView binding, mls::SealPosition* position)>
      seal_envelope;
};

// A chunk message of an outbound transfer that a call ended: its recipient
// acknowledged it, or it failed for good and its whole transfer ends for
// `reason`.
struct ChunkEnd {
  enum class Kind : uint8_t { Acknowledged, TransferFailed };
  Kind kind;
  MessageId id;             // the chunk message
  std::string file_id;      // TransferFailed: the transfer it ends
  std::string_view reason;  // TransferFailed: why; lives for the call
};
// The caller of a call that may end a chunk hands in, with that call, the
// function told of each as it ends, so that the transfer's events keep their
// place among the carriage's own.
using ChunkEnded = std::function<void(const ChunkEnd&)>;

class Carriage {
 public:
  // Control-message signing logs under the security target
  // (common/log_names.h); everything else under this one.
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::send";
  // At most this many retries are sent by one pass of the tick.
  static constexpr uint32_t kRetryPassLimit = 20;
  // A message too large for every carrier of this device: the start of its
  // refusal at the call, and the reason it fails with when every carrier
  // refuses it for its size later (a bound that shrank).
  static constexpr std::string_view kTooLargeReason =
      "Message too large for this device's transports";
  // The refusal of a message larger than the `largest` bytes any registered
  // transport carries to `recipient`: kTooLargeReason, what the message
  // makes (`made`), and what the host can do instead.
  static ProtocolError too_large_error(std::string_view made, uint64_t largest,
                                       const std::string& recipient);

  // The collaborators, all owned by the core.
  struct Parts {
    const ProtocolConfig& config;  // read at each decision: updates apply at once
    const Clock& clock;
    const std::string& local_user_id;
    TransportManager& transports;
    DeliveryTracker& delivery;
    Deduplicator& deduplicator;
    EventEmitter& events;
    MessageFactory& messages;  // builds and signs every message it carries
    MeshNeighbors& mesh;
    const SessionMachine& sessions;
    MediaTransfers& media;
    const BlockedUsers& blocked;
  };

  // REQUIRES: the parts outlive the carriage.
  explicit Carriage(const Parts& parts);
  Carriage(const Carriage&) = delete;
  Carriage& operator=(const Carriage&) = delete;

  // ------------------------------------------------------------- the door
  // Builds, signs (control and relay frames), records, hands over, and
  // accepts or defers `frame` (see OutgoingFrame::Kind). A seen id is the
  // internal error "Duplicate message"; a message deferred for want of a
  // transport is a success with its id. A chunk (Kind::Chunk) is carried
  // by the overload below; here it is the internal error it is.
  Result<MessageId, ProtocolError> carry(OutgoingFrame&& frame);
  // The same for any kind; a chunk message it ends on the way (one evicted
  // for room, or the chunk itself) is told to `chunk_ended`.
  Result<MessageId, ProtocolError> carry(OutgoingFrame&& frame, const ChunkEnded& chunk_ended);
  // An acknowledgement from a recipient: settles its outbox entry (only
  // when it comes from the recipient), raises MessageDelivered and releases
  // the peer's parked messages (resent through `seal_again`); an
  // acknowledged chunk is told to `chunk_ended`.
  void acknowledge(const Message& incoming, const SealAgain& seal_again,
                   const ChunkEnded& chunk_ended);
  // The relay's verdict that the recipient of the held message `id` is out
  // of reach (`stored`: the relay keeps a copy for it): a user message is
  // parked, a chunk is handed to the neighbours. An id the outbox does not
  // hold changes nothing.
  void recipient_unreachable(const MessageId& id, bool stored);
  // Ends everything about `id` (retry slot, wait, entry with its record);
  // the entry it ended, none when there was none.
  std::optional<OutboxEntry> settle(const MessageId& id);
  // Keeps a sealed chunk's envelope beside its entry (see ChunkSeal).
  void note_chunk_seal(const MessageId& id, ChunkSeal seal) {
    delivery_.note_chunk_seal(id, std::move(seal));
  }
  // Keeps a group copy's way to be sealed again beside its entry.
  void note_group_seal(const MessageId& id, ResealableCopy copy) {
    delivery_.note_group_seal(id, std::move(copy));
  }
  // The same for every entry to `peer` whose content starts with `prefix`.
  std::vector<OutboxEntry> settle(const std::string& peer, std::string_view prefix);
  // Offers the unrouted acknowledgements and every outbox entry to the
  // transports again (the first 20 now, the rest rescheduled). The calls
  // below that resend seal a sealed message again through `seal_again`, and
  // every call that may end a chunk message tells `chunk_ended` of it.
  void flush(const SealAgain& seal_again, const ChunkEnded& chunk_ended);
  // A giving pass (GivingPass): acknowledgements carried between hold_acks
  // and the matching release_acks are built at once but routed only when
  // the outermost pass releases them, after the pass's durable writes, so
  // that no sender forgets a message this device could still lose. Passes
  // nest.
  void hold_acks() { ++ack_hold_depth_; }
  void release_acks();
  // The tick's share of the held acknowledgements: they go again in the
  // order they were held, until one still finds no route (the rest wait
  // for the next tick, in order). An acknowledgement held only because the
  // hand-off budget was spent would otherwise wait for a flush that may
  // never come, and its message would end in "Max retries exceeded" at a
  // sender whose recipient has it.
  void resend_held_acks();
  // Offers the entries to `peer` again, over `transport` when one is named.
  void flush(const std::string& peer, std::optional<TransportType> transport,
             const SealAgain& seal_again, const ChunkEnded& chunk_ended);
  // The tick's retry pass: the retries that fell due, within the pacer's
  // allowance.
  Result<void, ProtocolError> retry_due(const SealAgain& seal_again, const ChunkEnded& chunk_ended);
  // The tick's acknowledgement time-outs: a wait that ran out is resent
  // with a back-off, parked again, or, once its retries are spent, failed
  // when no copy that left can still arrive (DeliveryTracker::
  // copy_out_until), and waited out until then. A host message whose copy
  // could not have reached its recipient (copy_could_reach) is parked
  // instead, the try not counted: it waits for the recipient.
  Result<void, ProtocolError> time_out_waits(const ChunkEnded& chunk_ended);
  // The tick's lifetime pass, at `now_ns` (wall clock): a message past the
  // outbox lifetime fails (MessageFailed, and ConnectionRequestUndeliverable
  // for a connection request; nothing for one the relay holds for later
  // delivery), then the parks it left without messages go, then a chunk
  // past the lifetime fails its whole transfer.
  void expire_lifetimes(int64_t now_ns, const ChunkEnded& chunk_ended);
  // Whether the outbox would refuse a new message to `recipient` that asks
  // for an acknowledgement, with the refusal (none when it is taken): for a
  // message to be `sealed`, neither a carrier that reaches `recipient` nor
  // a neighbour to relay it is there now and the outbox has no free room
  // (it would only wait, pushing out one that never left, whose generation
  // is spent); for any message, no carrier is up or the last message to
  // `recipient` was refused for room, and every entry may still arrive (one
  // a carrier takes leaves on its acknowledgement wait, which the bound does
  // not count). A send
  // asks before it seals anything: each refusal after a seal spends a
  // generation of the peer's session that no copy ever carries.
  std::optional<ProtocolError> outbox_refuses_new(const std::string& recipient, bool sealed = true);
  // The refusal of a message the full outbox cannot take, every entry of
  // which may be on its way.
  static ProtocolError outbox_full_error();
  // The refusal of a sealed message nothing reaches its recipient with
  // while the outbox has no free room.
  static ProtocolError outbox_full_unreached_error();
  // The refusal of a frame of the library's own that no transport took and
  // that its full room cannot keep: the frame is not kept. The first is the
  // room of the library's frames, the second that of the host's signals.
  static ProtocolError own_frames_full_error();
  static ProtocolError signals_full_error();
  // Whether `count` more frames the library makes would all be kept should
  // no carrier take them; the error a call that would make them returns,
  // before it changes anything, when they would not.
  Result<void, ProtocolError> room_for_library_frames(size_t count) const;
  // Whether `count` new replication frames (to `recipient`, or copies to a
  // group's members when none) may be sealed: a carrier is up that may take
  // them to their recipients, or the room of replication frames keeps them
  // all without pushing out one. Asked before the seal: a frame nothing
  // carries and nothing keeps would spend a generation of the peer's ratchet
  // that no copy ever carries, and enough of those put the peer's session
  // past what it can open. The documents' state offers the frame again.
  bool replication_frames_fit(const std::optional<std::string>& recipient, size_t count) const;
  // The newest position in the group's sending ratchet that `member`
  // acknowledged; none when none is known.
  std::optional<mls::SealPosition> acknowledged_group_seal(const std::string& member,
                                                           const std::string& group_id) const {
    return delivery_.acknowledged_seal(group_seal_scope(member, group_id));
  }
  // Whether the outbox still holds `id`, waiting for its acknowledgement.
  bool holds(const MessageId& id) const { return delivery_.entry(id) != nullptr; }
  // Whether the frame `id` survives a kill: its outbox record was written,
  // or the outbox no longer holds it.
  bool kept_for_restart(const MessageId& id) const { return delivery_.record_written(id); }

 private:
  uint32_t ack_hold_depth_ = 0;
  // Built acknowledgements waiting for their pass, with their arrival.
  std::vector<std::pair<Message, TransportType>> acks_in_pass_;
  // Tests drive some of the steps below one at a time.
  friend struct ProtocolCoreTestAccess;

  // A message a transport took: its record, its acknowledgement wait (a
  // full table is logged, never a failed send), and a hand-off to the
  // neighbours when the recipient is out of reach.
  // `owner`: who made the message (Outbox::Owner: the host, the library,
  // or the data layer's replication).
  Result<void, ProtocolError> on_transport_accepted(const Message& message,
                                                    std::optional<TransportType> transport,
                                                    Outbox::Owner owner = Outbox::Owner::kHost);
  // A message no transport took: outbox, hand-off, first backoff. Returns
  // when the retry is due (monotonic ns), none when it could not be
  // scheduled; the outbox_full_error when the outbox refused it, or for a
  // frame of the library's own (`owner`) the error of its full room
  // (nothing of it left this device then). `handed`, when given, receives
  // how many neighbours took a copy.
  Result<std::optional<int64_t>, ProtocolError> defer_message(
      const Message& message, std::optional<TransportType> transport, const ChunkEnded& chunk_ended,
      Outbox::Owner owner = Outbox::Owner::kHost, uint64_t* handed = nullptr);
  // Ends a held message that every transport tried refused for its size
  // and that no neighbour took (MessageFailed with kTooLargeReason, and
  // ConnectionRequestUndeliverable for a connection request): a later try
  // would meet the same bounds, and the message would only wait out its
  // lifetime. `attempts`: the copies that left before.
  void fail_for_size(const MessageId& id, uint32_t attempts, const ChunkEnded& chunk_ended);
  // Gives the entry up: a chunk's whole transfer is aborted, the last
  // transport is charged with a failure. Its caller raises the events.
  std::optional<OutboxEntry> fail(const MessageId& id, std::string_view reason,
                                  const ChunkEnded& chunk_ended);
  // Parks a message whose recipient is out of reach: its wait and retry
  // end, it goes to the neighbours, and it is retried on a growing park
  // interval unless the relay stored it. When that retry is due (monotonic
  // ns); none when none was scheduled.
  std::optional<int64_t> park_unreachable_dm(const MessageId& id, const std::string& recipient,
                                             uint32_t attempt_count, bool stored);
  // Copies to the best-linked neighbours within the forwarding budget;
  // returns how many took one.
  uint64_t hand_to_neighbors(const Message& message);
  // The recipient of a connection request carried as `id`, taken once.
  std::optional<std::string> take_pending_connection_request(const MessageId& id);
  // The plaintext request of a sealed message, kept beside its outbox entry.
  void record_sent_message(const MessageId& id, SentRecord record);
  // Admits a message that asks for an acknowledgement, evicting (and
  // failing) the entry the tracker names when it is full. False when the
  // outbox is full of messages that may still arrive (DeliveryTracker::
  // room_for): the message is not admitted and its sent record goes. A
  // frame of the library's own (`owner`) is admitted to its own room
  // instead (a replication frame pushing out the oldest of its room, with
  // no event: the host never heard of it), and false when that is full.
  bool outbox_insert(const Message& message, const ChunkEnded& chunk_ended,
                     Outbox::Owner owner = Outbox::Owner::kHost);
  // The refusal of a message no registered transport could ever carry to
  // its recipient (its encoding is larger than the largest any of them
  // takes); none when one may. Taken, it would wait and be resent until
  // its lifetime ended, and never arrive.
  std::optional<ProtocolError> no_carrier_fits(const Message& message) const;
  // The transport an outbound transfer chose for this chunk message.
  std::optional<TransportType> media_transfer_transport(const MessageId& id) const;
  Result<void, ProtocolError> require_running() const { return events_.require_running(); }
  bool is_user_blocked(const std::string& user_id) const { return blocked_.contains(user_id); }
  Result<MessageId, ProtocolError> carry_message(Message message, const ChunkEnded& chunk_ended);
  Result<MessageId, ProtocolError> carry_forced(Message message, TransportType type,
                                                const ChunkEnded& chunk_ended);
  Result<MessageId, ProtocolError> carry_control(Message message, const ChunkEnded& chunk_ended,
                                                 bool replication = false);
  Result<MessageId, ProtocolError> carry_relay(Message message);
  Result<MessageId, ProtocolError> carry_sealed(Message message,
                                                std::optional<SentRecord> sent_record,
                                                OutgoingFrame::Report& report,
                                                const ChunkEnded& chunk_ended, Outbox::Owner owner);
  Result<MessageId, ProtocolError> carry_receipt(Message message, OutgoingFrame::Report& report);
  Result<MessageId, ProtocolError> carry_chunk(Message message, TransportType transport,
                                               const ChunkEnded& chunk_ended);
  // Takes the message: the event carries its texts without copying them.
  Result<void, ProtocolError> emit_message_sent(Message&& message);
  // TransportSwitched when `carrying` is a transport other than `previous`.
  Result<void, ProtocolError> emit_transport_switch(std::optional<TransportType> previous,
                                                    std::optional<TransportType> carrying);
  void persist_outbox_entry(const Message& message, std::optional<TransportType> last_transport,
                            uint32_t attempt_count, Outbox::Owner owner = Outbox::Owner::kHost);
  Result<bool, ProtocolError> track_ack(const Message& message);
  // Times a message the full acknowledgement table left without a wait on
  // the retry queue (the time-out, then the back-off of `attempt`); once
  // `attempt` reaches max_retries, that was its last copy, which waits
  // beside the table for its acknowledgement or its time-out.
  void retry_without_wait(const Message& message, uint32_t attempt);
  void resend_reseal(Message& message, const SealAgain& seal_again);
  // The same for a sealed file chunk, from the envelope kept beside it.
  void reseal_chunk(Message& message, const SealAgain& seal_again);
  // The same for a group copy, through the way kept beside it; true when
  // the message is one.
  bool reseal_group_copy(Message& message);
  // The settlement of acknowledge() of the message `id` (`fields` read
  // from `incoming`), once what the acknowledgement proves of the peer's
  // session is noted.
  void settle_acknowledged(const Message& incoming, const DeliveryAck& fields, const MessageId& id,
                           const SealAgain& seal_again, const ChunkEnded& chunk_ended);
  // Puts flush items (each with a `message`) in the order their entries
  // were first sent; an item without an entry goes last.
  template <typename Item>
  void in_first_send_order(std::vector<Item>& items) const;
  // Whether the entry's copy, sealed at `copy`, is kept for a resend: its
  // ratchet would seal next (`now`) in the same epoch, and the peer has not
  // been proven to have opened messages too far past it.
  bool copy_opens_now(const OutboxEntry& entry, const mls::SealPosition& copy,
                      const std::optional<mls::SealPosition>& now) const;
  // Sends again, sealed anew, the last copies to `peer` (their retries
  // spent) that its acknowledgements prove it can no longer open (a flush
  // of those: no retry is counted).
  void resend_unopenable_copies(const std::string& peer, const SealAgain& seal_again,
                                const ChunkEnded& chunk_ended);
  // Whether a copy sealed at `copy` still opens at its peer, whose
  // acknowledgements proved it opened `acknowledged`: a receiver opens a
  // generation at most kOutOfOrderTolerance behind the newest it opened.
  // Without proof of a newer one, the copy is kept: sealing again on every
  // attempt would spend a generation each time, and the peer's ratchet
  // refuses everything once the sender has run kMaximumForwardDistance
  // generations past it.
  static bool copy_still_opens(const mls::SealPosition& copy,
                               const std::optional<mls::SealPosition>& acknowledged);
  static constexpr uint32_t kOutOfOrderTolerance = 32;
  // What one resend of a held message came to.
  struct Resend {
    std::optional<TransportType> pin;       // the transport its media transfer holds
    std::optional<TransportType> carrying;  // the transport that took it
    std::optional<ProtocolError> refusal;   // why no transport took it
    uint64_t handed = 0;                    // neighbours that took a copy
    bool carried() const { return !refusal || handed > 0; }
  };
  // Sends a held message once more (the outbox holds it, sealed again when
  // its session moved on) on the roads its first send had: the transport
  // its media transfer holds, else `via`, else the router's choice; and the
  // neighbours when no transport took it or the recipient is out of reach.
  Resend resend(Message& message, std::optional<TransportType> via, const SealAgain& seal_again,
                const ChunkEnded& chunk_ended);
  // After a resend some carrier took: the acknowledgement wait (counting
  // the send as number `attempts` when `counted_on_wait`) and the outbox
  // record.
  void note_resent(const Message& message, const Resend& r, uint32_t attempts,
                   bool counted_on_wait);
  std::optional<TransportType> flush_send(Message message, uint32_t attempt_count,
                                          std::optional<TransportType> transport,
                                          const SealAgain& seal_again,
                                          const ChunkEnded& chunk_ended);
  // Builds the acknowledgement after its identifier checks and routes it.
  Result<MessageId, ProtocolError> carry_ack(const OutgoingFrame& frame);
  void route_delivery_ack(const Message& ack, TransportType inbound_transport);
  bool send_ack_via_route(const Message& ack, TransportType inbound_transport);
  void hold_unrouted_ack(Message ack, TransportType transport, MonoTime held_at);
  // A held acknowledgement no longer worth sending: held over ten minutes
  // (its sender has resent or given up by then), or to a blocked user.
  bool held_ack_expired(const UnroutedAck& held, MonoTime now) const;
  bool recipient_reachable(const std::string& recipient) const;
  // Whether a copy to `recipient` that left at `sent_at_ns` (wall clock)
  // could have reached it: a carrier reaches it now (recipient_reachable),
  // or a frame from it arrived since, so the way between the two was open
  // while the copy waited. A copy only a neighbour took while the
  // recipient was away reaches neither.
  bool copy_could_reach(const std::string& recipient, int64_t sent_at_ns) const;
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
  MessageFactory& messages_;
  MeshNeighbors& mesh_;
  const SessionMachine& sessions_;
  MediaTransfers& media_;
  const BlockedUsers& blocked_;
  // The recipients whose last message the full outbox refused, until a
  // carrier takes one for them or the outbox has room (at most
  // kRefusedForRoomPeers; a full set starts again empty).
  static constexpr size_t kRefusedForRoomPeers = 1024;
  std::unordered_set<std::string> refused_for_room_;
  // While a retry pass runs: where each group it resent a copy for seals
  // now, read once per group until the pass seals a copy of it again.
  std::map<std::string, std::optional<mls::SealPosition>, std::less<>>* pass_group_positions_ =
      nullptr;
};

}  // namespace brenvik
