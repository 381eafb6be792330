// CoreImpl: the protocol core behind ProtocolCore (protocol_core.h). It
// keeps the validated configuration, the clock and the local id, runs the
// lifecycle and the tick, and coordinates the components that own the
// protocol state (the transport registry with its router, the reliability
// tables, the outbox, the event emitter whose mutex-guarded shared state
// every event leaves through, and the others listed in
// src/protocol/README.md). Only the core (core/) and the road sources that
// still define its members include this header.
//
// It has no thread of its own. Every operation runs on the calling host
// thread; the facade's `inner` lock makes the caller exclusive. The shared
// state's mutex is the only lock taken here, briefly: to read or change the
// lifecycle and to deliver one event. It is never held while a transport,
// the registry or another component is called.
//
// Time: every time-out reads the injected Clock (monotonic for intervals,
// wall clock for stored and reported times), so tests move time.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "datastore/data_op_error.h"
#include "datastore/data_value.h"
#include "message_model/message.h"
#include "protocol/addresses/address_declarations.h"
#include "protocol/common/prepare_request.h"
#include "protocol/common/protocol_error.h"
#include "protocol/config/protocol_config.h"
#include "protocol/control/control_gate.h"
#include "protocol/core/core_roads.h"
#include "protocol/core/core_service_env.h"
#include "protocol/core/protocol_core.h"
#include "protocol/custody/custodian.h"
#include "protocol/decrypt_queue/decryption_queue.h"
#include "protocol/delivery/delivery_tracker.h"
#include "protocol/emit/event_delivery.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/emit/security_throttle.h"
#include "protocol/emit/shared_state.h"
#include "protocol/events/event_enums.h"
#include "protocol/events/protocol_event.h"
#include "protocol/forwarding/mesh_forwarder.h"
#include "protocol/gateway/gateway_capabilities.h"
#include "protocol/helpers/send_checks.h"
#include "protocol/key_packages/peer_key_package_records.h"
#include "protocol/key_packages/peer_key_packages.h"
#include "protocol/lamport/lamport_clock.h"
#include "protocol/media/file_transfer_manager.h"
#include "protocol/media/media_transfer.h"
#include "protocol/media/media_transfers.h"
#include "protocol/mesh/mesh_neighbors.h"
#include "protocol/metrics/metrics_reporter.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/nostr/nostr_component.h"
#include "protocol/nostr/nostr_discovery.h"
#include "protocol/outbox/outbox.h"
#include "protocol/persist/persistence.h"
#include "protocol/receive/dispatch_outcome.h"
#include "protocol/receive/internal_kinds.h"
#include "protocol/receive/receive_road.h"
#include "protocol/receive/received_message.h"
#include "protocol/records/pending_message.h"
#include "protocol/retry/retry_pacer.h"
#include "protocol/send/carriage.h"
#include "protocol/send/send_road.h"
#include "protocol/services/services_component.h"
#include "protocol/session_pending/session_pending_queue.h"
#include "protocol/sessions/blocked_users.h"
#include "protocol/sessions/session_machine.h"
#include "protocol/telemetry/telemetry_attachment.h"
#include "protocol/transport_manager.h"
#include "reliability/ack_manager.h"
#include "reliability/deduplicator.h"
#include "reliability/retry_queue.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class GroupMesh;
class GroupRelay;
struct GroupRichReadiness;
enum class GroupRelaySyncState : uint8_t;
struct ProtocolCoreTestAccess;
class SecureSessions;
class SecureSessionsEnv;
struct GroupMeshComponent;
class DataComponent;
class MediaRoad;

struct EncryptedMessage;
namespace mls {
class MlsManager;
struct MlsGroupInfo;
enum class GroupRole : uint8_t;
}  // namespace mls

class CoreImpl final {
 public:
  static constexpr size_t kOutboxCapacity = Outbox::kCapacity;
  static constexpr size_t kChunkOutboxCapacity = Outbox::kChunkCapacity;
  static constexpr size_t kUnroutedAckCapacity = Outbox::kUnroutedAckCapacity;
  static constexpr size_t kDeferredEventCapacity = DeferredEvents::kCapacity;
  static constexpr size_t kMaxContentBytes = brenvik::kMaxContentBytes;
  static constexpr double kRetryBucketCapacity = RetryPacer::kCapacity;
  static constexpr double kRetryBucketRefillPerSec = RetryPacer::kRefillPerSec;
  static constexpr int64_t kCustodySweepIntervalSecs = 60;
  static constexpr int64_t kKnownPeerLifetimeSecs = 1800;
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol";
  static constexpr std::string_view kSendLogTarget = SendRoad::kLogTarget;

