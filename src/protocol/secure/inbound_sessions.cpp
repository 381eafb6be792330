// Inbound session traffic: Welcomes (with the tie-break of two sessions made
// at once), encrypted messages with their failure scheme, the confirmation a
// successful decryption gives, and confirmation probes and acknowledgements.
#include "protocol/secure/inbound_sessions.h"
#include "message_model/address.h"
#include "message_model/message_id.h"
#include "mls/group_store.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/mls_state/mls_call.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/records/encrypted_message_json.h"
#include "protocol/records/welcome_message_json.h"
#include "protocol/reserved_markers.h"
#include "protocol/secure/seal_binding.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/sessions/session_env.h"
#include "protocol/sessions/session_machine.h"
#include "protocol/stats/decrypt_failure_kind.h"
#include "protocol/telemetry/telemetry_attachment.h"
#include "rfc9420/mls_message.h"
#include "sealed/encrypted_message.h"
#include "util/log.h"
#include "util/utf8.h"

namespace brenvik {

namespace {

using MK = mls::MlsError::Kind;

// Both texts serve one refused Welcome: handle_welcome puts this one in SecureSessionFailed and
// the longer one below in a SecurityWarning, so the host gets two events for a single declined
// invite.
constexpr std::string_view kIdentityDeclined =
    "Session invite declined: it carried an identity claim this device could not verify";
constexpr std::string_view kIdentityDeclinedWarning =
    "Session invite declined: it carried an identity claim this device could not verify, so "
    "messages in this session could not be reliably attributed";
// The whole content of the answer finish_release gives a probe: no payload follows, and
// handle_confirm_ack goes by the sender alone.
constexpr std::string_view kConfirmAckMarker = "__MLS_CONFIRM_ACK__";

// The two kinds handle_welcome treats as a refused identity rather than a failed join: they get
// the fixed declined text instead of mls_error_description, and a SecurityWarning on top of the
// failure event.
bool identity_refusal(MK k) {
  return k == MK::LeafAddressMismatch || k == MK::UnsupportedSender;
}

// The payload after "__MLS_ENC__": the JSON record when it starts with
// "{", otherwise the base64 text of a sealed envelope.
std::optional<EncryptedMessage> decode_encrypted_payload(std::string_view payload) {
  // The first byte decides the form: "{" is not in the base64 alphabet, so base64 text is never
  // taken for JSON. The empty test keeps front() off an empty view. A payload that starts with "{"
  // and does not parse is not tried as base64 afterwards.
  if (!payload.empty() && payload.front() == '{') {
    auto r = encrypted_message_from_json(payload);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  }
  auto bytes = decode_base64_payload(payload);
  if (!bytes.ok()) return std::nullopt;
  auto env = decode_sealed_envelope(*bytes);
  if (!env.ok()) return std::nullopt;
  return std::move(env).value();
}

// Both sides made a session at once and ours is kept: the peer drops its
// own, and with it the key package of ours it spent. Without a fresh one it
// could never add us to a group, since both packages went into sessions.
// True when the spent package was retired and a fresh one is owed.
bool retire_key_package_spent_on_dropped_session(const MlsState& mls, const std::string& peer) {
  auto retired =
      mls_call(mls, [&](const mls::MlsManager& m) { return m.retire_key_packages_of_peer(peer); });
  // Two results are nested: the outer one tells whether the manager could be called, the inner one
  // whether the retirement worked. The order of the tests matters, since the inner result may be
  // read only when the outer one is ok; the error logged below is picked the same way.
  if (!retired.ok() || !retired->ok()) {
    BRENVIK_LOG(LogLevel::Warn, SecureSessions::kDispatchLogTarget,
                {"message", "Could not retire the key package a dropped session spent"},
                {"peer_id", peer},
                {"error", retired.ok() ? retired->error().message() : retired.error().message()});
    // The caller sends a fresh package only on true, so after a failed retirement none goes out
    // from there.
    return false;
  }
  return true;
}

}  // namespace

// Gives a fixed sentence for an error kind, which handle_welcome passes to the host as the failure
// reason, while the error's own message goes to the log. The switch has no default, so a compiler
// that warns about unhandled enumerators points here when a kind is added; the return after it
// covers a value outside the list.
std::string_view mls_error_description(mls::MlsError::Kind k) {
  switch (k) {
    case MK::Storage:
      return "Secure storage operation failed";
    case MK::CryptoGeneration:
      return "Cryptographic key generation failed";
    case MK::CredentialCreation:
      return "MLS credential creation failed";
    case MK::KeyPackageCreation:
      return "Key package creation failed";
    case MK::InvalidKeyPackage:
      return "The peer's key package was malformed or unusable";
    case MK::KeyPackageOutsideValidityWindow:
      return "The peer's key package is not valid at this device's time";
    case MK::GroupCreation:
      return "MLS group creation failed";
    case MK::GroupNotFound:
      return "No local MLS group state for the requested conversation";
    case MK::AddMember:
      return "Adding a member to the MLS group failed";
    case MK::RemoveMember:
      return "Removing a member from the MLS group failed";
    case MK::Encryption:
      return "MLS encryption failed";
    case MK::Decryption:
      return "MLS decryption failed";
    case MK::SessionDesync:
      return "The session is out of sync with the peer's epoch (recoverable by re-keying)";
    case MK::WelcomeProcessing:
      return "The Welcome message could not be processed";
    case MK::Serialization:
      return "Serialization failed";
    case MK::Deserialization:
      return "Deserialization failed";
    case MK::NotInitialized:
      return "MLS is not initialized on this device";
    case MK::NoKeyPackage:
      return "No key package is available for the peer";
    case MK::SessionNotFound:
      return "No local MLS session with the peer";
    case MK::CommitNotAuthorized:
      return "A membership commit was refused: its committer is not an admin of this group";
    case MK::InvalidMessage:
      return "The MLS message was malformed";
    case MK::UserNotInGroup:
      return "The user is not a member of this group";
    case MK::MlsLibrary:
      return "The MLS library reported an error";
    case MK::Signing:
      return "Signing failed";
    case MK::VerificationFailed:
      return "Signature verification failed";
    case MK::InvalidPublicKey:
      return "The public key was malformed";
    case MK::IdentityAddressMismatch:
      return "The stored identity key does not derive to this device's own address";
    case MK::InvalidGroupId:
      return "The group id failed validation";
    case MK::InvalidUserId:
      return "The user id failed validation";
    case MK::CredentialIdentityMismatch:
      return "A key package's credential names a different identity than the one it was claimed "
             "for";
    case MK::KeyPackageAddressMismatch:
      return "A key package's signature key does not derive to the address it claims";
    case MK::LeafAddressMismatch:
      return "A ratchet-tree leaf carries an identity its own signature key does not derive to";
    case MK::UnsupportedSender:
      return "The message was authenticated to a sender role this SDK does not accept";
    case MK::SenderIdentityMismatch:
      return "The MLS-authenticated sender does not match the sender the transport attributed "
             "the message to";
    case MK::SessionIdentityMismatch:
      return "The envelope names a session slot that is not the one shared with the claimed "
             "sender";
    case MK::WelcomeIdentityMismatch:
      return "The Welcome names a session slot that is not the one shared with its inviter";
    case MK::ReservedSessionNamespace:
      return "A group Welcome targeted the reserved 1:1 session namespace";
    case MK::WelcomeGroupIdMismatch:
      return "The Welcome's embedded group id does not match the slot it was delivered under";
  }
  return "The MLS library reported an error";
}

// Winning means giving way: on true handle_welcome replaces the local session with the remote
// Welcome. For two different ids the devices get opposite answers, so one adopts and the other
// keeps. If the ids compare as "b" and "a", device b adopts the session of a, and a keeps its own.
// The text comparison is used when either id does not parse, so that both ids are compared in the
// same form. Equal ids give false.
bool local_id_wins_tiebreak(std::string_view local, std::string_view remote) {
  auto a = parse_address(local);
  auto b = parse_address(remote);
  if (a.ok() && b.ok()) return a->bytes > b->bytes;
  return local > remote;
}

// ------------------------------------------------------------------ Welcome

OpenedFrame SecureSessions::handle_welcome(const std::string& sender, std::string_view payload) {
  // Works in three stages: check the Welcome, choose one branch under the manager's lock, then
  // store, send and report with the lock released. An unreadable Welcome is dropped here with no
  // event, before it can mark the peer as capable of encryption.
  auto parsed = welcome_message_from_json(payload);
  if (!parsed.ok()) return OpenedFrame::consumed();
  const WelcomeMessage& welcome = *parsed;
  // The session lookup, the tie-break and the confirmation below all go by the sender, while the
  // join is given the Welcome itself. Without this check a Welcome naming a third party as inviter
  // would be handled as the sender's session.
  if (welcome.inviter_id != sender) {
    BRENVIK_LOG(
        LogLevel::Error, kDispatchLogTarget,
        {"message", "SECURITY: Welcome inviter_id does not match transport sender, dropping"},
        {"sender", sender}, {"inviter_id", welcome.inviter_id});
    return OpenedFrame::consumed();
  }
  const std::string group_id = welcome.group_id.str();
  const bool is_session = mls::is_session_group_id(group_id);
  BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget, {"message", "Received welcome message"},
              {"sender", sender}, {"group_id", group_id});
  emit_event(event::ConvergenceDiag{"welcome_received", sender,
                                    std::string("is_session=") + (is_session ? "true" : "false")});

