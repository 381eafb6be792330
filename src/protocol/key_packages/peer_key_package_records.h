// PeerKeyPackageRecords: the stored side of what this device knows of its
// peers' key packages. PeerKeyPackages holds the bounded table in memory;
// this part reads and removes the "peer_key_packages" records behind it,
// the contact packages the host imported into the MLS layer, and writes the
// versions a group attests into the peer's capability record.
//
// It writes through the persistence component's record store into the
// storage held by `storage`: the slot the protocol-state storage is
// installed in, read at each call. While the slot is empty nothing is read,
// written or deleted.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "protocol/key_packages/peer_key_packages.h"
#include "protocol/mls_state/state_storage.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class MlsState;
struct FeatureSwitches;
namespace persist {
class ProtocolPersistence;
}

class PeerKeyPackageRecords {
 public:
  // REQUIRES: every argument outlives the records.
  PeerKeyPackageRecords(PeerKeyPackages& table, const persist::ProtocolPersistence& persist,
                        const std::shared_ptr<ProtocolStateStorage>& storage, const MlsState& mls,
                        const Clock& clock, const FeatureSwitches& switches)
      : table_(table),
        persist_(persist),
        storage_(storage),
        mls_(mls),
        clock_(clock),
        switches_(switches) {}
  PeerKeyPackageRecords(const PeerKeyPackageRecords&) = delete;
  PeerKeyPackageRecords& operator=(const PeerKeyPackageRecords&) = delete;

  // The package a group addition uses: the one the peer sent, from the
  // table, else from its stored record (expired or not: the addition checks
  // the window itself). None when the peer sent none, or when a Welcome was
  // already built from it (PeerKeyPackages::note_spent); a contact package
  // the host imported does not count (it serves mls_create_session).
  std::optional<ReceivedKeyPackage> for_group_addition(const std::string& peer) const;

  // Whether an unexpired package is held: in the table, else on storage
  // (reading an expired stored package deletes it). What storage holds is
  // not put in the table.
  bool held(const std::string& peer) const;

  // Drops the table's entry; `delete_record` also deletes the stored record.
  void drop(const std::string& peer, bool delete_record);

  // A received package waits for its session: into the table and onto
  // storage. A peer the full table evicted for it loses its record, and its
  // capability record too unless it has a session; that peer comes back.
  std::optional<std::string> keep(const std::string& peer, const ReceivedKeyPackage& kp);
  // How many packages keep took in this run.
  uint64_t kept_count() const { return kept_count_; }
  // Puts the stored package (expired or not) in the table unless the table
  // has one for the peer.
  void load_into_table(const std::string& peer);
  // Removes the peer's package from the table and its record (a package
  // that can no longer start a session).
  void forget(const std::string& peer);
  // Notes `package`, which a session or a group addition has just been
  // built from, as spent, so that a copy the peer sends again never serves
  // a group addition (PeerKeyPackages::note_spent). The peer's marks are
  // written at once, the marks an earlier run stored kept with them: call
  // it before the Welcome built from the package can leave, so that a
  // restart still knows the package is spent.
  void mark_spent(const std::string& peer, ByteView package);
  // mark_spent, then forget.
  void spend(const std::string& peer, ByteView package);

  // The Nostr key of the peer's capability record, if it holds one.
  std::optional<std::string> stored_nostr_key(const std::string& peer) const;
  // Writes the capability record of an announcement; a record that says
  // nothing is deleted instead. Without storage nothing happens.
  Result<void, StateStorageError> store_capabilities(const std::string& peer,
                                                     const PeerCapabilities& record);

  // Versions a group vouches for (`rich` picks rich or data): the table
  // takes them under the feature switches, and when they add to what the
  // peer announced, its capability record keeps the first eight. A record
  // that cannot be read is left as it is.
  void record_attested_versions(const std::string& peer, const VersionList& versions, bool rich);

 private:
  PeerKeyPackages& table_;
  const persist::ProtocolPersistence& persist_;
  const std::shared_ptr<ProtocolStateStorage>& storage_;
  const MlsState& mls_;
  const Clock& clock_;
  const FeatureSwitches& switches_;
  uint64_t kept_count_ = 0;
};

}  // namespace brenvik