  // Validates the configuration and builds a stopped core with no
  // transport, no MLS manager and no storage. The only failure is the
  // configuration error of the first failing rule.
  static Result<std::unique_ptr<CoreImpl>, ProtocolError> create(
      ProtocolConfig config, const Clock& clock = system_clock());
  ~CoreImpl();
  CoreImpl(const CoreImpl&) = delete;
  CoreImpl& operator=(const CoreImpl&) = delete;

  // ---------------------------------------------------------------- state
  const ProtocolConfig& config() const { return config_; }
  const std::string& local_user_id() const { return local_user_id_; }
  const Clock& clock() const { return clock_; }
  // Appends an observer; it receives a copy of every delivered event.
  void add_observer(EventObserver observer);
  // The lifecycle; a poisoned shared state reads as an error.
  Result<LifecycleState, ProtocolError> lifecycle() const;
  // "Protocol not started" unless Running; a poisoned state is its error.
  Result<void, ProtocolError> require_running() const;

  // ----------------------------------------------------------- transports
  // The host's carriers. A registration replaces the transport of its type;
  // removing an absent type does nothing.
  void register_transport(TransportType type, std::shared_ptr<Transport> transport);
  void remove_transport(TransportType type);
  // The registered transport of `type`; none when the type has none.
  std::shared_ptr<Transport> transport(TransportType type) const;
  // The registered Nostr transport; none when the Nostr type holds another
  // carrier or nothing.
  std::shared_ptr<nostr::NostrTransport> nostr_transport() const;
  // Registers a Nostr transport built for the bound identity, restores its
  // signing secret and receive watermark, and hands it the peer keys
  // restored before it existed.
  void install_nostr_transport(std::shared_ptr<nostr::NostrTransport> transport);
  // A Nostr set-up owed since an initialisation whose transports failed.
  bool nostr_setup_owed() const;
  void set_nostr_setup_owed(bool owed);
  // Drains the frames the Nostr transport took in; true when the receive
  // path accepted the frame `event_id`. A frame with a creation time moves
  // the receive watermark.
  bool receive_nostr_frames(const std::optional<MessageId>& event_id,
                            std::optional<int64_t> created_at);
  // The registered types in the registry's order.
  std::vector<TransportType> active_transports() const;
  // The battery as the host reports it (the router and the relay gate read it).
  void set_battery_status(uint8_t level, bool charging);
  std::optional<uint8_t> battery_level() const;
  bool is_charging() const;
  // The router's configuration; an update applies from its next decision.
  DorsConfig routing_config() const;
  void update_routing_config(const DorsConfig& config);
  bool should_escalate_to_wifi() const;

  // ------------------------------------------------------ delivery counters
  // Messages waiting for their acknowledgement, and scheduled retries.
  size_t pending_ack_count() const;
  size_t retry_queue_length();
  DedupStats dedup_stats() const;

  // ------------------------------------------------------------ telemetry
  // Starts a pipe (any previous one is taken out and shut down by the
  // attachment); the errors are those of TelemetryAttachment::enable.
  Result<void, ProtocolError> enable_telemetry(telemetry::PipeConfig config,
                                               telemetry::AppState state,
                                               telemetry::PipeDeps deps = {});
  // Takes the pipe out for the caller to shut down; none when there is none.
  std::shared_ptr<telemetry::TelemetryPipe> disable_telemetry();
  // The running pipe and the tap its enable installed (none while disabled).
  std::shared_ptr<telemetry::TelemetryPipe> telemetry_pipe() const;
  std::shared_ptr<TelemetryTap> telemetry_tap() const;
  std::optional<std::string> telemetry_install_id() const;

  // Blocked users (filled by the blocking operations).
  bool is_user_blocked(const std::string& user_id) const { return blocked_.contains(user_id); }

