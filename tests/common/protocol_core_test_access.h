// ProtocolCoreTestAccess: the way tests and benchmarks look inside a
// ProtocolCore. The core befriends this one struct instead of carrying
// accessors that only tests call in its public interface; nothing in the
// library includes this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/core/core_impl.h"
#include "protocol/core/protocol_core.h"
#include "protocol/data/data_component.h"
#include "protocol/groups/group_mesh_component.h"
#include "protocol/media_road/media_road.h"
#include "protocol/nostr/nostr_discovery_env.h"
#include "protocol/receive/receive_road.h"
#include "protocol/secure/secure_sessions.h"

namespace brenvik {

struct ProtocolCoreTestAccess {
  // The core behind the facade, for the internal steps tests drive directly.
  static CoreImpl& impl(ProtocolCore& c) { return *c.impl_; }
  static const CoreImpl& impl(const ProtocolCore& c) { return *c.impl_; }

  // The components.
  static TransportManager& transports(ProtocolCore& c) { return c.impl_->transport_manager_; }
  static AckManager& ack_manager(ProtocolCore& c) { return c.impl_->delivery_.acks_; }
  static RetryQueue& retry_queue(ProtocolCore& c) { return c.impl_->delivery_.retries_; }
  static Deduplicator& deduplicator(ProtocolCore& c) { return c.impl_->deduplicator_; }
  static TelemetryAttachment& telemetry(ProtocolCore& c) { return c.impl_->telemetry_; }
  static ServicesComponent& services(ProtocolCore& c) { return c.impl_->services_; }
  static NostrDiscovery& nostr_discovery(ProtocolCore& c) { return c.impl_->nostr_discovery_; }
  static GroupRelay& group_relay(ProtocolCore& c) { return c.impl_->group_relay(); }
  static const Outbox& outbox(const ProtocolCore& c) { return c.impl_->delivery_.outbox_; }
  static MeshNeighbors& mesh(ProtocolCore& c) { return c.impl_->mesh_; }
  static const MetricsReporter& metrics(const ProtocolCore& c) { return c.impl_->metrics_; }
  static ControlGate& control_gate(ProtocolCore& c) { return c.impl_->control_gate_; }
  static ReceiveRoad& receive_road(ProtocolCore& c) { return c.impl_->receive_; }
  static MeshForwarder& forwarder(ProtocolCore& c) { return c.impl_->forwarder_; }
  static Custodian& custody(ProtocolCore& c) { return c.impl_->custody_; }
  static const MediaTransfers& media(const ProtocolCore& c) { return c.impl_->media_; }
  static MediaRoad& media_road(ProtocolCore& c) { return c.impl_->media_road_; }
  static SessionMachine& sessions(ProtocolCore& c) { return c.impl_->sessions_; }
  static SessionPendingQueue& session_pending(ProtocolCore& c) { return c.impl_->session_pending_; }
  static DecryptionQueue& decryption_queue(ProtocolCore& c) { return c.impl_->decrypt_queue_; }
  static GroupMesh& groups(ProtocolCore& c) { return c.impl_->groups(); }
  static DataComponent& data(ProtocolCore& c) { return *c.impl_->data_; }
  static const MlsState& mls_state(const ProtocolCore& c) { return c.impl_->mls_state_; }
  static persist::ProtocolPersistence& persistence(ProtocolCore& c) { return c.impl_->persist_; }
  static PeerKeyPackages& key_packages(ProtocolCore& c) { return c.impl_->key_packages_; }
  // The capability tables as the data layer reads them.
  static const DataCapabilities& data_capabilities(const ProtocolCore& c) {
    return c.impl_->data_capabilities_;
  }
  // The encrypted road.
  static SecureSessions& secure(ProtocolCore& c) { return c.impl_->secure_; }
  // The encrypted road's own steps, one at a time.
  static Result<std::string, ProtocolError> encrypt_outgoing(ProtocolCore& c,
                                                             const std::string& recipient,
                                                             std::string_view plaintext) {
    return c.impl_->secure_.encrypt_outgoing(recipient, plaintext);
  }
  static Result<std::string, ProtocolError> encrypt_for_session(ProtocolCore& c,
                                                                const std::string& recipient,
                                                                std::string_view plaintext) {
    return c.impl_->secure_.encrypt_for_session(recipient, plaintext);
  }
  static Result<MessageId, ProtocolError> enqueue_session_pending(ProtocolCore& c,
                                                                  const PrepareRequest& request) {
    return c.impl_->secure_.enqueue_session_pending(request);
  }
  static Result<void, ProtocolError> flush_pending(ProtocolCore& c, const std::string& recipient) {
    return c.impl_->secure_.flush_pending(recipient);
  }
  // The Nostr keys restored before the Nostr transport, handed to it.
  static void install_held_nostr_keys(ProtocolCore& c) {
    NostrComponent::install_held_keys(c.impl_->transport_manager_, c.impl_->key_packages_);
  }
  static NostrComponent& nostr(ProtocolCore& c) { return c.impl_->nostr_; }
  // What username discovery and the Nostr publications see of the core.
  static NostrDiscoveryEnv& nostr_env(ProtocolCore& c) { return *c.impl_->nostr_env_; }
  static const GatewayCapabilities& gateway_capabilities(const ProtocolCore& c) {
    return c.impl_->gateway_caps_;
  }
  static const SharedStateHandle& shared(const ProtocolCore& c) {
    return c.impl_->events_.handle();
  }
  // The carriage, for the steps the core does not forward.
  static Carriage& carriage(ProtocolCore& c) { return c.impl_->carriage_; }
  static DeliveryTracker& delivery(ProtocolCore& c) { return c.impl_->delivery_; }
  // Where every message this device originates is built and signed.
  static MessageFactory& messages(ProtocolCore& c) { return c.impl_->messages_; }
  // A recipient's acknowledgement, settled by the carriage with the roads'
  // answers the receive road hands it.
  static void acknowledge(ProtocolCore& c, const Message& ack) {
    c.impl_->carriage_.acknowledge(ack, seal_again_through(c.impl_->secure_),
                                   c.impl_->media_road_.chunk_ends());
  }
  // The carriage's own steps, one at a time.
  static void outbox_insert(ProtocolCore& c, const Message& m) {
    c.impl_->carriage_.outbox_insert(m, c.impl_->media_road_.chunk_ends());
  }
  static void record_sent_message(ProtocolCore& c, const MessageId& id, SentRecord record) {
    c.impl_->carriage_.record_sent_message(id, std::move(record));
  }
  static std::optional<OutboxEntry> fail(ProtocolCore& c, const MessageId& id,
                                         std::string_view reason) {
    return c.impl_->carriage_.fail(id, reason, c.impl_->media_road_.chunk_ends());
  }
  static void park_unreachable_dm(ProtocolCore& c, const MessageId& id,
                                  const std::string& recipient, uint32_t attempt_count,
                                  bool stored) {
    c.impl_->carriage_.park_unreachable_dm(id, recipient, attempt_count, stored);
  }
  static uint64_t hand_to_neighbors(ProtocolCore& c, const Message& m) {
    return c.impl_->carriage_.hand_to_neighbors(m);
  }
  static std::optional<TransportType> media_transfer_transport(ProtocolCore& c,
                                                               const MessageId& id) {
    return c.impl_->carriage_.media_transfer_transport(id);
  }