  // What the locked part decides, for use after it. When the manager is reached, exactly one of
  // joined, converged, owner_keep and reason ends up set; identity_declined comes only together
  // with reason. If the lock is refused, all of them keep these starting values.
  bool mls_reached = false, had = false, joined = false, converged = false, owner_keep = false,
       identity_declined = false;
  std::optional<std::string> reason;
  {
    {
      // The lease ends with this if, so the storage writes, sends and most events of this method
      // run without the manager's lock. A refused lease leaves mls_reached false, which makes the
      // method return deferred at its end.
      if (auto lease = lock_mls_manager(mls_state_); lease.ok()) {
        mls_reached = true;
        const mls::MlsManager& m = **lease;
        auto h = m.has_session(sender);
        // A lookup that fails counts as no session: the Welcome then goes to a plain join, not
        // into the tie-break, which would replace or keep a session nobody has seen.
        had = h.ok() && *h;
        if (!had) {
          auto r = m.join_session(welcome);
          if (r.ok()) {
            BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget,
                        {"message", "Joined MLS session via Welcome"}, {"sender", sender});
            joined = true;
          } else {
            BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                        {"message", "Failed to join MLS session"}, {"sender", sender},
                        {"error", r.error().message()});
            identity_declined = identity_refusal(r.error().kind());
            reason = identity_declined ? std::string(kIdentityDeclined)
                                       : std::string(mls_error_description(r.error().kind()));
          }
        } else if (local_id_wins_tiebreak(local_user_id_, sender)) {
          // Both sides hold a session and this side gives way. The peer, running the same
          // comparison with the ids swapped, does not win it and so does not take this branch,
          // which is what brings both devices into the peer's session.
          BRENVIK_LOG(
              LogLevel::Info, kDispatchLogTarget,
              {"message", "Welcome-wins tiebreaker: adopting remote Welcome (local > remote)"},
              {"sender", sender}, {"local_id", local_user_id_});
          auto r = m.accept_session_welcome(welcome);
          if (r.ok()) {
            BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget,
                        {"message", "Replaced session with remote Welcome"}, {"sender", sender});
            joined = true;
          } else if (identity_refusal(r.error().kind())) {
            // Tested before the session lookup below: a session was there when this branch began,
            // and if it still is, the refusal would be taken for a duplicate Welcome, answered
            // with a confirmation, and the host would hear nothing of it.
            BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                        {"message", "Refused a Welcome carrying an unprovable identity"},
                        {"sender", sender}, {"error", r.error().message()});
            reason = std::string(kIdentityDeclined);
            identity_declined = true;
          } else {
            // A failed replacement is no failure when a session is still in place. The second copy
            // of an adopted Welcome, for example, finds had true, is not accepted again and ends
            // here as converged, so the peer gets the confirmation once more and the host sees no
            // error.
            auto again = m.has_session(sender);
            if (again.ok() && *again) {
              BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                          {"message", "Duplicate Welcome after adopt; already converged, ignoring"},
                          {"sender", sender}, {"error", r.error().message()});
              converged = true;
            } else {
              BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                          {"message", "Failed to replace session"}, {"sender", sender},
                          {"error", r.error().message()});
              reason = std::string(mls_error_description(r.error().kind()));
            }
          }
        } else if (sessions_.lifecycle(sender) == nullptr || sessions_.is_confirmed(sender)) {
          // Reached with a session and a tie-break not won. Having no lifecycle record, or a
          // confirmed session, means there is no contest left to settle, so the session is kept
          // and the Welcome is only answered with a confirmation.
          BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                      {"message",
                       "Welcome retransmit for an already-adopted/converged session; re-sending "
                       "encrypted confirm"},
                      {"sender", sender}, {"local_id", local_user_id_});
          converged = true;
        } else {
          // The local session is still unconfirmed, so two sessions compete and ours stays. The
          // Welcome is not joined and confirms nothing here: the branch sets only owner_keep, and
          // the gate is recorded after the lock is released.
          BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget,
                      {"message",
                       "Welcome-wins tiebreaker: keeping local session (local < remote); awaiting "
                       "group-aware decrypt before confirming our Welcome"},
                      {"sender", sender}, {"local_id", local_user_id_});
          owner_keep = true;
        }
      }
    }
  }
  // Runs whatever the branch was, also after a failed join or with no MLS layer: the Welcome
  // itself shows that the peer uses encryption.
  policy_.mark_encryption_capable(sender);
  // The gate makes this step happen once: when the peer's Welcome comes three times, the first
  // copy sets the gate and retires the spent package, and the later ones find the gate and skip
  // the block. A gate that could not be stored is logged, and the package exchange still goes on.
  if (owner_keep && !sessions_.in_both_create_gate(sender)) {
    if (auto r = sessions_.put_both_create_gate(sender); !r.ok())
      BRENVIK_LOG(LogLevel::Warn, SessionMachine::kStorageLogTarget,
                  {"message", "Failed to persist both-create owner gate"}, {"peer_id", sender},
                  {"error", r.error().message()});
    // The retirement comes first and the && ties the send to it: a fresh package leaves only when
    // the spent one was really retired.
    if (config_.encryption.enabled &&
        retire_key_package_spent_on_dropped_session(mls_state_, sender)) {
      if (auto r = send_key_package(sender, false); !r.ok())
        BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                    {"message", "Key package send deferred (will retry on next discovery)"},
                    {"peer_id", sender}, {"error", r.error().message()});
    }
  }
  // The order does not decide between flags, since no two of them are set together. "no_mls" is
  // left for the case where the manager was not reached and none was set.
  const std::string_view label = joined       ? "adopted"
                                 : owner_keep ? "owner_keep"
                                 : converged  ? "resend_confirm"
                                 : reason     ? "join_failed"
                                              : "no_mls";
  // A kept local session reports "had_existing=true branch=owner_keep err_present=false"; a first
  // join that fails reports "had_existing=false branch=join_failed err_present=true".
  emit_event(event::ConvergenceDiag{"welcome_branch", sender,
                                    std::string("had_existing=") + (had ? "true" : "false") +
                                        " branch=" + std::string(label) +
                                        " err_present=" + (reason ? "true" : "false")});

  OpenedFrame opened = OpenedFrame::consumed();
  if (joined) {
    // The join has already changed the MLS state; this records the session as confirmed, which
    // confirmation_release checks before it flushes waiting messages and hands back parked ones.
    auto confirmed = sessions_.confirm_session(sender, trigger::kWelcomeReceived);
    if (confirmed.ok()) {
      // The value is true only when this call changed the state, so a session that was already
      // confirmed is not noted as ready a second time.
      if (*confirmed) notes_.note_session_ready(sender, group_id, kTelemetryContextWelcome);
      // The key package, the confirmation and the announcement follow the
      // replay (finish_release).
      opened.release = confirmation_release(sender, trigger::kWelcomeReceived, *confirmed);
      // confirmation_release builds a new release with the peer, the trigger, the change and the
      // parked messages. The follow-up and the group are set after it, because finish_release
      // reads them once the replay is over.
      opened.release->then = SessionRelease::Then::WelcomeJoined;
      opened.release->group_id = group_id;
      opened.release->session_group = is_session;
    } else {
      BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                  {"message", "Failed to persist session confirmation after Welcome"},
                  {"sender", sender}, {"error", confirmed.error().message()});
      // The MLS session stays joined though its confirmation was not stored. With no release,
      // nothing parked is replayed from here and finish_release has no package, confirmation or
      // announcement to send; the Welcome still counts as consumed.
      emit_event(event::SecureSessionFailed{sender, "Failed to persist session confirmation"});
    }
  } else if (reason) {
    emit_event(event::SecureSessionFailed{sender, *reason});
  }
  // Follows the SecureSessionFailed event sent just above: that one tells the host there is no
  // session from this Welcome, this one tells why it matters.
  if (identity_declined)
    emit_event(event::SecurityWarning{sender, SecurityWarningReason::GroupLeafIdentityUnproven,
                                      std::string(kIdentityDeclinedWarning)});
  // A joined session sends its confirmation from finish_release, after the replay. The converged
  // branch has no release to wait for, so it answers at once; a Welcome for a group that is not a
  // 1:1 session is not answered.
  if (converged && is_session && config_.encryption.enabled) send_session_confirm(sender);
  // A Welcome that meets no MLS layer is not acknowledged: the owner's
  // retry delivers it once MLS is up, instead of the session being lost.
  if (!mls_reached) return OpenedFrame::deferred();
  return opened;
}

