// ProtocolPersistence: the core's protocol-state persistence component. It
// owns the record store (and with it the record key), the checkpoints of
// the Lamport clock and of the seen set, and the restore steps that bring
// the categories it owns back at MLS initialisation: record key, legacy
// adoption, scrub secret, clock, seen set, session states, Welcome
// lifecycles and the outbox. The core hands every call what it touches (a
// provider, a table, the clock); nothing here reaches into the core.
//
// A provider argument of nullptr means "no protocol-state storage
// installed": writes do nothing, restores change nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mls/mls_storage.h"
#include "protocol/common/protocol_error.h"
#include "protocol/common/savepoint.h"
#include "protocol/events/protocol_event.h"
#include "protocol/groups/group_membership_state.h"
#include "protocol/key_packages/peer_key_packages.h"
#include "protocol/media/media_transfer.h"
#include "protocol/mls_state/state_storage.h"
#include "protocol/outbox/outbox.h"
#include "protocol/persist/delete_budget.h"
#include "protocol/persist/queue_restore_hook.h"
#include "protocol/persist/record_store.h"
#include "protocol/persist/state_category.h"
#include "protocol/session_pending/session_pending_queue.h"
#include "protocol/sessions/welcome_lifecycle.h"
#include "reliability/deduplicator.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/rfc3339.h"

namespace brenvik::persist {

// The four per-launch delete budgets: A pending messages; B pending
// decryptions, custody and the seen set; C session states, key packages,
// capabilities, Welcome lifecycles and media descriptors; D the outbox.
struct LaunchBudgets {
  LaunchDeleteBudget a, b, c, d;
};

// What the outbox restore decided, for the core to apply in order.
struct OutboxRestoreResult {
  std::vector<ProtocolEvent> lifetime_failures;  // one batch
  std::vector<ProtocolEvent> capacity_failures;  // one batch
  std::vector<ProtocolEvent> lost;               // one by one
  size_t restored = 0;
};

// What the pending-message restore settled, for the core to deliver in
// order: the overflow as one batch, then the three groups one by one.
// The restored descriptors of outgoing transfers, and those a restore
// dropped for being past the newest sixteen (their records deleted).
struct MediaDescriptorRestore {
  std::vector<MediaTransferDescriptor> kept;
  std::vector<MediaTransferDescriptor> over_cap;
};

struct PendingMessagesRestoreResult {
  std::vector<ProtocolEvent> overflow;
  std::vector<ProtocolEvent> invalid;
  std::vector<ProtocolEvent> lost;
  std::vector<ProtocolEvent> lost_legacy;
};

// lost_message_event: MessageFailed (retry 0) under a message-id key, else
// ConvergenceDiag "pending_state_lost" naming the key.
ProtocolEvent lost_message_event(std::string_view key, std::string_view reason);
// lost_record_event: the legacy record given up during adoption; none for
// categories whose loss the host cannot act on.
std::optional<ProtocolEvent> lost_record_event(std::string_view category, std::string_view key);

// The legacy categories adopted from the secure storage, in order.
inline constexpr std::array<std::string_view, 10> kLegacyAdoptionCategories = {
    category::kBlockedUsers,
    category::kOutbox,
    category::kPendingMessages,
    category::kSessionStates,
    category::kWelcomeLifecycles,
    category::kPeerKeyPackages,
    category::kPeerCapabilities,
    category::kMediaDescriptors,
    category::kBothCreateAwaitingDecrypt,
    category::kLamportClock};

class ProtocolPersistence : public Savepoint {
 public:
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::storage";
  static constexpr std::string_view kSessionLogTarget = "brenvik_protocol::protocol::session";
  static constexpr uint64_t kLamportPersistStep = 64;
  static constexpr uint64_t kLamportCeiling = 9'223'372'036'854'775'807ull;
  static constexpr size_t kLegacyCap = 16'384;
  static constexpr size_t kListingCap = 16'384;
  static constexpr size_t kSeenSetEntries = 5'000;
  static constexpr uint32_t kSeenSetChangeThreshold = 32;
  static constexpr int64_t kSeenSetIntervalSecs = 5;
  // Well under kSeenSetEntries, so the set's write never cuts an id that
  // only its own record holds; few, so that a launch reads them quickly
  // (each record holds what one giving pass gave, a pass of more than
  // kSeenSetEntries ids taking several). A launch reads up to
  // kReceivedIdRecordsRead of them: an earlier build kept 1,000.
  static constexpr size_t kReceivedIdRecords = 64;
  static constexpr size_t kReceivedIdRecordsRead = 1'000;
  static constexpr std::string_view kReceivedIdPrefix = "received-";
  // Above the sum of the outbox's rooms (each restored to its own bound).
  static constexpr size_t kOutboxWalkCap = 2'000;
  static constexpr int64_t kRelayPushWindowSecs = 604'800;
  static constexpr int64_t kWelcomeRefreshSecs = 300;
  static constexpr std::string_view kRecordKeyLabel = "protocol_state_record_key";
  static constexpr std::string_view kScrubSecretLabel = "scrub_secret";
  static constexpr std::string_view kCurrent = "current";
  static constexpr std::string_view kAdoptionKey = "v1";

