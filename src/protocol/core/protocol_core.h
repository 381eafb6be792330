// ProtocolCore: the top object of a library instance as the bindings see it:
// the lifecycle, the tick and one operation per host operation. Each
// operation is one call on the road or component that owns it, inside the
// core behind this facade (CoreImpl, core_impl.h), which states every
// contract there: the send, receive, media and encrypted roads, the group
// mesh, the data layer, the transports and the other components; the
// lifecycle, the tick and the operations that wire several components are
// CoreImpl's own. It has no thread of its own: every operation runs on the
// calling host thread under the facade's `inner` lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datastore/data_op_error.h"
#include "datastore/data_value.h"
#include "message_model/message.h"
#include "protocol/addresses/address_declarations.h"
#include "protocol/common/protocol_error.h"
#include "protocol/config/protocol_config.h"
#include "protocol/custody/custody_store.h"
#include "protocol/emit/shared_state.h"
#include "protocol/media/file_transfer_manager.h"
#include "protocol/media/media_transfer.h"
#include "protocol/mesh/mesh_relay_stats.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/records/data_purpose_json.h"
#include "protocol/send/send_options.h"
#include "reliability/deduplicator.h"
#include "router/dors_router.h"
#include "sealed/welcome_message.h"
#include "services/service_registry.h"
#include "telemetry/pipe.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

// Forms the outer shell of a protocol instance: the ProtocolCore class holds nothing but an owning
// pointer to CoreImpl, so the types it merely passes along can stay forward-declared here. A host
// builds it with create(), hands it storage and transports, calls start(), and from then on calls
// process_tick() regularly, because time-outs, retries and expiries advance there. Calls carry
// work in, while deliveries and state changes come back as events to the added observers. Failures
// are returned as values: ProtocolError for protocol work, DataOpError for documents and
// ChunkRejection for a media chunk.
class CoreImpl;
class Transport;
class TelemetryFlush;
struct TelemetryTap;
// Incomplete here, which is enough to declare a function returning a Result of it; a caller that
// uses the result needs the full definition.
struct GroupRichReadiness;
struct ProtocolCoreTestAccess;
// The fixed underlying type makes this enum usable by value without its enumerators. The full
// definition must name the same uint8_t, or a source file that sees both does not compile.
enum class GroupRelaySyncState : uint8_t;
namespace mls {
class MlsStorage;
struct MlsGroupInfo;
enum class GroupRole : uint8_t;
}  // namespace mls
namespace nostr {
class NostrTransport;
}
namespace telemetry {
class TelemetryPipe;
}

// The lifecycle moves from Stopped to Running with start(), between Running and Paused with
// pause() and resume(), and back to Stopped with stop(). start() accepts Stopped alone, so calling
// it on a paused core gives already_started; resume() is the way back from there.
class ProtocolCore final {
 public:
  // Document operations keep an error type of their own, so a caller that mixes them with protocol
  // operations has two kinds of failure to handle.
  template <typename T>
  using DataResult = Result<T, datastore::DataOpError>;
  using DocName = const std::string&;

