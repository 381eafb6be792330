// Bodies of the MLS session, message and key-package methods of
// BrenvikProtocol. Two ways in: the core path (`inner` held, then the
// manager's read lock; errors shown with the core's text, and the session
// with the peer settled afterwards) and the direct path of mls_access.h.
//
// The core's settlement marks the peer encryption-capable and confirms the
// session (ProtocolCore::settle_manual_decrypt / settle_manual_welcome).
#include "bindings/ffi_bodies.h"
#include "bindings/mls_access.h"
#include "bindings/protocol_facade.h"
#include "mls/mls_manager.h"

namespace brenvik::ffi::body {
namespace {

// Gives the core path a single error kind, Mls, so the host tells its failures apart by text. The
// direct path uses mls_interface_error instead.
InterfaceError core_mls_error(std::string text) {
  return InterfaceError::with_message(InterfaceError::Kind::Mls, std::move(text));
}

// The core path: runs `work(manager)` with `inner` held and the manager's
// read lock taken for the call only; then `settle(core, result)`.
template <typename Work, typename Settle>
auto with_core_mls(BrenvikProtocol& self, Work&& work, Settle&& settle)
    -> Result<typename std::invoke_result_t<Work, const mls::MlsManager&>::value_type,
              InterfaceError> {
  // Held to the end of the function, so the manager's work and the settlement form one step for
  // anyone else who needs `inner`.
  BRENVIK_TRY(auto g, self.lock_inner());
  ProtocolCore& core = **g;
  auto cell = core.mls_manager_handle();
  if (!cell) return Err(core_mls_error("MLS encryption not initialized"));
  // The inner lambda bounds the lease: the read lock is gone before the poison check and before
  // `settle`, which runs with `inner` alone. R is spelled out because both returns must have the
  // same type, that of the work's own result.
  auto r = [&] {
    using R = decltype(work(std::declval<const mls::MlsManager&>()));
    auto lease = lock_mls_cell(cell);
    // Stands in for every failure to get the lease. A poisoned lock is told apart by the check
    // after the lambda, so this text reaches the host only when the cell is not poisoned.
    if (!lease.ok()) return R(Err(mls::MlsError::not_initialized()));
    return work(**lease);
  }();
  // Comes before the look at the result on purpose: a poisoned cell overrides even a successful
  // result, which is then dropped without being settled.
  if (cell->is_poisoned()) return Err(core_mls_error("MLS lock poisoned"));
  if (!r.ok()) return Err(core_mls_error("MLS error: " + r.error().message()));
  // Reached only on success, and before the value is moved out below, because `settle` may read
  // it, as the decrypt bodies do to see whether there was plaintext.
  settle(core, r.value());
  return std::move(r).value();
}

// From the host's record to the core's type. Only the group id is validated; the other fields are
// moved over as they are. Callers lift before they take any lock, so a bad id is refused without
// waiting for `inner`.
Result<::brenvik::WelcomeMessage, InterfaceError> lift(WelcomeMessage w) {
  auto id = GroupId::create(std::move(w.group_id));
  if (!id.ok()) return Err(mls_interface_error(mls::mls_error_from(id.error())));
  return ::brenvik::WelcomeMessage{std::move(id).value(), std::move(w.welcome_data),
                                   std::move(w.inviter_id), std::move(w.group_name),
                                   w.timestamp_ms};
}

// The way back, which cannot fail since a core group id has already been validated. The overloads
// of `lower` are chosen by argument type, so each core type needs its own.
WelcomeMessage lower(::brenvik::WelcomeMessage w) {
  return WelcomeMessage{w.group_id.str(), std::move(w.welcome_data), std::move(w.inviter_id),
                        std::move(w.group_name), w.timestamp_ms};
}

Result<::brenvik::EncryptedMessage, InterfaceError> lift(EncryptedMessage m) {
  auto id = GroupId::create(std::move(m.group_id));
  if (!id.ok()) return Err(mls_interface_error(mls::mls_error_from(id.error())));
  // The comparison is exact and case-sensitive, and a name that matches none of the three below
  // stays Application rather than being refused: "Commit" gives Commit, but "commit" gives
  // Application.
  MlsMessageType type = MlsMessageType::Application;
  if (m.message_type == "Welcome")
    type = MlsMessageType::Welcome;
  else if (m.message_type == "Commit")
    type = MlsMessageType::Commit;
  else if (m.message_type == "Proposal")
    type = MlsMessageType::Proposal;
  return ::brenvik::EncryptedMessage{
      std::move(id).value(),  type,          m.epoch, std::move(m.ciphertext),
      std::move(m.sender_id), m.timestamp_ms};
}

// Inverse of the comparison in `lift`. The spellings must stay the same in both places, or a
// message lowered for the host and handed back would be lifted as Application.
std::string_view type_name(MlsMessageType t) {
  switch (t) {
    case MlsMessageType::Application:
      return "Application";
    case MlsMessageType::Welcome:
      return "Welcome";
    case MlsMessageType::Commit:
      return "Commit";
    case MlsMessageType::Proposal:
      return "Proposal";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // with that warning on can point out a new enumerator that is not handled.
  return "Application";
}

EncryptedMessage lower(::brenvik::EncryptedMessage m) {
  return EncryptedMessage{m.group_id.str(),
                          std::string(type_name(m.message_type)),
                          m.epoch,
                          std::move(m.ciphertext),
                          std::move(m.sender_id),
                          m.timestamp_ms};
}

KeyPackageInfo lower(mls::KeyPackageBundle b) {
  return KeyPackageInfo{
      std::move(b.package_id), std::move(b.user_id), std::move(b.key_package_data),
      b.created_at_ms,         b.expires_at_ms,      b.synced};
}

// The inviter is encryption-capable once its Welcome was joined, and the
// session with it confirmed.
auto settle_welcome(const ::brenvik::WelcomeMessage& w) {
  // Copies the inviter and works out the session flag now, so the returned callable keeps no
  // reference to the Welcome and ignores the result it is given.
  return [inviter = w.inviter_id, session = mls::is_session_group_id(w.group_id.str())](
             ProtocolCore& core, const auto&) {
    // A group id that is not a session's has no session to confirm, so there the inviter is only
    // marked encryption-capable.
    if (session)
      core.settle_manual_welcome(inviter);
    else
      core.mark_encryption_capable(inviter);
  };
}

}  // namespace

Result<WelcomeMessage, InterfaceError> brenvikprotocol_mls_create_session(BrenvikProtocol& self,
                                                                          std::string peer_id) {
  BRENVIK_TRY(auto w, with_core_mls(
                          self, [&](const mls::MlsManager& m) { return m.create_session(peer_id); },
                          [&](ProtocolCore& core, const auto&) {
                            // Runs only if the manager created the session, and before the Welcome
                            // goes back to the host, so the core already knows of the session when
                            // the host can act on it.
                            core.settle_manual_session_created(peer_id);
                          }));
  return lower(std::move(w));
}

Result<void, InterfaceError> brenvikprotocol_mls_delete_session(BrenvikProtocol& self,
                                                                std::string peer_id) {
  // The core deletes the MLS session and then everything the session
  // machinery kept of it (confirmation, timers, Welcome lifecycle, gate and
  // their records), so a later session starts clean.
  BRENVIK_TRY(auto g, self.lock_inner());
  // The core's text is shown as it stands, without the "MLS error: " prefix that with_core_mls
  // puts before its errors.
  if (auto r = (*g)->mls_delete_session(peer_id); !r.ok())
    return Err(core_mls_error(r.error().message()));
  return {};
}

// Any failure, such as MLS not being set up, reads as false, so false does not prove that the
// manager was asked.
bool brenvikprotocol_mls_has_session(BrenvikProtocol& self, std::string peer_id) {
  auto r = with_mls_manager(self, [&](const mls::MlsManager& m) { return m.has_session(peer_id); });
  return r.ok() && r.value();
}

// A failure gives an empty list, the same answer as having no sessions.
std::vector<std::string> brenvikprotocol_mls_list_sessions(BrenvikProtocol& self) {
  auto r = with_mls_manager(self, [](const mls::MlsManager& m) { return m.list_sessions(); });
  return r.ok() ? std::move(r).value() : std::vector<std::string>{};
}

// Takes the direct path, as encrypting calls for no settlement with the peer in the core.
Result<EncryptedMessage, InterfaceError> brenvikprotocol_mls_encrypt_for_user(BrenvikProtocol& self,
                                                                              std::string user_id,
                                                                              Bytes plaintext) {
  BRENVIK_TRY(auto m, with_mls_manager(self, [&](const mls::MlsManager& mgr) {
                return mgr.encrypt_for_user(user_id, plaintext);
              }));
  return lower(std::move(m));
}

// The sender is taken from the record the host passed in, and that same id is the peer settled
// afterwards. An empty optional is a success without plaintext, not an error.
Result<std::optional<Bytes>, InterfaceError> brenvikprotocol_mls_decrypt(
    BrenvikProtocol& self, EncryptedMessage encrypted) {
  BRENVIK_TRY(auto msg, lift(std::move(encrypted)));
  return with_core_mls(
      self, [&](const mls::MlsManager& m) { return m.decrypt(msg, msg.sender_id); },
      [&](ProtocolCore& core, const std::optional<Bytes>& plain) {
        // Tests whether there is a value, not its length: a zero-length plaintext still settles
        // the peer, while a message that yields no plaintext changes nothing. The flag tells the
        // core whether the group id is that of a session.
        if (plain)
          core.settle_manual_decrypt(msg.sender_id, mls::is_session_group_id(msg.group_id.str()));
      });
}

Result<std::optional<Bytes>, InterfaceError> brenvikprotocol_mls_decrypt_from_user(
    BrenvikProtocol& self, EncryptedMessage encrypted) {
  BRENVIK_TRY(auto msg, lift(std::move(encrypted)));
  return with_core_mls(
      self, [&](const mls::MlsManager& m) { return m.decrypt_from_user(msg, msg.sender_id); },
      [&](ProtocolCore& core, const std::optional<Bytes>& plain) {
        // Here the flag is fixed at true instead of being derived from the group id as in
        // mls_decrypt: this entry always settles as a session with the sender.
        if (plain) core.settle_manual_decrypt(msg.sender_id, true);
      });
}

// No peer is involved in making a package, so the direct path is enough and there is nothing to
// settle.
Result<KeyPackageInfo, InterfaceError> brenvikprotocol_mls_generate_key_package(
    BrenvikProtocol& self) {
  BRENVIK_TRY(auto b, with_mls_manager(self, [](const mls::MlsManager& m) {
                return m.generate_key_package(false);
              }));
  return lower(std::move(b));
}

Result<KeyPackageInfo, InterfaceError> brenvikprotocol_mls_get_or_create_key_package(
    BrenvikProtocol& self) {
  BRENVIK_TRY(auto b, with_mls_manager(self, [](const mls::MlsManager& m) {
                return m.get_or_create_key_package();
              }));
  return lower(std::move(b));
}

Result<void, InterfaceError> brenvikprotocol_mls_import_key_package(BrenvikProtocol& self,
                                                                    std::string user_id,
                                                                    Bytes key_package_data) {
  // The core path: the contact is marked encryption-capable once the MLS
  // layer has accepted and stored its package, never before.
  BRENVIK_TRY_VOID(with_core_mls(
      self,
      [&](const mls::MlsManager& m) -> Result<bool, mls::MlsError> {
        // The import returns no value, but with_core_mls hands the result's value to `settle` and
        // so needs a type other than void. The `true` below only fills that place and is discarded
        // by the caller.
        BRENVIK_TRY_VOID(m.import_key_package(user_id, key_package_data));
        return true;
      },
      [&](ProtocolCore& core, const auto&) { core.mark_encryption_capable(user_id); }));
  return {};
}

Result<void, InterfaceError> brenvikprotocol_mls_mark_key_package_synced(BrenvikProtocol& self,
                                                                         std::string package_id) {
  // The one method that takes the manager's lock for writing: no reader
  // sees the pool while an entry changes.
  BRENVIK_TRY(auto cell, mls_manager_handle(self));
  // Declared before the write guard, so it is destroyed after it: on every return the lock is
  // released first and the busy scope ends last.
  auto busy = self.busy_scope();
  auto g = cell->write();
  // Checked once the lock is held. Unlike the core path, which reports poisoning as kind Mls, this
  // gives LockPoisoned and names the lock.
  if (cell->is_poisoned())
    return Err(InterfaceError::with_message(InterfaceError::Kind::LockPoisoned,
                                            "mls_manager: " + std::string(kPoisonedLockText)));
  // Having the cell does not mean having a manager: it can be empty, and that is reported as MLS
  // not initialised.
  if (!*g) return Err(InterfaceError::mls_not_initialized());
  if (auto r = (*g)->mark_key_package_synced(package_id); !r.ok())
    return Err(mls_interface_error(r.error()));
  return {};
}

// The argument is named group_id in the interface, but the record is kept
// under the peer's user id, and that is what the host passes.
Result<void, InterfaceError> brenvikprotocol_mls_clear_pending_welcome(BrenvikProtocol& self,
                                                                       std::string group_id) {
  BRENVIK_TRY_VOID(
      with_mls_manager(self, [&](const mls::MlsManager& m) -> Result<bool, mls::MlsError> {
        // As with the import, the `true` returned after this only gives the void call a value
        // type.
        BRENVIK_TRY_VOID(m.clear_pending_welcome(group_id));
        return true;
      }));
  return {};
}

Result<GroupInfo, InterfaceError> brenvikprotocol_mls_join_session(BrenvikProtocol& self,
                                                                   WelcomeMessage welcome) {
  BRENVIK_TRY(auto w, lift(std::move(welcome)));
  // `w` is read by reference inside the call and must outlive it; the settlement made from it has
  // its own copies. The inviter is settled only if the join succeeded.
  BRENVIK_TRY(auto info, with_core_mls(
                             self, [&](const mls::MlsManager& m) { return m.join_session(w); },
                             settle_welcome(w)));
  return group_info_record(std::move(info));
}

// Differs from join_session only in the manager call; validation, settlement and the returned
// record are the same.
Result<GroupInfo, InterfaceError> brenvikprotocol_mls_process_welcome(BrenvikProtocol& self,
                                                                      WelcomeMessage welcome) {
  BRENVIK_TRY(auto w, lift(std::move(welcome)));
  BRENVIK_TRY(auto info, with_core_mls(
                             self, [&](const mls::MlsManager& m) { return m.process_welcome(w); },
                             settle_welcome(w)));
  return group_info_record(std::move(info));
}

std::vector<KeyPackageInfo> brenvikprotocol_mls_get_pending_key_packages(BrenvikProtocol& self) {
  auto r =
      with_mls_manager(self, [](const mls::MlsManager& m) { return m.pending_key_packages(); });
  std::vector<KeyPackageInfo> out;
  // A failure is shown as an empty list, so the host cannot tell it from having no pending
  // packages.
  if (!r.ok()) return out;
  for (auto& b : r.value()) out.push_back(lower(std::move(b)));
  return out;
}

// As for clear: the argument carries the peer's user id.
std::optional<WelcomeMessage> brenvikprotocol_mls_get_pending_welcome(BrenvikProtocol& self,
                                                                      std::string group_id) {
  auto r =
      with_mls_manager(self, [&](const mls::MlsManager& m) { return m.pending_welcome(group_id); });
  // Two cases fold into one answer: the call failed, or it succeeded and there is no Welcome kept
  // for this peer. The second test must come after the first, since a failed result has no value
  // to look at.
  if (!r.ok() || !r.value()) return std::nullopt;
  return lower(std::move(*r.value()));
}

}  // namespace brenvik::ffi::body