  // ------------------------------------------------------------ lifecycle
  // Stopped -> Running; "Protocol already started" otherwise.
  Result<void, ProtocolError> start();
  // Running/Paused -> Stopped; a stopped core succeeds doing nothing.
  Result<void, ProtocolError> stop();
  // Running -> Paused; "Protocol not started" otherwise.
  Result<void, ProtocolError> pause();
  // Paused -> Running; the configuration error "Protocol is not paused" otherwise.
  Result<void, ProtocolError> resume();

  // ---------------------------------------------------------------- events
  // Delivers now whatever the lifecycle; dropped when the state is poisoned.
  void emit_event(ProtocolEvent event);
  // Delivers now when Running, else keeps (at most 8192, the rest counted).
  void emit_or_defer_event(ProtocolEvent event);
  void emit_or_defer_event_batch(std::vector<ProtocolEvent> events);
  // Delivers and clears the deferred buffer; one WARN for dropped events.
  void flush_deferred_events();

  // ------------------------------------------------------------------ tick
  // One pass of all time-driven work while Running; nothing otherwise. A
  // failing step is logged and the later steps still run; the first error
  // is returned once the pass is over.
  Result<void, ProtocolError> process_tick();
  // The tick's housekeeping, in its fixed order: reliability tables, stale
  // known peers, outbox lifetimes and parks, stale transfers, timed-out
  // acknowledgement records. Never fails.
  void run_maintenance();

  // ------------------------------------------------------------- telemetry
  // Hands the metrics step the tap of an attached telemetry pipe (the same
  // one event delivery uses) and its flush trigger; what the transports and
  // the device look like now becomes the baseline of the metrics reports.
  void attach_metrics_recorder(std::shared_ptr<TelemetryTap> tap,
                               std::shared_ptr<TelemetryFlush> flush);
  void detach_metrics_recorder();
  // The tick's last step: telemetry records of what changed, and the
  // periodic snapshot, while a pipe is attached and enabled.
  void tick_metrics();
  // MLS situations for telemetry (rate-gated, identifiers hashed with the
  // current scrub secret). Called by the send and receive roads; no-ops for
  // the host while telemetry is off.
  void note_encryption_used(const std::string& peer, const std::optional<std::string>& group);
  void note_decryption_failed(const std::string& peer, const std::optional<std::string>& group,
                              DecryptFailureKind kind);
  void note_session_missing(const std::string& peer, const std::optional<std::string>& group,
                            bool session_pending);
  void note_session_started(const std::string& peer, const std::optional<std::string>& group);
  void note_session_ready(const std::string& peer, const std::optional<std::string>& group,
                          uint8_t context);

  // --------------------------------------------------------------- sending
  // The send road's operations the bindings call (send/send_road.h states
  // each contract); the other roads and the adapters call the road itself.
  static constexpr size_t kMaxInitialMessageBytes = SendRoad::kMaxInitialMessageBytes;
  Result<MessageId, ProtocolError> send_message(const std::string& recipient,
                                                const std::string& content,
                                                const SendOptions& options);
  Result<MessageId, ProtocolError> send_presence_update(const std::string& recipient,
                                                        PresenceStatus status);
  Result<MessageId, ProtocolError> send_typing_indicator(const std::string& recipient,
                                                         const std::string& conversation_id,
                                                         bool is_typing);
  Result<MessageId, ProtocolError> send_read_receipt(const std::string& recipient,
                                                     std::vector<std::string> message_ids);
  Result<MessageId, ProtocolError> send_connection_request(
      const std::string& recipient, const std::string& sender_name,
      std::optional<Bytes> key_package, std::optional<std::string> initial_message);
  Result<MessageId, ProtocolError> accept_connection_request(const std::string& recipient,
                                                             const std::string& accepted_by_name,
                                                             std::optional<Bytes> key_package);
  Result<MessageId, ProtocolError> reject_connection_request(const std::string& recipient);
  Result<MessageId, ProtocolError> cancel_connection_request(const std::string& recipient);
  Result<void, ProtocolError> report_send_failed(const std::string& id_text,
                                                 const std::optional<std::string>& reason,
                                                 std::optional<TransportType> transport);
  Result<void, ProtocolError> confirm_sent(const std::string& id_text);
  void flush_outbox();