  explicit ProtocolPersistence(MonoTime built_at) : seen_persisted_at_(built_at) {}
  ProtocolPersistence(const ProtocolPersistence&) = delete;
  ProtocolPersistence& operator=(const ProtocolPersistence&) = delete;

  StateRecordStore& records() { return records_; }
  const StateRecordStore& records() const { return records_; }

  // ------------------------------------------------------------ restore
  // The record key and the last persisted Lamport clock, which the restore
  // puts back when a category restore fails.
  void snapshot() override;
  void rollback() override;
  void discard_snapshot() override { saved_.reset(); }

  // Record key from the secure storage: restored, regenerated (and stored)
  // when absent or unusable, or left uninstalled when unreadable or when the
  // new key cannot be stored.
  void restore_record_key(mls::MlsStorage& secure);
  // Moves pre-split records from the secure storage into the protocol-state
  // storage once (marker "protocol_state_adoption"/"v1"). Returns the events
  // of records that had to be given up, for emit-or-defer.
  std::vector<ProtocolEvent> adopt_legacy_protocol_state(mls::MlsStorage& secure,
                                                         ProtocolStateStorage& state);
  // The per-install scrub secret; skipped once persistent.
  void restore_scrub_secret(mls::MlsStorage& secure, std::array<uint8_t, 16>& scrub);
  bool scrub_secret_persistent() const { return scrub_secret_persistent_; }

  // ------------------------------------------------------ Lamport clock
  uint64_t persisted_lamport_clock() const { return persisted_lamport_; }
  struct Saved {
    std::optional<crypto::SecretArray<32>> record_key;
    uint64_t persisted_lamport_clock = 0;
  };
  std::optional<Saved> saved_;
  // Writes when the clock ran 64 or more past the value last written.
  void checkpoint_lamport_clock(ProtocolStateStorage* state, uint64_t clock);
  // Writes the clock whatever was written before (stop, pause and release
  // rely on that); a refused write is a WARN and keeps the last mark.
  void persist_lamport_clock(ProtocolStateStorage* state, uint64_t clock);
  // The clock becomes max(clock, stored lowered to 2^63 - 1).
  void restore_lamport_clock(ProtocolStateStorage& state, uint64_t& clock);

