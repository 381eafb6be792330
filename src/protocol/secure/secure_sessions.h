// SecureSessions: the encrypted road of 1:1 messaging. It owns the rules
// of the road, not its tables:
//   - the outgoing encryption policy (prepare_outgoing): seal for a
//     confirmed session, queue in the session-pending queue until one is
//     confirmed, or leave plain; sealing and the wire form of a sealed
//     content; the session start a send makes;
//   - inbound session traffic: Welcomes, encrypted messages with their
//     failure scheme, confirmation probes and acknowledgements, and the
//     confirmation a successful decryption gives;
//   - the two queues' flows: messages waiting for a session (enqueue,
//     expiry, a peer's drop, the flush) and ciphertexts waiting for one
//     (parking, expiry, the replay once the session is usable);
//   - session establishment and deletion, re-key windows and re-keys, the
//     key-package exchange (our push, a peer's announcement, the table of
//     packages waiting to start a session);
//   - at MLS initialisation, the restore of both queues, of the
//     encryption-capability records and of what peers announced.
//
// REQUIRES: every collaborator handed in outlives the road (the core owns
// them all and destroys the road first). It has no thread: every call runs
// on the core's caller under the facade's lock. The MLS manager is only
// used under its read lock, one call at a time (mls_call.h); no lock is
// held across a send or an event.
//
// Owns nothing but its references and the set of its own resets that wait
// for their new session (pending_resets.h). Persists, through the persistence
// component and the protocol-state storage: the records of both queues
// (written as a message enters, deleted as it leaves), received key
// packages and peer capabilities, and the spent-reset mark of a peer and
// the pending resets in the secure storage; the session records are the session machine's.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_model/message.h"
#include "protocol/carriage/carriage.h"
#include "protocol/common/prepare_request.h"
#include "protocol/common/protocol_error.h"
#include "protocol/common/savepoint.h"
#include "protocol/common/sealed_frame_end.h"
#include "protocol/config/protocol_config.h"
#include "protocol/control/control_gate.h"
#include "protocol/control/encryption_policy.h"
#include "protocol/decrypt_queue/decryption_queue.h"
#include "protocol/decrypt_queue/session_release.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/mls_state/decrypt_error_class.h"
#include "protocol/mls_state/state_storage.h"
#include "protocol/persist/persistence.h"
#include "protocol/records/pending_message.h"
#include "protocol/secure/opened_frame.h"
#include "protocol/secure/pending_resets.h"
#include "protocol/telemetry/session_notes.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class BlockedUsers;
class Deduplicator;
class MeshNeighbors;
class MlsState;
class PeerKeyPackageRecords;
class PeerKeyPackages;
class SessionEnv;
class SessionMachine;
class SessionPendingQueue;
class TransportManager;
struct ControlAdmission;
struct EncryptedMessage;
struct WelcomeMessage;
enum class SessionReadiness : uint8_t;

// Nothing it does reaches back into the roads above it: what a frame opened
// and what a confirmation released are returned to the caller.
class SecureSessions final : public Savepoint {
 public:
  static constexpr std::string_view kSendLogTarget = "brenvik_protocol::protocol::send";
  // What the host hears when a peer probes a session this device never
  // joined.
  static constexpr std::string_view kUnjoinedSessionReason =
      "Peer has a session with this device that was never joined here: process the Welcome "
      "it created (mls_process_welcome) or let it establish a new session";
  static constexpr std::string_view kDispatchLogTarget =
      "brenvik_protocol::protocol::message_dispatch";
  static constexpr std::string_view kSecurityLogTarget = "brenvik_protocol::protocol::security";
  static constexpr std::string_view kSessionConfirmPlaintext = "__MLS_ENC_CONFIRM__";
  // A sealed file chunk's lines log under the receive road's target.
  static constexpr std::string_view kChunkLogTarget = "brenvik_protocol::protocol::receive";

