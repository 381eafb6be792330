// The core's entry points into the session machinery and the blocked-user
// set: Welcome sending, establishment, manual settlement, session deletion,
// blocking and presence reports.
#include "message_model/message_id.h"
#include "mls/mls_manager.h"
#include "protocol/core/protocol_core.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_component.h"
#include "protocol/persist/state_category.h"
#include "protocol/records/welcome_message_json.h"
#include "protocol/secure/mls_call.h"
#include "util/log.h"

namespace brenvik {

namespace {

constexpr std::string_view kWelcomeMarker = "__MLS_WELCOME__";

// The session operations' errors for a manager that cannot be reached.
ProtocolError session_mls_access_error(MlsAccessError e) {
  switch (e) {
    case MlsAccessError::Absent:
      return ProtocolError::mls_not_initialized();
    case MlsAccessError::Poisoned:
      return ProtocolError::internal(std::string(kMlsLockPoisonedText));
  }
  return ProtocolError::internal(std::string(kMlsLockPoisonedText));
}

template <typename T, typename F>
Result<T, ProtocolError> with_mls(const MlsState& state, F&& work) {
  auto lease = lock_mls_manager(state);
  if (!lease.ok()) return Err(session_mls_access_error(lease.error()));
  auto r = work(**lease);
  if (!r.ok()) return Err(ProtocolError::mls(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace

Result<bool, ProtocolError> ProtocolCore::send_session_welcome(const std::string& peer,
                                                               const WelcomeMessage& welcome) {
  std::string content = std::string(kWelcomeMarker) + welcome_message_to_json(welcome);
  BRENVIK_TRY(Message message, build_message(peer, std::move(content), MessagePriority::High,
                                             std::nullopt, std::nullopt));
  BRENVIK_TRY_VOID(sign_control_message(message));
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

Result<std::optional<WelcomeMessage>, ProtocolError> ProtocolCore::establish_secure_session(
    const std::string& peer) {
  BRENVIK_TRY_VOID(validate_recipient_id(peer));
  // A blocked peer never gets a session, whether or not MLS is set up yet.
  if (blocked_.contains(peer)) return Err(ProtocolError::user_blocked(peer));
  if (!mls_state_.has_manager()) return Err(ProtocolError::mls_not_initialized());
  BRENVIK_TRY(bool exists, with_mls<bool>(mls_state_, [&](const mls::MlsManager& m) {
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
  if (kp == nullptr) {
    // A package the host handed over itself (mls_import_key_package) is the
    // MLS layer's contact package for the peer: the host vouches for it, so
    // it starts a session too, as it does for a group invitation.
    BRENVIK_TRY(
        bool imported,
        with_mls<bool>(mls_state_, [&](const mls::MlsManager& m) -> Result<bool, mls::MlsError> {
          auto loaded = m.storage().load(mls::kContactKeyPackageType, peer);
          if (!loaded.ok()) return Err(mls::MlsError::storage(loaded.error()));
          return loaded.value().has_value();
        }));
    if (!imported) {
      BRENVIK_TRY(SessionReadiness state, sessions_.session_readiness(peer));
      return Err(ProtocolError::session_not_ready(state));
    }
  } else {
    const Bytes package = kp->key_package_data;
    BRENVIK_TRY_VOID(accept_peer_key_package(peer, package));
  }
  BRENVIK_TRY(WelcomeMessage welcome,
              with_mls<WelcomeMessage>(
                  mls_state_, [&](const mls::MlsManager& m) { return m.create_session(peer); }));
  note_session_started(peer, welcome.group_id.str());
  // The package is spent: one package starts one session.
  mark_encryption_capable(peer);
  forget_peer_key_package(peer);
  // The session exists now: a state record that cannot be written must not
  // keep its Welcome from leaving, or every later attempt would find the
  // session and send nothing.
  if (auto r = sessions_.mark_session_state(peer, "session_created_local"); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, SessionMachine::kLogTarget,
                {"message", "Failed to persist pending session state"}, {"peer_id", peer},
                {"error", r.error().message()});
  BRENVIK_TRY(const bool sent, send_session_welcome(peer, welcome));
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

void ProtocolCore::load_peer_key_package(const std::string& peer) {
  if (key_packages_.find(peer) != nullptr) return;
  if (auto stored = persist_.load_peer_key_package(mls_state_.state_storage().get(), peer))
    (void)key_packages_.put(peer, std::move(*stored));
}

void ProtocolCore::forget_peer_key_package(const std::string& peer) {
  key_packages_.erase(peer);
  if (auto* st = mls_state_.state_storage().get())
    (void)st->delete_(persist::category::kPeerKeyPackages, peer);
}

Result<void, ProtocolError> ProtocolCore::accept_peer_key_package(const std::string& peer,
                                                                  ByteView package) {
  Result<void, mls::MlsError> imported = [&]() -> Result<void, mls::MlsError> {
    auto lease = lock_mls_manager(mls_state_);
    if (!lease.ok()) return {};
    return (*lease)->import_key_package(peer, package);
  }();
  // The lock is checked again after the call: one that the import poisoned
  // fails the acceptance as well.
  if (auto lease = lock_mls_manager(mls_state_); !lease.ok())
    return Err(session_mls_access_error(lease.error()));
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

Result<SessionReadiness, ProtocolError> ProtocolCore::get_establishment_state(
    const std::string& peer) {
  return sessions_.session_readiness(peer);
}

void ProtocolCore::settle_manual_decrypt(const std::string& peer, bool session_group) {
  if (!session_group) return;
  mark_encryption_capable(peer);
  if (!sessions_.confirmation_trigger_permitted(peer, trigger::kDecryptSuccess)) return;
  auto r = sessions_.confirm_session(peer, trigger::kDecryptSuccess);
  if (!r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, SessionMachine::kLogTarget,
                {"message", "Failed to persist session confirmation after manual decrypt"},
                {"peer_id", peer}, {"error", r.error().message()});
    return;
  }
  // What waited for the session leaves now, as after an automatic decrypt.
  if (!*r) return;
  note_session_ready(peer, std::nullopt, kTelemetryContextReceive);
  release_session(peer);
}

void ProtocolCore::settle_manual_welcome(const std::string& inviter) {
  mark_encryption_capable(inviter);
  auto r = sessions_.confirm_session(inviter, trigger::kWelcomeReceived);
  if (!r.ok()) {
    BRENVIK_LOG(
        LogLevel::Warn, SessionMachine::kLogTarget,
        {"message", "Failed to persist session confirmation after manual welcome processing"},
        {"peer_id", inviter}, {"error", r.error().message()});
    return;
  }
  if (!*r) return;
  note_session_ready(inviter, std::nullopt, kTelemetryContextWelcome);
  release_session(inviter);
}

void ProtocolCore::settle_manual_session_created(const std::string& peer) {
  mark_encryption_capable(peer);
  if (auto r = sessions_.mark_session_state(peer, "manual_session_created"); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, SessionMachine::kLogTarget,
                {"message", "Failed to persist pending session state after manual session create"},
                {"peer_id", peer}, {"error", r.error().message()});
}

Result<void, ProtocolError> ProtocolCore::mls_delete_session(const std::string& peer) {
  // The manager's lock stays held across the clean-up, so that the session
  // and its records go under one hold: no restore or re-key in between finds
  // one without the other.
  auto lease = lock_mls_manager(mls_state_);
  if (!lease.ok()) return Err(session_mls_access_error(lease.error()));
  if (auto r = (*lease)->delete_session(peer); !r.ok()) return Err(ProtocolError::mls(r.error()));
  return sessions_.forget_session(peer);
}

// ------------------------------------------------------------ blocking

Result<void, ProtocolError> ProtocolCore::restore_blocked_users() {
  ProtocolStateStorage* storage = mls_state_.state_storage().get();
  if (storage == nullptr) return {};
  return blocked_.restore(*storage, local_user_id_);
}

Result<void, ProtocolError> ProtocolCore::block_user(const std::string& user_id) {
  BRENVIK_TRY(bool added,
              blocked_.block(user_id, local_user_id_, mls_state_.state_storage().get()));
  if (!added) return {};
  if (size_t n = drain_pending_decrypt_for_peer(user_id); n > 0)
    BRENVIK_LOG(LogLevel::Debug, BlockedUsers::kLogTarget,
                {"message", "Discarded pending decryption queue for blocked user"},
                {"user_id", user_id}, {"count", uint64_t(n)});
  BRENVIK_LOG(LogLevel::Info, BlockedUsers::kLogTarget, {"message", "User blocked"},
              {"user_id", user_id});
  emit_event(event::UserBlocked{user_id});
  return {};
}

Result<void, ProtocolError> ProtocolCore::unblock_user(const std::string& user_id) {
  BRENVIK_TRY(bool removed, blocked_.unblock(user_id, mls_state_.state_storage().get()));
  if (!removed) return {};
  // The peer starts again from a fresh key-package exchange: its session,
  // session records and key package go. Every step only logs its failure.
  if (mls_state_.has_manager()) {
    if (auto r = mls_delete_session(user_id); !r.ok())
      BRENVIK_LOG(LogLevel::Debug, BlockedUsers::kLogTarget,
                  {"message", "No MLS session to clean up for unblocked user"},
                  {"user_id", user_id}, {"error", r.error().message()});
    auto cleared =
        with_mls<bool>(mls_state_, [&](const mls::MlsManager& m) -> Result<bool, mls::MlsError> {
          auto r = m.storage().delete_(mls::kContactKeyPackageType, user_id);
          if (!r.ok()) return Err(mls::MlsError::storage(r.error()));
          return true;
        });
    if (cleared.ok())
      BRENVIK_LOG(LogLevel::Debug, BlockedUsers::kLogTarget,
                  {"message", "Cleared stored contact key package for unblocked user"},
                  {"user_id", user_id});
  }
  if (key_packages_.find(user_id) != nullptr) {
    key_packages_.erase(user_id);
    BRENVIK_LOG(LogLevel::Debug, BlockedUsers::kLogTarget,
                {"message", "Cleared pending key package for unblocked user"},
                {"user_id", user_id});
  }
  if (ProtocolStateStorage* storage = mls_state_.state_storage().get()) {
    (void)storage->delete_(persist::category::kPeerKeyPackages, user_id);
    (void)storage->delete_(persist::category::kPeerCapabilities, user_id);
  }
  // What the peer announced of itself is learned again from its next key
  // package, the data layer's capabilities included.
  control_gate_.forget_v2_verifier(user_id);
  key_packages_.forget_session_capabilities(user_id);
  NostrComponent::set_peer_key(transport_manager_, user_id, std::nullopt);
  // Attachment fetches waiting on the peer end; its data-sync stamps go.
  key_packages_.forget_data_capabilities(user_id);
  data_->forget_peer(user_id);
  // Inbound transfers from the user end.
  std::vector<std::string> transfers = media_.inbound_from(user_id);
  for (const std::string& file_id : transfers) {
    (void)media_.files().cancel_transfer(file_id);
    std::optional<DataPurpose> purpose = std::move(media_.take_inbound(file_id)->data_purpose);
    if (purpose) data_->attachments().transfer_failed(user_id, *purpose, "cancelled");
  }
  if (!transfers.empty())
    BRENVIK_LOG(LogLevel::Debug, BlockedUsers::kLogTarget,
                {"message", "Cancelled in-progress file transfers for unblocked user"},
                {"user_id", user_id}, {"count", uint64_t(transfers.size())});
  key_packages_.forget_push(user_id);
  if (size_t n = drop_pending_messages_for_peer(user_id, "Peer session state reset on unblock");
      n > 0)
    BRENVIK_LOG(LogLevel::Debug, BlockedUsers::kLogTarget,
                {"message", "Cleared pending encrypted messages for unblocked user"},
                {"user_id", user_id}, {"count", uint64_t(n)});
  if (size_t n = drain_pending_decrypt_for_peer(user_id); n > 0)
    BRENVIK_LOG(LogLevel::Debug, BlockedUsers::kLogTarget,
                {"message", "Drained pending decryption queue for unblocked user"},
                {"user_id", user_id}, {"count", uint64_t(n)});
  // A neighbour in reach is told at once to drop its old session with us, so
  // that a fresh one can be established.
  if (mesh_.known_peers().contains(user_id) && config_.encryption.enabled &&
      config_.encryption.auto_key_exchange && mls_state_.has_manager()) {
    if (auto r = send_key_package(user_id, true); !r.ok())
      BRENVIK_LOG(
          LogLevel::Debug, BlockedUsers::kLogTarget,
          {"message", "Failed to send key package after unblock (peer may reconnect later)"},
          {"user_id", user_id}, {"error", r.error().message()});
  }
  BRENVIK_LOG(LogLevel::Info, BlockedUsers::kLogTarget, {"message", "User unblocked"},
              {"user_id", user_id});
  emit_event(event::UserUnblocked{user_id});
  return {};
}

// ------------------------------------------------------------ presence

void ProtocolCore::handle_peer_presence(const std::string& peer, bool online,
                                        std::optional<int64_t> last_seen_ms, bool reticulum) {
  if (peer.empty() || peer == local_user_id_ || blocked_.contains(peer)) return;
  sessions_.handle_peer_presence(peer, online, last_seen_ms, reticulum);
}

std::vector<std::string> ProtocolCore::presence_watchlist() const {
  std::vector<std::string> out = sessions_.welcome_watchlist_peers();
  std::unordered_set<std::string> seen(out.begin(), out.end());
  // A message whose acknowledgement is still awaited is in flight: its
  // recipient was reachable a moment ago and needs no presence query. File
  // chunks are not looked at.
  for (const auto& [id, entry] : delivery_.outbox().entries())
    if (!delivery_.acks().is_pending(id) && seen.insert(entry.message.recipient).second)
      out.push_back(entry.message.recipient);
  return out;
}

}  // namespace brenvik