  // ----------------------------------------------------------- seen set
  // The count of changes to the deduplicator's received ids not yet
  // written (it stops at UINT32_MAX); the process tick writes the set while
  // it is not zero.
  void note_seen_set_change() {
    if (seen_set_changes_ != UINT32_MAX) ++seen_set_changes_;
  }
  uint32_t seen_set_changes() const { return seen_set_changes_; }
  void TEST_set_seen_set_changes(uint32_t n) { seen_set_changes_ = n; }
  // The two writes below over that count.
  void persist_seen_set(ProtocolStateStorage* state, const Deduplicator& dedup, MonoTime now) {
    persist_seen_set(state, dedup, now, seen_set_changes_);
  }
  void persist_seen_set_if_dirty(ProtocolStateStorage* state, const Deduplicator& dedup,
                                 MonoTime now) {
    persist_seen_set_if_dirty(state, dedup, now, seen_set_changes_);
  }
  // `changes` is a count of unwritten changes to the seen set; a successful
  // write sets it to 0.
  // `extra`: ids the deduplicator may not hold yet, written with the set.
  void persist_seen_set(ProtocolStateStorage* state, const Deduplicator& dedup, MonoTime now,
                        uint32_t& changes, const std::vector<SeenId>& extra = {});
  // 32 changes, or any change once 5 s passed since the last write.
  void persist_seen_set_if_dirty(ProtocolStateStorage* state, const Deduplicator& dedup,
                                 MonoTime now, uint32_t& changes);
  void restore_seen_set(ProtocolStateStorage& state, Deduplicator& dedup, LaunchDeleteBudget& b,
                        int64_t now_unix_ns, MonoTime now);
  // A received message its host is about to be given, on any road (a 1:1
  // message direct or decrypted late, a group message): its id must reach
  // storage before the host or the sender can act on it, so that a process
  // killed before the next write of the seen set still knows it and
  // answers the sender's resend as a duplicate (a resend of a sealed text
  // can no longer be opened, its key being spent) instead of leaving it
  // unacknowledged for good, or showing it twice. Inside a giving pass
  // (open_pass) the ids wait and the pass's close writes them in one
  // record (or one per kSeenSetEntries ids, the most a launch reads from
  // one); outside one, the id is written at once.
  //
  // The ids go round kReceivedIdRecords records of their own beside
  // "current" ("received-0" ...), each rewritten in turn; before one is
  // rewritten whose ids no write of the whole set took in yet, the set is
  // written with the new ids in it. A failed write is a WARN.
  void give_id(ProtocolStateStorage* state, const Deduplicator& dedup, std::string id,
               int64_t seen_at_ms, MonoTime now);
  // A giving pass: passes nest; the outermost close writes the ids given
  // in it. REQUIRES: close_pass matches an open_pass.
  void open_pass() { ++pass_depth_; }
  // Writes the ids given so far in the open pass now (the pass goes on):
  // what an MLS write about to land spent must be known first.
  void write_pass_ids(ProtocolStateStorage* state, const Deduplicator& dedup, MonoTime now);
  void close_pass(ProtocolStateStorage* state, const Deduplicator& dedup, MonoTime now);
  bool in_pass() const { return pass_depth_ > 0; }
  uint32_t pass_depth() const { return pass_depth_; }
  // How many records the given ids and the seen set took so far (tests and
  // benchmarks count the writes a pass costs).
  uint64_t given_id_writes() const { return given_id_writes_; }

