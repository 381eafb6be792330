// ProtocolCore's operations: each is one call on the road or component that
// owns it, reached through the core's members (ProtocolCore is the one friend
// of CoreImpl that forwards host operations), or on the core itself for the
// lifecycle, the tick and the operations that wire several components.
#include "protocol/core/core_impl.h"
#include "protocol/core/protocol_core.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_component.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/groups/group_relay.h"
#include "protocol/media_road/media_road.h"
#include "protocol/receive/receive_road.h"
#include "protocol/secure/secure_sessions.h"
#include "util/log.h"

namespace brenvik {

// Creation has two steps: CoreImpl::create builds and checks the implementation, and only then is
// the ProtocolCore made around it. A caller therefore gets either a core with a working
// implementation or the error, never a half-built core. The config is moved in, while the clock is
// handed on by reference.
Result<std::unique_ptr<ProtocolCore>, ProtocolError> ProtocolCore::create(ProtocolConfig config,
                                                                          const Clock& clock) {
  // A failure leaves the function here with CoreImpl's error, so the line below can rely on impl
  // holding a value.
  BRENVIK_TRY(std::unique_ptr<CoreImpl> impl, CoreImpl::create(std::move(config), clock));
  return std::unique_ptr<ProtocolCore>(new ProtocolCore(std::move(impl)));
}

// Takes sole ownership of the implementation. Every operation below dereferences impl_ without a
// null check, so the pointer passed in must not be null.
ProtocolCore::ProtocolCore(std::unique_ptr<CoreImpl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where core_impl.h is included, because destroying a std::unique_ptr<CoreImpl>
// needs the complete type. Defaulted in a place that sees only a forward declaration, it would not
// compile.
ProtocolCore::~ProtocolCore() = default;

// Hands on the reference CoreImpl returns and makes no copy, so a caller that needs the values
// after the core is gone must copy them first.
auto ProtocolCore::config() const -> const ProtocolConfig& {
  return impl_->config();
}

auto ProtocolCore::local_user_id() const -> const std::string& {
  return impl_->local_user_id();
}

auto ProtocolCore::clock() const -> const Clock& {
  return impl_->clock();
}

// The observer is taken by value and moved on, so a caller can give up its own without a copy.
// Returning a void expression is legal C++, and the void forwarders below mostly use the same
// form.
auto ProtocolCore::add_observer(EventObserver observer) -> void {
  return impl_->add_observer(std::move(observer));
}

// Reading the state is itself a fallible call, so check the Result before using the LifecycleState
// in it.
auto ProtocolCore::lifecycle() const -> Result<LifecycleState, ProtocolError> {
  return impl_->lifecycle();
}

// The type given here is also what remove_transport and transport take to name a transport.
// Ownership is shared: a caller that keeps its own pointer keeps the object alive whatever the
// manager does with its copy.
auto ProtocolCore::register_transport(TransportType type, std::shared_ptr<Transport> transport)
    -> void {
  return impl_->transport_manager_.register_transport(type, std::move(transport));
}

auto ProtocolCore::remove_transport(TransportType type) -> void {
  return impl_->transport_manager_.remove(type);
}

// The returned shared_ptr holds its own share of the transport, so the object stays valid for the
// caller even if it is removed from the manager meanwhile.
auto ProtocolCore::transport(TransportType type) const -> std::shared_ptr<Transport> {
  return impl_->transport_manager_.get(type);
}

// Gives the Nostr type itself, where transport() gives only the Transport base. The lookup is
// handed the transport manager, so it works from the manager that register_transport feeds and not
// from a pointer kept in this class.
auto ProtocolCore::nostr_transport() const -> std::shared_ptr<nostr::NostrTransport> {
  return NostrComponent::transport(impl_->transport_manager_);
}

// Goes to CoreImpl and not straight to the transport manager as register_transport does. The two
// are separate paths, so do not swap one for the other.
auto ProtocolCore::install_nostr_transport(std::shared_ptr<nostr::NostrTransport> transport)
    -> void {
  return impl_->install_nostr_transport(std::move(transport));
}

auto ProtocolCore::nostr_setup_owed() const -> bool {
  return impl_->nostr_.setup_owed();
}

// The caller sets and clears the flag through this one call. It lives in nostr_, where
// nostr_setup_owed() reads it back.
auto ProtocolCore::set_nostr_setup_owed(bool owed) -> void {
  return impl_->nostr_.set_setup_owed(owed);
}

// An empty watermark is passed on as empty and not turned into 0, so CoreImpl can tell "no
// watermark" from a real time value.
void ProtocolCore::receive_nostr_frames(std::optional<int64_t> watermark_at) {
  impl_->receive_nostr_frames(watermark_at);
}

auto ProtocolCore::active_transports() const -> std::vector<TransportType> {
  return impl_->transport_manager_.active_transports();
}

auto ProtocolCore::set_battery_status(uint8_t level, bool charging) -> void {
  return impl_->transport_manager_.set_battery_status(level, charging);
}

// An empty optional means there is no level to report, which differs from a reported level of 0.
// Test for a value before comparing.
auto ProtocolCore::battery_level() const -> std::optional<uint8_t> {
  return impl_->transport_manager_.battery_level();
}

auto ProtocolCore::is_charging() const -> bool {
  return impl_->transport_manager_.is_charging();
}

// Returns a copy, so editing it changes nothing in the router. To change one setting, take this
// copy, edit it and pass it to update_routing_config().
auto ProtocolCore::routing_config() const -> DorsConfig {
  return impl_->transport_manager_.router().config();
}

// Takes a whole DorsConfig, not a set of changes. A config built from scratch carries its default
// values along in the fields the caller did not set.
auto ProtocolCore::update_routing_config(const DorsConfig& config) -> void {
  return impl_->transport_manager_.router().update_config(config);
}

auto ProtocolCore::should_escalate_to_wifi() const -> bool {
  return impl_->transport_manager_.should_escalate_to_wifi();
}

auto ProtocolCore::pending_ack_count() const -> size_t {
  return impl_->delivery_.pending_ack_count();
}

// Not const, unlike pending_ack_count(), so it cannot be called through a const ProtocolCore. Both
// ask delivery_, but for two separate counts.
auto ProtocolCore::retry_queue_length() -> size_t {
  return impl_->delivery_.retry_count();
}

auto ProtocolCore::dedup_stats() const -> DedupStats {
  return impl_->deduplicator_.stats();
}

// All three arguments are taken by value and moved on. After an error the caller does not get them
// back and must build them again for another attempt.
auto ProtocolCore::enable_telemetry(telemetry::PipeConfig config, telemetry::AppState state,
                                    telemetry::PipeDeps deps) -> Result<void, ProtocolError> {
  return impl_->telemetry_.enable(std::move(config), std::move(state), std::move(deps));
}

// Returns the pipe to the caller, whose shared_ptr keeps it alive for any last work after
// telemetry is switched off here.
auto ProtocolCore::disable_telemetry() -> std::shared_ptr<telemetry::TelemetryPipe> {
  return impl_->telemetry_.disable();
}

auto ProtocolCore::telemetry_pipe() const -> std::shared_ptr<telemetry::TelemetryPipe> {
  return impl_->telemetry_.pipe();
}

auto ProtocolCore::telemetry_tap() const -> std::shared_ptr<TelemetryTap> {
  return impl_->telemetry_.tap();
}

auto ProtocolCore::telemetry_install_id() const -> std::optional<std::string> {
  return impl_->telemetry_.install_id();
}

// Asks blocked_ directly, the same set get_blocked_users() lists. Changes take another way:
// block_user() and unblock_user() go through CoreImpl, and they can fail.
auto ProtocolCore::is_user_blocked(const std::string& user_id) const -> bool {
  return impl_->blocked_.contains(user_id);
}

auto ProtocolCore::start() -> Result<void, ProtocolError> {
  return impl_->start();
}

auto ProtocolCore::stop() -> Result<void, ProtocolError> {
  return impl_->stop();
}

auto ProtocolCore::pause() -> Result<void, ProtocolError> {
  return impl_->pause();
}

auto ProtocolCore::resume() -> Result<void, ProtocolError> {
  return impl_->resume();
}

// Makes one call into CoreImpl's tick and returns its result. Nothing here repeats or schedules
// it, so the owner of the core has to keep calling it.
auto ProtocolCore::process_tick() -> Result<void, ProtocolError> {
  return impl_->process_tick();
}

// The tap and the flush are handed over together, and detach_metrics_recorder() takes no argument,
// so one cannot be detached without the other through this class.
auto ProtocolCore::attach_metrics_recorder(std::shared_ptr<TelemetryTap> tap,
                                           std::shared_ptr<TelemetryFlush> flush) -> void {
  return impl_->attach_metrics_recorder(std::move(tap), std::move(flush));
}

auto ProtocolCore::detach_metrics_recorder() -> void {
  return impl_->detach_metrics_recorder();
}

// On success the caller gets the id of the new message. The calls that later report the outcome,
// confirm_sent() and report_send_failed(), take an id as text, so keep it in a form that can be
// passed back.
auto ProtocolCore::send_message(const std::string& recipient, const std::string& content,
                                const SendOptions& options) -> Result<MessageId, ProtocolError> {
  return impl_->send_.send_message(recipient, content, options);
}

// Takes no SendOptions, unlike send_message(), so the caller cannot adjust how a presence update
// is sent. The typing indicator and the read receipt work the same way.
auto ProtocolCore::send_presence_update(const std::string& recipient, PresenceStatus status)
    -> Result<MessageId, ProtocolError> {
  return impl_->send_.send_presence_update(recipient, status);
}

auto ProtocolCore::send_typing_indicator(const std::string& recipient,
                                         const std::string& conversation_id, bool is_typing)
    -> Result<MessageId, ProtocolError> {
  return impl_->send_.send_typing_indicator(recipient, conversation_id, is_typing);
}

// One call covers a whole list of messages but gives back a single id: three entries in
// message_ids still yield one MessageId. An empty list is not filtered out here. The list is moved
// on, so it costs no second copy.
auto ProtocolCore::send_read_receipt(const std::string& recipient,
                                     std::vector<std::string> message_ids)
    -> Result<MessageId, ProtocolError> {
  return impl_->send_.send_read_receipt(recipient, std::move(message_ids));
}

// The key package and the first message are optional independently of each other. An empty
// optional means "not given" and is passed on as such, which is not the same as an empty byte
// buffer or an empty string.
auto ProtocolCore::send_connection_request(const std::string& recipient,
                                           const std::string& sender_name,
                                           std::optional<Bytes> key_package,
                                           std::optional<std::string> initial_message)
    -> Result<MessageId, ProtocolError> {
  return impl_->send_.send_connection_request(recipient, sender_name, std::move(key_package),
                                              std::move(initial_message));
}

// Carries the accepting side's own optional key package, moved on like the one in the request.
// Rejecting and cancelling take only the recipient.
auto ProtocolCore::accept_connection_request(const std::string& recipient,
                                             const std::string& accepted_by_name,
                                             std::optional<Bytes> key_package)
    -> Result<MessageId, ProtocolError> {
  return impl_->send_.accept_connection_request(recipient, accepted_by_name,
                                                std::move(key_package));
}

auto ProtocolCore::reject_connection_request(const std::string& recipient)
    -> Result<MessageId, ProtocolError> {
  return impl_->send_.reject_connection_request(recipient);
}

auto ProtocolCore::cancel_connection_request(const std::string& recipient)
    -> Result<MessageId, ProtocolError> {
  return impl_->send_.cancel_connection_request(recipient);
}

// Reason and transport may each be missing, and a missing one is passed on as missing, so a host
// that knows only the id can still report the failure.
auto ProtocolCore::report_send_failed(const std::string& id_text,
                                      const std::optional<std::string>& reason,
                                      std::optional<TransportType> transport)
    -> Result<void, ProtocolError> {
  return impl_->send_.report_send_failed(id_text, reason, transport);
}

auto ProtocolCore::confirm_sent(const std::string& id_text) -> Result<void, ProtocolError> {
  return impl_->send_.confirm_sent(id_text);
}

// Returns nothing, so a message that could not be sent during the flush is not reported through
// this call.
auto ProtocolCore::flush_outbox() -> void {
  return impl_->send_.flush_outbox();
}

// Hands out at most one message per call; an empty optional means there was none to return. A host
// that wants several calls it repeatedly.
auto ProtocolCore::receive_message() -> std::optional<Message> {
  return impl_->receive_.receive_message();
}

// Returns only a count, so the messages themselves do not reach the caller this way. Use
// receive_message() where the content is needed.
auto ProtocolCore::drain_received() -> size_t {
  return impl_->receive_.drain_received();
}

// Tells only whether a manager is held. Whether an identity has been established is a separate
// question, answered by mls_identity_established(), so do not use one in place of the other.
auto ProtocolCore::mls_initialized() const -> bool {
  return impl_->mls_state_.has_manager();
}

auto ProtocolCore::mls_manager_handle() const -> std::shared_ptr<MlsManagerCell> {
  return impl_->mls_state_.manager_handle();
}

auto ProtocolCore::mls_identity_established() const -> bool {
  return impl_->mls_state_.identity_established();
}

// Asks about a storage the caller supplies for this one call. It is borrowed by reference, whereas
// restore_protocol_state() takes a share in the stores it is given.
auto ProtocolCore::holds_bound_identity(mls::MlsStorage& storage) const -> bool {
  return impl_->mls_state_.holds_bound_identity(storage);
}

// Takes two separate stores, one for MLS and one for protocol state, and shares ownership of both.
// Their types differ, so swapping them does not compile.
auto ProtocolCore::restore_protocol_state(std::shared_ptr<mls::MlsStorage> secure,
                                          std::shared_ptr<ProtocolStateStorage> state)
    -> Result<void, ProtocolError> {
  return impl_->restore_protocol_state(std::move(secure), std::move(state));
}

auto ProtocolCore::mark_encryption_capable(const std::string& peer) -> bool {
  return impl_->encryption_policy_.mark_encryption_capable(peer);
}

// file_data is a view and owns nothing, so the caller must keep the bytes alive and unchanged at
// least until the call returns.
auto ProtocolCore::send_media(const std::string& recipient, ByteView file_data,
                              const std::string& file_name, ContentType content_type,
                              const MediaSendRequest& request,
                              std::optional<DataPurpose> data_purpose)
    -> Result<std::string, ProtocolError> {
  return impl_->media_road_.send_media(recipient, file_data, file_name, content_type, request,
                                       std::move(data_purpose));
}

// The error type is ChunkRejection, not the ProtocolError used by most operations, so callers need
// their own handling for a refused chunk. The chunk is moved on; treat it as given up even if it
// is rejected.
auto ProtocolCore::process_host_file_chunk(FileChunk chunk)
    -> Result<ChunkProgress, ChunkRejection> {
  return impl_->media_road_.process_host_file_chunk(std::move(chunk));
}

auto ProtocolCore::cancel_file_transfer(const std::string& file_id) -> bool {
  return impl_->media_road_.cancel_file_transfer(file_id);
}

auto ProtocolCore::finalize_file(const std::string& file_id) -> bool {
  return impl_->media_road_.finalize_file(file_id);
}

// An empty optional means there is no progress to report for this id, which is different from a
// transfer that exists and has received nothing.
auto ProtocolCore::file_progress(const std::string& file_id) const -> std::optional<ChunkProgress> {
  return impl_->media_road_.file_progress(file_id);
}

auto ProtocolCore::on_neighbor_discovered(const std::string& peer_id,
                                          std::optional<TransportType> transport) -> void {
  return impl_->on_neighbor_discovered(peer_id, transport);
}

auto ProtocolCore::on_peer_lost(const std::string& peer_id) -> void {
  return impl_->peer_lost(peer_id);
}

auto ProtocolCore::reticulum_gateway_capabilities(const std::vector<std::string>& announced)
    -> void {
  // Replacing must come first, because the log line below reads the size of the stored set and
  // should show the new state.
  impl_->gateway_caps_.replace(announced);
  // The count comes from gateway_caps_ and not from the announced list, so it shows what is held
  // now even where the two sizes differ.
  BRENVIK_LOG(LogLevel::Debug, CoreImpl::kLogTarget, {"message", "Gateway capabilities updated"},
              {"count", uint64_t(impl_->gateway_caps_.size())});
}

auto ProtocolCore::clear_gateway_capabilities() -> void {
  // clear() decides whether the line is logged: only a true result writes it, and a call that
  // returns false passes silently.
  if (impl_->gateway_caps_.clear())
    BRENVIK_LOG(LogLevel::Debug, CoreImpl::kLogTarget,
                {"message", "Gateway capabilities cleared on carrier drop"});
}

// The text is a borrowed view that must stay valid for the call. Internet and Reticulum
// declarations, their refusals and the gateway reconnect all go to the same address_declarations_,
// so keep each event on its matching method.
auto ProtocolCore::internet_address_declared(std::string_view declared) -> void {
  return impl_->address_declarations_.internet_declared(declared);
}

auto ProtocolCore::internet_address_declaration_refused(std::string_view reason) -> void {
  return impl_->address_declarations_.internet_refused(reason);
}

auto ProtocolCore::reticulum_address_declared(std::string_view declared) -> void {
  return impl_->address_declarations_.reticulum_declared(declared);
}

auto ProtocolCore::reticulum_address_declaration_refused(std::string_view reason) -> void {
  return impl_->address_declarations_.reticulum_refused(reason);
}

auto ProtocolCore::reticulum_gateway_reconnected() -> void {
  return impl_->address_declarations_.gateway_reconnected();
}

// Works from the challenge the caller passes in, so each challenge needs its own call and its own
// proof. The method is const, and a proof that cannot be given comes back as an error.
auto ProtocolCore::gateway_address_declaration(ByteView challenge) const
    -> Result<GatewayAddressProof, ProtocolError> {
  return impl_->address_declarations_.gateway_declaration(challenge);
}

auto ProtocolCore::is_relay() const -> bool {
  return impl_->mesh_.is_relay();
}

// Asks CoreImpl for the figures and not mesh_ alone, unlike is_relay() above it.
auto ProtocolCore::mesh_relay_stats() const -> MeshRelayStats {
  return impl_->mesh_relay_stats();
}

auto ProtocolCore::relay_queue_length() const -> size_t {
  return impl_->forwarder_.queue_length();
}

// The erase can fail, so do not treat the custody data as gone until the Result has been checked.
auto ProtocolCore::erase_custody() -> Result<void, ProtocolError> {
  return impl_->erase_custody();
}

auto ProtocolCore::custody_stats() const -> CustodyStatsSnapshot {
  return impl_->custody_.stats();
}

// This and the relay, dedup and retry updates go through CoreImpl and can return an error, unlike
// update_routing_config(), which returns nothing. Callers must check the Result before assuming
// that the new values apply. Both limits are set in one call, the timeout in milliseconds.
auto ProtocolCore::update_ack_config(uint64_t default_timeout_ms, uint64_t max_pending_acks)
    -> Result<void, ProtocolError> {
  return impl_->update_ack_config(default_timeout_ms, max_pending_acks);
}

auto ProtocolCore::update_relay_config(const RelayConfig& relay) -> Result<void, ProtocolError> {
  return impl_->update_relay_config(relay);
}

auto ProtocolCore::update_dedup_config(const DedupConfig& dedup) -> Result<void, ProtocolError> {
  return impl_->update_dedup_config(dedup);
}

auto ProtocolCore::update_retry_config(const RetryConfig& retry) -> Result<void, ProtocolError> {
  return impl_->update_retry_config(retry);
}

// The priority must be given here, while forward_message_to_group() accepts none. The original is
// taken by const reference and stays unchanged; the forwarded copy is known by the returned id.
auto ProtocolCore::forward_message(const Message& original, const std::string& recipient,
                                   MessagePriority priority) -> Result<MessageId, ProtocolError> {
  return impl_->send_.forward_message(original, recipient, priority);
}

// Goes through groups() instead of the send road and returns a list of ids, so a caller that
// follows delivery has to track each of them, not just the first.
auto ProtocolCore::forward_message_to_group(const Message& message, const std::string& group_id,
                                            std::optional<MessagePriority> priority)
    -> Result<std::vector<MessageId>, ProtocolError> {
  return impl_->groups().forward_message_to_group(message, group_id, priority);
}

auto ProtocolCore::create_group(const std::string& name)
    -> Result<mls::MlsGroupInfo, ProtocolError> {
  return impl_->groups().create_group(name);
}

// There are two levels to check: the Result says whether the lookup worked, and the optional
// inside says whether there is any info for the group. A successful Result may still be empty.
auto ProtocolCore::get_group_info(const std::string& group_id)
    -> Result<std::optional<mls::MlsGroupInfo>, ProtocolError> {
  return impl_->groups().get_group_info(group_id);
}

auto ProtocolCore::list_groups() -> Result<std::vector<std::string>, ProtocolError> {
  return impl_->groups().list_groups();
}

auto ProtocolCore::get_group_roles(const std::string& group_id)
    -> Result<std::map<std::string, mls::GroupRole>, ProtocolError> {
  return impl_->groups().get_group_roles(group_id);
}

// Has no empty success, unlike get_group_info(): the caller gets a role or an error.
auto ProtocolCore::get_member_role(const std::string& group_id, const std::string& user_id)
    -> Result<mls::GroupRole, ProtocolError> {
  return impl_->groups().get_member_role(group_id, user_id);
}

auto ProtocolCore::rename_group(const std::string& group_id, const std::string& name)
    -> Result<void, ProtocolError> {
  return impl_->groups().rename_group(group_id, name);
}

auto ProtocolCore::group_rich_readiness(const std::string& group_id)
    -> Result<GroupRichReadiness, ProtocolError> {
  return impl_->groups().group_rich_readiness(group_id);
}

// An empty priority is passed on so that the group component chooses one. As with forwarding to a
// group, one call can yield several message ids.
auto ProtocolCore::send_group_message(const std::string& group_id, const std::string& content,
                                      std::optional<MessagePriority> priority,
                                      std::optional<std::string> reply_to)
    -> Result<std::vector<MessageId>, ProtocolError> {
  return impl_->groups().send_group_message(group_id, content, priority, std::move(reply_to));
}

auto ProtocolCore::set_member_role(const std::string& group_id, const std::string& user_id,
                                   mls::GroupRole role) -> Result<void, ProtocolError> {
  return impl_->groups().set_member_role(group_id, user_id, role);
}

auto ProtocolCore::invite_to_group(const std::string& group_id, const std::string& user_id)
    -> Result<void, ProtocolError> {
  return impl_->groups().invite_to_group(group_id, user_id);
}

auto ProtocolCore::remove_from_group(const std::string& group_id, const std::string& user_id)
    -> Result<void, ProtocolError> {
  return impl_->groups().remove_from_group(group_id, user_id);
}

auto ProtocolCore::leave_group(const std::string& group_id) -> Result<void, ProtocolError> {
  return impl_->groups().leave_group(group_id);
}

// There are three outcomes: an error, true and false. A successful Result alone does not mean
// true, so read the bool inside as well.
auto ProtocolCore::request_group_relay_registration(const std::string& group_id)
    -> Result<bool, ProtocolError> {
  return impl_->group_relay().request_group_relay_registration(group_id);
}

// Returns the state directly and not in a Result, so there is no error for the caller to check.
auto ProtocolCore::group_relay_sync_state(const std::string& group_id) -> GroupRelaySyncState {
  return impl_->group_relay().group_relay_sync_state(group_id);
}

auto ProtocolCore::internet_relay_capabilities(const std::vector<std::string>& names) -> void {
  return impl_->group_relay().internet_relay_capabilities(names);
}

// Takes the report as raw JSON text and returns an error to the caller, unlike
// internet_relay_capabilities(), which returns nothing. The view must stay valid for the call.
auto ProtocolCore::internet_group_report_received(std::string_view json)
    -> Result<void, ProtocolError> {
  return impl_->group_relay().internet_group_report_received(json);
}

auto ProtocolCore::block_user(const std::string& user_id) -> Result<void, ProtocolError> {
  return impl_->block_user(user_id);
}

auto ProtocolCore::unblock_user(const std::string& user_id) -> Result<void, ProtocolError> {
  return impl_->unblock_user(user_id);
}

auto ProtocolCore::get_blocked_users() const -> std::vector<std::string> {
  return impl_->blocked_.sorted();
}

// An empty last_seen_ms means that no time is known, which differs from a time of 0. The reticulum
// flag stays a separate argument so CoreImpl can tell which kind of source reported the presence.
auto ProtocolCore::handle_peer_presence(const std::string& peer, bool online,
                                        std::optional<int64_t> last_seen_ms, bool reticulum)
    -> void {
  return impl_->handle_peer_presence(peer, online, last_seen_ms, reticulum);
}

auto ProtocolCore::presence_watchlist() const -> std::vector<std::string> {
  return impl_->presence_watchlist();
}

// Success does not always bring a WelcomeMessage: check the Result first, then the optional inside
// it. When a welcome is present, it is handed to the caller.
auto ProtocolCore::establish_secure_session(const std::string& peer)
    -> Result<std::optional<WelcomeMessage>, ProtocolError> {
  return impl_->secure_.establish_secure_session(peer);
}

// Reads the readiness from sessions_, while establishing a session goes through secure_.
auto ProtocolCore::get_establishment_state(const std::string& peer)
    -> Result<SessionReadiness, ProtocolError> {
  return impl_->sessions_.session_readiness(peer);
}

// Links two components after a manual decryption: secure_ settles the step and may return a
// release, and receive_ then replays it. With session_group false nothing is touched, neither the
// session state nor the receive road.
auto ProtocolCore::settle_manual_decrypt(const std::string& peer, bool session_group) -> void {
  // Only a 1:1 session group's decryption settles anything.
  if (!session_group) return;
  // The release exists only as the result of settling, so settling has to come first. An empty
  // result means there is nothing to replay. The release is moved out, so it is used once.
  if (auto release = impl_->secure_.settle_manual(SecureSessions::ManualStep::Decrypt, peer))
    impl_->receive_.replay_release(std::move(*release));
}

// Follows the same path as the decrypt case, settle and then replay, with the inviter as the peer.
// There is no session_group check here, so every call settles.
auto ProtocolCore::settle_manual_welcome(const std::string& inviter) -> void {
  if (auto release = impl_->secure_.settle_manual(SecureSessions::ManualStep::Welcome, inviter))
    impl_->receive_.replay_release(std::move(*release));
}

// Settles the step but replays nothing: the cast to void shows that the returned release is
// dropped on purpose. The decrypt and welcome steps are the ones that pass their release to the
// receive road.
auto ProtocolCore::settle_manual_session_created(const std::string& peer) -> void {
  (void)impl_->secure_.settle_manual(SecureSessions::ManualStep::SessionCreated, peer);
}

auto ProtocolCore::mls_delete_session(const std::string& peer) -> Result<void, ProtocolError> {
  return impl_->secure_.mls_delete_session(peer);
}

// Answers from memory alone: a package that expired but has not been discarded
// yet still counts, and one only storage holds does not. A copy of a package a
// Welcome was already built from does not count: no invitation can use it.
auto ProtocolCore::has_pending_key_package(const std::string& peer) const -> bool {
  // The pointer refers to an entry that key_packages_ owns. Use it only within this call and do
  // not keep it, since a later change to the store could invalidate it.
  const ReceivedKeyPackage* kp = impl_->key_packages_.find(peer);
  // The null test must stay on the left, because && then skips the dereference when the peer has
  // no package. No package gives false, a spent one gives false, and an unspent one gives true.
  return kp != nullptr && !impl_->key_packages_.spent(peer, kp->key_package_data);
}

// As with the relay registration, a successful Result may still hold false, so check the bool as
// well as the error.
auto ProtocolCore::rekey_session(const std::string& peer) -> Result<bool, ProtocolError> {
  return impl_->secure_.rekey_session(peer);
}

auto ProtocolCore::register_service(services::ServiceInfo info) -> void {
  return impl_->services_.register_service(std::move(info));
}

auto ProtocolCore::unregister_service(std::string_view service_id) -> bool {
  return impl_->services_.unregister_service(service_id);
}

// An empty optional and an empty string are different requests, and both are passed on unchanged.
// Leave the optional empty to name no particular service.
auto ProtocolCore::discover_services(const std::optional<std::string>& service_id)
    -> Result<std::string, ProtocolError> {
  return impl_->services_.discover_services(service_id);
}

// All four arguments have the same string type, so the compiler does not notice when two are
// swapped. Keep the order provider, service, method, body.
auto ProtocolCore::send_service_request(const std::string& provider, const std::string& service_id,
                                        const std::string& method, const std::string& body)
    -> Result<std::string, ProtocolError> {
  return impl_->services_.send_service_request(provider, service_id, method, body);
}

// Here five strings stand side by side, with the same risk of a silent swap. The request_id comes
// first and ties the answer to its request. The result is a MessageId, not the plain string the
// requesting side gets.
auto ProtocolCore::respond_to_service_request(const std::string& request_id,
                                              const std::string& requester,
                                              const std::string& service_id,
                                              const std::string& status, const std::string& body)
    -> Result<MessageId, ProtocolError> {
  return impl_->services_.respond_to_service_request(request_id, requester, service_id, status,
                                                     body);
}

// Goes to the data component itself, while the document operations below work on its layer(). The
// storage is shared, so the caller may keep its own pointer.
auto ProtocolCore::datastore_with_storage(std::shared_ptr<ProtocolStateStorage> storage)
    -> Result<void, ProtocolError> {
  return impl_->data_->with_storage(std::move(storage));
}

auto ProtocolCore::datastore_create_doc(DocName space, DocName doc) -> DataResult<void> {
  return impl_->data_->layer().create_doc(space, doc);
}

// Deleting and removing a document are two different operations of the layer with the same
// signature, so a mix-up with datastore_remove_doc() compiles without complaint.
auto ProtocolCore::datastore_delete_doc(DocName space, DocName doc) -> DataResult<void> {
  return impl_->data_->layer().delete_doc(space, doc);
}

auto ProtocolCore::datastore_remove_doc(DocName space, DocName doc) -> DataResult<void> {
  return impl_->data_->layer().remove_doc(space, doc);
}

auto ProtocolCore::datastore_remove_space(DocName space) -> DataResult<void> {
  return impl_->data_->layer().remove_space(space);
}

auto ProtocolCore::datastore_list_spaces() -> DataResult<std::vector<std::string>> {
  return impl_->data_->layer().list_spaces();
}

auto ProtocolCore::datastore_list_docs(DocName space) -> DataResult<std::vector<std::string>> {
  return impl_->data_->layer().list_docs(space);
}

auto ProtocolCore::datastore_set_interest(DocName space, std::vector<std::string> patterns)
    -> DataResult<void> {
  return impl_->data_->layer().set_interest(space, std::move(patterns));
}

auto ProtocolCore::datastore_flush(DocName space, DocName doc) -> DataResult<void> {
  return impl_->data_->layer().flush(space, doc);
}

// Returns nothing, so a failed write does not show here. Where the outcome matters, call
// datastore_flush() for the document and check its result.
auto ProtocolCore::datastore_flush_all() -> void {
  return impl_->data_->layer().flush_all();
}

// Goes through CoreImpl and not straight to the layer like the document calls around it. Keep that
// route, because calling the layer directly would bypass CoreImpl's part in the wipe.
auto ProtocolCore::datastore_wipe_all() -> DataResult<void> {
  return impl_->datastore_wipe_all();
}

auto ProtocolCore::datastore_export_raw(DocName space, DocName doc) -> DataResult<Bytes> {
  return impl_->data_->layer().export_raw(space, doc);
}

auto ProtocolCore::datastore_doc_json(DocName space, DocName doc) -> DataResult<std::string> {
  return impl_->data_->layer().doc_json(space, doc);
}

auto ProtocolCore::datastore_doc_size(DocName space, DocName doc) -> DataResult<uint64_t> {
  return impl_->data_->layer().doc_size(space, doc);
}

auto ProtocolCore::datastore_map_set(DocName space, DocName doc, DocName map, DocName key,
                                     DataValue value) -> DataResult<void> {
  return impl_->data_->layer().map_set(space, doc, map, key, std::move(value));
}

auto ProtocolCore::datastore_map_delete(DocName space, DocName doc, DocName map, DocName key)
    -> DataResult<void> {
  return impl_->data_->layer().map_delete(space, doc, map, key);
}

// Keeps three outcomes apart: an error, a success without a value, and a success with one. Only an
// error means that the read itself failed.
auto ProtocolCore::datastore_map_get(DocName space, DocName doc, DocName map, DocName key)
    -> DataResult<std::optional<DataValue>> {
  return impl_->data_->layer().map_get(space, doc, map, key);
}

auto ProtocolCore::datastore_list_push(DocName space, DocName doc, DocName list, DataValue value)
    -> DataResult<void> {
  return impl_->data_->layer().list_push(space, doc, list, std::move(value));
}

auto ProtocolCore::datastore_list_delete(DocName space, DocName doc, DocName list, uint32_t index,
                                         uint32_t len) -> DataResult<void> {
  return impl_->data_->layer().list_delete(space, doc, list, index, len);
}

// The length is 64 bits wide, but datastore_list_delete() takes 32-bit positions, so a caller that
// computes an index from it has to narrow the value.
auto ProtocolCore::datastore_list_len(DocName space, DocName doc, DocName list)
    -> DataResult<uint64_t> {
  return impl_->data_->layer().list_len(space, doc, list);
}

// The text to insert has the type DocName like the names before it. Only its place in the argument
// list marks it as content, so a swapped argument still compiles.
auto ProtocolCore::datastore_text_insert(DocName space, DocName doc, DocName text, uint32_t pos,
                                         DocName value) -> DataResult<void> {
  return impl_->data_->layer().text_insert(space, doc, text, pos, value);
}

auto ProtocolCore::datastore_text_delete(DocName space, DocName doc, DocName text, uint32_t pos,
                                         uint32_t len) -> DataResult<void> {
  return impl_->data_->layer().text_delete(space, doc, text, pos, len);
}

auto ProtocolCore::datastore_text_value(DocName space, DocName doc, DocName text)
    -> DataResult<std::string> {
  return impl_->data_->layer().text_value(space, doc, text);
}

// The delta is a double, so negative and fractional steps can be passed. A double holds every
// whole number exactly only up to 2^53, which limits how large an exact count can be.
auto ProtocolCore::datastore_counter_increment(DocName space, DocName doc, DocName counter,
                                               double delta) -> DataResult<void> {
  return impl_->data_->layer().counter_increment(space, doc, counter, delta);
}

auto ProtocolCore::datastore_counter_value(DocName space, DocName doc, DocName counter)
    -> DataResult<double> {
  return impl_->data_->layer().counter_value(space, doc, counter);
}

// Success carries no data, so the bytes do not come back from this call. The attachment calls
// report ProtocolError, unlike the DataResult of the document calls.
auto ProtocolCore::fetch_attachment(DocName space, DocName hash) -> Result<void, ProtocolError> {
  return impl_->data_->attachments().fetch(space, hash);
}

// Names the member to ask, where fetch_attachment() leaves the source open. The member stands
// between space and hash, and all three have the same type, so mind the order.
auto ProtocolCore::fetch_attachment_from(DocName space, DocName member, DocName hash)
    -> Result<void, ProtocolError> {
  return impl_->data_->attachments().fetch_from(space, member, hash);
}

// The data is moved on, which avoids copying a large attachment. Together with
// decline_attachment() it forms the two possible answers for the same space, peer and hash.
auto ProtocolCore::provide_attachment(DocName space, DocName peer, DocName hash, Bytes data)
    -> Result<void, ProtocolError> {
  return impl_->data_->attachments().provide(space, peer, hash, std::move(data));
}

auto ProtocolCore::decline_attachment(DocName space, DocName peer, DocName hash)
    -> Result<void, ProtocolError> {
  return impl_->data_->attachments().decline(space, peer, hash);
}

// The resolver is given the Nostr environment on each call. It is dereferenced here without a
// check, so nostr_env_ must be set before any of the username calls that use it.
auto ProtocolCore::resolve_username(std::string_view username) -> Result<bool, ProtocolError> {
  return impl_->nostr_discovery_.resolver.resolve_username(*impl_->nostr_env_, username);
}

// This is where a query id and a username meet. The record and finish calls carry only the query
// id, so the id has to be the same one throughout a lookup.
auto ProtocolCore::bind_username_query(const std::string& query_id, const std::string& username)
    -> void {
  return impl_->nostr_discovery_.resolver.nostr_get_next_query(*impl_->nostr_env_, query_id,
                                                               username);
}

// Needs no environment and returns nothing, so a record that is not used is not reported to the
// caller.
auto ProtocolCore::nostr_discovery_record(const std::string& query_id, const std::string& author,
                                          ByteView plaintext) -> void {
  return impl_->nostr_discovery_.resolver.on_discovery_record(query_id, author, plaintext);
}

// Goes to the slots and not to the resolver, and carries no query id, so it stands apart from a
// username lookup. Unlike a discovery record, a failure here is returned.
auto ProtocolCore::nostr_key_package_record(ByteView plaintext) -> Result<void, ProtocolError> {
  return impl_->nostr_discovery_.slots.on_key_package_record(*impl_->nostr_env_, plaintext);
}

// Closes the lookup for this query id. The outcome is not returned here, so the caller must not
// read the plain return as a sign that the username was found.
auto ProtocolCore::finish_username_resolution(const std::string& query_id) -> void {
  return impl_->nostr_discovery_.resolver.finish_username_resolution(*impl_->nostr_env_, query_id);
}

}  // namespace brenvik