  // Validates the configuration and builds a stopped core (no transport, MLS
  // manager or storage); the only failure is the first failing rule's error.
  static Result<std::unique_ptr<ProtocolCore>, ProtocolError> create(
      ProtocolConfig config, const Clock& clock = system_clock());
  // Destruction first takes the core's hooks out of the shared event state and the MLS manager,
  // since both may outlive it. Then it flushes every open document and writes the Lamport clock,
  // the Nostr watermark and a changed seen set. With no storage handle those last writes are
  // skipped.
  ~ProtocolCore();
  // Deleting the copies also leaves the class without move operations, so an instance stays at one
  // address and is passed around through the unique_ptr that create() returns.
  ProtocolCore(const ProtocolCore&) = delete;
  ProtocolCore& operator=(const ProtocolCore&) = delete;
  // ---------------------------------------------------------------- state
  const ProtocolConfig& config() const;
  // Returned by reference; copy the string if it has to outlast the core.
  const std::string& local_user_id() const;
  const Clock& clock() const;
  // Appends to the observer list under the shared-state lock, whatever the lifecycle state.
  // Duplicates are not looked for: an observer added twice is in the list twice. Add observers
  // before start() so that they see the deferred events it flushes.
  void add_observer(EventObserver observer);
  // The state is read under the shared-state lock, so an error here tells of that lock and not of
  // the lifecycle: a stopped core is a successful result holding Stopped.
  Result<LifecycleState, ProtocolError> lifecycle() const;
  // ----------------------------------------------------------- transports
  void register_transport(TransportType type, std::shared_ptr<Transport> transport);
  void remove_transport(TransportType type);
  std::shared_ptr<Transport> transport(TransportType type) const;
  // The return type admits a NostrTransport only. A host's own carrier registered under the Nostr
  // type cannot come back from here and has to be fetched with transport().
  std::shared_ptr<nostr::NostrTransport> nostr_transport() const;
  void install_nostr_transport(std::shared_ptr<nostr::NostrTransport> transport);
  bool nostr_setup_owed() const;
  void set_nostr_setup_owed(bool owed);
  void receive_nostr_frames(std::optional<int64_t> watermark_at);
  std::vector<TransportType> active_transports() const;
  void set_battery_status(uint8_t level, bool charging);
  // The optional keeps a missing reading apart from a reported level of 0.
  std::optional<uint8_t> battery_level() const;
  bool is_charging() const;
  DorsConfig routing_config() const;
  void update_routing_config(const DorsConfig& config);
  bool should_escalate_to_wifi() const;
  // ------------------------------------------------------ delivery counters
  size_t pending_ack_count() const;
  size_t retry_queue_length();
  DedupStats dedup_stats() const;
  // ------------------------------------------------------------ telemetry
  // `deps`: the pipe's clock, random source, HTTP transport and collector
  // URL; the defaults are the real ones.
  Result<void, ProtocolError> enable_telemetry(telemetry::PipeConfig config,
                                               telemetry::AppState state,
                                               telemetry::PipeDeps deps = {});
  std::shared_ptr<telemetry::TelemetryPipe> disable_telemetry();
  std::shared_ptr<telemetry::TelemetryPipe> telemetry_pipe() const;
  std::shared_ptr<TelemetryTap> telemetry_tap() const;
  std::optional<std::string> telemetry_install_id() const;
  // Metrics are the last step of a tick, after maintenance and the relay gate, so what is gathered
  // there already reflects that tick's work.
  void attach_metrics_recorder(std::shared_ptr<TelemetryTap> tap,
                               std::shared_ptr<TelemetryFlush> flush);
  void detach_metrics_recorder();
  // ------------------------------------------------------ lifecycle, tick
  Result<void, ProtocolError> start();
  // Succeeds at once when already stopped. Otherwise it writes the final state however recent the
  // last write was, answers every open username lookup, and detaches the event sink and the BLE
  // eviction observer before stopping the transports. Stopped is set last: if a transport fails to
  // stop, the error returns with the lifecycle unchanged, and another call runs the sequence
  // again.
  Result<void, ProtocolError> stop();
  // Writes the Lamport clock and the Nostr watermark before checking the state, so they are stored
  // even when the pause is refused. Only Running can be paused; Stopped and Paused both give
  // not_started. While paused, ticks succeed without doing any work.
  Result<void, ProtocolError> pause();
  // Accepts Paused only; Running and Stopped both give an invalid_config error. Running is set and
  // the state lock released before the deferred events are flushed.
  Result<void, ProtocolError> resume();
  // Outside Running this returns success and does nothing. A failing step is logged and the rest
  // still run, so one lasting fault cannot hold up later expiries; the first error is returned at
  // the end. If the retry pass and the acknowledgement time-outs both fail, the caller gets the
  // retry error, and maintenance, the relay gate and metrics have still run. What the tick gives
  // away leaves after a single write of what must survive a kill.
  Result<void, ProtocolError> process_tick();
  // -------------------------------------------------------------- sending
  Result<MessageId, ProtocolError> send_message(const std::string& recipient,
                                                const std::string& content,
                                                const SendOptions& options);
  // Presence signals get no outbox record, so one that has not left when the process ends is not
  // brought back by the next start.
  Result<MessageId, ProtocolError> send_presence_update(const std::string& recipient,
                                                        PresenceStatus status);
  // Like presence, a typing signal has no outbox record and does not survive a restart.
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
  // start() runs the same flush once waiting messages for confirmed sessions have been released. A
  // rediscovered neighbour triggers a narrower one, for that peer alone. Nothing is returned, so
  // the outcome has to be followed through events.
  void flush_outbox();
  // ------------------------------------------------------- receiving, MLS
  std::optional<Message> receive_message();
  // The tick also takes in queued frames, looping until the transports have no more, but it leaves
  // messages already in the host's pull queue where they are. The host still has to fetch those
  // itself.
  size_t drain_received();
  bool mls_initialized() const;
  std::shared_ptr<MlsManagerCell> mls_manager_handle() const;
  bool mls_identity_established() const;
  bool holds_bound_identity(mls::MlsStorage& storage) const;
  // Call this before start(): that is where messages and ciphertexts waiting on restored,
  // confirmed sessions are released, stored peer spaces are offered and interrupted transfers are
  // announced. State restored later misses that pass.
  Result<void, ProtocolError> restore_protocol_state(std::shared_ptr<mls::MlsStorage> secure,
                                                     std::shared_ptr<ProtocolStateStorage> state);
  bool mark_encryption_capable(const std::string& peer);
  // ----------------------------------------------------------------- media
  Result<std::string, ProtocolError> send_media(const std::string& recipient, ByteView file_data,
                                                const std::string& file_name,
                                                ContentType content_type,
                                                const MediaSendRequest& request,
                                                std::optional<DataPurpose> data_purpose = {});
  // An incoming transfer cut off by the end of a run is not continued: the next start() reports it
  // as failed, once.
  Result<ChunkProgress, ChunkRejection> process_host_file_chunk(FileChunk chunk);
  bool cancel_file_transfer(const std::string& file_id);
  bool finalize_file(const std::string& file_id);
  std::optional<ChunkProgress> file_progress(const std::string& file_id) const;
  // ------------------------------------------------------------ neighbours
  void on_neighbor_discovered(const std::string& peer_id, std::optional<TransportType> transport);
  // Forgets the peer in the neighbour table together with its key-package push record. Dropping
  // both matters: with the record left behind, the next discovery would wait for the re-push
  // back-off instead of sending a key package at once. A peer evicted because the known-peer table
  // is full takes the same path.
  void on_peer_lost(const std::string& peer_id);
  // ------------------------------------------------------------- gateway
  void reticulum_gateway_capabilities(const std::vector<std::string>& announced);
  void clear_gateway_capabilities();
  void internet_address_declared(std::string_view declared);
  void internet_address_declaration_refused(std::string_view reason);
  void reticulum_address_declared(std::string_view declared);
  void reticulum_address_declaration_refused(std::string_view reason);
  void reticulum_gateway_reconnected();
  Result<GatewayAddressProof, ProtocolError> gateway_address_declaration(ByteView challenge) const;
  // The role is weighed once per tick from the time, the relay settings and the battery, and a
  // change is emitted as an event. Between ticks the gate does not run.
  bool is_relay() const;
  MeshRelayStats mesh_relay_stats() const;
  size_t relay_queue_length() const;
  Result<void, ProtocolError> erase_custody();
  // Expired holds are swept at most once every 60 seconds, so a frame may stay past its hold for a
  // while. One whose hold ends 10 seconds after a sweep waits about 50 more, until the first tick
  // at which the next sweep is due.
  CustodyStatsSnapshot custody_stats() const;
  // ------------------------------------------------------ configuration
  Result<void, ProtocolError> update_ack_config(uint64_t default_timeout_ms,
                                                uint64_t max_pending_acks);
  Result<void, ProtocolError> update_relay_config(const RelayConfig& relay);
  Result<void, ProtocolError> update_dedup_config(const DedupConfig& dedup);
  Result<void, ProtocolError> update_retry_config(const RetryConfig& retry);
  // ----------------------------------------------------------- forwarding
  Result<MessageId, ProtocolError> forward_message(const Message& original,
                                                   const std::string& recipient,
                                                   MessagePriority priority);
  Result<std::vector<MessageId>, ProtocolError> forward_message_to_group(
      const Message& message, const std::string& group_id, std::optional<MessagePriority> priority);
  // ---------------------------------------------------------------- groups
  Result<mls::MlsGroupInfo, ProtocolError> create_group(const std::string& name);
  // The empty optional inside a successful result keeps "no such information" apart from a failed
  // lookup, so check both layers before reading the group.
  Result<std::optional<mls::MlsGroupInfo>, ProtocolError> get_group_info(
      const std::string& group_id);
  Result<std::vector<std::string>, ProtocolError> list_groups();
  Result<std::map<std::string, mls::GroupRole>, ProtocolError> get_group_roles(
      const std::string& group_id);
  Result<mls::GroupRole, ProtocolError> get_member_role(const std::string& group_id,
                                                        const std::string& user_id);
  Result<void, ProtocolError> rename_group(const std::string& group_id, const std::string& name);
  Result<GroupRichReadiness, ProtocolError> group_rich_readiness(const std::string& group_id);
  // Returns a list of ids, so a caller that tracks delivery has to follow each of them.
  Result<std::vector<MessageId>, ProtocolError> send_group_message(
      const std::string& group_id, const std::string& content,
      std::optional<MessagePriority> priority, std::optional<std::string> reply_to);
  Result<void, ProtocolError> set_member_role(const std::string& group_id,
                                              const std::string& user_id, mls::GroupRole role);
  // The tick carries on with membership changes after the call: it resends Welcomes whose first
  // send failed. A change that a kill left undone is made again after launch, and waits if the
  // member's key package or room in the outbox is missing.
  Result<void, ProtocolError> invite_to_group(const std::string& group_id,
                                              const std::string& user_id);
  Result<void, ProtocolError> remove_from_group(const std::string& group_id,
                                                const std::string& user_id);
  Result<void, ProtocolError> leave_group(const std::string& group_id);
  // Relay registrations are given up by the tick, which expires them before the broadcasts;
  // without ticks they do not time out.
  Result<bool, ProtocolError> request_group_relay_registration(const std::string& group_id);
  GroupRelaySyncState group_relay_sync_state(const std::string& group_id);
  void internet_relay_capabilities(const std::vector<std::string>& names);
  Result<void, ProtocolError> internet_group_report_received(std::string_view json);
  // ----------------------------------------------- sessions and blocking
  bool is_user_blocked(const std::string& user_id) const;
  // While a user is blocked, a discovery of them is dropped before the sighting is recorded, so it
  // neither flushes messages waiting for them nor sends a key package.
  Result<void, ProtocolError> block_user(const std::string& user_id);
  // Does not replay discoveries dropped during the block; the peer's next discovery goes through
  // the full path again.
  Result<void, ProtocolError> unblock_user(const std::string& user_id);
  std::vector<std::string> get_blocked_users() const;
  void handle_peer_presence(const std::string& peer, bool online,
                            std::optional<int64_t> last_seen_ms, bool reticulum);
  std::vector<std::string> presence_watchlist() const;
  // A successful result may still hold no Welcome, so test the optional before using it.
  // Confirmation time-outs and due Welcome retries are then handled by the tick, and checked once
  // in start().
  Result<std::optional<WelcomeMessage>, ProtocolError> establish_secure_session(
      const std::string& peer);
  Result<SessionReadiness, ProtocolError> get_establishment_state(const std::string& peer);
  void settle_manual_decrypt(const std::string& peer, bool session_group);
  void settle_manual_welcome(const std::string& inviter);
  void settle_manual_session_created(const std::string& peer);
  Result<void, ProtocolError> mls_delete_session(const std::string& peer);
  bool has_pending_key_package(const std::string& peer) const;
  Result<bool, ProtocolError> rekey_session(const std::string& peer);
  // ------------------------------------------------------- mesh services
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
  // ------------------------------------------ data layer, username lookup
  Result<void, ProtocolError> datastore_with_storage(std::shared_ptr<ProtocolStateStorage> storage);
  DataResult<void> datastore_create_doc(DocName space, DocName doc);
  DataResult<void> datastore_delete_doc(DocName space, DocName doc);
  DataResult<void> datastore_remove_doc(DocName space, DocName doc);
  DataResult<void> datastore_remove_space(DocName space);
  DataResult<std::vector<std::string>> datastore_list_spaces();
  DataResult<std::vector<std::string>> datastore_list_docs(DocName space);
  DataResult<void> datastore_set_interest(DocName space, std::vector<std::string> patterns);
  DataResult<void> datastore_flush(DocName space, DocName doc);
  // Destroying the core flushes every open document, but stop() makes no such call. A host that
  // stops the core and keeps the object should flush here itself.
  void datastore_flush_all();
  DataResult<void> datastore_wipe_all();
  DataResult<Bytes> datastore_export_raw(DocName space, DocName doc);
  DataResult<std::string> datastore_doc_json(DocName space, DocName doc);
  DataResult<uint64_t> datastore_doc_size(DocName space, DocName doc);
  // Space, document, map and key all share one string type, so swapped arguments still compile;
  // keep the order from the outermost container inwards.
  DataResult<void> datastore_map_set(DocName space, DocName doc, DocName map, DocName key,
                                     DataValue value);
  DataResult<void> datastore_map_delete(DocName space, DocName doc, DocName map, DocName key);
  DataResult<std::optional<DataValue>> datastore_map_get(DocName space, DocName doc, DocName map,
                                                         DocName key);
  DataResult<void> datastore_list_push(DocName space, DocName doc, DocName list, DataValue value);
  // Index and length are 32-bit while datastore_list_len() returns 64 bits. A caller that derives
  // one from the other must check that it fits, at most 4294967295, before narrowing.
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
  // A double holds whole numbers exactly up to 9007199254740992, but a fraction such as 0.1 only
  // approximately, so compare fractional totals with a tolerance.
  DataResult<double> datastore_counter_value(DocName space, DocName doc, DocName counter);
  Result<void, ProtocolError> fetch_attachment(DocName space, DocName hash);
  Result<void, ProtocolError> fetch_attachment_from(DocName space, DocName member, DocName hash);
  Result<void, ProtocolError> provide_attachment(DocName space, DocName peer, DocName hash,
                                                 Bytes data);
  Result<void, ProtocolError> decline_attachment(DocName space, DocName peer, DocName hash);
  // Look-ups move on with the tick. A host is promised one username_resolved for each, which is
  // why stop() answers those still open.
  Result<bool, ProtocolError> resolve_username(std::string_view username);
  // The query id given here is the key by which nostr_discovery_record() and
  // finish_username_resolution() name the same query.
  void bind_username_query(const std::string& query_id, const std::string& username);
  void nostr_discovery_record(const std::string& query_id, const std::string& author,
                              ByteView plaintext);
  Result<void, ProtocolError> nostr_key_package_record(ByteView plaintext);
  void finish_username_resolution(const std::string& query_id);

 private:
  friend struct ProtocolCoreTestAccess;  // tests/common/protocol_core_test_access.h

  // Private, so outside code has to go through create() and cannot wrap a core whose configuration
  // was never validated. Ownership of the core passes in here.
  explicit ProtocolCore(std::unique_ptr<CoreImpl> impl);
  // CoreImpl is incomplete in this header, so the destructor must be defined where it is complete;
  // defaulting it inline would break the build. The pointer does not pass on constness either: a
  // const method can still change the core, and the compiler will not object.
  std::unique_ptr<CoreImpl> impl_;
};

// Reads a message from its JSON form (object or array); the error is the
// reader's text.
Result<Message, std::string> parse_message_json(std::string_view json);

}  // namespace brenvik
