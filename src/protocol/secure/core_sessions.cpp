// The road's entry points into the session machinery: Welcome sending,
// establishment, the key packages that start a session, manual settlement
// and session deletion.
#include "message_model/message_id.h"
#include "mls/mls_manager.h"
#include "protocol/key_packages/peer_key_package_records.h"
#include "protocol/key_packages/peer_key_packages.h"
#include "protocol/mls_state/mls_call.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/records/welcome_message_json.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/sessions/blocked_users.h"
#include "protocol/sessions/session_machine.h"
#include "protocol/telemetry/telemetry_attachment.h"
#include "util/log.h"

namespace brenvik {

namespace {

constexpr std::string_view kWelcomeMarker = "__MLS_WELCOME__";

}  // namespace

SecureSessions::SecureSessions(Parts parts, Answers answers)
    : config_(parts.config),
      clock_(parts.clock),
      local_user_id_(parts.local_user_id),
      mls_state_(parts.mls),
      transport_manager_(parts.transports),
      deduplicator_(parts.deduplicator),
      events_(parts.events),
      blocked_(parts.blocked),
      control_gate_(parts.control_gate),
      mesh_(parts.mesh),
      sessions_(parts.sessions),
      session_env_(parts.session_env),
      key_packages_(parts.key_packages),
      key_package_records_(parts.key_package_records),
      session_pending_(parts.session_pending),
      decrypt_queue_(parts.decrypt_queue),
      persist_(parts.persist),
      policy_(answers.policy),
      notes_(answers.notes),
      carriage_(parts.carriage),
      messages_(parts.messages),
      storage_(parts.mls.state_storage()) {}

bool SecureSessions::is_user_blocked(const std::string& user_id) const {
  return blocked_.contains(user_id);
}

bool SecureSessions::mls_initialized() const {
  return mls_state_.has_manager();
}

Result<bool, ProtocolError> SecureSessions::send_session_welcome(const std::string& peer,
                                                                 const WelcomeMessage& welcome) {
  std::string content = std::string(kWelcomeMarker) + welcome_message_to_json(welcome);
  BRENVIK_TRY(Message message, messages_.build(peer, std::move(content), MessagePriority::High,
                                               std::nullopt, std::nullopt));
  BRENVIK_TRY_VOID(messages_.sign_control(message));
  if (auto created = sessions_.create_welcome_lifecycle(peer, welcome.group_id.str(), message,
                                                        "welcome_created");
      !created.ok()) {
    // A record that stayed in the table after its first store failed would
    // sit Created with no retry time, and establishment would then answer
    // "session exists" for ever: make it due now, so that the next tick's
    // retry step sends it and stores it again.
    sessions_.schedule_after_failed_first_store(peer);
    return Err(std::move(created).error());
  }
  return sessions_.transmit_welcome(peer, "welcome_initial_send");
}

Result<std::optional<WelcomeMessage>, ProtocolError> SecureSessions::establish_secure_session(
    const std::string& peer) {
  // A blocked peer never gets a session, whether or not MLS is set up yet.
  if (blocked_.contains(peer)) return Err(ProtocolError::user_blocked(peer));
  if (!mls_state_.has_manager()) return Err(ProtocolError::mls_not_initialized());
  BRENVIK_TRY(bool exists, mls_session_call<bool>(mls_state_, [&](const mls::MlsManager& m) {
                return m.has_session(peer);
              }));
  if (exists) {
    BRENVIK_LOG(LogLevel::Debug, SessionMachine::kLogTarget, {"message", "Session already exists"},
                {"peer_id", peer});
    return std::optional<WelcomeMessage>{};
  }
  // A package the peer announced may live only on storage (the table keeps
  // 1000); it is loaded first. An expired one is dropped and never starts a
  // session.
  load_peer_key_package(peer);
  const ReceivedKeyPackage* kp = key_packages_.find(peer);
  if (kp != nullptr && uint64_t(clock_.wall_unix_ms()) >= kp->local_expires_at_ms) {
    BRENVIK_LOG(LogLevel::Warn, SessionMachine::kLogTarget,
                {"message", "Received key package has expired, discarding"}, {"peer_id", peer});
    forget_peer_key_package(peer);
    kp = nullptr;
  }
  // A package a Welcome was built from opens no second one.
  if (kp != nullptr && key_packages_.spent(peer, kp->key_package_data)) {
    forget_peer_key_package(peer);
    kp = nullptr;
  }
  // Only a package the peer sent starts a session here. A contact package
  // the host imported (mls_import_key_package) serves the manual road
  // (mls_create_session) and group invitations; counting it here would make
  // establishment disagree with the readiness query and with the send road,
  // which both answer from the received packages alone.
  if (kp == nullptr) {
    BRENVIK_TRY(SessionReadiness state, sessions_.session_readiness(peer));
    return Err(ProtocolError::session_not_ready(state));
  }
  const Bytes package = kp->key_package_data;
  BRENVIK_TRY_VOID(accept_peer_key_package(peer, package));
  BRENVIK_TRY(WelcomeMessage welcome,
              mls_session_call<WelcomeMessage>(
                  mls_state_, [&](const mls::MlsManager& m) { return m.create_session(peer); }));
  notes_.note_session_started(peer, welcome.group_id.str());
  policy_.mark_encryption_capable(peer);
  // The package is spent on storage before its Welcome can leave (the
  // Welcome's lifecycle record sends it again after a restart), so that a
  // copy the peer announces after a restart never serves an invitation.
  key_package_records_.mark_spent(peer, package);
  // It leaves the table, and the session is recorded Pending, only once the
  // Welcome is under way: a Welcome that could not be handed over leaves
  // the package and no Pending record behind. The session itself exists
  // from here on, so a later attempt answers "session exists" and the
  // Welcome's lifecycle (due now after a failed first store) sends it.
  BRENVIK_TRY(const bool sent, send_session_welcome(peer, welcome));
  key_package_records_.spend(peer, package);
  if (auto r = sessions_.mark_session_state(peer, "session_created_local"); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, SessionMachine::kLogTarget,
                {"message", "Failed to persist pending session state"}, {"peer_id", peer},
                {"error", r.error().message()});
  BRENVIK_LOG(LogLevel::Info, SessionMachine::kLogTarget, {"message", "Established secure session"},
              {"peer_id", peer}, {"group_id", welcome.group_id.str()});
  // Our own package follows, so that the peer can start a session of its
  // own should this one be lost; its failure is not establishment's.
  if (config_.encryption.enabled) (void)send_key_package(peer, false);
  if (sent)
    BRENVIK_LOG(LogLevel::Debug, SessionMachine::kLogTarget,
                {"message", "Welcome synchronously sent"}, {"peer_id", peer},
                {"group_id", welcome.group_id.str()},
                {"is_session", mls::is_session_group_id(welcome.group_id.str())});
  return std::optional<WelcomeMessage>(std::move(welcome));
}

void SecureSessions::load_peer_key_package(const std::string& peer) {
  key_package_records_.load_into_table(peer);
}

void SecureSessions::forget_peer_key_package(const std::string& peer) {
  key_package_records_.forget(peer);
}

Result<void, ProtocolError> SecureSessions::accept_peer_key_package(const std::string& peer,
                                                                    ByteView package) {
  Result<void, mls::MlsError> imported = [&]() -> Result<void, mls::MlsError> {
    auto lease = lock_mls_manager(mls_state_);
    if (!lease.ok()) return {};
    return (*lease)->import_key_package(peer, package);
  }();
  // The lock is checked again after the call: one that the import poisoned
  // fails the acceptance as well.
  if (auto lease = lock_mls_manager(mls_state_); !lease.ok())
    return Err(mls_session_access_error(lease.error()));
  if (imported.ok()) return {};
  const mls::MlsError& e = imported.error();
  if (e.kind() == mls::MlsError::Kind::KeyPackageOutsideValidityWindow) {
    std::string_view detail;
    if (e.expired()) {
      // A closed window does not reopen: the package goes, and the peer's
      // next one replaces it.
      BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                  {"message",
                   "Peer key package's validity window has closed by this device's clock; "
                   "discarding it until the peer sends a fresh one"},
                  {"peer_id", peer});
      forget_peer_key_package(peer);
      detail =
          "The peer's key package has expired by this device's clock. Either this device's date "
          "is ahead, or the package is older than its 30-day window; it is discarded and the "
          "next one the peer sends replaces it.";
    } else {
      // A window that has not started yet opens by itself once the clocks
      // agree: the package is kept.
      BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                  {"message",
                   "Peer key package's validity window has not started by this device's clock; "
                   "this device cannot start a session with the peer until the clocks agree"},
                  {"peer_id", peer});
      detail =
          "The peer's key package is not valid yet at this device's time. Check this device's "
          "date and time, then the peer's.";
    }
    control_gate_.warn_throttled(peer, SecurityWarningReason::KeyPackageOutsideValidityWindow,
                                 detail, [this](ProtocolEvent ev) { emit_event(std::move(ev)); });
  }
  return Err(ProtocolError::mls(e.message()));
}

