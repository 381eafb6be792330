// The receive side of a message the encrypted road decrypted late.
#include "protocol/core/core_impl.h"
#include "protocol/emit/event_delivery.h"
#include "protocol/secure/secure_sessions.h"
#include "sealed/encrypted_message.h"
#include "sealed/welcome_message.h"

namespace brenvik {

void CoreImpl::deliver_delayed_message(Message& m, std::string_view text) {
  parse_rich_content(m, text);
  m.metadata["delayed_decrypt"] = "true";
  if (m.lamport_clock != 0) lamport_.observe(m.lamport_clock);
  auto g = lock_shared_state(events_.state());
  if (g.ok()) {
    deliver_event(**g, ProtocolEvent(make_message_received(m, "delayed", true)));
    (*g)->ready_messages.push_back(m);
  }
}

}  // namespace brenvik
