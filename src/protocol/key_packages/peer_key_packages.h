// PeerKeyPackages: what this device knows of its peers' key packages and of
// the versions they announce with them. It owns the table of received key
// packages waiting to start a session (at most 1000, the soonest to expire
// makes room), the capability sets filled from announcements (each at most
// 1000 peers, emptied whole when a new peer would overflow it), the push log
// of our own key packages (cleared whole at 1000 peers), the digests of the
// peers' packages this device has already built a Welcome from (which the
// core writes before the Welcome can leave, and a launch reads back), and
// the throttle of the pool-exhaustion warning.
//
// It keeps no records and raises no events: the core persists and reports.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto/sha256.h"
#include "protocol/common/savepoint.h"
#include "protocol/records/key_package_payload.h"
#include "util/bytes.h"
#include "util/clock.h"

namespace brenvik {

struct ReceivedKeyPackage {
  Bytes key_package_data;
  uint64_t local_expires_at_ms = 0;
  bool operator==(const ReceivedKeyPackage&) const = default;
};

// A peer's package this device built a Welcome from: its SHA-256 and when
// (wall clock, Unix ms).
struct SpentKeyPackage {
  crypto::Digest32 digest{};
  uint64_t spent_at_ms = 0;
  bool operator==(const SpentKeyPackage&) const = default;
};

// A set of peer ids bounded by the "empty it whole" rule.
class CapabilitySet {
 public:
  static constexpr size_t kCap = 1000;
  // Adds `peer`; a new peer meeting a full set empties the set first.
  void add(const std::string& peer);
  void remove(const std::string& peer) { peers_.erase(peer); }
  bool contains(const std::string& peer) const { return peers_.contains(peer); }
  size_t size() const { return peers_.size(); }
  void clear() { peers_.clear(); }

 private:
  std::unordered_set<std::string> peers_;
};

class PeerKeyPackages : public Savepoint {
 public:
  static constexpr size_t kMaxPending = 1000;
  static constexpr uint64_t kMaxLifetimeMs = 2'592'000'000;  // 30 days
  static constexpr size_t kMaxPushLog = 1000;
  static constexpr int64_t kPoolWarningSecs = 300;
  static constexpr size_t kStoredVersionsMax = 8;

  PeerKeyPackages() = default;
  PeerKeyPackages(const PeerKeyPackages&) = delete;
  PeerKeyPackages& operator=(const PeerKeyPackages&) = delete;

  // The stored lifetime of an announced remaining lifetime: kept when it
  // lies in 1..2,591,999,999 ms, else 30 days.
  static uint64_t local_lifetime_ms(uint64_t remaining_lifetime_ms);

  // ------------------------------------------------ received key packages
  // Inserts or replaces the peer's entry. When a new peer meets a full
  // table, the entry with the smallest local_expires_at_ms leaves first and
  // its peer is returned.
  std::optional<std::string> put(const std::string& peer, ReceivedKeyPackage kp);
  const ReceivedKeyPackage* find(const std::string& peer) const;
  void erase(const std::string& peer) { received_.erase(peer); }
  size_t size() const { return received_.size(); }
  // Every held entry (what persistence walks).
  const std::unordered_map<std::string, ReceivedKeyPackage>& entries() const { return received_; }

