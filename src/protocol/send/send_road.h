// SendRoad: the host's send operations. Each checks what the host asked
// for in its fixed order, asks the encrypted road how the content leaves
// (sealed, queued behind its session, or plain), and hands the frame to the
// carriage, the one door every frame leaves through (carriage/carriage.h). The
// host's verdicts on what it carried itself (report_send_failed,
// confirm_sent) act on the carriage's entries and the session machine.
//
// Requires: every part outlives the road (the core owns them all and
// builds the road last). Calls run on the core's thread.
// Owns: nothing; persists nothing of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/carriage/carriage.h"
#include "protocol/common/log_names.h"
#include "protocol/common/protocol_error.h"
#include "protocol/delivery/delivery_tracker.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/media/media_transfers.h"
#include "protocol/send/send_options.h"
#include "protocol/sessions/blocked_users.h"
#include "protocol/sessions/session_machine.h"
#include "protocol/transport_manager.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class MediaRoad;
class SecureSessions;

class SendRoad {
 public:
  // Verdicts on connection requests and Welcomes log under the protocol's
  // own target (common/log_names.h); everything else under the carriage's.
  static constexpr std::string_view kLogTarget = Carriage::kLogTarget;
  // The initial message of a connection request is limited to 4096 bytes.
  static constexpr size_t kMaxInitialMessageBytes = 4096;

  // The collaborators, all owned by the core.
  struct Parts {
    const Clock& clock;
    // A send to this device's own address is refused.
    const std::string& local_user_id;
    Carriage& carriage;
    SecureSessions& secure;
    // A flush tells it of the chunk messages it ends.
    MediaRoad& media_road;
    TransportManager& transports;
    DeliveryTracker& delivery;
    EventEmitter& events;
    SessionMachine& sessions;
    const MediaTransfers& media;
    const BlockedUsers& blocked;
  };

  // REQUIRES: the parts outlive the road.
  explicit SendRoad(const Parts& parts);
  SendRoad(const SendRoad&) = delete;
  SendRoad& operator=(const SendRoad&) = delete;

  // The host's send: refusals in their fixed order, the encryption policy
  // (a message queued behind its session returns the queued id), then the
  // carriage. Fails while not Running.
  Result<MessageId, ProtocolError> send_message(const std::string& recipient,
                                                const std::string& content,
                                                const SendOptions& options);
  Result<MessageId, ProtocolError> send_presence_update(const std::string& recipient,
                                                        PresenceStatus status);
  Result<MessageId, ProtocolError> send_typing_indicator(const std::string& recipient,
                                                         const std::string& conversation_id,
                                                         bool is_typing);
  // At most kMaxReadReceiptIds (reserved_markers.h) ids, at least one.
  Result<MessageId, ProtocolError> send_read_receipt(const std::string& recipient,
                                                     std::vector<std::string> message_ids);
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
  // Forwards a message the host holds to one peer: Running, a valid and
  // unblocked recipient, the forward checks, the size and the rich extras,
  // then the encryption policy and the carriage. A copy queued behind a
  // pending session returns the queued id.
  Result<MessageId, ProtocolError> forward_message(const Message& original,
                                                   const std::string& recipient,
                                                   MessagePriority priority);
  Result<MessageId, ProtocolError> cancel_connection_request(const std::string& recipient);
  // The host could not send the message `id_text` (Nostr, Reticulum or the
  // internet relay): parks what the relay pushed or stored, reports an
  // unreachable recipient or a fresh connection request, and retries or
  // parks a Welcome. Only the Welcome lifecycle's errors come back.
  Result<void, ProtocolError> report_send_failed(const std::string& id_text,
                                                 const std::optional<std::string>& reason,
                                                 std::optional<TransportType> transport);
  // The host sent it: a Welcome's lifecycle moves to Sent.
  Result<void, ProtocolError> confirm_sent(const std::string& id_text);
  // The host asks for the outbox to be offered to the transports again.
  void flush_outbox();

 private:
  Result<void, ProtocolError> require_running() const { return events_.require_running(); }
  bool is_user_blocked(const std::string& user_id) const { return blocked_.contains(user_id); }
  // The encryption policy, then the carriage: content queued behind its
  // session returns the queued id; sealed content is carried with its
  // plaintext request beside it. `frame` names all but the content.
  Result<MessageId, ProtocolError> seal_and_carry(PrepareRequest&& request, OutgoingFrame&& frame);
  // A signed control frame to `recipient` through the carriage.
  Result<MessageId, ProtocolError> send_control(const std::string& recipient, std::string content,
                                                MessagePriority priority);

  const Clock& clock_;
  const std::string& local_user_id_;
  Carriage& carriage_;
  SecureSessions& secure_;
  MediaRoad& media_road_;
  TransportManager& transport_manager_;
  DeliveryTracker& delivery_;
  EventEmitter& events_;
  SessionMachine& sessions_;
  const MediaTransfers& media_;
  const BlockedUsers& blocked_;
};

}  // namespace brenvik