std::optional<SessionRelease> SecureSessions::settle_manual(ManualStep step,
                                                            const std::string& peer) {
  switch (step) {
    case ManualStep::Decrypt:
      return settle_manual_decrypt(peer);
    case ManualStep::Welcome:
      return settle_manual_welcome(peer);
    case ManualStep::SessionCreated:
      settle_manual_session_created(peer);
      return std::nullopt;
  }
  return std::nullopt;
}

// Settles the session only: a decrypt proves a session, which the road that
// made it has already marked, so the capability set is left as it is.
std::optional<SessionRelease> SecureSessions::settle_manual_decrypt(const std::string& peer) {
  if (!sessions_.confirmation_trigger_permitted(peer, trigger::kDecryptSuccess))
    return std::nullopt;
  auto r = sessions_.confirm_session(peer, trigger::kDecryptSuccess);
  if (!r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, SessionMachine::kLogTarget,
                {"message", "Failed to persist session confirmation after manual decrypt"},
                {"peer_id", peer}, {"error", r.error().message()});
    return std::nullopt;
  }
  // What waited for the session leaves now, as after an automatic decrypt,
  // and a session that has just become confirmed is offered our versions.
  if (*r) notes_.note_session_ready(peer, std::nullopt, kTelemetryContextReceive);
  return confirmation_release(peer, trigger::kDecryptSuccess, *r);
}