  // ------------------------------------------------------- owed reports
  // A final delivery report reaches storage before its host is given it,
  // and the outbox record of its message goes only after that, so that a
  // process killed at any point gives each report at least once: never
  // zero times, and never two different outcomes (the record it left
  // behind is either the entry, resent and reported anew, or the report).
  //
  // The entry of `id` left the outbox: its record is deleted once its
  // report is written (keep_reports) or, when none comes, at the close of
  // the giving pass (settle_ended).
  void outbox_entry_ended(ProtocolStateStorage* state, const std::string& id);
  // Writes the final reports among `events` in one record (those not
  // written already), then deletes the records of their ended entries.
  void keep_reports(ProtocolStateStorage* state, std::span<const ProtocolEvent> events);
  // Writes what `events` took in (is_taken_in) and the final reports of
  // files (is_file_report), those not kept already, together with the ids
  // the open pass gave so far (which then need no record of their own),
  // before its host is given them and before the MLS writes that opened
  // them land (HeldMlsWrites). The passes of one tick share one record,
  // rewritten as each adds to it (one write a pass, as the ids alone
  // took), until it holds kGivenRecordBytes; it goes like the reports'
  // (forget_given_reports), once the seen set holds its ids, and a launch
  // gives its events again (restore_owed_reports).
  void keep_given(ProtocolStateStorage* state, std::span<const ProtocolEvent> events);
  static constexpr std::string_view kGivenPrefix = "given-";
  // Deletes the records of ended entries that had no report, and those of
  // ended outgoing files (media_descriptor_ended).
  void settle_ended(ProtocolStateStorage* state);
  // Called at each tick: deletes the report records written before the
  // previous tick, whose events the host has had by now (they leave the
  // library on the way out of the call that raised them).
  // The ids of a record of given events are written into the seen set
  // (with `dedup`) before it goes; without `dedup` such a record stays.
  void forget_given_reports(ProtocolStateStorage* state, const Deduplicator* dedup = nullptr,
                            MonoTime now = {});
  // A release: the host has had every report raised before it (they left
  // on the way out of their calls), so none is given again at the next
  // launch.
  void forget_all_reports(ProtocolStateStorage* state, const Deduplicator* dedup = nullptr,
                          MonoTime now = {});
  // The reports a launch finds, as their events (raised again), oldest
  // record first; an unreadable record is deleted within `share`.
  // The ids the records of given events hold are added to `given_ids`.
  std::vector<ProtocolEvent> restore_owed_reports(ProtocolStateStorage* state, DeleteShare& share,
                                                  std::vector<SeenId>* given_ids = nullptr);
  // Whether a report for `id` is written and not yet forgotten.
  bool report_owed(const std::string& id) const { return owed_ids_.contains(id); }
  static constexpr std::string_view kOwedReportPrefix = "reports-";

  // ------------------------------------------------------------- outbox
  // Whether an outbox entry of `m` is written through to storage: neither
  // file chunks, confirmation probes nor the ephemeral presence and typing
  // signals are, so their settlement has nothing to delete either.
  static bool has_outbox_record(const Message& m);
  // True when the record was written.
  bool store_outbox_record(ProtocolStateStorage* state, const OutboxEntry& entry) const;
  void delete_outbox_record(ProtocolStateStorage* state, std::string_view key) const;
  // Restores the category into `outbox` (entries already there under the
  // same id are replaced, the others written to storage). The only failure
  // is a listing error other than not-found.
  Result<OutboxRestoreResult, ProtocolError> restore_outbox(ProtocolStateStorage* state,
                                                            Outbox& outbox, LaunchDeleteBudget& d,
                                                            uint64_t lifetime_ms, UnixTime now);

