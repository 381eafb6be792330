// CoreImpl: the protocol core behind ProtocolCore (protocol_core.h). It
// keeps the validated configuration, the clock and the local id, runs the
// lifecycle and the tick, and coordinates the components that own the
// protocol state (the transport registry with its router, the reliability
// tables, the outbox, the event emitter whose mutex-guarded shared state
// every event leaves through, and the others listed in
// src/protocol/README.md). It owns the roads and components and builds them;
// it does not repeat their operations: the facade reaches the owner of each
// host operation through the members (it is this class's friend), and the
// public methods here are the lifecycle, the tick, the operations that wire
// several components, and what the adapters of core/ ask of the core. Only
// the core (core/) includes this header.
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
#include "protocol/carriage/carriage.h"
#include "protocol/common/prepare_request.h"
#include "protocol/common/protocol_error.h"
#include "protocol/config/protocol_config.h"
#include "protocol/control/control_gate.h"
#include "protocol/control/encryption_policy.h"
#include "protocol/core/core_carriage_env.h"
#include "protocol/core/core_data_env.h"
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
#include "protocol/key_packages/peer_data_capabilities.h"
#include "protocol/key_packages/peer_key_package_records.h"
#include "protocol/key_packages/peer_key_packages.h"
#include "protocol/lamport/lamport_clock.h"
#include "protocol/media/file_transfer_manager.h"
#include "protocol/media/media_transfer.h"
#include "protocol/media/media_transfers.h"
#include "protocol/media_road/media_road.h"
#include "protocol/mesh/mesh_neighbors.h"
#include "protocol/metrics/metrics_reporter.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/nostr/nostr_component.h"
#include "protocol/nostr/nostr_discovery.h"
#include "protocol/outbox/outbox.h"
#include "protocol/persist/persistence.h"
#include "protocol/receive/receive_road.h"
#include "protocol/receive/received_message.h"
#include "protocol/records/dispatch_outcome.h"
#include "protocol/records/internal_kinds.h"
#include "protocol/records/pending_message.h"
#include "protocol/retry/retry_pacer.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/send/send_road.h"
#include "protocol/services/services_component.h"
#include "protocol/session_pending/session_pending_queue.h"
#include "protocol/sessions/blocked_users.h"
#include "protocol/sessions/session_machine.h"
#include "protocol/telemetry/session_notes.h"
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
struct GroupMeshComponent;
class DataComponent;
class MediaRoad;

struct EncryptedMessage;
namespace mls {
class MlsManager;
struct MlsGroupInfo;
enum class GroupRole : uint8_t;
}  // namespace mls