  // ------------------------------------------------------------ receiving
  // The receive road's operations the host calls, one call each on
  // ReceiveRoad (which states each contract): the poll and the drain.
  static constexpr std::string_view kReceiveLogTarget = ReceiveRoad::kReceiveLogTarget;
  static constexpr std::string_view kDispatchLogTarget = ReceiveRoad::kDispatchLogTarget;
  static constexpr std::string_view kSecurityLogTarget = ReceiveRoad::kSecurityLogTarget;
  static constexpr uint64_t kLamportPersistStep = 64;
  std::optional<Message> receive_message();
  size_t drain_received();
  // The MLS component: the manager cell (set once by restore_protocol_state),
  // the two storages and the identity binding.
  bool mls_initialized() const { return mls_state_.has_manager(); }
  // The MLS manager for the exported MLS methods; none before initialisation.
  std::shared_ptr<MlsManagerCell> mls_manager_handle() const { return mls_state_.manager_handle(); }
  bool mls_identity_established() const { return mls_state_.identity_established(); }
  // Whether `storage` holds the identity record this core is bound to.
  bool holds_bound_identity(mls::MlsStorage& storage) const {
    return mls_state_.holds_bound_identity(storage);
  }
  // The MLS half of initialize_mls: builds the manager over `secure`, binds
  // the local user id to the identity's address, installs both storages,
  // runs the restore steps in order and, once all succeeded, installs the
  // manager and emits IdentityReady. On failure nothing of the core is
  // changed. A core that already has a manager succeeds at once.
  Result<void, ProtocolError> restore_protocol_state(std::shared_ptr<mls::MlsStorage> secure,
                                                     std::shared_ptr<ProtocolStateStorage> state);
  // Records that the peer speaks encrypted 1:1 sessions (memory only):
  // true when the peer is in the set afterwards; never the empty or own id,
  // and no new peer once the set holds 8192.
  bool mark_encryption_capable(const std::string& peer);
  // The config switches under the names the receive side uses.
  bool withhold_ack_on_decrypt_failure() const {
    return config_.switches.report_decryption_failures;
  }
  bool enforce_control_freshness() const { return config_.switches.enforce_control_freshness; }

  // ----------------------------------------------------------------- media
  // The media road's operations the host calls (MediaRoad states each
  // contract): the sends and the host's own file-chunk operations.
  Result<std::string, ProtocolError> send_media(const std::string& recipient, ByteView file_data,
                                                const std::string& file_name,
                                                ContentType content_type,
                                                const MediaSendRequest& request,
                                                std::optional<DataPurpose> data_purpose = {});
  Result<ChunkProgress, ChunkRejection> process_host_file_chunk(FileChunk chunk);
  bool cancel_file_transfer(const std::string& file_id);
  bool finalize_file(const std::string& file_id);
  std::optional<ChunkProgress> file_progress(const std::string& file_id) const;
  // An outgoing transfer to `peer` carries this data purpose (same kind and name).
  bool transfer_in_flight(const std::string& peer, const DataPurpose& purpose) const;

  // ------------------------------------------------------------ neighbours
  // A peer came into reach (the facade passes no transport). Our own id and
  // a blocked user are ignored; any other peer is recorded in the known-peer
  // table (the least recently seen one makes room when it is full) and gets
  // its waiting outbox entries offered again.
  void on_neighbor_discovered(const std::string& peer_id, std::optional<TransportType> transport);
  // The data-sync offers a rediscovered neighbour is owed.
  void offer_data_on_rediscovery(const std::string& peer_id);
  // A peer went out of reach on every radio: only forwards to peer_lost.
  void on_peer_lost(const std::string& peer_id);
  // Forgets what only makes sense while the peer is around: its known-peer
  // entry and its intake bucket of the mesh relay. Outbox entries, sessions
  // and parks stay. A peer in none of them changes nothing.
  void peer_lost(const std::string& peer_id);

  // ------------------------------------------------------------- gateway
  // The capabilities the Reticulum gateway announced for this connection;
  // each announcement replaces them, a carrier drop forgets them.
  void reticulum_gateway_capabilities(const std::vector<std::string>& announced);
  void clear_gateway_capabilities();
  // The relay's and the gateway's reports of the address a connection is
  // bound to (see AddressDeclarations), and the signed proof for a gateway
  // challenge.
  void internet_address_declared(std::string_view declared);
  void internet_address_declaration_refused(std::string_view reason);
  void reticulum_address_declared(std::string_view declared);
  void reticulum_address_declaration_refused(std::string_view reason);
  // The gateway connection came back: its first answers are reported at once.
  void reticulum_gateway_reconnected();
  Result<GatewayAddressProof, ProtocolError> gateway_address_declaration(ByteView challenge) const;

