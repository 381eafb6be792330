// Connection requests, the receiving side: each becomes a host event, and
// an answer (accepted or rejected) settles the requests this device sent to
// its peer, whatever its body says.
#include "protocol/delivery/delivery_tracker.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/receive/receive_road.h"
#include "protocol/records/connection_payloads.h"
#include "util/log.h"

namespace brenvik {

// Turns a readable body into one host event. An unreadable one is only logged, yet the dispatcher
// reports the frame consumed either way, so the receive loop still acknowledges it when the sender
// asked for that.
void ReceiveRoad::handle_connection_request(const std::string& sender, std::string_view body) {
  auto p = parse_connection_request_payload(body);
  if (!p.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Failed to parse connection request payload"}, {"sender", sender},
                {"error", p.error().to_string()});
    return;
  }
  BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget, {"message", "Received connection request"},
              {"sender", sender}, {"sender_name", p->sender_name});
  // The name, key package and opening message are moved out of the payload, so the log line that
  // reads the name has to stay ahead of this.
  events_.emit(event::ConnectionRequestReceived{sender, std::move(p->sender_name), p->timestamp_ms,
                                                std::move(p->key_package),
                                                std::move(p->initial_message)});
}

void ReceiveRoad::handle_connection_accepted(const std::string& sender, std::string_view body) {
  // The peer answered: its requests are settled even when the body is
  // unreadable.
  (void)delivery_.forget_connection_requests_to(sender);
  auto p = parse_connection_accepted_payload(body);
  // Only the event depends on the body: if it cannot be read, the host hears nothing of the
  // answer, while the requests forgotten above stay forgotten.
  if (!p.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Failed to parse connection accepted payload"}, {"sender", sender},
                {"error", p.error().to_string()});
    return;
  }
  BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget, {"message", "Connection request accepted"},
              {"sender", sender}, {"accepted_by_name", p->accepted_by_name});
  events_.emit(event::ConnectionAccepted{sender, std::move(p->accepted_by_name), p->timestamp_ms,
                                         std::move(p->key_package)});
}

// Takes no body, so there is nothing to parse and no early return: the requests are forgotten
// first, then the host is told.
void ReceiveRoad::handle_connection_rejected(const std::string& sender) {
  (void)delivery_.forget_connection_requests_to(sender);
  BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget, {"message", "Connection request rejected"},
              {"sender", sender});
  events_.emit(event::ConnectionRejected{sender});
}

// Leaves the delivery tracker alone, unlike the two answers above: the requests this device sent
// to the peer are not settled by a cancellation coming from that peer.
void ReceiveRoad::handle_connection_cancelled(const std::string& sender) {
  BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget, {"message", "Connection request cancelled"},
              {"sender", sender});
  events_.emit(event::ConnectionRequestCancelled{sender});
}

}  // namespace brenvik