// Beside its own operations it answers the narrow interfaces whose answer
// is the core's: the session telemetry notes and, for the receive road, the
// forwarding decision, custody receipts and the group kinds.
class CoreImpl final : public SessionNotes,
                       public ForwardingDecision,
                       public CustodyReceipts,
                       public GroupHandlers {
 public:
  static constexpr int64_t kCustodySweepIntervalSecs = 60;
  static constexpr int64_t kKnownPeerLifetimeSecs = 1800;
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol";
  static constexpr std::string_view kSendLogTarget = SendRoad::kLogTarget;
  static constexpr std::string_view kSecurityLogTarget = ReceiveRoad::kSecurityLogTarget;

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
  // The MLS half of initialize_mls: builds the manager over `secure`, binds
  // the local user id to the identity's address, installs both storages,
  // runs the restore steps in order and, once all succeeded, installs the
  // manager and emits IdentityReady. On failure nothing of the core is
  // changed. A core that already has a manager succeeds at once.
  Result<void, ProtocolError> restore_protocol_state(std::shared_ptr<mls::MlsStorage> secure,
                                                     std::shared_ptr<ProtocolStateStorage> state);

  // ------------------------------------------------------------------ tick
  // One pass of all time-driven work while Running; nothing otherwise. A
  // failing step is logged and the later steps still run; the first error
  // is returned once the pass is over.
  Result<void, ProtocolError> process_tick();
  // The tick's housekeeping, in its fixed order: reliability tables, stale
  // known peers, outbox lifetimes and parks, stale transfers, timed-out
  // acknowledgement records. Never fails.
  void run_maintenance();

  // ---------------------------------------------------------------- events
  // Delivers now whatever the lifecycle; dropped when the state is poisoned.
  void emit_event(ProtocolEvent event);
  // Delivers now when Running, else keeps (at most 8192, the rest counted).
  void emit_or_defer_event(ProtocolEvent event);

  // ------------------------------------------------------------- telemetry
  // Hands the metrics step the tap of an attached telemetry pipe (the same
  // one event delivery uses) and its flush trigger; what the transports and
  // the device look like now becomes the baseline of the metrics reports.
  void attach_metrics_recorder(std::shared_ptr<TelemetryTap> tap,
                               std::shared_ptr<TelemetryFlush> flush);
  void detach_metrics_recorder();
  // MLS situations for telemetry (rate-gated, identifiers hashed with the
  // current scrub secret). Called by the send and receive roads; no-ops for
  // the host while telemetry is off.
  void note_encryption_used(const std::string& peer,
                            const std::optional<std::string>& group) override;
  void note_decryption_failed(const std::string& peer, const std::optional<std::string>& group,
                              DecryptFailureKind kind) override;
  void note_session_missing(const std::string& peer, const std::optional<std::string>& group,
                            bool session_pending) override;
  void note_session_started(const std::string& peer,
                            const std::optional<std::string>& group) override;
  void note_session_ready(const std::string& peer, const std::optional<std::string>& group,
                          uint8_t context) override;

  // ----------------------------------------------------------- transports
  // The registered Nostr transport; none when the Nostr type holds another
  // carrier or nothing.
  std::shared_ptr<nostr::NostrTransport> nostr_transport() const;
  // Registers a Nostr transport built for the bound identity, restores its
  // signing secret and receive watermark, and hands it the peer keys
  // restored before it existed.
  void install_nostr_transport(std::shared_ptr<nostr::NostrTransport> transport);
  // Drains the frames the Nostr transport took in, then moves the receive
  // watermark to `watermark_at` when one is given (the event's creation
  // time, for a frame that decoded).
  void receive_nostr_frames(std::optional<int64_t> watermark_at);

  // ------------------------------------------------------------ neighbours
  // A peer came into reach (the facade passes no transport). Our own id and
  // a blocked user are ignored; any other peer is recorded in the known-peer
  // table (the least recently seen one makes room when it is full) and gets
  // its waiting outbox entries offered again.
  void on_neighbor_discovered(const std::string& peer_id, std::optional<TransportType> transport);
  // A peer went out of reach: forgets what only makes sense while the peer
  // is around: its known-peer entry and its intake bucket of the mesh relay.
  // Outbox entries, sessions and parks stay. A peer in none of them changes
  // nothing.
  void peer_lost(const std::string& peer_id);

  // ---------------------------------------------------------------- relay
  // The relay's counters (the forwarding path fills them).
  MeshRelayStats mesh_relay_stats() const;
  // The forwarding path counts each frame it forwards for another device.
  void count_forward_for_others();
  // The forwarding decision for a received frame addressed to another
  // device (and not from this one); a queued copy leaves with a later tick.
  ForwardVerdict forward_for_others(const Message& message) override;
  // The drop point of a frame given up by the fan-out: the custodian takes
  // it (and the depositor is sent a receipt) or refuses it.
  void deposit_custody_frame(QueuedFrame frame);

  // ------------------------------------------------------------- custody
  // A custodian's receipt for one of our messages (content after the
  // marker), stamped `timestamp_ms` by the custodian.
  void handle_custody_receipt(const std::string& custodian, std::string_view json,
                              int64_t timestamp_ms) override;
  // Drops every hold, redelivery, receipt and record; the in-memory state
  // is empty even when a delete fails (the first failure is returned).
  Result<void, ProtocolError> erase_custody();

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

  // ---------------------------------------------------------------- groups
  // Whether the internet relay transport is usable now.
  bool internet_relay_available() const;

  // ------------------------------------------------------------- sessions
  // Blocking; an unblocked peer starts afresh (session, key package,
  // capabilities, transfers and queued messages go).
  Result<void, ProtocolError> block_user(const std::string& user_id);
  Result<void, ProtocolError> unblock_user(const std::string& user_id);
  // Presence reports of the internet relay / Reticulum gateway.
  void handle_peer_presence(const std::string& peer, bool online,
                            std::optional<int64_t> last_seen_ms, bool reticulum);
  // Peers whose Welcome waits, then outbox recipients, without repeats.
  std::vector<std::string> presence_watchlist() const;

  // ------------------------------------------------------------ data layer
  // Drops the data-sync and attachment tables, then every document.
  ProtocolCore::DataResult<void> datastore_wipe_all();
  // A received id left the deduplicator: the next tick persists the set.
  void note_seen_set_change() { persist_.note_seen_set_change(); }
  // A change this device owes a group while the outbox has no room for it
  // (GroupMeshEnv::keep_owed_change), written and deleted.
  void keep_owed_group_change(const OwedGroupChange& c) {
    persist_.store_owed_group_change(mls_state_.state_storage().get(), c);
  }
  void forget_owed_group_change(const OwedGroupChange& c) {
    persist_.delete_owed_group_change(mls_state_.state_storage().get(), c);
  }
  // The id of a message the host is about to be given (GivingPass).
  void give_received_id(const std::string& id) {
    persist_.give_id(mls_state_.state_storage().get(), deduplicator_, id, clock_.wall_unix_ms(),
                     clock_.monotonic());
  }

 private:
  // Tests and benchmarks look inside through this one friend
  // (tests/common/protocol_core_test_access.h).
  friend struct ProtocolCoreTestAccess;
  // The facade: each host operation is one call on the road or component
  // that owns it, reached through the members below, or on this core for
  // the lifecycle, the tick and the operations that wire several parts.
  friend class ProtocolCore;

  // The roads as the adapters reach them (core_roads.h).
  CoreRoads roads() { return {carriage_, receive_, secure_, media_road_}; }

  CoreImpl(ProtocolConfig config, const Clock& clock);
  // Changes the blocked set in memory only, without records or events.
  void set_user_blocked(const std::string& user_id, bool blocked);
  // The blocked set's records, read back at MLS initialisation.
  Result<void, ProtocolError> restore_blocked_users();
  // Rediscovery: the data-sync offers a neighbour that came back is owed.
  void offer_data_on_rediscovery(const std::string& peer_id);

  // The group mesh (rosters, seen window, group sends and receives), built
  // on first use, and its relay side (registration, broadcasts, reports,
  // relay notices, directed frames), built with the mesh.
  GroupMesh& groups() override;
  GroupRelay& group_relay() override;

  // Tick steps.
  void custody_sweep();
  // The tick's first step: due frames to their neighbours, overdue ones to
  // the drop point.
  void forward_queued_frames();
  // One run of the relay gate: refreshes the battery snapshot and the
  // relay-wide bucket, and promotes or demotes the device (raising
  // RelayPromoted, RelayDemoted or RelayDemotedBattery on a change).
  void relay_gate();
  // The tick's last step: telemetry records of what changed, and the
  // periodic snapshot, while a pipe is attached and enabled.
  void tick_metrics();
  // Custody steps: the receipt owed to a depositor, held frames queued
  // toward a neighbour that came into reach, and the fan-out's verdicts on
  // redeliveries.
  void send_custody_receipt(const std::string& depositor, const MessageId& held);
  void redeliver_custody_to(const std::string& peer);
  void settle_custody_redeliveries(const FanOutResult& r);
  void forget_stale_known_peers();
  DeviceState device_state() const;
  // The battery as the transports report it now (the relay decisions' view).
  BatteryReading relay_battery() const;
  // Whether the battery allows carrying traffic for others.
  bool battery_allows_relay() const;

  Result<void, ProtocolError> deliver_locked(ProtocolEvent event, std::string_view failure_log,
                                             std::string_view log_target);
  // What the configuration updates call when the seen set changed.
  std::function<void()> seen_set_changed();
  // Stop and release: the clock always, the Nostr watermark when it moved
  // past the stored one, the seen set when it changed.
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
  // The carriage as the components below the roads reach it (its slot is
  // filled in the constructor, before any frame).
  ComponentCarriage component_carriage_{roads(), messages_};
  NostrComponent nostr_;
  NostrDiscovery nostr_discovery_{component_carriage_};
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
  // Set once this run looked for membership changes a crossing commit
  // undid that a kill left unmade (the group mesh is built only for them).
  bool undone_looked_for_ = false;
  ServicesComponent services_{make_core_service_env(local_user_id_, mesh_, events_),
                              component_carriage_, clock_};
  persist::ProtocolPersistence persist_{clock_.monotonic()};
  // After persist_, through which it checkpoints the Lamport clock.
  MessageFactory messages_{
      {config_, clock_, local_user_id_, lamport_, persist_, mls_state_, control_gate_}};
  // After persist_: it writes its records through persist_'s record store.
  Custodian custody_{config_.custody, persist_.records(), mls_state_.state_storage(),
                     clock_.monotonic()};
  // After persist_, whose record store and record codecs it reads through.
  PeerKeyPackageRecords key_package_records_{key_packages_, persist_, mls_state_.state_storage(),
                                             mls_state_,    clock_,   config_.switches};
  // The capability tables as the data layer reads them.
  PeerDataCapabilities data_capabilities_{config_.switches.data_layer_enabled, key_packages_,
                                          blocked_};
  // What data sync asks of the roads built after it, bound to them before
  // they are built and called only once the core is.
  SecureRoadForData data_secure_road_{secure_};
  MediaRoadForData data_media_path_{media_road_, media_};
  GroupRelayForData data_group_relay_{[this]() -> GroupRelay& { return group_relay(); }};
  std::unique_ptr<DataComponent> data_;
  AddressDeclarations address_declarations_{local_user_id_, clock_, mls_state_, events_};
  // The plaintext policy over the control gate's sets, asked by the roads
  // that seal and open; built before them.
  EncryptionPolicy encryption_policy_{
      {config_, local_user_id_, mls_state_, control_gate_, sessions_, events_}};
  // The roads, each built from the parts above and the roads before it, and
  // destroyed in the reverse order. First the door every frame leaves
  // through.
  Carriage carriage_;
  // The encrypted road.
  SecureSessions secure_;
  // Built after data_, which it hands finished document-layer transfers to.
  MediaRoad media_road_;
  // Over the encrypted and media roads: the router of inbound plaintext.
  ReceiveRoad receive_;
  // Last: the host's send operations.
  SendRoad send_;
};

}  // namespace brenvik
