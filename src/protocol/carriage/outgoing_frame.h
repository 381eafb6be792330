// OutgoingFrame: one frame this device originates, as the carriage takes
// it (Carriage::carry). The carriage builds the message from it, so the
// Lamport step, the identifier checks and the signing happen in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "protocol/outbox/outbox.h"
#include "protocol/records/delivery_ack.h"

namespace brenvik {

struct OutgoingFrame {
  struct Report;
  enum class Kind : uint8_t {
    // A conversation message: a direct mesh link first, then the router;
    // MessageSent when a transport takes it, MessageDeferred when none does.
    Message,
    // A signed control message: the router only; deferred to the outbox
    // without an event when no transport takes it, in the room of its kind
    // (Outbox::Room: the host's signals or the library's frames; the
    // user-message bound is not touched); refused with the error of a full
    // room. Running only.
    Control,
    // A signed frame to this device over the internet relay only; a refusal
    // is returned and nothing is deferred. Running only.
    Relay,
    // A chunk message of an outbound transfer (`built`, bound to its
    // transfer) on the transport the transfer chose (`transport`): no seen
    // mark and no MessageSent or MessageDeferred, since the media road
    // raises the file's own events; refused, it is deferred and its
    // transport charged with a failure.
    Chunk,
    // A message built (and signed, when it is a control message) by its
    // caller (`built`), handed to the router once: not marked seen, not
    // recorded, no wait, since its caller times it (the session machine its
    // Welcome, the key-package exchange its push); a refusal is returned.
    // Given unbuilt, it is built and signed here first.
    Direct,
    // A frame of the library's own whose content its caller sealed (the
    // session confirmation, a replication frame), handed to the router
    // once: a seen id is skipped; its plaintext (`sent`) is recorded beside
    // it; accepted, it is recorded and awaits its acknowledgement; refused,
    // it is deferred to the outbox (no transport named) in the room of the
    // library's frames, and the refusal is returned (NotKept when that room
    // is full too). No MessageSent, MessageDeferred or TransportSwitched: the
    // host never asked for it, and its caller logs the outcome.
    Sealed,
    // A signed message sent once over the recipient's own link
    // (TransportManager::send_to_peer), marked seen in the deduplicator and
    // the mesh's seen window so a copy coming back is not read again;
    // never recorded, queued or retried, a refusal is returned (a custody
    // receipt to its depositor).
    Receipt,
    // The delivery acknowledgement of a received message (`ack`) to its
    // sender (`recipient`): back over the transport it came in on when that
    // reaches the sender, else another route (a hand-off to the neighbours
    // included), else held for the next carrier edge. Only the identifiers
    // fail it: this device's own, and `recipient` when `check_recipient`.
    Ack,
    // A message built by its caller (`built`), copied to the best-linked
    // neighbours within the mesh's forwarding budget so they carry it to a
    // recipient no transport reached (the session machine's Welcome).
    // Nothing is recorded or awaited; the result is its id whether or not a
    // neighbour took it.
    HandOff,
  };
  // Every field has an initializer: a caller names only the fields it sets.
  Kind kind = Kind::Message;
  std::string recipient{};  // ignored for Relay: the frame is addressed to this device
  std::string content{};
  std::optional<MessagePriority> priority{};  // absent: Medium
  std::optional<MessageId> reply_to{};
  std::optional<std::string> app_id{};  // absent: the configured one, checked
  // Message only: the id the message keeps (a message that waited for its
  // session keeps the id the host was given; Sealed too: a sealed frame keeps
  // the id its seal binds), and the fields a built message takes over as
  // they are.
  std::optional<MessageId> id{};
  std::optional<ContentType> content_type{};
  std::optional<ForwardInfo> forwarded_from{};
  std::optional<MediaMetadata> media_metadata{};
  // Message and Sealed: the plaintext request of sealed content, kept
  // beside its outbox entry (a resend seals it again; the custody class is
  // read from it). The caller sets it only for content it sealed.
  std::optional<SentRecord> sent{};
  // Message only: this transport and no other.
  std::optional<TransportType> transport{};
  // Message only: a message its caller built already (MessageFactory::
  // build), carried as it is; the fields above are then unused but for
  // `sent` and `transport`. Chunk, Direct and HandOff: the message itself.
  std::optional<Message> built{};
  // Message and Direct (unbuilt), Sealed and Receipt: where the
  // carriage tells its caller at which step the frame ended, for the
  // caller's own log; may be null.
  Report* report = nullptr;
  // Ack only: what is acknowledged, and whether the recipient's identifier
  // is checked too (it is for an acknowledgement given after the message
  // waited in a buffer; an immediate one answers the id the message named).
  std::optional<DeliveryAck> ack{};
  bool check_recipient = false;
  // Control and Sealed: a replication frame or offer of the data layer,
  // which the documents' state makes again: it waits in the room of those
  // (Outbox::Room::kReplication), where the oldest gives way to it.
  bool replication = false;
  // Direct only: when no transport takes the frame, copies go to the
  // best-linked neighbours, and it counts as carried when one took them (a
  // session reset, whose peer may be reachable only through them).
  bool hand_off_when_refused = false;

  // The acknowledgement of `received`, just delivered, over `arrival`.
  static OutgoingFrame ack_of(const Message& received, TransportType arrival) {
    return OutgoingFrame{
        .kind = Kind::Ack,
        .recipient = received.sender,
        .ack = DeliveryAck{display_message_id(received.id), received.hop_count, arrival}};
  }
  // The acknowledgement of a message delivered after it waited in a
  // buffer: the copy has no hops behind it any more, so the count is 0.
  static OutgoingFrame deferred_ack(std::string recipient, std::string acknowledged_id,
                                    TransportType arrival) {
    return OutgoingFrame{.kind = Kind::Ack,
                         .recipient = std::move(recipient),
                         .ack = DeliveryAck{std::move(acknowledged_id), 0, arrival},
                         .check_recipient = true};
  }
};

// Where a frame ended. carry() returns the error of NotBuilt, NotSigned,
// AlreadySeen and Refused.
struct OutgoingFrame::Report {
  enum class End : uint8_t {
    NotBuilt,     // the identifier or configuration checks refused it
    NotSigned,    // Receipt, Direct: the signing failed
    AlreadySeen,  // Sealed: its id was seen already; nothing was sent
    Built,        // Message: built and handed on; carry()'s result tells the rest
    Carried,      // a transport took it
    Refused,      // no transport took it (a Sealed frame is deferred)
    NotKept,      // Sealed: no transport took it and the full room of the library's frames
                  // refused it: it is lost
  };
  End end = End::NotBuilt;
  std::optional<TransportType> transport{};  // Carried Receipt: the link that took it
};

}  // namespace brenvik
