// The message build: identifier checks, then the Lamport step and its
// checkpoint, then the builder. Control signing is in control_signing.cpp.
#include "protocol/carriage/message_factory.h"

#include "message_model/identifier.h"
#include "protocol/helpers/send_checks.h"

namespace brenvik {

MessageFactory::MessageFactory(const Parts& parts)
    : config_(parts.config),
      clock_(parts.clock),
      local_user_id_(parts.local_user_id),
      lamport_(parts.lamport),
      persist_(parts.persist),
      mls_state_(parts.mls_state),
      control_gate_(parts.control_gate) {}

void MessageFactory::advance_lamport_for_send() {
  lamport_.advance_for_send();
  // The clock is written when it runs 64 or more above the value last
  // written, so the stored clock trails the live one by fewer than 64 steps.
  // Without storage nothing is written and the last written value stays.
  persist_.checkpoint_lamport_clock(mls_state_.state_storage().get(), lamport_.value());
}

Result<Message, ProtocolError> MessageFactory::build(const std::string& recipient,
                                                     std::string content,
                                                     std::optional<MessagePriority> priority,
                                                     std::optional<MessageId> reply_to_msg,
                                                     std::optional<std::string> app_id) {
  if (auto r = check_core_user_id(local_user_id_); !r.ok())
    return Err(ProtocolError::core(std::move(r).error()));
  if (auto r = check_core_user_id(recipient); !r.ok())
    return Err(ProtocolError::core(std::move(r).error()));
  std::string app = app_id ? std::move(*app_id) : config_.app_id;
  if (!app_id) {
    if (auto r = check_core_app_id(app); !r.ok())
      return Err(ProtocolError::core(std::move(r).error()));
  }
  if (config_.initial_ttl == 0) return Err(ProtocolError::core(CoreError::invalid_ttl(0)));
  advance_lamport_for_send();
  MessageBuilder b(local_user_id_, recipient, std::move(app));
  b.with_content(std::move(content))
      .with_priority(priority.value_or(MessagePriority::Medium))
      .with_ttl(config_.initial_ttl)
      .with_lamport_clock(lamport_.value())
      .with_reply_to(reply_to_msg);
  return std::move(b).build(clock_);
}

}  // namespace brenvik