// ------------------------------------------------------ encrypted messages

OpenedFrame SecureSessions::handle_encrypted_message(const std::string& sender,
                                                     std::string_view payload,
                                                     const Message& message,
                                                     std::optional<TransportType> arrival) {
  // Opens one message in stages: decode, check the seal's binding, decrypt, then either fill an
  // OpenedFrame or turn the failure into notes, an event and at most one recovery step. Plaintext
  // and parked messages are handed back to the caller and not delivered here. Deferred and
  // rejected both leave the message unacknowledged.
  const std::string id_text = display_message_id(message.id);
  std::optional<EncryptedMessage> enc = decode_encrypted_payload(payload);
  if (!enc) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget, {"message", "Invalid encrypted payload"},
                {"sender", sender});
    // Not acknowledged (see decrypt_failure_action): the sender's resend
    // brings the intact copy.
    emit_event(event::MessageDecryptionFailed{
        id_text, sender, DecryptionFailureCode::InvalidPayload,
        "Invalid encrypted payload; not acknowledged, so the sender's resend can "
        "still deliver it"});
    return OpenedFrame::deferred();
  }
  // The binding is checked before decrypt_sealed because opening spends the message's key. An
  // altered copy opened first would use up the key that the true copy of the same ciphertext
  // needs.
  const std::string group_id = enc->group_id.str();
  // Not acknowledged: the acknowledgement of an altered id means nothing to
  // the sender, whose resend under the true id is then delivered, once.
  if (seal_binding_refused(sender, *enc, message, kDispatchLogTarget))
    return OpenedFrame::rejected();

  // Adds NotText to what decrypt_sealed reports, since valid decryption does not yet make valid
  // text. NoManager is the starting value because the Unreachable case below changes nothing.
  enum class Outcome { Empty, NotText, Text, Failed, NoManager };
  Outcome outcome = Outcome::NoManager;
  std::string text;
  const SealedDecryption d = decrypt_sealed(sender, *enc);
  // Stands before the notes, events and parking, so that a leftover of a session this device reset
  // is neither reported to the host as a failure nor put in the queue.
  if (sealed_for_dropped_session(sender, d)) return OpenedFrame::deferred();
  // Asked once and used twice, for the log line and for decrypt_failure_action, so that the log
  // says "re-keying" exactly when the action was chosen on that ground.
  const bool withhold = rekeys_on_desync(d);
  const DecryptRow row = d.row;
  const DecryptFailureKind failure_kind = d.failure_kind;
  switch (d.outcome) {
    case SealedDecryption::Outcome::Unreachable:
      break;
    case SealedDecryption::Outcome::Empty:
      outcome = Outcome::Empty;
      break;
    case SealedDecryption::Outcome::Opened:
      text.assign(reinterpret_cast<const char*>(d.plaintext.data()), d.plaintext.size());
      // The bytes become text only after this check, for whatever content type the message has.
      // Sealed chunks that come through open_sealed_chunk skip it, since a chunk may hold any
      // bytes.
      if (!is_valid_utf8(text)) {
        BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                    {"message", "Decrypted payload is not valid UTF-8, rejecting"},
                    {"sender", sender});
        outcome = Outcome::NotText;
      } else {
        BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                    {"message", "Decrypted message successfully"}, {"sender", sender});
        outcome = Outcome::Text;
      }
      break;
    case SealedDecryption::Outcome::Failed: {
      outcome = Outcome::Failed;
      // decrypt_sealed fills the error only together with the Failed outcome, so it may be
      // dereferenced in this case and not in the others.
      const mls::MlsError& e = *d.error;
      // This switch chooses the log line and nothing else. What is done with the message comes
      // from decrypt_failure_action further down, so a new row kind needs a place in both.
      switch (row.kind) {
        case DecryptRow::Kind::IdentityRefusal:
          if (e.kind() == MK::SenderIdentityMismatch)
            BRENVIK_LOG(LogLevel::Error, kDispatchLogTarget,
                        {"message",
                         "SECURITY: wire sender does not match MLS-authenticated sender, "
                         "rejecting message"},
                        {"sender", sender}, {"claimed", e.text()}, {"authenticated", e.second()});
          else
            BRENVIK_LOG(LogLevel::Error, kDispatchLogTarget,
                        {"message",
                         "SECURITY: group leaf does not prove the identity it claims, "
                         "rejecting message"},
                        {"sender", sender}, {"error", e.message()});
          break;
        case DecryptRow::Kind::SlotRefusal:
          BRENVIK_LOG(LogLevel::Error, kDispatchLogTarget,
                      {"message",
                       "SECURITY: encrypted envelope names a group that is not the claimed "
                       "sender's session, rejecting"},
                      {"sender", sender}, {"expected", e.text()}, {"found", e.second()});
          break;
        case DecryptRow::Kind::NotReady:
          BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget,
                      {"message", "Encrypted message received before session ready, queuing"},
                      {"sender", sender}, {"error_code", "GROUP_NOT_FOUND"});
          BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                      {"message", "Queued encrypted message due to session state classification"},
                      {"sender", sender}, {"error", e.message()},
                      {"error_code", "GROUP_NOT_FOUND"});
          break;
        case DecryptRow::Kind::NotInitialized:
          BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                      {"message", "MLS decrypt attempted before initialization"},
                      {"sender", sender}, {"error", e.message()},
                      {"error_code", "NOT_INITIALIZED"});
          break;
        case DecryptRow::Kind::Desync:
          if (withhold)
            BRENVIK_LOG(
                LogLevel::Warn, kDispatchLogTarget,
                {"message", "Encrypted message failed to decrypt due to epoch desync, re-keying"},
                {"sender", sender}, {"error_code", "SESSION_DESYNC"});
          else
            BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                        {"message", "Failed to decrypt message"}, {"sender", sender},
                        {"error", e.message()}, {"error_code", "SESSION_DESYNC"});
          break;
        case DecryptRow::Kind::Crypto:
          BRENVIK_LOG(
              LogLevel::Warn, kDispatchLogTarget,
              {"message", "Failed to decrypt message; withholding ACK so the sender can resend"},
              {"sender", sender}, {"error", e.message()}, {"error_code", "CRYPTO_FAILURE"});
          break;
        case DecryptRow::Kind::Other:
          BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget, {"message", "Failed to decrypt message"},
                      {"sender", sender}, {"error", e.message()}, {"error_code", "UNKNOWN"});
          break;
      }
      break;
    }
  }

  auto failed = [&](DecryptionFailureCode code, std::string reason) {
    emit_event(event::MessageDecryptionFailed{id_text, sender, code, std::move(reason)});
  };
  switch (outcome) {
    case Outcome::Empty:
      // A commit or proposal of the session: processed, nothing to deliver.
      BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                  {"message", "Session handshake message processed (no application content)"},
                  {"sender", sender});
      // No release is made: a handshake message alone does not confirm the session here, in
      // contrast to the Text case.
      return OpenedFrame::consumed();
    case Outcome::NotText:
      failed(DecryptionFailureCode::InvalidPayload, "Decrypted payload is not valid UTF-8");
      // Consumed and thus not asked for again: the message opened correctly, and another copy of
      // the same content would fail the same check.
      return OpenedFrame::consumed();
    case Outcome::NoManager:
      notes_.note_decryption_failed(sender, group_id, DecryptFailureKind::NotInitialized);
      // Not acknowledged: the sender's retry delivers it once MLS is up.
      failed(DecryptionFailureCode::NotInitialized,
             "Failed to decrypt MLS message (not initialized)");
      return OpenedFrame::deferred();
    // The one case that leaves this switch without returning; the code after it may therefore rely
    // on a failed decryption with its row and failure kind filled.
    case Outcome::Failed:
      break;
    case Outcome::Text: {
      // The whole text must match, so a message that merely begins with the confirmation's text
      // goes on to the checks below and is delivered.
      const bool is_confirm = text == kSessionConfirmPlaintext;
      emit_event(event::ConvergenceDiag{
          "decrypt_success", sender, std::string("is_confirm=") + (is_confirm ? "true" : "false")});
      OpenedFrame opened = OpenedFrame::consumed();
      opened.group_id = group_id;
      if (is_confirm) {
        // The confirmation itself: nothing to deliver.
      } else if (text.starts_with(kDataMarker)) {
        // Replicated-data frames belong to data sync and are never
        // delivered as text.
        opened.kind = OpenedFrame::Kind::DataFrame;
        // The marker is removed before hand-over: "__DATA_V1__abc" gives the plaintext "abc". What
        // follows it is not examined here.
        opened.plaintext = text.substr(kDataMarker.size());
      } else {
        opened.kind = message.content_type == ContentType::FileChunk ? OpenedFrame::Kind::Chunk
                                                                     : OpenedFrame::Kind::Text;
        opened.plaintext = std::move(text);
      }
      // Runs for the confirmation, data frames and text alike, and also on a confirmed session,
      // where it still releases what is waiting. The result is empty when the confirmation is not
      // permitted yet or could not be stored; the plaintext is delivered in either case.
      opened.release = confirm_session_by_decrypt(sender, group_id);
      return opened;
    }
  }

  // Telemetry notes, made once the MLS lock is released: a missing session
  // for a parked message, a failed decryption for every row that reports
  // one to the host; refusals and a desync being recovered make none.
  const DecryptFailureAction action = decrypt_failure_action(row, withhold);
  // A row without a code makes neither the failure note here nor the event below. Parking is
  // tested first, so a parked message is noted as a missing session and not as a failed
  // decryption.
  if (action.step == DecryptFailureAction::Step::Park)
    notes_.note_session_missing(sender, group_id, false);
  else if (action.code)
    notes_.note_decryption_failed(sender, group_id, failure_kind);
  if (action.code) failed(*action.code, action.reason);
  switch (action.step) {
    case DecryptFailureAction::Step::None:
      break;
    case DecryptFailureAction::Step::SlotWarning:
      emit_event(event::SecurityWarning{
          sender, SecurityWarningReason::SessionSenderGroupMismatch,
          "Encrypted envelope MLS group does not match the claimed sender's session"});
      break;
    case DecryptFailureAction::Step::Park:
      // The message is parked still sealed, together with the transport it came by, so that a
      // later release can send it through the receive road again. Parking can itself push out
      // older messages, which queue_undecryptable reports.
      queue_undecryptable(sender, message, arrival);
      break;
    case DecryptFailureAction::Step::Rekey:
      recover_session_after_epoch_desync(sender);
      break;
  }
  // The step and the outcome are separate values of the action: the recovery above has already run
  // when the acknowledgement is decided here. The three kinds without a return of their own end as
  // consumed.
  switch (action.outcome) {
    case DispatchOutcome::Kind::Rejected:
      return OpenedFrame::rejected();
    case DispatchOutcome::Kind::Deferred:
      return OpenedFrame::deferred();
    case DispatchOutcome::Kind::NotInternal:
    case DispatchOutcome::Kind::Consumed:
    case DispatchOutcome::Kind::Decrypted:
      break;
  }
  return OpenedFrame::consumed();
}