  // -------------------------------------------------- media descriptors
  static constexpr size_t kMediaDescriptorsKept = 16;
  void store_media_descriptor(ProtocolStateStorage* state, const MediaTransferDescriptor& d) const;
  void delete_media_descriptor_record(ProtocolStateStorage* state, std::string_view key) const;
  // An outgoing file ended: its descriptor's record goes once the report
  // that ended it is written (the close of the giving pass: settle_ended),
  // so that a process killed in between still has one or the other.
  void media_descriptor_ended(const std::string& file_id) { ended_descriptors_.insert(file_id); }
  // The file's descriptor is written again (a resend under its id): the
  // ended one's record must not go.
  void media_descriptor_stored(const std::string& file_id) { ended_descriptors_.erase(file_id); }
  // An incoming file was handed over: its record says so (and a resend of
  // it is then acknowledged unopened) only once the file_received that
  // carries it is written (settle_ended, inside a pass; at once outside
  // one), so that a kill in between leaves the file to be given again.
  void inbound_completed(ProtocolStateStorage* state, InboundTransferRecord r);
  // The descriptors younger than the outbox lifetime, the 16 newest kept;
  // the others are deleted within a reserved strict share of budget C, and
  // those deleted over the cap are returned for their report.
  Result<MediaDescriptorRestore, ProtocolError> restore_media_descriptors(
      ProtocolStateStorage* state, LaunchDeleteBudget& c, uint64_t lifetime_ms, int64_t now_ns);
  // Inbound transfers, one record per file id: written when a transfer's
  // first chunk is taken, rewritten when it is reported lost or completes,
  // deleted when it fails otherwise or its trace is no longer needed.
  // Kept while running and at restore: the newest kCompletedInboundKept
  // records of delivered files, and of sends reported lost the newest
  // kLostInboundKept of each sender and the newest kLostInboundTotal of all
  // senders together (lost_sends_over_bound): a sender whose refused sends
  // keep coming cannot push out the record that refuses another sender's
  // resend, and a record is let go for room only after kLostInboundTotal
  // newer losses, of at least kLostInboundTotal / kLostInboundKept other
  // senders, however many senders there are. (Bounding the number of
  // senders instead let a seventeenth sender's one loss drop the first
  // sender's record, and that sender's resend be acknowledged as a file
  // this device had reported lost.) The memory bound is the same:
  // kLostInboundTotal records at most.
  static constexpr size_t kCompletedInboundKept = 1024;
  static constexpr size_t kLostInboundKept = 1024;
  static constexpr size_t kLostInboundTotal = 16 * kLostInboundKept;
  void store_inbound_record(ProtocolStateStorage* state, const InboundTransferRecord& r) const;
  void delete_inbound_record(ProtocolStateStorage* state, std::string_view file_id) const;
  // The records younger than the outbox lifetime, within the bounds above;
  // the others are deleted within a reserved strict share of budget C. The
  // records come back oldest first.
  Result<std::vector<InboundTransferRecord>, ProtocolError> restore_inbound_records(
      ProtocolStateStorage* state, LaunchDeleteBudget& c, uint64_t lifetime_ms, int64_t now_ns);

  // ------------------------------------------------------------ sessions
  // The session states of the stored sessions: returns the peers whose
  // state reads Confirmed; bootstraps a Pending record for a session without
  // a usable one (through `persist_pending`).
  std::unordered_set<std::string> restore_session_states(
      ProtocolStateStorage* state, const std::vector<std::string>& peers, LaunchDeleteBudget& c,
      const std::function<Result<void, ProtocolError>(const std::string&)>& persist_pending);
  // The both-create owner gate: every listed key (at most 16,384), values
  // unread. A failed listing restores nobody.
  std::unordered_set<std::string> restore_both_create_gate(ProtocolStateStorage* state);

  // ------------------------------------------ messages waiting for a session
  // The record of a queued message; true when it was stored.
  bool store_pending_message(ProtocolStateStorage* state, const std::string& recipient,
                             const PendingMessage& m) const;
  void delete_pending_message(ProtocolStateStorage* state, const MessageId& id) const;
  // Refills `queue` from the per-message records and migrates the legacy
  // per-recipient queues, within budget A. The only failures are listings
  // other than not-found. The caller expires what is already too old.
  Result<PendingMessagesRestoreResult, ProtocolError> restore_pending_messages(
      ProtocolStateStorage* state, SessionPendingQueue& queue, LaunchDeleteBudget& a,
      uint64_t lifetime_ms);

