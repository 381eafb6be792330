// CoreImpl::restore_protocol_state: the steps of MLS initialisation in
// their fixed order. The persistence component does the work of each step;
// this file holds the order and the savepoints that a failure rolls back.
//
// The data layer is not restored here: it reads a space's records when the
// space is first opened.
#include <algorithm>
#include <functional>
#include <unordered_set>

#include "crypto/secret.h"
#include "mls/mls_manager.h"
#include "protocol/common/savepoint.h"
#include "protocol/core/core_impl.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/persist/owed_reports_record.h"
#include "protocol/persist/queue_restore_hook.h"
#include "protocol/secure/secure_sessions.h"
#include "util/log.h"

namespace brenvik {

namespace {

// A savepoint over the core's own fields: what it saved and how it puts
// that back.
class CoreSavepoint final : public Savepoint {
 public:
  explicit CoreSavepoint(std::function<std::function<void()>()> save) : save_(std::move(save)) {}
  void snapshot() override { undo_ = save_(); }
  void rollback() override {
    if (undo_) undo_();
    undo_ = nullptr;
  }
  void discard_snapshot() override { undo_ = nullptr; }

 private:
  std::function<std::function<void()>()> save_;
  std::function<void()> undo_;
};

}  // namespace

Result<void, ProtocolError> CoreImpl::restore_protocol_state(
    std::shared_ptr<mls::MlsStorage> secure, std::shared_ptr<ProtocolStateStorage> state) {
  // 1. Once a manager exists, nothing happens.
  if (mls_state_.has_manager()) return {};

  // The writes of openings wait behind the storage until what they brought
  // is kept (HeldMlsWrites); the manager writes through it like the rest.
  if (secure) {
    auto held = std::make_shared<HeldMlsWrites>(std::move(secure));
    // An operation a kill cut short lands whole before anything reads it.
    if (auto r = held->recover(); !r.ok())
      return Err(ProtocolError::mls("Failed to land the MLS writes of an interrupted operation: " +
                                    r.error().message()));
    secure = std::move(held);
  }
  // 2. Identity and manager; the core is unchanged on failure.
  auto manager =
      mls::MlsManager::start_up(secure, config_.group.enforce_commit_authorization, clock_);
  if (!manager.ok()) return Err(ProtocolError::mls(manager.error().message()));
  std::shared_ptr<mls::MlsManager> m = std::move(manager).value();

  // 3. Savepoints: every part the later steps change saves its own state
  //    here and puts it back itself; a failure rolls them back in this
  //    order.
  CoreSavepoint local_user([this] {
    return [this, saved = local_user_id_]() mutable { local_user_id_ = std::move(saved); };
  });
  Savepoint* const parts[] = {&local_user, &mls_state_,    &persist_,       &lamport_,
                              &blocked_,   &sessions_,     &delivery_,      &session_pending_,
                              &secure_,    &key_packages_, &decrypt_queue_, &custody_};
  for (Savepoint* part : parts) part->snapshot();

  // 4. Bind the local user to the identity's address, install the storages
  //    and clear the record key.
  local_user_id_ = m->user_id();
  mls_state_.bind(std::move(secure), std::move(state));
  persist_.records().clear_record_key();
  mls::MlsStorage* sec = mls_state_.mls_storage().get();
  ProtocolStateStorage* st = mls_state_.state_storage().get();
  // Before the writes an opening held land: what the host is about to be
  // given, then the ids given so far (GivingPass).
  if (HeldMlsWrites* held = mls_state_.held_writes())
    held->set_before_flush([this] {
      keep_held_events(events_.state());
      persist_.write_pass_ids(mls_state_.state_storage().get(), deduplicator_, clock_.monotonic());
    });

  // 5. The record key.
  if (sec) persist_.restore_record_key(*sec);
  // 6. Pre-split state left in the secure storage; its lost-record events
  //    wait for start().
  if (sec && st)
    for (ProtocolEvent& e : persist_.adopt_legacy_protocol_state(*sec, *st))
      emit_or_defer_event(std::move(e));
  // 7. The per-install scrub secret.
  if (sec) {
    ScrubKey scrub = telemetry_.scrub_secret();
    persist_.restore_scrub_secret(*sec, scrub);
    telemetry_.set_scrub_secret(scrub);
    crypto::secure_wipe(scrub.data(), scrub.size());
  }
  // 8. Nostr signing secret and watermark (nothing while no Nostr transport
  //    is registered; the exported initialisation calls it again after it
  //    registered one).
  nostr_.restore(transport_manager_, sec, st);
  // 9-10. Nostr publication slots and discovery claim.
  nostr_discovery_.restore(*nostr_env_);

  // 11. The persisted categories, in their order.
  persist::LaunchBudgets budgets;
  std::vector<OwedGroupChange> owed_group_changes;
  auto categories = [&]() -> Result<void, ProtocolError> {
    // 1-2. Pending messages (budget A), pending decryptions (budget B).
    BRENVIK_TRY_VOID(secure_.restore_message_queues(budgets));
    // 3. Custody (budget B): the custody store.
    (void)custody_.restore(budgets.b, clock_.wall_unix_ms());
    // 4. Lamport clock.
    if (st) {
      uint64_t clock = lamport_.value();
      persist_.restore_lamport_clock(*st, clock);
      lamport_.set(clock);
    }
    // 5. Seen set.
    if (st)
      persist_.restore_seen_set(*st, deduplicator_, budgets.b, clock_.wall_unix_ns(),
                                clock_.monotonic());
    // 6. Encryption-capability records (secure storage).
    encryption_policy_.restore_capability_records();
    // 7. Blocked users.
    BRENVIK_TRY_VOID(restore_blocked_users());
    // 8-9. Session states of the stored sessions.
    auto peers = m->list_sessions();
    if (!peers.ok()) return Err(ProtocolError::mls(peers.error().message()));
    for (const std::string& peer : peers.value()) encryption_policy_.mark_encryption_capable(peer);
    sessions_.restore_confirmed(
        persist_.restore_session_states(st, peers.value(), budgets.c, [&](const std::string& peer) {
          return sessions_.persist_session_state(peer, false,
                                                 "initialize_mls_missing_state_migration");
        }));
    // 10-11. Peer key packages and peer capabilities (budget C).
    BRENVIK_TRY_VOID(secure_.restore_peer_announcements(peers.value(), budgets));
    // 12. Welcome lifecycles.
    BRENVIK_TRY(auto lifecycles, persist_.restore_welcome_lifecycles(
                                     st, budgets.c, utc_from_ns(clock_.wall_unix_ns())));
    sessions_.restore_lifecycles(std::move(lifecycles));
    // 13. The final reports a killed process owed its host: given again,
    //     and the outbox entries they ended do not come back.
    persist::DeleteShare owed_share = persist::DeleteShare::reserved(budgets.d, /*strict=*/true);
    std::vector<SeenId> given_ids;
    std::vector<ProtocolEvent> owed = persist_.restore_owed_reports(st, owed_share, &given_ids);
    // The ids given with what was kept: the senders' resends are duplicates.
    if (deduplicator_.restore_seen(given_ids, clock_.wall_unix_ns()) > 0)
      persist_.note_seen_set_change();
    //     Outbox.
    BRENVIK_TRY(persist::OutboxRestoreResult outbox, delivery_.restore_outbox([&](Outbox& table) {
      auto restored =
          persist_.restore_outbox(st, table, budgets.d, config_.retry.outbox_max_lifetime_ms,
                                  utc_from_ns(clock_.wall_unix_ns()));
      // A restored group copy seals again through its group, as it did
      // before the restart.
      table.bind_group_copies([&](ResealableCopy& copy) { groups().bind_resealable(copy); });
      return restored;
    }));
    for (const ProtocolEvent& e : owed)
      if (auto r = persist::OwedReport::of(e))
        if (auto id = parse_message_id(r->message_id); id.ok()) (void)delivery_.settle(*id);
    // A file whose end report was kept (a kill came between that report and
    // the deletion of its descriptor) ended: its descriptor is let go, not
    // announced as cut.
    std::unordered_set<std::string> files_ended;
    // An incoming file whose file_received was kept was handed over (a
    // kill came before its record said so): it is remembered as delivered,
    // not announced as cut.
    std::unordered_set<std::string> files_given;
    for (const ProtocolEvent& e : owed) {
      if (const auto* got = e.get_if<event::FileReceived>()) files_given.insert(got->file_id);
      if (const auto* sent = e.get_if<event::MediaSent>()) files_ended.insert(sent->file_id);
      if (const auto* failed = e.get_if<event::MediaSendFailed>())
        files_ended.insert(failed->file_id);
    }
    events_.emit_or_defer_batch(std::move(owed));
    events_.emit_or_defer_batch(std::move(outbox.lifetime_failures));
    events_.emit_or_defer_batch(std::move(outbox.capacity_failures));
    for (ProtocolEvent& e : outbox.lost) emit_or_defer_event(std::move(e));
    // 14. Media descriptors (budget C).
    BRENVIK_TRY(persist::MediaDescriptorRestore descriptors,
                persist_.restore_media_descriptors(
                    st, budgets.c, config_.retry.outbox_max_lifetime_ms, clock_.wall_unix_ns()));
    // A restored descriptor's age is what its queued_at says, carried onto
    // the monotonic clock so that old media is forgotten on time.
    const MonoTime mono_now = clock_.monotonic();
    const int64_t wall_now_ns = clock_.wall_unix_ns();
    for (MediaTransferDescriptor& d : descriptors.kept) {
      if (files_ended.contains(d.file_id)) {
        persist_.delete_media_descriptor_record(st, d.file_id);
        continue;
      }
      const int64_t age_ns = wall_now_ns > d.queued_at_ns ? wall_now_ns - d.queued_at_ns : 0;
      media_.remember_descriptor(std::move(d), mono_now - Nanos(age_ns));
    }
    media_.remember_over_cap(std::move(descriptors.over_cap));
    // Inbound transfers: those under way when the device went down (start()
    // reports each lost), and the traces of files reported lost or
    // delivered.
    BRENVIK_TRY(std::vector<InboundTransferRecord> inbound,
                persist_.restore_inbound_records(
                    st, budgets.c, config_.retry.outbox_max_lifetime_ms, clock_.wall_unix_ns()));
    for (InboundTransferRecord& r : inbound) {
      if (r.state == InboundTransferRecord::State::Receiving && files_given.contains(r.file_id)) {
        r.state = InboundTransferRecord::State::Completed;
        r.recorded_at_ns = wall_now_ns;
        persist_.store_inbound_record(st, r);
      }
      if (r.state == InboundTransferRecord::State::Receiving)
        media_.remember_cut_inbound(std::move(r));
      else
        media_.put_trace(std::move(r));
    }
    // 15. Both-create owner gate.
    sessions_.restore_both_create_gate(persist_.restore_both_create_gate(st));
    // 16. The peers' packages Welcomes were built from (what is left of
    //     budget C): a copy that comes after the launch serves no invitation.
    persist_.restore_spent_key_packages(st, key_packages_, budgets.c,
                                        uint64_t(std::max<int64_t>(clock_.wall_unix_ms(), 0)));
    // 17. What this device owed its groups while the outbox had no room;
    //     the mesh takes it once the restore stands.
    owed_group_changes = persist_.restore_owed_group_changes(st, budgets.c);
    return {};
  };
  if (auto r = categories(); !r.ok()) {
    for (Savepoint* part : parts) part->rollback();
    return r;
  }
  for (Savepoint* part : parts) part->discard_snapshot();

  // 12. Install the manager; the telemetry pipe gets the storage, the record
  //     key and the install id (derived from a persistent scrub secret
  //     only); announce the identity.
  mls_state_.install(std::move(m));
  // The owed group changes wait for room again (made by the maintenance
  // pass).
  if (!owed_group_changes.empty()) groups().restore_owed_changes(owed_group_changes);
  std::optional<std::array<uint8_t, 32>> telemetry_key;
  if (const auto& key = persist_.records().record_key()) {
    telemetry_key.emplace();
    std::copy(key->data(), key->data() + 32, telemetry_key->begin());
  }
  telemetry_.refresh_identity(mls_state_.state_storage(), telemetry_key,
                              persist_.scrub_secret_persistent());
  if (telemetry_key) crypto::secure_wipe(telemetry_key->data(), telemetry_key->size());
  telemetry_.note_mls_initialized(clock_.wall_unix_ms());
  emit_event(event::IdentityReady{local_user_id_});
  BRENVIK_LOG(
      LogLevel::Info, kLogTarget,
      {"message", "MLS encryption initialized with split secure and protocol-state storage"},
      {"profile", "host"});
  return {};
}

}  // namespace brenvik