// True when a pending reset of the peer's session explains the failure; both callers then answer
// deferred with no event, no note and no parking. It has to run after decrypt_sealed, which ends
// the pending reset as soon as something of the peer opens, and from then on failures are handled
// as ordinary ones.
bool SecureSessions::sealed_for_dropped_session(const std::string& sender,
                                                const SealedDecryption& d) {
  if (d.outcome != SealedDecryption::Outcome::Failed || !pending_resets_.contains(sender))
    return false;
  // Two signs count: no session at all, or a session in which the ciphertext is invalid. Other
  // failures, such as an identity refusal or a desync, are not excused by a reset and go on to
  // their normal handling.
  const bool no_session = d.row.kind == DecryptRow::Kind::NotReady;
  // With the new session made (the peer's Welcome came) and nothing of the
  // peer opened in it yet, a copy the peer sealed before the reset reached
  // it has the same slot and fails to open like a damaged one.
  const bool before_the_new_session = d.row.kind == DecryptRow::Kind::Crypto &&
                                      d.failure_kind == DecryptFailureKind::InvalidCiphertext;
  if (!no_session && !before_the_new_session) return false;
  // Without a session the pending reset is not enough, awaiting_reset must agree as well. If it
  // does not, the message is handled like one that arrived before its session.
  if (no_session && !awaiting_reset(sender)) return false;
  BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
              {"message",
               "Sealed in the session this device reset; not kept, the sender's resend in the new "
               "session delivers it"},
              {"sender", sender});
  // Reported only while there is no session; a stale copy that meets the new session is dropped
  // without this step.
  if (no_session) heard_from_reset_peer(sender);
  return true;
}

