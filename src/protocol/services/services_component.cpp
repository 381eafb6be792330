/*
 * Joins the service registry to the rest of the protocol. The registry builds outgoing service
 * messages and interprets incoming ones, while the code here sends them through the control sender
 * and raises the resulting events through the environment. Host calls return an id to follow the
 * exchange by, and registry errors are turned into ProtocolError on the way out. Incoming frames
 * take the opposite path through handle_frame, which sends the registry's messages before it
 * raises its events.
 */
#include "protocol/services/services_component.h"

#include "protocol/helpers/send_checks.h"
#include "util/log.h"
#include "util/overload.h"

namespace brenvik {

namespace {

// Takes the event by value so that the handlers can move the strings out of it. The visit needs a
// handler for every alternative, so a new kind of service event must be given one here.
ProtocolEvent to_protocol_event(services::ServiceEvent e) {
  return std::visit(
      Overload{
          [](services::ServiceDiscoveredEvent& d) -> ProtocolEvent {
            // Filled by position, so the order must follow the event's own fields.
            return event::ServiceDiscovered{
                std::move(d.query_id),         std::move(d.service_id),   std::move(d.version),
                std::move(d.provider_peer_id), std::move(d.capabilities), d.hop_count};
          },
          [](services::ServiceRequestEvent& r) -> ProtocolEvent {
            return event::ServiceRequestReceived{std::move(r.request_id), std::move(r.service_id),
                                                 std::move(r.method), std::move(r.body),
                                                 std::move(r.sender)};
          },
          [](services::ServiceResponseEvent& r) -> ProtocolEvent {
            return event::ServiceResponseReceived{std::move(r.request_id), std::move(r.service_id),
                                                  std::move(r.status), std::move(r.body),
                                                  std::move(r.sender)};
          },
      },
      e);
}

}  // namespace

// Keeps the message text only; callers cannot tell registry errors apart by kind.
ProtocolError service_error(const services::ServiceError& e) {
  return ProtocolError::service(e.message());
}

Result<std::string, ProtocolError> ServicesComponent::discover_services(
    const std::optional<std::string>& service_id) {
  const std::vector<std::string> peers = env_->known_peer_ids();
  auto started = registry_.discover_services(env_->local_user_id(), peers, service_id);
  if (!started.ok()) return Err(service_error(started.error()));
  // A failed send does not end the discovery. If two of five messages fail, the other three still
  // go out, the warning reports 2 failures and the caller gets the query id.
  uint64_t failures = 0;
  for (services::OutboundServiceMessage& m : started->messages)
    if (!control_.send_control(m.recipient, std::move(m.content), m.priority).ok()) ++failures;
  if (failures > 0) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Some discovery broadcasts failed to send"},
                {"failures", failures}, {"total", uint64_t(peers.size())});
  }
  return std::move(started->query_id);
}

Result<std::string, ProtocolError> ServicesComponent::send_service_request(
    const std::string& provider, const std::string& service_id, const std::string& method,
    const std::string& body) {
  // Tested first, so the registry never builds a request for an invalid provider id.
  BRENVIK_TRY_VOID(validate_recipient_id(provider));
  auto request = registry_.send_service_request(provider, service_id, method, body);
  if (!request.ok()) return Err(service_error(request.error()));
  services::OutboundServiceMessage& m = request->message;
  // The registry keeps no record of requests, so a failed send leaves
  // nothing behind: the id is simply never handed out. The host follows
  // the request by its request id, not by the carrying message's.
  BRENVIK_TRY_VOID(control_.send_control(m.recipient, std::move(m.content), m.priority));
  return std::move(request->request_id);
}

Result<MessageId, ProtocolError> ServicesComponent::respond_to_service_request(
    const std::string& request_id, const std::string& requester, const std::string& service_id,
    const std::string& status, const std::string& body) {
  BRENVIK_TRY_VOID(validate_recipient_id(requester));
  auto response =
      registry_.respond_to_service_request(request_id, requester, service_id, status, body);
  if (!response.ok()) return Err(service_error(response.error()));
  // Returns the carrying message's id, unlike send_service_request: the request id is already
  // known to the caller here.
  return control_.send_control(response->recipient, std::move(response->content),
                               response->priority);
}

// False means the registry did not take the content as its own; nothing has been sent or raised
// then, and the caller may treat the message as something else.
bool ServicesComponent::handle_frame(const Message& message) {
  std::vector<std::string> candidates = env_->known_peer_ids();
  // Keeps the registry from choosing the peer the frame came from. With A, B and C known and a
  // frame from B, it is offered A and C.
  std::erase(candidates, message.sender);
  auto outcome = registry_.handle_inbound(message.content, message.sender, message.hop_count,
                                          env_->local_user_id(), candidates);
  if (!outcome) return false;
  // Failures are dropped, since no host call is waiting for them, and one failed send stops
  // neither the remaining messages nor the events.
  for (services::OutboundServiceMessage& m : outcome->messages)
    (void)control_.send_control(m.recipient, std::move(m.content), m.priority);
  for (services::ServiceEvent& e : outcome->events) env_->emit(to_protocol_event(std::move(e)));
  return true;
}

}  // namespace brenvik
