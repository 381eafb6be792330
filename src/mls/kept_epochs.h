// Kept epochs: the state a group left each of its last few epochs from,
// with the commit that left it here.
//
// Groups have no server to order commits. Two members that commit on the
// same epoch, each before the other's commit reached it, split the group:
// the members that applied one commit can never open the other, nor
// anything sealed after it. So every member applies one rule to two
// commits that leave one epoch: the one whose message has the smaller
// SHA-256 wins. A member that applied the losing one goes back to the state
// it left the epoch from and applies the winner in its place; one that
// applied the winner drops the loser. Whichever order the two arrived in
// where, every member ends on the same branch, and what was sealed on the
// other one is sealed again by its senders (their copies wait for an
// acknowledgement that a member of the winning branch never gives them).
//
// The kept state is the group's records exactly as storage held them, one
// record per (group, epoch), written in the same operation as the commit
// that leaves the epoch, so a kill keeps both or neither.
//
// How far back a crossing commit can come from has no fixed bound: two
// halves of a group apart may each start any number of epochs before
// they meet. So the last kKeptEpochs states are always kept, and an older
// one only goes once it can no longer be needed: when every other member
// showed it holds the current epoch (a commit of another branch can then
// only come from a member that already took this one), or when it is
// older than kKeptEpochLifetimeMs, the outbox lifetime, after which the
// copies of a commit made then are given up.
// A commit leaving an epoch no longer kept is judged against what the
// group holds now, as before.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mls/mls_error.h"
#include "mls/mls_storage.h"
#include "rfc9420/storage_provider.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::mls {

inline constexpr std::string_view kKeptEpochType = "group_epoch_left";
inline constexpr uint64_t kKeptEpochs = 4;
inline constexpr int64_t kKeptEpochLifetimeMs = int64_t(7) * 24 * 3600 * 1000;

struct KeptEpoch {
  uint64_t epoch = 0;
  uint32_t own_leaf = 0;
  std::array<uint8_t, 32> left_by{};  // SHA-256 of the commit message that left it here
  // The group's labels (under its group key), absent ones included.
  std::vector<std::pair<std::string, std::optional<Bytes>>> records;
  std::optional<Bytes> key_pairs;  // the epoch's own key pairs
  // When it was kept (wall clock); 0 for a record written before the time
  // was stored, which ages out as soon as it is past the last few.
  int64_t kept_at_ms = 0;
  // The membership change this member's own commit made in leaving the
  // epoch, if any: undone when that commit loses to one crossing it, and
  // then made again on the winning branch.
  enum class OwnChange : uint8_t { None = 0, Added = 1, Removed = 2 };
  OwnChange own_change = OwnChange::None;
  std::string changed_member;
  bool operator==(const KeptEpoch&) const = default;
};

// How a commit crossing the one applied here was settled
// (MlsManager::settle_crossing_commit).
struct CrossingCommit {
  // AlreadyApplied: the very commit that left that epoch here (a resend
  // its sender made because the acknowledgement was lost).
  enum class Verdict : uint8_t { NotCrossing, Lost, Won, AlreadyApplied };
  Verdict verdict = Verdict::NotCrossing;
  uint64_t left_epoch = 0;  // the epoch both commits leave
  uint64_t was_at = 0;      // this member's epoch before
  // SHA-256 of each commit of the branch given up (Won), oldest first.
  std::vector<std::array<uint8_t, 32>> given_up;
  // This member's own membership changes on the branch given up (Won),
  // oldest first: none of them holds on the winning branch.
  struct Undone {
    KeptEpoch::OwnChange change = KeptEpoch::OwnChange::None;
    std::string member;
    bool operator==(const Undone&) const = default;
  };
  std::vector<Undone> undone;
};

// The longest member id a kept record names.
inline constexpr size_t kMaxChangedMemberBytes = 1024;