// Compares the message's outer fields with those its seal names, without decrypting. Only a
// definite mismatch refuses: when the authenticated data cannot be read, or the check gives
// another result, the message goes on and decryption decides.
bool SecureSessions::seal_binding_refused(const std::string& sender, const EncryptedMessage& sealed,
                                          const Message& message, std::string_view target) const {
  // MLS carries a private message's authenticated data in the clear and covers it with the
  // encryption's integrity check. The value read here is therefore not proven yet; one that was
  // changed along the way makes the later decryption fail.
  const std::optional<ByteView> aad = rfc9420::peek_private_authenticated_data(sealed.ciphertext);
  if (!aad || check_seal_binding(*aad, message) != SealBindingCheck::Mismatch) return false;
  BRENVIK_LOG(LogLevel::Error, target,
              {"message",
               "SECURITY: sealed message's outer fields differ from those its seal binds, "
               "rejecting"},
              {"sender", sender}, {"message_id", display_message_id(message.id)});
  return true;
}

SecureSessions::SealedDecryption SecureSessions::decrypt_sealed(const std::string& sender,
                                                                const EncryptedMessage& sealed) {
  SealedDecryption d;
  // Held until the method returns, also while a pending reset is ended, and released before the
  // callers confirm, park or re-key. Without a lease the result goes back untouched, which the
  // callers treat as Unreachable.
  auto lease = lock_mls_manager(mls_state_);
  if (!lease.ok()) return d;
  // The key step this spends lands once the pass kept what it brought.
  const HeldMlsWrites::Opening opening = mls_state_.opening();
  auto r = (*lease)->decrypt(sealed, sender);
  if (r.ok()) {
    // The peer seals in the session made from this device's reset: the
    // reset is done, and what fails to open from now on is no copy of the
    // dropped session.
    if (pending_resets_.contains(sender)) {
      pending_resets_.end(mls_state_.mls_storage().get(), sender);
      BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                  {"message", "Session reset done: the peer seals in the new session"},
                  {"sender", sender});
    }
    // Success holds an optional: an empty one is a handshake message that was processed and
    // carries no content, which is different from a failure and from an empty plaintext.
    if (!*r) {
      d.outcome = SealedDecryption::Outcome::Empty;
    } else {
      d.outcome = SealedDecryption::Outcome::Opened;
      d.plaintext = std::move(**r);
    }
    return d;
  }
  d.outcome = SealedDecryption::Outcome::Failed;
  // The row and the failure kind are read before the error is moved into the result two lines
  // down; in the other order they would be taken from a moved-from error.
  d.row = classify_decrypt_error(r.error().kind());
  d.failure_kind = decrypt_failure_kind(r.error());
  d.error = std::move(r).error();
  return d;
}

