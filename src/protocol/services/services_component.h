// The mesh-services operations of the protocol core over the service
// registry it owns: register and unregister, discovery (sent to at most 20
// known peers), requests and responses, the maintenance pass's expiry, and
// the receive path's hand-off of every "__SVC_" frame. The registry builds
// the frames; this component checks recipients, sends what the registry
// returns through the control sender, and raises its events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "message_model/message.h"
#include "protocol/common/protocol_error.h"
#include "protocol/control/control_sender.h"
#include "protocol/services/service_env.h"
#include "services/service_registry.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class ServicesComponent {
 public:
  // The target of the discovery's partial-failure warning.
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::config_accessors";

  // REQUIRES: `control` and `clock` outlive the component.
  ServicesComponent(std::unique_ptr<ServiceEnv> env, ControlSender& control, const Clock& clock)
      : env_(std::move(env)), control_(control), registry_(clock) {}
  ServicesComponent(const ServicesComponent&) = delete;
  ServicesComponent& operator=(const ServicesComponent&) = delete;

  // Never fails; an existing service with the same id is replaced.
  void register_service(services::ServiceInfo info) { registry_.register_service(std::move(info)); }
  // Whether a service with that id was registered.
  bool unregister_service(std::string_view service_id) {
    return registry_.unregister_service(service_id);
  }
  // Sends a new query to at most 20 known peers and returns its id, also when
  // some or every send failed (one WARN with `failures` and `total`).
  Result<std::string, ProtocolError> discover_services(
      const std::optional<std::string>& service_id);
  // The provider is checked as a recipient first; a refused or failed send is
  // the error and nothing of the request is kept. Returns the request id.
  Result<std::string, ProtocolError> send_service_request(const std::string& provider,
                                                          const std::string& service_id,
                                                          const std::string& method,
                                                          const std::string& body);
  // The requester is checked first. Returns the id of the response message.
  Result<MessageId, ProtocolError> respond_to_service_request(const std::string& request_id,
                                                              const std::string& requester,
                                                              const std::string& service_id,
                                                              const std::string& status,
                                                              const std::string& body);
  // The maintenance pass's step: forgets query ids 60 s old.
  void expire() { registry_.expire(); }

  // The receive path's hand-off of a message whose content begins with
  // "__SVC_": sends what the registry returns (failures ignored), then raises
  // its events. False when the content is none of the four frames.
  bool handle_frame(const Message& message);

  const services::ServiceRegistry& registry() const { return registry_; }
  services::ServiceRegistry& TEST_registry() { return registry_; }

 private:
  std::unique_ptr<ServiceEnv> env_;
  ControlSender& control_;
  services::ServiceRegistry registry_;
};

// The core's error of a registry refusal: "Service error: " and its text.
ProtocolError service_error(const services::ServiceError& e);

}  // namespace brenvik
