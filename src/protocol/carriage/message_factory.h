// MessageFactory: every message this device originates is built here, and
// every control message it signs is signed here, whether the carriage
// builds it from a frame or a caller builds it first to keep or bind it (the
// session Welcome, kept for resends; a file chunk, bound to its transfer by
// id; a Nostr record).
//
// Requires: its parts outlive it (the core owns them all). Calls run on the
// core's thread.
// Owns: nothing; the Lamport clock it steps is the core's.
// Persists: the Lamport checkpoint, through ProtocolPersistence.
#pragma once

#include <optional>
#include <string>

#include "message_model/message.h"
#include "message_model/types.h"
#include "protocol/common/protocol_error.h"
#include "protocol/config/protocol_config.h"
#include "protocol/control/control_gate.h"
#include "protocol/lamport/lamport_clock.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/persist/persistence.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class MessageFactory {
 public:
  struct Parts {
    const ProtocolConfig& config;  // read at each build: updates apply at once
    const Clock& clock;
    const std::string& local_user_id;  // read at each build: the MLS start rebinds it
    LamportClock& lamport;
    persist::ProtocolPersistence& persist;
    MlsState& mls_state;
    ControlGate& control_gate;
  };

  // REQUIRES: the parts outlive the factory.
  explicit MessageFactory(const Parts& parts);
  MessageFactory(const MessageFactory&) = delete;
  MessageFactory& operator=(const MessageFactory&) = delete;

  // The sender, the recipient and (unless one is given, which is taken
  // unchecked) the configured app id are checked first, and only then does
  // the Lamport clock advance. No priority means Medium.
  Result<Message, ProtocolError> build(const std::string& recipient, std::string content,
                                       std::optional<MessagePriority> priority,
                                       std::optional<MessageId> reply_to_msg,
                                       std::optional<std::string> app_id);
  // Signs a control message with the MLS identity (v2 to oneself or to a
  // peer known to verify v2, else v1); unsigned while MLS is not installed.
  // The signature covers the id, sender, recipient and content (and the
  // timestamp for v2), so nothing may change them afterwards.
  Result<void, ProtocolError> sign_control(Message& message);

 private:
  void advance_lamport_for_send();

  const ProtocolConfig& config_;
  const Clock& clock_;
  const std::string& local_user_id_;
  LamportClock& lamport_;
  persist::ProtocolPersistence& persist_;
  MlsState& mls_state_;
  ControlGate& control_gate_;
};

}  // namespace brenvik