  // The components the road works on. `local_user_id` is the core's own
  // field, read at each use (the MLS initialisation rebinds it).
  struct Parts {
    const ProtocolConfig& config;
    const Clock& clock;
    const std::string& local_user_id;
    MlsState& mls;
    TransportManager& transports;
    Deduplicator& deduplicator;
    EventEmitter& events;
    const BlockedUsers& blocked;
    ControlGate& control_gate;
    MeshNeighbors& mesh;
    SessionMachine& sessions;
    SessionEnv& session_env;
    PeerKeyPackages& key_packages;
    PeerKeyPackageRecords& key_package_records;
    SessionPendingQueue& session_pending;
    DecryptionQueue& decrypt_queue;
    persist::ProtocolPersistence& persist;
    // Every frame the road sends leaves through it.
    Carriage& carriage;
    // The Welcome is built and signed by it before it is kept and carried.
    MessageFactory& messages;
  };
  // Who answers what the road asks beyond its components: the plaintext
  // policy, the telemetry notes.
  struct Answers {
    EncryptionPolicy& policy;
    SessionNotes& notes;
  };
  SecureSessions(Parts parts, Answers answers);
  SecureSessions(const SecureSessions&) = delete;
  SecureSessions& operator=(const SecureSessions&) = delete;

  // ------------------------------------------------------------- sending
  // The outgoing encryption policy. Plain when encryption is off or MLS is
  // not installed (refused when encryption is required); otherwise sealed
  // for a confirmed session, or queued until one is confirmed when the
  // host asked for automatic sessions (Queued with the message id). Content
  // that, sealed, could make a frame larger than every registered transport
  // carries to the recipient is neither sealed nor queued (TooLarge).
  Result<OutgoingContent, ProtocolError> prepare_outgoing(const PrepareRequest& request);
  // A replication frame to one peer, always inside its confirmed 1:1
  // session and never in the clear: without one the frame is skipped (the
  // peer catches up through a later offer). The plaintext is kept beside
  // the sealed message (a resend seals it again; a hand-off reads its
  // custody class from it). The router carries it (OutgoingFrame::Kind::
  // Sealed): taken, it awaits its acknowledgement; refused, it stays in the
  // outbox with a retry, in the room of the library's own frames. Neither
  // raises an event: the host never asked for it. Every failure is logged;
  // the result says where the frame ended (Lost when that room was full).
  SealedFrameEnd send_sealed_frame(const std::string& peer, const std::string& frame);
  // Encrypts for the recipient's confirmed 1:1 session; `binding` (an
  // encoded SealBinding, seal_binding.h) travels as the MLS message's
  // authenticated data.
  // `position`, when given, receives where the seal sits in the session's
  // sending ratchet.
  Result<EncryptedMessage, ProtocolError> encrypt_confirmed(const std::string& recipient,
                                                            std::string_view plaintext,
                                                            ByteView binding = {},
                                                            mls::SealPosition* position = nullptr);
  // Where the next seal for `peer` would sit; none without a session or
  // without the MLS layer.
  std::optional<mls::SealPosition> seal_position(const std::string& peer);
  // Seals `plaintext` for the peer's confirmed session into an encoded
  // sealed envelope (the body of a sealed file chunk).
  Result<Bytes, ProtocolError> seal_envelope(const std::string& recipient, ByteView plaintext,
                                             ByteView binding,
                                             mls::SealPosition* position = nullptr);
  // Creates the session from the recipient's received key package and
  // hands its Welcome to the lifecycle; SessionNotReady when no package is
  // known or when the send must wait for the new session.
  Result<void, ProtocolError> start_session_for_send(const std::string& recipient);
  // Rich payloads are on and the peer announced it reads them.
  bool peer_supports_rich(const std::string& recipient) const;
  // How prepare_outgoing would carry a message to `recipient` now: sealed
  // in its confirmed session; queued behind a session not confirmed yet
  // (automatic sessions: it seals nothing and takes no outbox room until
  // its session flush); or otherwise plain (or refused), sealing nothing.
  enum class OutgoingWay : uint8_t { kPlain, kQueued, kSealed };
  OutgoingWay outgoing_way(const std::string& recipient) const;

  // ------------------------------------------- messages waiting for a session
  // Messages queued longer than their lifetime fail (MessageFailed).
  void expire_session_pending(UnixTime now);
  // Fails every message queued for `peer` with `reason`; how many.
  size_t drop_pending_messages_for_peer(const std::string& peer, std::string_view reason);