  // State of the core's small components.
  static uint64_t lamport_clock(const ProtocolCore& c) { return c.impl_->lamport_.value(); }
  static double retry_tokens(const ProtocolCore& c) { return c.impl_->delivery_.pacer_.tokens(); }
  static uint32_t seen_set_changes(const ProtocolCore& c) {
    return c.impl_->persist_.seen_set_changes();
  }
  static const std::array<uint8_t, 16>& scrub_secret(const ProtocolCore& c) {
    return c.impl_->telemetry_.scrub_secret();
  }
  static size_t deferred_event_count(const ProtocolCore& c) {
    return c.impl_->events_.deferred_count();
  }
  static uint64_t deferred_events_dropped(const ProtocolCore& c) {
    return c.impl_->events_.deferred_dropped();
  }

  // The group mesh's environment over this core.
  static GroupMeshEnv& group_env(ProtocolCore& c) {
    c.impl_->groups();
    return *c.impl_->groups_->env;
  }

  // The file-transfer manager of the media component.
  static FileTransferManager& file_transfers(ProtocolCore& c) { return c.impl_->media_.files(); }
  // One inbound chunk from `sender` as the media road hands it on once its
  // message is opened, with the data purpose its first chunk may name.
  // Rejected: the chunk is not to be acknowledged.
  static MediaChunkOutcome track_inbound_chunk(ProtocolCore& c, const std::string& sender,
                                               FileChunk chunk, std::optional<DataPurpose> purpose,
                                               const MessageId& message_id = MessageId{}) {
    Message m;
    m.id = message_id;
    m.sender = sender;
    return c.impl_->media_road_.track_inbound_chunk(sender, m, std::move(chunk), std::nullopt,
                                                    std::nullopt, std::move(purpose));
  }

