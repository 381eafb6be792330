// The host's operations on the core's carriers, delivery counters,
// telemetry, address declarations, mesh services and username discovery: each one call on the
// component that owns the state, so that the bindings never hold a component.
#include "protocol/core/core_impl.h"
#include "protocol/secure/secure_sessions.h"

namespace brenvik {

void CoreImpl::register_transport(TransportType type, std::shared_ptr<Transport> transport) {
  transport_manager_.register_transport(type, std::move(transport));
}

void CoreImpl::remove_transport(TransportType type) {
  transport_manager_.remove(type);
}

std::shared_ptr<Transport> CoreImpl::transport(TransportType type) const {
  return transport_manager_.get(type);
}

std::shared_ptr<nostr::NostrTransport> CoreImpl::nostr_transport() const {
  return NostrComponent::transport(transport_manager_);
}

void CoreImpl::install_nostr_transport(std::shared_ptr<nostr::NostrTransport> transport) {
  transport_manager_.register_transport(TransportType::Nostr, std::move(transport));
  nostr_.restore(transport_manager_, mls_state_.mls_storage().get(),
                 mls_state_.state_storage().get());
  secure_->install_held_nostr_keys();
}

bool CoreImpl::nostr_setup_owed() const {
  return nostr_.setup_owed();
}

void CoreImpl::set_nostr_setup_owed(bool owed) {
  nostr_.set_setup_owed(owed);
}

bool CoreImpl::receive_nostr_frames(const std::optional<MessageId>& event_id,
                                    std::optional<int64_t> created_at) {
  nostr_.clear_accepted();
  drain_received();
  const bool accepted = event_id && nostr_.take_accepted(*event_id);
  if (event_id && created_at)
    nostr_.advance_watermark(transport_manager_, mls_state_.state_storage().get(), *created_at);
  return accepted;
}

std::vector<TransportType> CoreImpl::active_transports() const {
  return transport_manager_.active_transports();
}

void CoreImpl::set_battery_status(uint8_t level, bool charging) {
  transport_manager_.set_battery_status(level, charging);
}

std::optional<uint8_t> CoreImpl::battery_level() const {
  return transport_manager_.battery_level();
}

bool CoreImpl::is_charging() const {
  return transport_manager_.is_charging();
}

DorsConfig CoreImpl::routing_config() const {
  return transport_manager_.router().config();
}

void CoreImpl::update_routing_config(const DorsConfig& config) {
  transport_manager_.router().update_config(config);
}

bool CoreImpl::should_escalate_to_wifi() const {
  return transport_manager_.should_escalate_to_wifi();
}

size_t CoreImpl::pending_ack_count() const {
  return delivery_.pending_ack_count();
}

size_t CoreImpl::retry_queue_length() {
  return delivery_.retry_count();
}

DedupStats CoreImpl::dedup_stats() const {
  return deduplicator_.stats();
}

Result<void, ProtocolError> CoreImpl::enable_telemetry(telemetry::PipeConfig config,
                                                       telemetry::AppState state,
                                                       telemetry::PipeDeps deps) {
  return telemetry_.enable(std::move(config), state, std::move(deps));
}

std::shared_ptr<telemetry::TelemetryPipe> CoreImpl::disable_telemetry() {
  return telemetry_.disable();
}

std::shared_ptr<telemetry::TelemetryPipe> CoreImpl::telemetry_pipe() const {
  return telemetry_.pipe();
}

std::shared_ptr<TelemetryTap> CoreImpl::telemetry_tap() const {
  return telemetry_.tap();
}

std::optional<std::string> CoreImpl::telemetry_install_id() const {
  return telemetry_.install_id();
}

void CoreImpl::internet_address_declared(std::string_view declared) {
  address_declarations_.internet_declared(declared);
}

void CoreImpl::internet_address_declaration_refused(std::string_view reason) {
  address_declarations_.internet_refused(reason);
}

void CoreImpl::reticulum_address_declared(std::string_view declared) {
  address_declarations_.reticulum_declared(declared);
}

void CoreImpl::reticulum_address_declaration_refused(std::string_view reason) {
  address_declarations_.reticulum_refused(reason);
}

void CoreImpl::reticulum_gateway_reconnected() {
  address_declarations_.gateway_reconnected();
}

Result<GatewayAddressProof, ProtocolError> CoreImpl::gateway_address_declaration(
    ByteView challenge) const {
  return address_declarations_.gateway_declaration(challenge);
}

void CoreImpl::register_service(services::ServiceInfo info) {
  services_.register_service(std::move(info));
}

bool CoreImpl::unregister_service(std::string_view service_id) {
  return services_.unregister_service(service_id);
}

Result<std::string, ProtocolError> CoreImpl::discover_services(
    const std::optional<std::string>& service_id) {
  return services_.discover_services(service_id);
}

Result<std::string, ProtocolError> CoreImpl::send_service_request(const std::string& provider,
                                                                  const std::string& service_id,
                                                                  const std::string& method,
                                                                  const std::string& body) {
  return services_.send_service_request(provider, service_id, method, body);
}

Result<MessageId, ProtocolError> CoreImpl::respond_to_service_request(const std::string& request_id,
                                                                      const std::string& requester,
                                                                      const std::string& service_id,
                                                                      const std::string& status,
                                                                      const std::string& body) {
  return services_.respond_to_service_request(request_id, requester, service_id, status, body);
}

Result<bool, ProtocolError> CoreImpl::resolve_username(std::string_view username) {
  return nostr_discovery_.resolver.resolve_username(*nostr_env_, username);
}

void CoreImpl::bind_username_query(const std::string& query_id, const std::string& username) {
  nostr_discovery_.resolver.nostr_get_next_query(*nostr_env_, query_id, username);
}

void CoreImpl::nostr_discovery_record(const std::string& query_id, const std::string& author,
                                      ByteView plaintext) {
  nostr_discovery_.resolver.on_discovery_record(query_id, author, plaintext);
}

Result<void, ProtocolError> CoreImpl::nostr_key_package_record(ByteView plaintext) {
  return nostr_discovery_.slots.on_key_package_record(*nostr_env_, plaintext);
}

void CoreImpl::finish_username_resolution(const std::string& query_id) {
  nostr_discovery_.resolver.finish_username_resolution(*nostr_env_, query_id);
}

}  // namespace brenvik