  // ---------------------------------------------------------------- relay
  // One run of the tick's relay gate: refreshes the battery snapshot and the
  // relay-wide bucket, and promotes or demotes the device (raising
  // RelayPromoted, RelayDemoted or RelayDemotedBattery on a change).
  void relay_gate();
  // Whether the device currently counts as a relay (what is_relay answers).
  bool is_relay() const { return mesh_.is_relay(); }
  // The relay's counters (the forwarding path fills them) and its queue.
  MeshRelayStats mesh_relay_stats() const;
  size_t relay_queue_length() const { return forwarder_.queue_length(); }
  // The forwarding path counts each frame it forwards for another device.
  void count_forward_for_others();

  // ----------------------------------------------------- mesh forwarding
  // The forwarding decision for a received frame addressed to another
  // device (and not from this one); a queued copy leaves with a later tick.
  ForwardVerdict forward_for_others(const Message& message);
  // The tick's first step: due frames to their neighbours, overdue ones to
  // the drop point.
  void forward_queued_frames();
  // Whether the battery allows carrying traffic for others.
  bool battery_allows_relay() const;
  // The drop point of a frame given up by the fan-out: the custodian takes
  // it (and the depositor is sent a receipt) or refuses it.
  void deposit_custody_frame(QueuedFrame frame);

  // ------------------------------------------------------------- custody
  // A custodian's receipt for one of our messages (content after the
  // marker), stamped `timestamp_ms` by the custodian.
  void handle_custody_receipt(const std::string& custodian, std::string_view json,
                              int64_t timestamp_ms);
  // Drops every hold, redelivery, receipt and record; the in-memory state
  // is empty even when a delete fails (the first failure is returned).
  Result<void, ProtocolError> erase_custody();
  CustodyStatsSnapshot custody_stats() const { return custody_.stats(); }

  // ------------------------------------------------------ configuration
  // Replaces the `ack` section after checking the whole configuration with
  // it; InvalidConfig with the first failing rule changes nothing.
  Result<void, ProtocolError> update_ack_config(uint64_t default_timeout_ms,
                                                uint64_t max_pending_acks);
  // Replaces the `relay` section; the relay gate and the forwarding path
  // read it at their next decision.
  Result<void, ProtocolError> update_relay_config(const RelayConfig& relay);
  // Replaces `reliability.dedup`; the next tick persists the seen set.
  Result<void, ProtocolError> update_dedup_config(const DedupConfig& dedup);
  // Replaces `retry`; scheduled retries carry over, then messages waiting
  // for a secure session longer than the new lifetime are given up.
  Result<void, ProtocolError> update_retry_config(const RetryConfig& retry);

  // ----------------------------------------------------------- forwarding
  // Forwards a message the host holds to one peer: Running, a valid and
  // unblocked recipient, the forward checks, the size and the rich extras,
  // then the send road. A copy queued behind a pending session returns the
  // queued id.
  Result<MessageId, ProtocolError> forward_message(const Message& original,
                                                   const std::string& recipient,
                                                   MessagePriority priority);

  // Forwards a message the host holds to a group: refuses reserved-marker
  // content, file chunks and a forward chain longer than 100, checks the
  // rich extras, then needs the group's roster. Returns the ids of the
  // copies sent.
  Result<std::vector<MessageId>, ProtocolError> forward_message_to_group(
      const Message& message, const std::string& group_id, std::optional<MessagePriority> priority);