  // ------------------------------------------ ciphertexts waiting for a session
  // Parks a message that could not be decrypted yet (its record written;
  // what the queue gives up is reported as MessageDecryptionFailed).
  void queue_undecryptable(const std::string& peer, const Message& message,
                           std::optional<TransportType> via);
  // Takes what waits for `peer` out of the decryption queue for a replay
  // (entries past their lifetime are reported and dropped first; the
  // records of the rest deleted): a release that changed nothing.
  SessionRelease release_parked(const std::string& peer);
  // The tick's sweep of the decryption queue.
  void expire_pending_decrypt(MonoTime now);
  // Takes every parked message of `peer` out (records deleted); how many.
  size_t drain_pending_decrypt_for_peer(const std::string& peer);
  // A confirmation by `trigger` succeeded (`changed`: it moved the session
  // to Confirmed). Whenever the session is usable, the messages waiting for
  // it leave now and the parked ciphertexts are returned for the caller to
  // replay, whether or not this confirmation changed anything.
  SessionRelease confirmation_release(const std::string& peer, std::string_view trigger,
                                      bool changed);
  // What the confirmation still does once its release was replayed (and
  // data sync told of a changed one): see SessionRelease::Then.
  void finish_release(const SessionRelease& release);
  // start(): the waiting messages of every peer whose session is confirmed
  // (stale confirmed records cleared first) leave; the peers returned are
  // those whose parked ciphertexts wait for a replay (release_parked).
  std::vector<std::string> redrive_confirmed_sessions();

  // -------------------------------------------------------- MLS initialisation
  // The session-pending queue (budget A; a listing failure is returned),
  // then the decryption queue (budget B).
  Result<void, ProtocolError> restore_message_queues(persist::LaunchBudgets& budgets);
  // The received key packages and the peers' capability records (budget
  // C); the peers they marked v2 are noted for a rollback (the key-package
  // component is put back whole from its snapshot).
  Result<void, ProtocolError> restore_peer_announcements(
      const std::vector<std::string>& session_peers, persist::LaunchBudgets& budgets);

  // ---------------------------------------------------------------- sessions
  // Creates the session from the peer's key package and sends its Welcome;
  // none when a session already exists.
  Result<std::optional<WelcomeMessage>, ProtocolError> establish_secure_session(
      const std::string& peer);
  // What the host did by hand through the exported MLS methods.
  enum class ManualStep : uint8_t {
    // A decryption in a 1:1 session group: the peer is encryption-capable
    // and the session confirmed.
    Decrypt,
    // A Welcome joined from `peer`: the same.
    Welcome,
    // mls_create_session: the peer is encryption-capable and its session
    // recorded Pending ("manual_session_created"; a failed record is logged).
    SessionCreated,
  };
  // Settles what the machinery keeps after `step`: the release of a
  // confirmation it gave, none when nothing was confirmed.
  std::optional<SessionRelease> settle_manual(ManualStep step, const std::string& peer);
  // Deletes the 1:1 session with everything the machinery kept of it.
  Result<void, ProtocolError> mls_delete_session(const std::string& peer);

  // ----------------------------------------------------- inbound traffic
  // Each handler returns what it made of the frame and the release of a
  // confirmation it gave; the caller routes the plaintext, replays the
  // release and then calls finish_release.
  OpenedFrame handle_welcome(const std::string& sender, std::string_view payload);
  // An "__MLS_ENC__" payload: opened (text, data frame or chunk, with its
  // group), consumed, parked (Deferred) or refused. `message` is the frame
  // it came in, `arrival` its transport (none for a replay).
  OpenedFrame handle_encrypted_message(const std::string& sender, std::string_view payload,
                                       const Message& message,
                                       std::optional<TransportType> arrival);
  // The sealed envelope of a file chunk from `sender`, whose group the
  // caller checked against the sender's session: opened (Chunk, the bytes
  // in `plaintext`, with its group and the release of the confirmation a first
  // decryption gives), consumed (nothing to open), parked or held
  // (Deferred) or refused. A failure takes the same switch as an
  // "__MLS_ENC__" payload (park, re-key, refuse), worded for a chunk that
  // stalls its file. `message` is the chunk's frame, `arrival` its
  // transport (none for a replay).
  OpenedFrame open_sealed_chunk(const std::string& sender, const EncryptedMessage& sealed,
                                const Message& message, std::optional<TransportType> arrival);
  OpenedFrame handle_confirm_probe(const std::string& sender);
  OpenedFrame handle_confirm_ack(const std::string& sender);
  // An epoch desync with the peer: within the re-key window, warns the host
  // and re-keys; the session is deleted even when the re-key fails.
  void recover_session_after_epoch_desync(const std::string& peer);