// ----------------------------------------------------- sealed file chunks

OpenedFrame SecureSessions::open_sealed_chunk(const std::string& sender,
                                              const EncryptedMessage& sealed, const Message& m,
                                              std::optional<TransportType> arrival) {
  // The chunk counterpart of handle_encrypted_message, for an envelope that is already decoded. It
  // shares the binding check, the decryption and the reset check, and differs in its answers: an
  // unread chunk must stay unacknowledged.
  const std::string group_id = sealed.group_id.str();
  if (seal_binding_refused(sender, sealed, m, kChunkLogTarget)) return OpenedFrame::rejected();
  // Asked before decrypt_sealed so that missing MLS gets its own note and log line. A result of
  // Unreachable after this point is reported as a lock failure.
  if (!mls_state_.has_manager()) {
    // Not acknowledged: an acknowledged chunk counts as delivered, so its
    // sender would report the file sent while this device never read it.
    // Unacknowledged, the sender's resend delivers it once MLS is up, or
    // its transfer ends in a failure its host hears of.
    BRENVIK_LOG(LogLevel::Warn, kChunkLogTarget,
                {"message", "Encrypted media chunk received but MLS is not initialized, dropping"},
                {"sender", sender});
    notes_.note_decryption_failed(sender, group_id, DecryptFailureKind::NotInitialized);
    return OpenedFrame::deferred();
  }
  SealedDecryption d = decrypt_sealed(sender, sealed);
  if (sealed_for_dropped_session(sender, d)) return OpenedFrame::deferred();
  switch (d.outcome) {
    case SealedDecryption::Outcome::Unreachable:
      // Not acknowledged, for the same reason: the chunk was not read.
      BRENVIK_LOG(LogLevel::Error, kChunkLogTarget,
                  {"message", "MLS lock poisoned while decrypting media chunk"});
      return OpenedFrame::deferred();
    case SealedDecryption::Outcome::Empty:
      BRENVIK_LOG(LogLevel::Warn, kChunkLogTarget,
                  {"message", "Media chunk decryption returned empty, dropping"},
                  {"sender", sender});
      // The frame opened and held no chunk, so there is nothing a resend could bring; it is
      // consumed without a note or an event.
      return OpenedFrame::consumed();
    case SealedDecryption::Outcome::Failed:
      return chunk_decrypt_failed(sender, d, group_id, m, arrival);
    case SealedDecryption::Outcome::Opened:
      break;
  }
  OpenedFrame opened = OpenedFrame::consumed();
  opened.kind = OpenedFrame::Kind::Chunk;
  opened.group_id = group_id;
  // The string serves as a byte container: giving the length keeps zero bytes inside the chunk,
  // which a copy as a C string would cut off at the first one.
  opened.plaintext.assign(reinterpret_cast<const char*>(d.plaintext.data()), d.plaintext.size());
  // A transfer brings many chunks, so on a confirmed session the flush and the queue check are
  // skipped. Text messages run them each time.
  if (!sessions_.is_confirmed(sender))
    opened.release = confirm_session_by_decrypt(sender, group_id);
  return opened;
}

