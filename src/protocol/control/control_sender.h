// ControlSender: what a component below the roads asks of the send path
// when it has a control frame for a peer. The frame is built, signed and
// carried as every control frame is (Carriage::carry): recorded as seen,
// kept in the outbox when no transport takes it (that is success). Fails
// while the protocol is not running, and with the carriage's other errors.
// The core implements it over its carriage; tests hand in their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "message_model/message.h"
#include "message_model/types.h"
#include "mls/seal_position.h"
#include "protocol/common/protocol_error.h"
#include "protocol/common/resealable_copy.h"
#include "util/result.h"

namespace brenvik {

class ControlSender {
 public:
  virtual ~ControlSender() = default;
  virtual Result<MessageId, ProtocolError> send_control(const std::string& recipient,
                                                        std::string content,
                                                        MessagePriority priority) = 0;
  // Keeps beside the outbox entry of the control frame `id` (a group copy)
  // how to seal its content again; nothing when the outbox does not hold it.
  virtual void note_resealable(const MessageId& /*id*/, ResealableCopy /*copy*/) {}
  // Whether the outbox would keep `count` more control frames of the
  // library's own should no carrier take them; the error to return, before
  // anything changes, when it would not. A call whose change cannot stand
  // without its frames (a group commit) asks first.
  virtual Result<void, ProtocolError> room_for_frames(size_t /*count*/) const { return {}; }
  // A group copy of a data-layer replication frame: carried as a control
  // frame, kept in the room of replication frames (where the oldest gives
  // way) and never in the host's or the library's.
  virtual Result<MessageId, ProtocolError> send_replication_copy(const std::string& recipient,
                                                                 std::string content,
                                                                 MessagePriority priority) {
    return send_control(recipient, std::move(content), priority);
  }
  // Whether `count` replication copies may be sealed now (see
  // Carriage::replication_frames_fit): asked before the group seals them.
  virtual bool replication_copies_fit(size_t /*count*/) const { return true; }
  // The newest position in the group's sending ratchet that `member`
  // acknowledged a copy at; none when no acknowledgement is known.
  virtual std::optional<mls::SealPosition> acknowledged_group_seal(
      const std::string& /*member*/, const std::string& /*group_id*/) const {
    return std::nullopt;
  }
  // Whether the frame `id` still waits in the outbox for its acknowledgement.
  virtual bool still_waiting(const MessageId& /*id*/) const { return false; }
  // Whether the frame `id` survives a kill: the outbox's record of it was
  // written, or the outbox no longer holds it (delivered, or given up).
  virtual bool kept_for_restart(const MessageId& /*id*/) const { return true; }
};

}  // namespace brenvik