  // ------------------------------------------------------------ key packages
  // Our push (the versions this device speaks), and its re-push while the
  // peer answers with no session.
  Result<void, ProtocolError> send_key_package(const std::string& peer, bool session_reset);
  void repush_key_package(const std::string& peer);
  // What the data layer forgets after a peer's announcement: nothing, what
  // it kept of the sender, or what it kept of every peer.
  enum class DataPeerReset : uint8_t { None, Peer, All };
  // Told what the data layer must forget, at the step that decides it, so
  // that its events come before those of the session set up afterwards.
  using ForgetData = std::function<void(DataPeerReset)>;
  // A peer's announcement: its capabilities (a peer that left the data layer,
  // or an overflowing data set, is forgotten there), a session reset it asks
  // for (the peer's data-layer exchanges end with its old session), the
  // package kept to start a session, the answer and the session set-up.
  void handle_key_package(const std::string& sender, std::string_view payload,
                          const ControlAdmission& admission, const ForgetData& forget_data);

  // ------------------------------------------------------------------ re-keys
  // The host's re-key: at most one per peer per 30 s (false when the window
  // has not lapsed); a failed re-key gives the window back.
  Result<bool, ProtocolError> rekey_session(const std::string& peer);
  // The tick's step for this device's resets: one still without a session
  // is offered again on its back-off (a lost or refused offer costs nothing
  // but the wait). A reset ends with the first frame of the peer that opens
  // in the new session.
  void offer_pending_resets();
  // Whether this device reset its session with the peer and has no session
  // with it yet: what the peer seals meanwhile belongs to the session it
  // dropped and never opens here.
  bool awaiting_reset(const std::string& peer);
  const PendingResets& pending_resets() const { return pending_resets_; }

 private:
  // What a decryption tells the sender's session. A first decryption
  // confirms it: the release of that confirmation, none when nothing was
  // confirmed.
  std::optional<SessionRelease> confirm_session_by_decrypt(const std::string& peer,
                                                           const std::string& group_id);
  // One decryption in the sender's 1:1 session, shared by both openers:
  // the plaintext, or the failure classified once (its row in the failure
  // switch and its telemetry kind). Unreachable when the MLS lock could not
  // be taken.
  struct SealedDecryption {
    enum class Outcome : uint8_t { Unreachable, Empty, Opened, Failed };
    Outcome outcome = Outcome::Unreachable;
    Bytes plaintext;
    std::optional<mls::MlsError> error;
    DecryptRow row{DecryptRow::Kind::NotInitialized, DecryptFailureKind::NotInitialized};
    DecryptFailureKind failure_kind = DecryptFailureKind::NotInitialized;
  };
  SealedDecryption decrypt_sealed(const std::string& sender, const EncryptedMessage& sealed);
  // Whether a desync this decryption reports re-keys the session: as the
  // host's switch says, except that a sender sealing beyond what this side
  // can ever open (sender_out_of_reach, which only a member can cause)
  // re-keys whatever the switch: without it the session would never carry
  // that sender's texts again.
  bool rekeys_on_desync(const SealedDecryption& d) const {
    return withhold_ack_on_decrypt_failure() || (d.error && d.error->sender_out_of_reach());
  }
  // A frame sealed in the session this device reset and dropped (a reset
  // waiting, and no session with the sender, or a new one in which nothing
  // of the sender opened yet and the frame fails to open): it never opens
  // here, so it is neither parked nor reported to the host; the sender's
  // resend, sealed again once its new session is confirmed, delivers it. With no session yet the
  // reset is asked for again. True when the frame was such a one (the
  // caller defers it).
  bool sealed_for_dropped_session(const std::string& sender, const SealedDecryption& d);
  // Whether the outer fields of `message` differ from those its seal binds
  // (seal_binding.h): read before the message is opened, so that refusing it
  // spends no key and the sender's true resend still opens. Logs the
  // refusal under `target`. A seal that binds nothing is not refused.
  bool seal_binding_refused(const std::string& sender, const EncryptedMessage& sealed,
                            const Message& message, std::string_view target) const;
  // A sealed chunk that failed to decrypt (Failed): the switch's step and
  // outcome, the host hearing that the file stalls.
  OpenedFrame chunk_decrypt_failed(const std::string& sender, const SealedDecryption& failure,
                                   const std::string& group_id, const Message& message,
                                   std::optional<TransportType> arrival);
  std::optional<SessionRelease> settle_manual_decrypt(const std::string& peer);
  std::optional<SessionRelease> settle_manual_welcome(const std::string& inviter);
  void settle_manual_session_created(const std::string& peer);
  // Tests seal and queue one step at a time.
  friend struct ProtocolCoreTestAccess;