  // ---------------------------------------------------------------- groups
  // The host's group operations, each one call on the group mesh
  // (GroupMesh states each contract).
  Result<mls::MlsGroupInfo, ProtocolError> create_group(const std::string& name);
  Result<std::optional<mls::MlsGroupInfo>, ProtocolError> get_group_info(
      const std::string& group_id);
  Result<std::vector<std::string>, ProtocolError> list_groups();
  Result<std::map<std::string, mls::GroupRole>, ProtocolError> get_group_roles(
      const std::string& group_id);
  Result<mls::GroupRole, ProtocolError> get_member_role(const std::string& group_id,
                                                        const std::string& user_id);
  Result<void, ProtocolError> rename_group(const std::string& group_id, const std::string& name);
  Result<GroupRichReadiness, ProtocolError> group_rich_readiness(const std::string& group_id);
  Result<std::vector<MessageId>, ProtocolError> send_group_message(
      const std::string& group_id, const std::string& content,
      std::optional<MessagePriority> priority, std::optional<std::string> reply_to);
  Result<void, ProtocolError> set_member_role(const std::string& group_id,
                                              const std::string& user_id, mls::GroupRole role);
  Result<void, ProtocolError> invite_to_group(const std::string& group_id,
                                              const std::string& user_id);
  Result<void, ProtocolError> remove_from_group(const std::string& group_id,
                                                const std::string& user_id);
  Result<void, ProtocolError> leave_group(const std::string& group_id);
  // The internet relay's side of the groups (GroupRelay states each
  // contract): registration, its sync state, the relay's capabilities and
  // its delivery reports.
  Result<bool, ProtocolError> request_group_relay_registration(const std::string& group_id);
  GroupRelaySyncState group_relay_sync_state(const std::string& group_id);
  void internet_relay_capabilities(const std::vector<std::string>& names);
  Result<void, ProtocolError> internet_group_report_received(std::string_view json);
  // Whether the internet relay transport is usable now.
  bool internet_relay_available() const;
  // A data-layer frame for a group: the whole roster without `member`, else
  // that member (promoted or withheld as the group's budget says).
  Result<void, ProtocolError> send_directed_replication_frame(
      const std::string& group_id, const std::optional<std::string>& member,
      const std::string& frame);
  // The group's roster entry, else its proven roster.
  Result<std::vector<std::string>, ProtocolError> group_roster(const std::string& group_id);
  // The group peers of a data-sync conversation (none for "session:").
  std::optional<std::vector<std::string>> sync_peers_of_conversation(
      const std::string& conversation_id);

  // ------------------------------------------------------------- sessions
  // The session machinery's operations the core keeps: the blocked-user
  // set and presence reports.
  // Peers that announced they verify the timestamp-binding payload.
  void mark_ctrl_v2_peer(const std::string& peer) { control_gate_.mark_v2_verifier(peer); }
  // Blocking. The set is restored from its records at MLS initialisation.
  Result<void, ProtocolError> restore_blocked_users();
  Result<void, ProtocolError> block_user(const std::string& user_id);
  Result<void, ProtocolError> unblock_user(const std::string& user_id);
  std::vector<std::string> get_blocked_users() const { return blocked_.sorted(); }
  // Presence reports of the internet relay / Reticulum gateway.
  void handle_peer_presence(const std::string& peer, bool online,
                            std::optional<int64_t> last_seen_ms, bool reticulum);
  // Peers whose Welcome waits, then outbox recipients, without repeats.
  std::vector<std::string> presence_watchlist() const;
  // The data layer is on and the peer advertised data versions 1 and 3: it
  // takes attachment bytes over the media path.
  bool check_attachment_carriage(const std::string& peer) const;
  // The data layer is on, the peer advertised data version 1 and is not
  // blocked.
  bool peer_supports_data_layer(const std::string& peer) const;

  // ----------------------------------------------------- secure messaging
  // The encrypted road is SecureSessions (secure/secure_sessions.h, which
  // states each contract); these forward to it for the bindings.
  Result<std::optional<WelcomeMessage>, ProtocolError> establish_secure_session(
      const std::string& peer);
  Result<SessionReadiness, ProtocolError> get_establishment_state(const std::string& peer);
  void settle_manual_decrypt(const std::string& peer, bool session_group);
  void settle_manual_welcome(const std::string& inviter);
  void settle_manual_session_created(const std::string& peer);
  Result<void, ProtocolError> mls_delete_session(const std::string& peer);
  bool has_pending_key_package(const std::string& peer) const;
  Result<bool, ProtocolError> rekey_session(const std::string& peer);
  // A message decrypted after it waited for its session reaches the host
  // (what the encrypted road's replay hands the receive side).
  void deliver_delayed_message(Message& message, std::string_view text);

