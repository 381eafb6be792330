// The carriage's two questions to the roads above it, each answered by one
// call on the road that owns the answer: a resent sealed message is sealed
// again by the encrypted road, and a chunk's fate goes to the media road.
// And the other way: the components below the roads (sessions, groups,
// services, Nostr discovery) reach the carriage through the narrow interfaces they name,
// each method one call on it.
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

// REQUIRES: the road slots outlive the returned interfaces.
std::unique_ptr<ResendSealing> make_core_resend_sealing(CoreRoads roads);
std::unique_ptr<ChunkFate> make_core_chunk_fate(CoreRoads roads);

// The carriage as the components below the roads reach it. REQUIRES: the
// slot is filled before the first call and outlives this.
class ComponentCarriage final : public ControlSender,
                                public DeliveryAcks,
                                public DirectFrames,
                                public OutboxEntries,
                                public OwnMessages,
                                public RelayFrames {
 public:
  ComponentCarriage(const std::unique_ptr<Carriage>& carriage, MessageFactory& messages)
      : carriage_(carriage), messages_(messages) {}
  Result<MessageId, ProtocolError> send_control(const std::string& recipient, std::string content,
                                                MessagePriority priority) override;
  Result<MessageId, ProtocolError> send_own_control(const std::string& recipient,
                                                    std::string content,
                                                    MessagePriority priority) override;
  Result<void, ProtocolError> send_delivery_ack(const Message& received,
                                                TransportType arrival) override {
    BRENVIK_TRY_VOID(carriage_->carry(OutgoingFrame::ack_of(received, arrival)));
    return {};
  }
  Result<void, ProtocolError> send_deferred_ack(const std::string& recipient,
                                                const std::string& acknowledged_id,
                                                TransportType arrival) override {
    BRENVIK_TRY_VOID(
        carriage_->carry(OutgoingFrame::deferred_ack(recipient, acknowledged_id, arrival)));
    return {};
  }
  Result<void, ProtocolError> send_direct(const Message& frame) override;
  void hand_to_neighbors(Message frame) override {
    (void)carriage_->carry(
        OutgoingFrame{.kind = OutgoingFrame::Kind::HandOff, .built = std::move(frame)});
  }
  void settle(const MessageId& id) override { (void)carriage_->settle(id); }
  void settle(const std::string& peer, std::string_view prefix) override {
    (void)carriage_->settle(peer, prefix);
  }
  void flush(const std::string& peer, TransportType transport) override {
    carriage_->flush(peer, transport);
  }
  Result<Message, ProtocolError> build(const std::string& recipient, std::string content,
                                       MessagePriority priority) override {
    return messages_.build(recipient, std::move(content), priority, std::nullopt, std::nullopt);
  }
  Result<void, ProtocolError> sign_control(Message& message) override {
    return messages_.sign_control(message);
  }
  Result<MessageId, ProtocolError> send_relay_frame(std::string content) override {
    return carriage_->carry(
        OutgoingFrame{.kind = OutgoingFrame::Kind::Relay, .content = std::move(content)});
  }

 private:
  const std::unique_ptr<Carriage>& carriage_;
  MessageFactory& messages_;
};

}  // namespace brenvik