  // Sealing for the recipient's confirmed 1:1 session: the required path
  // never starts a session, the optional one starts it first. Both give the
  // "__MLS_ENC__" content, or SessionNotReady while the session is not
  // confirmed.
  Result<std::string, ProtocolError> encrypt_outgoing(const std::string& recipient,
                                                      std::string_view plaintext,
                                                      ByteView binding = {},
                                                      mls::SealPosition* position = nullptr);
  Result<std::string, ProtocolError> encrypt_for_session(const std::string& recipient,
                                                         std::string_view plaintext,
                                                         ByteView binding = {},
                                                         mls::SealPosition* position = nullptr);
  // Queues the request (its record written, the evicted ones failed with
  // MessageFailed). When the recipient's Welcome has run out of retries, a
  // new message asks the peer for a new session and waits for it; a
  // message a flush takes again fails with everything queued for the
  // peer, each with MessageFailed, and the send gets the error as well.
  Result<MessageId, ProtocolError> enqueue_session_pending(const PrepareRequest& request);
  // Prepares and sends what waits for `recipient`; failures go back in
  // their order unless the peer's Welcome gave up. The error is the first
  // message's that could not leave; the others were still tried.
  Result<void, ProtocolError> flush_pending(const std::string& recipient);
  // The restore's savepoint is reached through its interface; the rest is
  // the road's own.
  // The sealed envelope for a peer that reads it, else the JSON record;
  // either behind "__MLS_ENC__".
  Result<std::string, ProtocolError> wrap_encrypted_message(const std::string& recipient,
                                                            const EncryptedMessage& message);
  // The refusal of `plaintext` (bound by `binding`) for `request`'s
  // recipient when the largest frame its seal could make is larger than
  // every registered transport carries there; none when one may carry it or
  // one bounds nothing. Judged before the seal, on what the seal could make
  // at its largest: every ciphertext byte written as wide as it can be,
  // every number of the frame and of the record at its longest. So one
  // content has one verdict, whatever the seal draws, and a refusal spends
  // nothing of the peer's session.
  std::optional<ProtocolError> too_large_to_seal(const PrepareRequest& request,
                                                 std::string_view plaintext, ByteView binding);
  // One encrypted "__MLS_ENC_CONFIRM__" to the owner of a joined session.
  void send_session_confirm(const std::string& peer);
  // The restore's savepoint: snapshot() starts noting the peers a restore
  // marks v2; rollback() forgets those marks again.
  void snapshot() override { restored_ctrl_v2_.clear(); }
  void rollback() override;
  void discard_snapshot() override { restored_ctrl_v2_.clear(); }
  // Builds, signs, records and sends the Welcome of a new session.
  Result<bool, ProtocolError> send_session_welcome(const std::string& peer,
                                                   const WelcomeMessage& welcome);
  // Puts the peer's stored key package (peer_key_packages) into the table
  // when the table has none for it; the stored record is read as it is,
  // expired or not.
  void load_peer_key_package(const std::string& peer);
  // Removes the peer's key package from the table and from storage (a
  // failed delete is ignored).
  void forget_peer_key_package(const std::string& peer);
  // Hands a peer's key package to the MLS layer, which checks it and keeps
  // it as the peer's contact package. A package outside its validity window
  // by this device's clock is reported (log and one security warning per
  // peer) and, when its window has closed, forgotten; the MLS error is
  // returned either way.
  Result<void, ProtocolError> accept_peer_key_package(const std::string& peer, ByteView package);
  // Re-key windows: true (and the next 30 s of wall clock reserved) when
  // the peer may be re-keyed now; forgetting gives a window back.
  bool rekey_allowed(const std::string& peer);
  void forget_rekey_window(const std::string& peer);
  // Re-keys the 1:1 session: pushes a key package asking the peer for a
  // fresh session, then deletes this device's copy. A failed send is
  // returned and the session stays.
  Result<void, ProtocolError> trigger_session_rekey(const std::string& peer,
                                                    std::string_view reason);
  // A new message to a peer whose Welcome ran out: the given-up session is
  // dropped (with its lifecycle) and a reset is asked of the peer, which
  // lasts like any other until the peer seals in the new session.
  void ask_again_after_expired_welcome(const std::string& peer);
  // One more offer of this device's reset to the peer (its package, marked
  // a reset); `now` counts as an offer even when nothing carried it.
  void offer_reset(const std::string& peer, MonoTime now);
  // The peer of a reset waiting for its session sent something sealed in
  // the session this device dropped: it is in reach, and still on the old
  // session, so the reset is asked for again (at most every 10 s).
  void heard_from_reset_peer(const std::string& peer);
  // Deletes the peer's MLS session and its session state when one exists;
  // failures are logged.
  void delete_stale_session(const std::string& peer);