  // ------------------------------------------------------- mesh services
  // The service registry's operations (ServicesComponent states each
  // contract); the receive path hands it every "__SVC_" frame.
  void register_service(services::ServiceInfo info);
  bool unregister_service(std::string_view service_id);
  Result<std::string, ProtocolError> discover_services(
      const std::optional<std::string>& service_id);
  Result<std::string, ProtocolError> send_service_request(const std::string& provider,
                                                          const std::string& service_id,
                                                          const std::string& method,
                                                          const std::string& body);
  Result<MessageId, ProtocolError> respond_to_service_request(const std::string& request_id,
                                                              const std::string& requester,
                                                              const std::string& service_id,
                                                              const std::string& status,
                                                              const std::string& body);
  // ------------------------------------------------------------ data layer
  // The DataStore operations, each one call on the replicated documents
  // (errors are the data layer's; the bindings map them for the host).
  template <typename T>
  using DataResult = ProtocolCore::DataResult<T>;
  using DocName = ProtocolCore::DocName;
  Result<void, ProtocolError> datastore_with_storage(std::shared_ptr<ProtocolStateStorage> storage);
  DataResult<void> datastore_create_doc(DocName space, DocName doc);
  DataResult<void> datastore_delete_doc(DocName space, DocName doc);
  DataResult<void> datastore_remove_doc(DocName space, DocName doc);
  DataResult<void> datastore_remove_space(DocName space);
  DataResult<std::vector<std::string>> datastore_list_spaces();
  DataResult<std::vector<std::string>> datastore_list_docs(DocName space);
  DataResult<void> datastore_set_interest(DocName space, std::vector<std::string> patterns);
  DataResult<void> datastore_flush(DocName space, DocName doc);
  // Writes every open document to its storage; never fails.
  void datastore_flush_all();
  void persist_before_storage_closes();
  // Drops the data-sync and attachment tables, then every document.
  DataResult<void> datastore_wipe_all();
  DataResult<Bytes> datastore_export_raw(DocName space, DocName doc);
  DataResult<std::string> datastore_doc_json(DocName space, DocName doc);
  DataResult<uint64_t> datastore_doc_size(DocName space, DocName doc);
  DataResult<void> datastore_map_set(DocName space, DocName doc, DocName map, DocName key,
                                     DataValue value);
  DataResult<void> datastore_map_delete(DocName space, DocName doc, DocName map, DocName key);
  DataResult<std::optional<DataValue>> datastore_map_get(DocName space, DocName doc, DocName map,
                                                         DocName key);
  DataResult<void> datastore_list_push(DocName space, DocName doc, DocName list, DataValue value);
  DataResult<void> datastore_list_delete(DocName space, DocName doc, DocName list, uint32_t index,
                                         uint32_t len);
  DataResult<uint64_t> datastore_list_len(DocName space, DocName doc, DocName list);
  DataResult<void> datastore_text_insert(DocName space, DocName doc, DocName text, uint32_t pos,
                                         DocName value);
  DataResult<void> datastore_text_delete(DocName space, DocName doc, DocName text, uint32_t pos,
                                         uint32_t len);
  DataResult<std::string> datastore_text_value(DocName space, DocName doc, DocName text);
  DataResult<void> datastore_counter_increment(DocName space, DocName doc, DocName counter,
                                               double delta);
  DataResult<double> datastore_counter_value(DocName space, DocName doc, DocName counter);
  // Attachment transfers (AttachmentSync states each contract).
  Result<void, ProtocolError> fetch_attachment(DocName space, DocName hash);
  Result<void, ProtocolError> fetch_attachment_from(DocName space, DocName member, DocName hash);
  Result<void, ProtocolError> provide_attachment(DocName space, DocName peer, DocName hash,
                                                 Bytes data);
  Result<void, ProtocolError> decline_attachment(DocName space, DocName peer, DocName hash);

  // Username discovery over Nostr (UsernameResolver and KeyPackageSlots
  // state each contract): a lookup the host asked for, the query minted for
  // it, the records and the completion its relays bring back.
  Result<bool, ProtocolError> resolve_username(std::string_view username);
  void bind_username_query(const std::string& query_id, const std::string& username);
  void nostr_discovery_record(const std::string& query_id, const std::string& author,
                              ByteView plaintext);
  Result<void, ProtocolError> nostr_key_package_record(ByteView plaintext);
  void finish_username_resolution(const std::string& query_id);
  // A received id left the deduplicator: the next tick persists the set.
  void note_seen_set_change() { persist_.note_seen_set_change(); }

 private:
  // Tests and benchmarks look inside through this one friend
  // (tests/common/protocol_core_test_access.h).
  friend struct ProtocolCoreTestAccess;
  // The receive road's environment reaches the group mesh.
  friend class CoreReceiveEnv;