  // --------------------------------------------------- spent key packages
  // A key package opens one Welcome only: the peer deletes its init key
  // when it opens the first (RFC 9420 §16.8), or when the tie-break of two
  // crossed sessions drops the one made from it. Until the peer has done
  // so it keeps announcing that same package, so a copy can arrive after
  // this device has already built a session from it; an Add built from
  // that copy would make a Welcome the peer can never open. The last
  // kSpentPerPeer packages spent per peer are remembered (the map empties
  // whole at kMaxPending peers); a copy of one never serves a group
  // addition and never replaces a held package that can.
  //
  // A peer announces a package for at most kMaxLifetimeMs after it made
  // it, and it was made before it was spent here: a mark older than that
  // guards nothing (kSpentMarkLifetimeMs).
  static constexpr size_t kSpentPerPeer = 4;
  static constexpr uint64_t kSpentMarkLifetimeMs = kMaxLifetimeMs;
  // True when the mark is new: the peer's marks are then to be written.
  bool note_spent(const std::string& peer, ByteView package, uint64_t now_ms);
  bool spent(const std::string& peer, ByteView package) const;
  // The peer's marks, oldest first (empty when none is held).
  std::vector<SpentKeyPackage> spent_marks(const std::string& peer) const;
  // Puts stored marks back under the peer (a launch, or the first spend of
  // a run for a peer whose marks memory no longer held), before any it
  // holds; the newest kSpentPerPeer stay.
  void restore_spent(const std::string& peer, const std::vector<SpentKeyPackage>& marks);
  size_t spent_peers() const { return spent_.size(); }

  // ------------------------------------------------------ capability sets
  // Memberships from one announcement (the switches say what this device
  // accepts). Attested memberships of the peer are replaced by its own word.
  struct Switches {
    bool sealed_envelope = false;
    bool rich_payloads = false;
    bool data_layer = false;
  };
  // True when the peer overflowed the data v1 set, which emptied what was
  // known of every peer's data layer.
  bool record_capabilities(const std::string& peer, const KeyPackagePayload& p, Switches s);
  // Memberships from a stored capability record (the restore): every row
  // whose list holds the version and whose switch is on, attested rows
  // included. Nothing is removed.
  void restore_capabilities(const std::string& peer, const PeerCapabilities& c, Switches s);
  // What a restore changes: the received packages, every capability set,
  // the held Nostr keys and the spent marks. A restore that fails puts it back whole, since a
  // set its overflow emptied cannot be rebuilt peer by peer.
  struct Knowledge {
    std::unordered_map<std::string, ReceivedKeyPackage> received;
    std::array<CapabilitySet, 12> sets;
    std::unordered_map<std::string, std::string> held_nostr_keys;
    std::unordered_map<std::string, std::deque<SpentKeyPackage>> spent;
  };
  Knowledge knowledge() const;
  void restore_knowledge(Knowledge k);
  // The knowledge before the restore, put back whole when it fails.
  void snapshot() override { saved_ = knowledge(); }
  void rollback() override {
    restore_knowledge(std::move(*saved_));
    saved_.reset();
  }
  void discard_snapshot() override { saved_.reset(); }
  // Forgets the envelope and rich-payload capabilities only (an unblocked
  // peer); the data layer's stay.
  void forget_session_capabilities(const std::string& peer);
  // Takes the peer out of the data sets (versions 1 to 7, attested 2 and 6).
  void forget_data_capabilities(const std::string& peer);
  // Nostr keys read back before a Nostr transport exists, kept until one is
  // registered; taking them empties the table.
  void hold_nostr_key(const std::string& peer, std::string key) {
    held_nostr_keys_[peer] = std::move(key);
  }
  std::unordered_map<std::string, std::string> take_held_nostr_keys() {
    return std::exchange(held_nostr_keys_, {});
  }
  // A group Welcome or commit vouching for versions of a member (the list
  // already cut to 8). It adds nothing to what the member announced itself:
  // when it announced rich v1 (`attest_rich`) or data v2 (`attest_data`),
  // nothing changes and false comes back. Otherwise the attested sets take
  // the member while the switch is on (data: v2 when listed, v6 beside it),
  // and true says the attestation is to be stored. The member's next key
  // package (`record_capabilities`) takes it out of the attested sets.
  bool attest_rich(const std::string& peer, const VersionList& versions, Switches s);
  bool attest_data(const std::string& peer, const VersionList& versions, Switches s);
  bool envelope_capable(const std::string& peer) const { return env_v1_.contains(peer); }
  // Announced rich v1 in the peer's last key package (the 1:1 road).
  bool rich_capable(const std::string& peer) const { return rich_v1_.contains(peer); }
  // Announced, or attested by a group since the peer last announced (the
  // group road).
  bool rich_known(const std::string& peer) const {
    return rich_v1_.contains(peer) || rich_attested_.contains(peer);
  }
  // v in 1..7.
  bool data_capable(const std::string& peer, uint8_t v) const;
  // Attested by a group Welcome or commit for a peer that did not advertise
  // it; kept for versions 2 and 6 only.
  bool data_attested(const std::string& peer, uint8_t v) const {
    return (v == 2 && data_v2_attested_.contains(peer)) ||
           (v == 6 && data_v6_attested_.contains(peer));
  }
  // Announced or attested: what the group roads count on.
  bool data_known(const std::string& peer, uint8_t v) const {
    return data_capable(peer, v) || data_attested(peer, v);
  }
  // The data versions a group road names for the peer: [2], [2, 6] or
  // nothing (version 6 is only named beside version 2).
  VersionList known_data_versions(const std::string& peer) const {
    if (!data_known(peer, 2)) return {};
    if (data_known(peer, 6)) return {2, 6};
    return {2};
  }
  // Speaks the data layer (announced v1 or v2) but cannot carry group
  // frames (v6 neither announced nor attested).
  bool lacks_group_carriage(const std::string& peer) const {
    return !data_known(peer, 6) && (data_capable(peer, 1) || data_capable(peer, 2));
  }
  // The stored record of an announcement: lists cut to 8, the key kept only
  // in its 64-hex form, lowercased.
  static PeerCapabilities capability_record(const KeyPackagePayload& p,
                                            const std::optional<std::string>& nostr_key);
  static std::optional<std::string> normalized_nostr_key(const std::optional<std::string>& key);