  void emit_event(ProtocolEvent event) { events_.emit(std::move(event)); }
  void emit_or_defer_event(ProtocolEvent event) { events_.emit_or_defer(std::move(event)); }
  void emit_or_defer_event_batch(std::vector<ProtocolEvent> events) {
    events_.emit_or_defer_batch(std::move(events));
  }
  bool is_user_blocked(const std::string& user_id) const;
  bool mls_initialized() const;
  bool withhold_ack_on_decrypt_failure() const {
    return config_.switches.report_decryption_failures;
  }
  bool enforce_control_freshness() const { return config_.switches.enforce_control_freshness; }
  // The records of both queues (sealed; nothing without protocol-state
  // storage).
  void persist_pending_message(const std::string& recipient, const PendingMessage& m);
  void clear_pending_message_entry(const MessageId& id);
  void clear_pending_decrypt_entry(const MessageId& id);

  const ProtocolConfig& config_;
  const Clock& clock_;
  const std::string& local_user_id_;
  MlsState& mls_state_;
  TransportManager& transport_manager_;
  Deduplicator& deduplicator_;
  EventEmitter& events_;
  const BlockedUsers& blocked_;
  ControlGate& control_gate_;
  MeshNeighbors& mesh_;
  SessionMachine& sessions_;
  SessionEnv& session_env_;
  PeerKeyPackages& key_packages_;
  PeerKeyPackageRecords& key_package_records_;
  SessionPendingQueue& session_pending_;
  DecryptionQueue& decrypt_queue_;
  persist::ProtocolPersistence& persist_;
  EncryptionPolicy& policy_;
  SessionNotes& notes_;
  Carriage& carriage_;
  MessageFactory& messages_;
  // The slot the protocol-state storage is installed in (empty before MLS
  // initialisation): pending messages and decryptions are written there.
  const std::shared_ptr<ProtocolStateStorage>& storage_;
  // This device's resets waiting for their new session.
  PendingResets pending_resets_;
  // When each peer was last given a fresh package of ours because it still
  // announced one a lost Welcome of ours was built from: at most one per
  // peer in kFreshPackageSpacing, or each side would retire the package the
  // other had just answered with, and the pair would trade resets without
  // end.
  std::map<std::string, MonoTime> fresh_package_given_;
  static constexpr std::chrono::seconds kFreshPackageSpacing{600};
  // The peers the restore under way marked v2 (what a rollback forgets).
  std::vector<std::string> restored_ctrl_v2_;
  // While a flush runs: the ids the peer's drop reported meanwhile (a
  // re-queue that met the given-up session), so the flush reports the
  // others and none twice.
  std::vector<MessageId>* flush_reported_ = nullptr;
};

// The encrypted road as the function a carriage call that resends takes: a
// resent sealed message is prepared again like a new send. REQUIRES: `secure`
// outlives the function.
inline SealAgain seal_again_through(SecureSessions& secure) {
  return SealAgain{
      [&secure](const PrepareRequest& request) { return secure.prepare_outgoing(request); },
      [&secure](const std::string& peer) { return secure.seal_position(peer); },
      [&secure](const std::string& peer, ByteView plaintext, ByteView binding,
                mls::SealPosition* position) {
        return secure.seal_envelope(peer, plaintext, binding, position);
      }};
}

}  // namespace brenvik
