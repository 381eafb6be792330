// The carriage as the components below the roads (sessions, groups,
// services, Nostr discovery) reach it, through the narrow interfaces they
// name, each method one call on it; a flush hands the carriage the roads'
// answers for that call.
#pragma once

#include <memory>

#include "protocol/carriage/carriage.h"
#include "protocol/control/control_sender.h"
#include "protocol/control/own_messages.h"
#include "protocol/core/core_roads.h"
#include "protocol/delivery/delivery_acks.h"
#include "protocol/delivery/direct_frames.h"
#include "protocol/delivery/outbox_entries.h"
#include "protocol/delivery/relay_frames.h"

namespace brenvik {

// REQUIRES: the roads are built before the first call and outlive this.
class ComponentCarriage final : public ControlSender,
                                public DeliveryAcks,
                                public DirectFrames,
                                public OutboxEntries,
                                public OwnMessages,
                                public RelayFrames {
 public:
  // Only stores its arguments and makes no call on the roads, so construction may come before the
  // roads are ready for use.
  ComponentCarriage(CoreRoads roads, MessageFactory& messages)
      : roads_(roads), messages_(messages) {}
  Result<MessageId, ProtocolError> send_control(const std::string& recipient, std::string content,
                                                MessagePriority priority) override;
  // Meant for a frame already given to the carriage: `id` is the one a send returned, and the copy
  // passes into the carriage's keeping.
  void note_resealable(const MessageId& id, ResealableCopy copy) override {
    carriage_.note_group_seal(id, std::move(copy));
  }
  // Asks without sending or setting anything aside through this interface, so a caller with
  // several frames should ask for the whole count before the first one.
  Result<void, ProtocolError> room_for_frames(size_t count) const override {
    return carriage_.room_for_library_frames(count);
  }
  Result<MessageId, ProtocolError> send_replication_copy(const std::string& recipient,
                                                         std::string content,
                                                         MessagePriority priority) override;
  bool replication_copies_fit(size_t count) const override {
    return carriage_.replication_frames_fit(std::nullopt, count);
  }
  std::optional<mls::SealPosition> acknowledged_group_seal(
      const std::string& member, const std::string& group_id) const override {
    return carriage_.acknowledged_group_seal(member, group_id);
  }
  bool still_waiting(const MessageId& id) const override { return carriage_.holds(id); }
  bool kept_for_restart(const MessageId& id) const override {
    return carriage_.kept_for_restart(id);
  }
  // The acknowledgement is derived from the received message and its arrival transport. The id of
  // the new frame is dropped, since callers need only success or the error.
  Result<void, ProtocolError> send_delivery_ack(const Message& received,
                                                TransportType arrival) override {
    BRENVIK_TRY_VOID(carriage_.carry(OutgoingFrame::ack_of(received, arrival)));
    return {};
  }
  // For an acknowledgement sent when the message itself is no longer at hand: the recipient and
  // the acknowledged id stand in for what send_delivery_ack reads from the message.
  Result<void, ProtocolError> send_deferred_ack(const std::string& recipient,
                                                const std::string& acknowledged_id,
                                                TransportType arrival) override {
    BRENVIK_TRY_VOID(
        carriage_.carry(OutgoingFrame::deferred_ack(recipient, acknowledged_id, arrival)));
    return {};
  }
  Result<void, ProtocolError> send_direct(const Message& frame) override;
  // A refusal by the carriage is dropped and cannot be seen by the caller, so nothing may depend
  // on the hand-off having happened.
  void hand_to_neighbors(Message frame) override {
    (void)carriage_.carry(
        OutgoingFrame{.kind = OutgoingFrame::Kind::HandOff, .built = std::move(frame)});
  }
  // Whether anything was settled is not passed on; a caller that needs to know has to ask
  // still_waiting first.
  void settle(const MessageId& id) override { (void)carriage_.settle(id); }
  void settle(const std::string& peer, std::string_view prefix) override {
    (void)carriage_.settle(peer, prefix);
  }
  void flush(const std::string& peer, TransportType transport) override;
  // Returns the message to the caller without carrying it. The two optional arguments of the
  // factory are left empty, as this interface has no way to supply them.
  Result<Message, ProtocolError> build(const std::string& recipient, std::string content,
                                       MessagePriority priority) override {
    return messages_.build(recipient, std::move(content), priority, std::nullopt, std::nullopt);
  }
  // Signs in place, after `build` and once the content is final; a later change to signed content
  // would no longer match the signature. This does not send the message either.
  Result<void, ProtocolError> sign_control(Message& message) override {
    return messages_.sign_control(message);
  }
  // Names no recipient and sets no priority, so both keep the defaults of OutgoingFrame.
  Result<MessageId, ProtocolError> send_relay_frame(std::string content) override {
    return carriage_.carry(
        OutgoingFrame{.kind = OutgoingFrame::Kind::Relay, .content = std::move(content)});
  }

 private:
  // Must stay declared above `carriage_`: members are initialised in declaration order, and the
  // reference below is taken from this one.
  CoreRoads roads_;
  Carriage& carriage_ = roads_.carriage;
  MessageFactory& messages_;
};

}  // namespace brenvik