  // The roads as the adapters reach them (core_roads.h).
  CoreRoads roads() { return {carriage_, receive_, secure_, media_road_}; }

  CoreImpl(ProtocolConfig config, const Clock& clock);
  // Changes the blocked set in memory only, without records or events.
  void set_user_blocked(const std::string& user_id, bool blocked);

  // The group mesh (rosters, seen window, group sends and receives), built
  // on first use, and its relay side (registration, broadcasts, reports,
  // relay notices, directed frames), built with the mesh.
  GroupMesh& groups();
  GroupRelay& group_relay();

  // Tick steps.
  void custody_sweep();
  // Custody steps: the receipt owed to a depositor, held frames queued
  // toward a neighbour that came into reach, and the fan-out's verdicts on
  // redeliveries.
  void send_custody_receipt(const std::string& depositor, const MessageId& held);
  void redeliver_custody_to(const std::string& peer);
  void settle_custody_redeliveries(const FanOutResult& r);
  void forget_stale_known_peers();
  void expire_outbox_lifetimes(int64_t now_ns);
  void expire_chunk_outbox(int64_t now_ns);
  DeviceState device_state() const;
  // The battery as the transports report it now (the relay decisions' view).
  BatteryReading relay_battery() const;

  Result<void, ProtocolError> deliver_locked(ProtocolEvent event, std::string_view failure_log,
                                             std::string_view log_target);
  // What the configuration updates call when the seen set changed.
  std::function<void()> seen_set_changed();
  // Stop, close_file_stores and release: the clock when it moved past the
  // stored value, the Nostr watermark when it moved past the stored one, the
  // seen set when it changed.
  void persist_final_state();

  ProtocolConfig config_;
  const Clock& clock_;
  std::string local_user_id_;
  MlsState mls_state_;
  LamportClock lamport_;

  TransportManager transport_manager_;
  DeliveryTracker delivery_;
  Deduplicator deduplicator_;

  EventEmitter events_;

  BlockedUsers blocked_;
  ControlGate control_gate_;
  MeshNeighbors mesh_;
  MetricsReporter metrics_;
  NostrComponent nostr_;
  NostrDiscovery nostr_discovery_;
  std::unique_ptr<NostrDiscoveryEnv> nostr_env_;
  GatewayCapabilities gateway_caps_;

  MediaTransfers media_{clock_};
  std::unique_ptr<SessionEnv> session_env_;
  SessionMachine sessions_;
  TelemetryAttachment telemetry_{events_.handle()};
  MeshForwarder forwarder_;
  PeerKeyPackages key_packages_;
  SessionPendingQueue session_pending_;
  DecryptionQueue decrypt_queue_{clock_};
  std::shared_ptr<GroupMeshComponent> groups_;
  ServicesComponent services_{make_core_service_env(local_user_id_, mesh_, carriage_, events_),
                              clock_};
  persist::ProtocolPersistence persist_{clock_.monotonic()};
  // After persist_: it writes its records through persist_'s record store.
  Custodian custody_{config_.custody, persist_.records(), mls_state_.state_storage(),
                     clock_.monotonic()};
  // After persist_, whose record store and record codecs it reads through.
  PeerKeyPackageRecords key_package_records_{key_packages_, persist_, mls_state_.state_storage(),
                                             mls_state_,    clock_,   config_.switches};
  std::unique_ptr<DataComponent> data_;
  AddressDeclarations address_declarations_{local_user_id_, clock_, mls_state_, events_};
  // Built after data_, which it hands finished document-layer transfers to.
  std::unique_ptr<MediaRoad> media_road_;
  // Last: built from the components above, and gone before any of them.
  std::unique_ptr<ReceiveEnv> receive_env_;
  std::unique_ptr<ReceiveRoad> receive_;
  // The encrypted road over the components above; built last, so it is
  // destroyed first.
  std::unique_ptr<SecureSessionsEnv> secure_env_;
  std::unique_ptr<SecureSessions> secure_;
  // Built first in the constructor from the parts above, so every road can
  // take it; the door every frame leaves through.
  std::unique_ptr<Carriage> carriage_;
  // Built last in the constructor from the parts above; destroyed first.
  std::unique_ptr<SendRoad> send_;
};

}  // namespace brenvik