  // ------------------------------------------------------------- push log
  struct PushEntry {
    MonoTime pushed_at;
    uint32_t repush_count = 0;
  };
  void note_push(const std::string& peer, MonoTime now, bool session_reset);
  // A due re-push check: the entry's time moves to `now` (the check itself
  // starts the next interval, whatever it finds).
  void note_repush_check(const std::string& peer, MonoTime now);
  // A due re-push check that did not end in a failed send: the next
  // interval is twice as long (up to the cap of the back-off).
  void count_repush(const std::string& peer);
  void forget_push(const std::string& peer) { pushes_.erase(peer); }
  const PushEntry* push(const std::string& peer) const;
  size_t push_log_size() const { return pushes_.size(); }
  // True (and the throttle moves) when the pool-exhaustion warning may be
  // raised now.
  bool pool_warning_due(MonoTime now);

  // ------------------------------------------------------- re-key windows
  static constexpr int64_t kRekeyWindowSecs = 30;
  static constexpr size_t kMaxRekeyWindows = 1000;
  // True (and the next 30 s reserved) when the peer may be re-keyed at
  // `now_ms` (wall clock, Unix ms). A new peer meeting 1000 windows empties
  // the table first.
  bool take_rekey_window(const std::string& peer, int64_t now_ms);
  void release_rekey_window(const std::string& peer) { rekey_windows_.erase(peer); }
  size_t rekey_window_count() const { return rekey_windows_.size(); }

 private:
  std::unordered_map<std::string, ReceivedKeyPackage> received_;
  CapabilitySet env_v1_;
  CapabilitySet rich_v1_;
  std::array<CapabilitySet, 7> data_;  // versions 1..7
  CapabilitySet rich_attested_;
  CapabilitySet data_v2_attested_;
  CapabilitySet data_v6_attested_;
  std::unordered_map<std::string, PushEntry> pushes_;
  std::optional<MonoTime> last_pool_warning_;
  // Peer → wall-clock ms from which its next re-key is allowed.
  std::unordered_map<std::string, int64_t> rekey_windows_;
  std::unordered_map<std::string, std::string> held_nostr_keys_;
  std::unordered_map<std::string, std::deque<SpentKeyPackage>> spent_;
  std::optional<Knowledge> saved_;
};

}  // namespace brenvik
