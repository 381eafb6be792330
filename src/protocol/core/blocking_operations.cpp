// The core's blocked-user and presence operations: blocking and unblocking
// (with what an unblocked peer starts afresh from: its session, key package,
// capabilities, transfers and queued messages), the restore of the blocked
// set, and the presence reports and watch list.
#include <unordered_set>

#include "mls/mls_manager.h"
#include "protocol/core/core_impl.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_component.h"
#include "protocol/mls_state/mls_call.h"
#include "protocol/persist/state_category.h"
#include "protocol/secure/secure_sessions.h"
#include "util/log.h"

namespace brenvik {

// ------------------------------------------------------------ blocking

Result<void, ProtocolError> CoreImpl::restore_blocked_users() {
  ProtocolStateStorage* storage = mls_state_.state_storage().get();
  if (storage == nullptr) return {};
  return blocked_.restore(*storage, local_user_id_);
}

Result<void, ProtocolError> CoreImpl::block_user(const std::string& user_id) {
  BRENVIK_TRY(bool added,
              blocked_.block(user_id, local_user_id_, mls_state_.state_storage().get()));
  if (!added) return {};
  if (size_t n = secure_.drain_pending_decrypt_for_peer(user_id); n > 0)
    BRENVIK_LOG(LogLevel::Debug, BlockedUsers::kLogTarget,
                {"message", "Discarded pending decryption queue for blocked user"},
                {"user_id", user_id}, {"count", uint64_t(n)});
  BRENVIK_LOG(LogLevel::Info, BlockedUsers::kLogTarget, {"message", "User blocked"},
              {"user_id", user_id});
  emit_event(event::UserBlocked{user_id});
  return {};
}

Result<void, ProtocolError> CoreImpl::unblock_user(const std::string& user_id) {
  BRENVIK_TRY(bool removed, blocked_.unblock(user_id, mls_state_.state_storage().get()));
  if (!removed) return {};
  // The peer starts again from a fresh key-package exchange: its session,
  // session records and key package go. Every step only logs its failure.
  if (mls_state_.has_manager()) {
    if (auto r = secure_.mls_delete_session(user_id); !r.ok())
      BRENVIK_LOG(LogLevel::Debug, BlockedUsers::kLogTarget,
                  {"message", "No MLS session to clean up for unblocked user"},
                  {"user_id", user_id}, {"error", r.error().message()});
    auto cleared = mls_call(mls_state_, [&](const mls::MlsManager& m) {
      return m.storage().delete_(mls::kContactKeyPackageType, user_id);
    });
    if (cleared.ok() && cleared->ok())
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
  if (size_t n =
          secure_.drop_pending_messages_for_peer(user_id, "Peer session state reset on unblock");
      n > 0)
    BRENVIK_LOG(LogLevel::Debug, BlockedUsers::kLogTarget,
                {"message", "Cleared pending encrypted messages for unblocked user"},
                {"user_id", user_id}, {"count", uint64_t(n)});
  if (size_t n = secure_.drain_pending_decrypt_for_peer(user_id); n > 0)
    BRENVIK_LOG(LogLevel::Debug, BlockedUsers::kLogTarget,
                {"message", "Drained pending decryption queue for unblocked user"},
                {"user_id", user_id}, {"count", uint64_t(n)});
  // A neighbour in reach is told at once to drop its old session with us, so
  // that a fresh one can be established.
  if (mesh_.known_peers().contains(user_id) && config_.encryption.enabled &&
      config_.encryption.auto_key_exchange && mls_state_.has_manager()) {
    if (auto r = secure_.send_key_package(user_id, true); !r.ok())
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

void CoreImpl::handle_peer_presence(const std::string& peer, bool online,
                                    std::optional<int64_t> last_seen_ms, bool reticulum) {
  if (peer.empty() || peer == local_user_id_ || blocked_.contains(peer)) return;
  sessions_.handle_peer_presence(peer, online, last_seen_ms, reticulum);
}

std::vector<std::string> CoreImpl::presence_watchlist() const {
  std::vector<std::string> out = sessions_.welcome_watchlist_peers();
  std::unordered_set<std::string> seen(out.begin(), out.end());
  // A message whose acknowledgement is still awaited is in flight: its
  // recipient was reachable a moment ago and needs no presence query. File
  // chunks are not looked at.
  delivery_.for_each_unwaited(false, [&](const OutboxEntry& entry, bool) {
    if (seen.insert(entry.message.recipient).second) out.push_back(entry.message.recipient);
  });
  return out;
}

}  // namespace brenvik