OpenedFrame SecureSessions::chunk_decrypt_failed(const std::string& sender,
                                                 const SealedDecryption& failure,
                                                 const std::string& group_id, const Message& m,
                                                 std::optional<TransportType> arrival) {
  // The caller must pass a result whose outcome is Failed, since no other one holds an error to
  // dereference.
  const mls::MlsError& e = *failure.error;
  const DecryptFailureKind kind = failure.failure_kind;
  const std::string kind_name(decrypt_failure_kind_name(kind));
  // The same table as for text messages, so parking and re-keying follow the same rows; the
  // acknowledgement and the event's text are decided here.
  const DecryptFailureAction action =
      decrypt_failure_action(failure.row, rekeys_on_desync(failure));
  switch (action.step) {
    case DecryptFailureAction::Step::Park:
      BRENVIK_LOG(LogLevel::Info, kChunkLogTarget,
                  {"message", "Encrypted media chunk received before session ready, queuing"},
                  {"sender", sender}, {"error_code", "GROUP_NOT_FOUND"});
      notes_.note_session_missing(sender, group_id, false);
      queue_undecryptable(sender, m, arrival);
      // Deferred although the chunk is parked: an acknowledged chunk counts as delivered, and a
      // parked one can still be evicted before its session comes. The sender's resend covers that
      // case.
      return OpenedFrame::deferred();
    case DecryptFailureAction::Step::Rekey:
      // Held, not lost: the re-keyed session lets the sender's resend
      // through.
      BRENVIK_LOG(
          LogLevel::Warn, kChunkLogTarget,
          {"message", "Encrypted media chunk failed to decrypt due to epoch desync, re-keying"},
          {"sender", sender}, {"error_code", "SESSION_DESYNC"});
      recover_session_after_epoch_desync(sender);
      // No failure event and no failed-decryption note are made on this path.
      return OpenedFrame::deferred();
    case DecryptFailureAction::Step::None:
    case DecryptFailureAction::Step::SlotWarning:
      break;
  }
  // A refusal of the sender or its slot: the chunk's own group was checked
  // by the caller, so no slot warning is raised for it here.
  if (action.outcome == DispatchOutcome::Kind::Rejected) {
    // A refusal is logged and goes back as rejected; it makes no failure note and no decryption
    // event, unlike the failures below.
    BRENVIK_LOG(LogLevel::Error, kChunkLogTarget,
                {"message",
                 "SECURITY: encrypted media chunk failed its sender/session identity check, "
                 "rejecting"},
                {"sender", sender}, {"error", e.message()});
    return OpenedFrame::rejected();
  }
  // Not acknowledged whatever the switch says: the sender's resend can
  // still bring the intact chunk, or its retry limit ends the transfer with
  // a failure its host hears of.
  BRENVIK_LOG(
      LogLevel::Warn, kChunkLogTarget,
      {"message", "Failed to decrypt media chunk; withholding ACK so the transfer can be resent"},
      {"sender", sender}, {"error", e.message()}, {"error_code", kind_name});
  notes_.note_decryption_failed(sender, group_id, kind);
  // The host must hear of each chunk that ends here, also when the table gives no code for the
  // row; the code is then derived from the failure kind.
  emit_event(event::MessageDecryptionFailed{
      display_message_id(m.id), m.sender, action.code.value_or(decrypt_failure_code(kind)),
      "encrypted media chunk failed to decrypt (" + kind_name +
          "); its file transfer is stalled until the sender resends"});
  return OpenedFrame::deferred();
}

// Gives nothing when the trigger is not permitted or the confirmation could not be stored, a plain
// release when the session was already confirmed, and a release with an announcement when this
// call confirmed it. The callers deliver the opened message in all three cases.
std::optional<SessionRelease> SecureSessions::confirm_session_by_decrypt(
    const std::string& peer, const std::string& group_id) {
  // Stops a decryption from confirming a session whose Welcome was not yet tried. Nothing is
  // drained on this path, so parked messages stay in the queue for a later release.
  if (!sessions_.confirmation_trigger_permitted(peer, trigger::kDecryptSuccess)) {
    BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                {"message",
                 "Skipping decrypt-based confirmation until welcome send is at least "
                 "attempted"},
                {"sender", peer});
    return std::nullopt;
  }
  auto changed = sessions_.confirm_session(peer, trigger::kDecryptSuccess);
  if (!changed.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Failed to persist session confirmation after decrypt"},
                {"sender", peer}, {"error", changed.error().message()});
    // The messages waiting for the session stay where they are; the next message that opens tries
    // the confirmation again.
    return std::nullopt;
  }
  if (!*changed) {
    // Already confirmed: what still waits (restored, or queued while the
    // cache was cold) leaves all the same.
    return confirmation_release(peer, trigger::kDecryptSuccess, false);
  }
  BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget,
              {"message", "Session confirmed via successful decryption"}, {"sender", peer});
  notes_.note_session_ready(peer, group_id, kTelemetryContextReceive);
  SessionRelease release = confirmation_release(peer, trigger::kDecryptSuccess, true);
  // Set only for a session that has just been confirmed, so the host gets one announcement and not
  // one for each later message.
  release.then = SessionRelease::Then::AnnounceDecrypt;
  release.group_id = group_id;
  release.session_group = mls::is_session_group_id(group_id);
  return release;
}