  // The Nostr transport's receive watermark. Only a registered
  // NostrTransport has one; anything else under the Nostr type (a host's own
  // carrier) reads as no transport (NoTransport), which stays apart from a
  // transport that has seen no event yet (NoWatermark).
  struct NostrWatermark {
    enum class Kind : uint8_t { NoTransport, NoWatermark, At };
    Kind kind = Kind::NoTransport;
    uint64_t at = 0;  // Kind::At only
    bool operator==(const NostrWatermark&) const = default;
  };
  static NostrWatermark nostr_receive_watermark(const ProtocolCore& c) {
    const auto transport = NostrComponent::transport(c.impl_->transport_manager_);
    if (!transport) return {};
    const std::optional<int64_t> mark = transport->receive_watermark();
    if (!mark) return {NostrWatermark::Kind::NoWatermark, 0};
    return {NostrWatermark::Kind::At, uint64_t(*mark)};
  }

  // What this core still holds that a later tick could turn into a frame or
  // a report to its host: empty when nothing is left to do. A line whose
  // every core answers empty, with nothing in flight between them, stays as
  // it is however long its clock runs (only housekeeping that sends nothing
  // is left), so a test may stop running it there. A core whose group mesh
  // was ever built is never called idle: its catch-up, elections and relay
  // upkeep run on timers this list does not see.
  static std::vector<std::string> pending_work(ProtocolCore& c) {
    CoreImpl& i = *c.impl_;
    std::vector<std::string> out;
    auto note = [&out](bool pending, const char* what) {
      if (pending) out.emplace_back(what);
    };
    const Outbox& outbox = i.delivery_.outbox_;
    note(!outbox.entries().empty(), "outbox entries");
    note(!outbox.chunks().empty(), "outbox chunks");
    note(outbox.unrouted_ack_count() > 0, "held acknowledgements");
    note(outbox.connection_request_count() > 0, "connection requests");
    note(i.delivery_.retries_.size() > 0, "retries");
    note(i.delivery_.acks_.size() > 0 || !i.delivery_.dropped_waits_.empty(),
         "acknowledgement waits");
    note(i.forwarder_.queue_length() > 0, "relay queue");
    note(i.custody_.store().size() > 0, "custody holds");
    note(!i.session_pending_.empty(), "messages waiting for a session");
    note(i.decrypt_queue_.size() > 0, "ciphertexts waiting for a session");
    note(!i.secure_.pending_resets().empty(), "session resets");
    note(i.sessions_.TEST_timers_pending(), "session timers");
    note(i.events_.deferred_count() > 0, "deferred events");
    note(i.media_.files().active_transfers() > 0, "file transfers");
    note(i.media_.binding_count() > 0, "media bindings");
    note(i.groups_ != nullptr, "group mesh");
    if (i.data_->layer().enabled()) {
      auto spaces = i.data_->layer().list_spaces();
      note(!spaces.ok() || !spaces->empty(), "data spaces");
    }
    return out;
  }

  // Changes the blocked set in memory only, without records or events.
  static void set_user_blocked(ProtocolCore& c, const std::string& user_id, bool blocked) {
    c.impl_->set_user_blocked(user_id, blocked);
  }
  // The encrypted road's handler of "__MLS_ENC__" payloads, as the
  // dispatcher sees it: what it opened, taken by the receive road (a release
  // replayed first, a data frame to data sync), and the plaintext's outcome.
  static DispatchOutcome handle_encrypted_message(ProtocolCore& c, const std::string& sender,
                                                  std::string_view payload, const Message& m,
                                                  std::optional<TransportType> arrival) {
    return c.impl_->receive_.take_opened(
        sender, c.impl_->secure_.handle_encrypted_message(sender, payload, m, arrival));
  }
  // One inbound chunk as the receive road hands it to the media road: a
  // release its decryption gives is replayed at once.
  static MediaChunkOutcome receive_media_chunk(ProtocolCore& c, const Message& m,
                                               TransportType arrival) {
    return c.impl_->receive_.take_chunk(m, arrival);
  }
  // A peer's key package as the dispatcher hands it on: the encrypted road
  // takes it, the data layer forgets what the announcement ends.
  static void handle_key_package(ProtocolCore& c, const std::string& sender,
                                 std::string_view payload, const ControlAdmission& admission) {
    c.impl_->receive_.take_key_package(sender, payload, admission);
  }
  // Replays the parked ciphertexts of `peer` as a usable session releases
  // them: a decrypted one reaches the host as "delayed".
  static void replay_parked(ProtocolCore& c, const std::string& peer) {
    c.impl_->receive_.replay_release(c.impl_->secure_.release_parked(peer));
  }
};

}  // namespace brenvik