std::optional<SessionRelease> SecureSessions::settle_manual_welcome(const std::string& inviter) {
  policy_.mark_encryption_capable(inviter);
  auto r = sessions_.confirm_session(inviter, trigger::kWelcomeReceived);
  if (!r.ok()) {
    BRENVIK_LOG(
        LogLevel::Warn, SessionMachine::kLogTarget,
        {"message", "Failed to persist session confirmation after manual welcome processing"},
        {"peer_id", inviter}, {"error", r.error().message()});
    return std::nullopt;
  }
  if (*r) notes_.note_session_ready(inviter, std::nullopt, kTelemetryContextWelcome);
  return confirmation_release(inviter, trigger::kWelcomeReceived, *r);
}

void SecureSessions::settle_manual_session_created(const std::string& peer) {
  policy_.mark_encryption_capable(peer);
  if (auto r = sessions_.mark_session_state(peer, "manual_session_created"); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, SessionMachine::kLogTarget,
                {"message", "Failed to persist pending session state after manual session create"},
                {"peer_id", peer}, {"error", r.error().message()});
}

Result<void, ProtocolError> SecureSessions::mls_delete_session(const std::string& peer) {
  // The manager's lock stays held across the clean-up, so that the session
  // and its records go under one hold: no restore or re-key in between finds
  // one without the other.
  auto lease = lock_mls_manager(mls_state_);
  if (!lease.ok()) return Err(mls_session_access_error(lease.error()));
  if (auto r = (*lease)->delete_session(peer); !r.ok()) return Err(ProtocolError::mls(r.error()));
  return sessions_.forget_session(peer);
}
}  // namespace brenvik