  // ------------------------------------------------ peers' announcements
  void store_peer_key_package(ProtocolStateStorage* state, const std::string& peer,
                              const ReceivedKeyPackage& kp) const;
  // The peer's stored package; none when absent, unreadable (left) or
  // expired at `now_ms` (deleted when the share allows; always without one).
  std::optional<ReceivedKeyPackage> read_peer_key_package(ProtocolStateStorage* state,
                                                          const std::string& peer,
                                                          DeleteShare* share,
                                                          uint64_t now_ms) const;
  // The peer's stored package as stored, expired or not; none when absent
  // or unreadable (an unusable record is dropped). Never deletes a readable
  // record: an invite that finds it expired leaves it for the next try.
  std::optional<ReceivedKeyPackage> load_peer_key_package(ProtocolStateStorage* state,
                                                          const std::string& peer) const;
  // Fills `table` (at most 1000) from the records of peers without a stored
  // session; the rest are pruned within a reserved share of budget C.
  // Returns the peers restored; fails only on a listing error.
  Result<std::vector<std::string>, ProtocolError> restore_peer_key_packages(
      ProtocolStateStorage* state, const std::unordered_set<std::string>& session_peers,
      PeerKeyPackages& table, LaunchDeleteBudget& c, uint64_t now_ms);
  // The peer's spent marks, oldest first; a failed write is a WARN (the
  // marks stay in memory for this run).
  void store_spent_key_packages(ProtocolStateStorage* state, const std::string& peer,
                                std::span<const SpentKeyPackage> marks) const;
  // The peer's stored marks still in their lifetime at `now_ms`; none when
  // absent or unreadable. Deletes nothing.
  std::vector<SpentKeyPackage> load_spent_key_packages(ProtocolStateStorage* state,
                                                       const std::string& peer,
                                                       uint64_t now_ms) const;
  // Puts the stored marks of at most PeerKeyPackages::kMaxPending peers
  // (those that spent last) into `table`; a record whose marks all aged out,
  // or that does not read, is deleted within a reserved share of budget C.
  // Only logs.
  void restore_spent_key_packages(ProtocolStateStorage* state, PeerKeyPackages& table,
                                  LaunchDeleteBudget& c, uint64_t now_ms);
  // Hands every usable capability record (at most 1000, peers with a stored
  // session first) to `apply`; empty and corrupt ones are deleted within a
  // reserved share of budget C. Only logs.
  void restore_peer_capabilities(
      ProtocolStateStorage* state, const std::unordered_set<std::string>& session_peers,
      LaunchDeleteBudget& c,
      const std::function<void(const std::string&, const PeerCapabilities&)>& apply);

  // ------------------------------------------------ owed group changes
  // A change this device owes a group while the outbox has no room for it
  // (OwedGroupChange): written when it starts waiting, deleted once made or
  // no longer owed; failures are WARNs.
  void store_owed_group_change(ProtocolStateStorage* state, const OwedGroupChange& c) const;
  void delete_owed_group_change(ProtocolStateStorage* state, const OwedGroupChange& c) const;
  // The stored changes, oldest first; a record that does not read, or whose
  // key is not its change's, is deleted within a reserved share of budget
  // `c`. Only logs.
  std::vector<OwedGroupChange> restore_owed_group_changes(ProtocolStateStorage* state,
                                                          LaunchDeleteBudget& c) const;

  // ------------------------------------- messages waiting to be decrypted
  void store_pending_decrypt(ProtocolStateStorage* state, const PendingDecryptRecord& rec) const;
  void delete_pending_decrypt(ProtocolStateStorage* state, const MessageId& id) const;
  // The pending-decryption queue: aged-out, corrupt and mismatched records
  // are deleted within a whole strict share of budget B, the rest handed to
  // the queue oldest first. Returns the events to emit as one batch.
  std::vector<ProtocolEvent> restore_pending_decrypt_entries(ProtocolStateStorage* state,
                                                             PendingDecryptRestoreHook& queue,
                                                             LaunchDeleteBudget& b, int64_t now_ms);

  // The Welcome-lifecycle table, with the repairs of records a previous run
  // left in a state that cannot continue; repaired records are stored again.
  Result<std::map<std::string, WelcomeLifecycleRecord>, ProtocolError> restore_welcome_lifecycles(
      ProtocolStateStorage* state, LaunchDeleteBudget& c, UnixTime now);