// A member this device added or removed whose commit (and Welcome) may not
// have left: written in the operation that changes the group, deleted once
// the frames are kept by the outbox. A launch that finds one sends them
// again (a kill between the change and the outbox's write would otherwise
// leave this device alone on an epoch no other member has).
struct SentChange {
  uint64_t epoch = 0;  // the epoch the commit starts
  std::string member;
  Bytes commit;   // the commit's MLS message
  Bytes welcome;  // the Welcome's MLS message (an addition's only)
  std::optional<std::string> group_name;
  KeptEpoch::OwnChange change = KeptEpoch::OwnChange::Added;
  bool operator==(const SentChange&) const = default;
};
inline constexpr std::string_view kSentChangesType = "group_changes_unconfirmed";
Bytes encode_sent_changes(const std::vector<SentChange>& sent);
// None when the bytes are not one whole record.
std::optional<std::vector<SentChange>> decode_sent_changes(ByteView bytes);

// This member's own membership changes that a crossing commit undid, kept
// (one record per group, key the group id) from the operation that applied
// the winner until they are made again: a kill in between must not lose
// them.
inline constexpr std::string_view kUndoneChangesType = "group_changes_undone";
Bytes encode_undone_changes(const std::vector<CrossingCommit::Undone>& undone);
// None when the bytes are not one whole record.
std::optional<std::vector<CrossingCommit::Undone>> decode_undone_changes(ByteView bytes);

Bytes encode_kept_epoch(const KeptEpoch& kept);
// None when the bytes are not one whole record of a known label set.
std::optional<KeptEpoch> decode_kept_epoch(ByteView bytes);
std::string kept_epoch_key(std::string_view group_id, uint64_t epoch);

// Which of two commits leaving one epoch wins (the smaller digest).
bool commit_wins(const std::array<uint8_t, 32>& challenger, const std::array<uint8_t, 32>& held);

// The group's state as storage holds it now, just before a commit merges.
Result<KeptEpoch, MlsError> read_epoch_state(MlsStorage& storage, std::string_view group_id, uint64_t epoch,
                                             uint32_t own_leaf);
// Stores `kept` as left by `commit` (its MLS message) at `now_ms`, and
// drops the kept states past the last kKeptEpochs that aged out.
Result<void, MlsError> keep_left_epoch(MlsStorage& storage, std::string_view group_id,
                                       KeptEpoch kept, ByteView commit, int64_t now_ms);
// The epochs of `group_id` whose state is kept, in ascending order.
Result<std::vector<uint64_t>, MlsError> kept_epoch_numbers(MlsStorage& storage,
                                                           std::string_view group_id);
// Drops every kept state of `group_id` older than the last kKeptEpochs
// before `current_epoch` that is older than `below` or aged out at
// `now_ms`.
Result<void, MlsError> release_kept_epochs(MlsStorage& storage, std::string_view group_id,
                                           uint64_t current_epoch, uint64_t below,
                                           int64_t now_ms);
// Drops every kept state of `group_id`.
Result<void, MlsError> drop_all_kept_epochs(MlsStorage& storage, std::string_view group_id);
// The kept record of `epoch`; none when not kept. A record that does not
// read is logged and taken as none: it can only cost a fork its repair.
Result<std::optional<KeptEpoch>, MlsError> load_kept_epoch(MlsStorage& storage,
                                                           std::string_view group_id,
                                                           uint64_t epoch);
// Deletes the kept records of the epochs [from, to].
Result<void, MlsError> drop_kept_epochs(MlsStorage& storage, std::string_view group_id,
                                        uint64_t from, uint64_t to);
// Writes the kept state into `storage` in place of what the group holds
// (the current epoch's own key pairs are deleted first).
Result<void, MlsError> restore_epoch_state(MlsStorage& storage, std::string_view group_id, const KeptEpoch& kept,
                                           uint64_t current_epoch, uint32_t current_leaf);

}  // namespace brenvik::mls