// The last step of a release, to be called after the messages in it were replayed: what is sent or
// announced here then follows the older messages. It reads the follow-up, the peer and the group,
// not the parked messages.
void SecureSessions::finish_release(const SessionRelease& release) {
  const std::string& peer = release.peer;
  switch (release.then) {
    case SessionRelease::Then::Nothing:
      return;
    case SessionRelease::Then::AnnounceDecrypt:
      // A message of a group other than the 1:1 session can reach this point too; it is not
      // announced as a secure session.
      if (release.session_group)
        emit_event(event::SecureSessionEstablished{peer, release.group_id, true, true});
      return;
    case SessionRelease::Then::WelcomeJoined:
      if (config_.encryption.enabled) {
        (void)send_key_package(peer, false);
        // Sent after the key package, and only for a 1:1 session. With encryption switched off
        // neither leaves, and the announcement below is still made.
        if (release.session_group) send_session_confirm(peer);
      }
      emit_event(
          event::SecureSessionEstablished{peer, release.group_id, release.session_group, false});
      return;
    case SessionRelease::Then::AnswerProbe:
      // A failed send is logged and not repeated here; a further probe from the peer goes through
      // handle_confirm_probe and is answered anew.
      if (auto r = carriage_.carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Control,
                                                 .recipient = peer,
                                                 .content = std::string(kConfirmAckMarker),
                                                 .priority = MessagePriority::High});
          !r.ok())
        BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                    {"message", "Failed to send session confirmation ack"}, {"sender", peer},
                    {"error", r.error().message()});
      return;
  }
}

// ------------------------------------------------- confirmation probes/acks

OpenedFrame SecureSessions::handle_confirm_probe(const std::string& sender) {
  // The session is looked up first because a confirmation releases the messages waiting to be
  // sent, which needs a session to seal them in. A lookup that fails is not taken for a missing
  // session: the probe is consumed with no answer and no event.
  auto has = session_env_.has_mls_session(sender);
  if (!has.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Failed to validate local MLS session for confirmation probe"},
                {"sender", sender}, {"error", has.error().message()});
    return OpenedFrame::consumed();
  }
  if (!*has) {
    BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                {"message", "Ignoring confirmation probe without local MLS session"},
                {"sender", sender});
    // The peer holds a session with this device whose Welcome was never
    // joined here (a session created by hand whose Welcome the host did not
    // deliver, or one lost on the way): its messages wait for a
    // confirmation that cannot come. The host hears of it once.
    if (sessions_.first_probe_without_session(sender))
      emit_event(event::SecureSessionFailed{sender, std::string(kUnjoinedSessionReason)});
    // The probe gets no answer, since an acknowledgement would let the peer confirm a session this
    // device does not hold.
    return OpenedFrame::consumed();
  }
  OpenedFrame opened = OpenedFrame::consumed();
  // Of the three ways through this chain only a stored confirmation makes a release. The other two
  // log and go on to the answer below, which depends on the session's existence alone.
  if (!sessions_.confirmation_trigger_permitted(sender, trigger::kConfirmationProbe)) {
    BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                {"message", "Skipping probe confirmation until welcome send is at least attempted"},
                {"sender", sender});
  } else if (auto r = sessions_.confirm_session(sender, trigger::kConfirmationProbe); r.ok()) {
    opened.release = confirmation_release(sender, trigger::kConfirmationProbe, *r);
  } else {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Failed to persist session confirmation after probe"},
                {"sender", sender}, {"error", r.error().message()});
  }
  // The probe is answered after the replay, confirmed or not.
  if (!opened.release) {
    // An empty release that carries just the peer: it has no parked messages to replay and gives
    // finish_release what it needs to address the answer.
    opened.release.emplace();
    opened.release->peer = sender;
  }
  opened.release->then = SessionRelease::Then::AnswerProbe;
  return opened;
}

// Handles the peer's answer to a probe with the same checks as handle_confirm_probe, but sends
// nothing back: answering an acknowledgement would keep two devices writing to each other. A
// missing session is logged and not reported to the host.
OpenedFrame SecureSessions::handle_confirm_ack(const std::string& sender) {
  auto has = session_env_.has_mls_session(sender);
  if (!has.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Failed to validate local MLS session for confirmation ack"},
                {"sender", sender}, {"error", has.error().message()});
    return OpenedFrame::consumed();
  }
  if (!*has) {
    BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                {"message", "Ignoring confirmation ack without local MLS session"},
                {"sender", sender});
    return OpenedFrame::consumed();
  }
  // An acknowledgement that comes before the Welcome was tried cannot speak for that session, so
  // it is consumed without touching the state.
  if (!sessions_.confirmation_trigger_permitted(sender, trigger::kConfirmationAck)) {
    BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                {"message", "Skipping ack confirmation until welcome send is at least attempted"},
                {"sender", sender});
    return OpenedFrame::consumed();
  }
  OpenedFrame opened = OpenedFrame::consumed();
  if (auto r = sessions_.confirm_session(sender, trigger::kConfirmationAck); r.ok()) {
    // Also made when the session was confirmed before, with the changed flag false: messages that
    // still wait leave now. No follow-up is set, because an acknowledgement needs neither answer
    // nor announcement.
    opened.release = confirmation_release(sender, trigger::kConfirmationAck, *r);
  } else
    BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                {"message", "Failed to persist session confirmation after ack"}, {"sender", sender},
                {"error", r.error().message()});
  return opened;
}

}  // namespace brenvik