 private:
  // One media record of either category, each with its own failure text.
  void store_media_record(ProtocolStateStorage* state, std::string_view cat,
                          std::string_view file_id, std::string_view value,
                          std::string_view failure) const;
  void delete_media_record(ProtocolStateStorage* state, std::string_view cat, std::string_view key,
                           std::string_view failure) const;
  // The keys of a media category; not-found lists none.
  static Result<std::vector<std::string>, ProtocolError> list_media_keys(
      ProtocolStateStorage& state, std::string_view cat);
  // The readable records of `keys` (at most kListingCap of them) younger
  // than the lifetime; unreadable and expired ones are deleted within
  // `share`.
  template <typename Rec, typename Parse>
  std::vector<Rec> restore_media_records(ProtocolStateStorage* state, std::string_view cat,
                                         const std::vector<std::string>& keys, DeleteShare& share,
                                         uint64_t lifetime_ms, int64_t now_ns, Parse parse);
  static void log_share_exhausted(const DeleteShare& share, std::string_view cat);
  // The ids of the received-id records put back into `dedup`; how many it
  // took. The set is then written before any of those records is rewritten.
  size_t restore_received_ids(ProtocolStateStorage& state, Deduplicator& dedup, DeleteShare& share,
                              int64_t now_unix_ns, MonoTime now);
  StateRecordStore records_;
  uint64_t persisted_lamport_ = 0;
  MonoTime seen_persisted_at_;
  uint32_t seen_set_changes_ = 0;
  // The received-id record written next, and how many were written since
  // the whole set was last written (that many records hold ids it lacks).
  size_t next_received_record_ = 0;
  size_t received_since_write_ = 0;
  // The open giving passes, and the ids given in them, in order.
  uint32_t pass_depth_ = 0;
  std::vector<SeenId> given_in_pass_;
  uint64_t given_id_writes_ = 0;
  // Owed reports: the records written (key, tick count when written, ids),
  // the ids they hold, the entries whose record waits for its report, the
  // ticks seen, and the number of the next record.
  struct OwedRecord {
    std::string key;
    uint64_t tick = 0;
    std::vector<std::string> ids;
    std::vector<std::string> given;  // kept_identity of each given event
    std::vector<SeenId> seen;        // the ids given with them
    uint64_t set_writes = 0;         // whole_set_writes_ when last written
  };
  // The record of given events the passes of this tick add to, with the
  // lists it holds, written once each; it joins owed_records_ once a later
  // tick begins or it holds kGivenRecordBytes.
  struct OpenGiven {
    OwedRecord record;
    std::string events;  // append_given_event
    std::string ids;     // append_given_id
  };
  std::optional<OpenGiven> open_given_;
  void close_open_given();
  static constexpr size_t kGivenRecordBytes = 16 * 1024;
  uint64_t whole_set_writes_ = 0;
  std::vector<OwedRecord> owed_records_;
  std::unordered_set<std::string> owed_ids_;
  std::unordered_set<std::string> given_kept_;
  std::unordered_set<std::string> ended_unreported_;
  std::unordered_set<std::string> ended_descriptors_;
  std::vector<InboundTransferRecord> completed_inbound_;
  uint64_t ticks_ = 0;
  uint64_t next_owed_record_ = 0;
  // Writes `ids` into the next received-id record (see give_id).
  void write_given_ids(ProtocolStateStorage* state, const Deduplicator& dedup,
                       const std::vector<SeenId>& ids, MonoTime now);
  bool scrub_secret_persistent_ = false;
};

// The repairs of one restored Welcome lifecycle, in their fixed order;
// returns the repair actions applied.
std::vector<std::string_view> repair_welcome_lifecycle(WelcomeLifecycleRecord& rec, UnixTime now);

// The log target of every persistence source.
inline constexpr std::string_view kTarget = ProtocolPersistence::kLogTarget;

}  // namespace brenvik::persist
