/*
 * Holds what this device knows of its peers in bounded tables: packages, announced and attested
 * versions, pushes, spent packages and rekey windows. A full package table gives up one entry,
 * while full capability sets, push logs, spent tables and rekey tables are emptied whole, so a
 * missing entry may mean forgotten and not never seen. What a peer announces takes precedence over
 * what a group attests for it, and the two are kept in separate sets. A snapshot of the knowledge
 * leaves out pushes, rekey windows and the time of the last pool warning.
 */
#include "protocol/key_packages/peer_key_packages.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "util/saturate.h"

namespace brenvik {

namespace {

// Bounds what a peer's list can take up in its stored record; a shorter list is copied whole.
VersionList cut(const VersionList& l) {
  return VersionList(l.begin(), l.begin() + std::ptrdiff_t(std::min(
                                                l.size(), PeerKeyPackages::kStoredVersionsMax)));
}

}  // namespace

// Membership is tested before size, so adding a known peer never empties a full set. A new peer
// arriving at kCap clears the set and is then its only member.
void CapabilitySet::add(const std::string& peer) {
  if (peers_.contains(peer)) return;
  if (peers_.size() >= kCap) peers_.clear();
  peers_.insert(peer);
}

// A stated lifetime counts only from 1 up to just below the maximum. Both 0 and anything larger
// give kMaxLifetimeMs, so 0 does not mean already expired.
uint64_t PeerKeyPackages::local_lifetime_ms(uint64_t remaining) {
  return remaining >= 1 && remaining < kMaxLifetimeMs ? remaining : kMaxLifetimeMs;
}

// Makes room only for a new peer. The package that expires soonest goes, found by scanning the
// whole table, so those already expired leave first; on a tie the first one met goes.
std::optional<std::string> PeerKeyPackages::put(const std::string& peer, ReceivedKeyPackage kp) {
  std::optional<std::string> evicted;
  if (!received_.contains(peer) && received_.size() >= kMaxPending) {
    auto soonest = received_.begin();
    for (auto it = received_.begin(); it != received_.end(); ++it)
      if (it->second.local_expires_at_ms < soonest->second.local_expires_at_ms) soonest = it;
    evicted = soonest->first;
    received_.erase(soonest);
  }
  received_[peer] = std::move(kp);
  return evicted;
}

// The pointer leads into the table and dies with the entry, so copy the package before erasing it.
const ReceivedKeyPackage* PeerKeyPackages::find(const std::string& peer) const {
  auto it = received_.find(peer);
  return it == received_.end() ? nullptr : &it->second;
}

// An announcement replaces what was known: versions it lists are added and those it leaves out are
// removed. The result is true only when an overflow of data version 1 reset the data knowledge of
// all peers.
bool PeerKeyPackages::record_capabilities(const std::string& peer, const KeyPackagePayload& p,
                                          Switches s) {
  bool reset_all = false;
  auto set = [&](CapabilitySet& c, bool cond) {
    if (cond)
      c.add(peer);
    else
      c.remove(peer);
  };
  set(env_v1_, s.sealed_envelope && lists_version(p.env_versions, 1));
  set(rich_v1_, s.rich_payloads && lists_version(p.rich_versions, 1));
  // Data v1 overflow resets what is known of every peer's data layer
  // (version 7 excepted), not only the v1 set.
  if (s.data_layer && lists_version(p.data_versions, 1)) {
    if (!data_[0].contains(peer) && data_[0].size() >= CapabilitySet::kCap) {
      for (size_t v = 0; v < 6; ++v) data_[v].clear();
      data_v2_attested_.clear();
      data_v6_attested_.clear();
      reset_all = true;
    }
    data_[0].add(peer);
  } else {
    // Clears all data versions of this peer, but the loop below still adds those listed: a list of
    // just {2} ends with version 2 alone.
    forget_data_capabilities(peer);
  }
  for (uint8_t v = 2; v <= 7; ++v)
    set(data_[v - 1], s.data_layer && lists_version(p.data_versions, v));
  // The peer has now spoken for itself, so what groups attested is dropped even where its own list
  // lacks that version.
  data_v6_attested_.remove(peer);
  data_v2_attested_.remove(peer);
  rich_attested_.remove(peer);
  return reset_all;
}

bool PeerKeyPackages::attest_rich(const std::string& peer, const VersionList& versions,
                                  Switches s) {
  if (!lists_version(versions, 1) || rich_v1_.contains(peer)) return false;
  if (s.rich_payloads) rich_attested_.add(peer);
  // True even with the switch off: the table then takes nothing, but the caller still writes the
  // record, from which restore_capabilities can add the version once the switch is on.
  return true;
}

bool PeerKeyPackages::attest_data(const std::string& peer, const VersionList& versions,
                                  Switches s) {
  // Version 2 is the gate for the whole list: {6} alone returns false, while {2, 6} marks both
  // versions.
  if (!lists_version(versions, 2) || data_[1].contains(peer)) return false;
  if (s.data_layer) {
    data_v2_attested_.add(peer);
    if (lists_version(versions, 6)) data_v6_attested_.add(peer);
  }
  return true;
}

// Only adds and never removes, so versions missing from the record leave the sets as they are. The
// switches are applied here because the record itself is built without regard to them.
void PeerKeyPackages::restore_capabilities(const std::string& peer, const PeerCapabilities& c,
                                           Switches s) {
  if (s.sealed_envelope && lists_version(c.env_versions, 1)) env_v1_.add(peer);
  if (s.rich_payloads && lists_version(c.rich_versions, 1)) rich_v1_.add(peer);
  if (s.rich_payloads && lists_version(c.attested_rich_versions, 1)) rich_attested_.add(peer);
  if (!s.data_layer) return;
  for (uint8_t v = 1; v <= 7; ++v)
    if (lists_version(c.data_versions, v)) data_[v - 1].add(peer);
  if (lists_version(c.attested_data_versions, 2)) data_v2_attested_.add(peer);
  if (lists_version(c.attested_data_versions, 6)) data_v6_attested_.add(peer);
}

PeerKeyPackages::Knowledge PeerKeyPackages::knowledge() const {
  return Knowledge{received_,
                   {env_v1_, rich_v1_, data_[0], data_[1], data_[2], data_[3], data_[4], data_[5],
                    data_[6], rich_attested_, data_v2_attested_, data_v6_attested_},
                   held_nostr_keys_,
                   spent_};
}

void PeerKeyPackages::restore_knowledge(Knowledge k) {
  received_ = std::move(k.received);
  // The order must match the one knowledge() writes. The assertion below compares only the number
  // of sets, so two swapped entries would compile and give one version's peers to another.
  CapabilitySet* sets[] = {&env_v1_,  &rich_v1_,       &data_[0],          &data_[1],
                           &data_[2], &data_[3],       &data_[4],          &data_[5],
                           &data_[6], &rich_attested_, &data_v2_attested_, &data_v6_attested_};
  static_assert(std::size(sets) == std::tuple_size_v<decltype(k.sets)>);
  for (size_t i = 0; i < std::size(sets); ++i) *sets[i] = std::move(k.sets[i]);
  held_nostr_keys_ = std::move(k.held_nostr_keys);
  spent_ = std::move(k.spent);
}

void PeerKeyPackages::forget_session_capabilities(const std::string& peer) {
  env_v1_.remove(peer);
  rich_v1_.remove(peer);
  rich_attested_.remove(peer);
}

void PeerKeyPackages::forget_data_capabilities(const std::string& peer) {
  for (auto& d : data_) d.remove(peer);
  data_v2_attested_.remove(peer);
  data_v6_attested_.remove(peer);
}

bool PeerKeyPackages::data_capable(const std::string& peer, uint8_t v) const {
  // The range test comes first because version v sits at index v - 1, and v = 0 would read before
  // the array.
  return v >= 1 && v <= 7 && data_[v - 1].contains(peer);
}

// Accepts exactly 64 hexadecimal characters and folds them to lower case, so one key written in
// two ways compares equal. Any other character or length gives none.
std::optional<std::string> PeerKeyPackages::normalized_nostr_key(
    const std::optional<std::string>& key) {
  if (!key || key->size() != 64) return std::nullopt;
  std::string out;
  for (char c : *key) {
    if (c >= '0' && c <= '9')
      out.push_back(c);
    else if (c >= 'a' && c <= 'f')
      out.push_back(c);
    else if (c >= 'A' && c <= 'F')
      out.push_back(char(c - 'A' + 'a'));
    else
      return std::nullopt;
  }
  return out;
}

// Takes the lists as announced, whatever features are switched on here, and leaves the attested
// lists empty.
PeerCapabilities PeerKeyPackages::capability_record(const KeyPackagePayload& p,
                                                    const std::optional<std::string>& nostr_key) {
  PeerCapabilities c;
  c.env_versions = cut(p.env_versions);
  c.rich_versions = cut(p.rich_versions);
  c.data_versions = cut(p.data_versions);
  c.ctrl_versions = cut(p.ctrl_versions);
  c.nostr_pubkey = normalized_nostr_key(nostr_key);
  return c;
}

// A repeated push renews the time but keeps the repush count, unless it belongs to a session
// reset.
void PeerKeyPackages::note_push(const std::string& peer, MonoTime now, bool session_reset) {
  if (!pushes_.contains(peer) && pushes_.size() >= kMaxPushLog) pushes_.clear();
  auto [it, fresh] = pushes_.try_emplace(peer);
  it->second.pushed_at = now;
  if (fresh || session_reset) it->second.repush_count = 0;
}

// Moves the time without raising the count, and adds no entry for a peer never pushed to.
void PeerKeyPackages::note_repush_check(const std::string& peer, MonoTime now) {
  if (auto it = pushes_.find(peer); it != pushes_.end()) it->second.pushed_at = now;
}

void PeerKeyPackages::count_repush(const std::string& peer) {
  // The count stops at its largest value, since wrapping to 0 would make the peer look freshly
  // pushed to.
  if (auto it = pushes_.find(peer); it != pushes_.end() && it->second.repush_count < UINT32_MAX)
    ++it->second.repush_count;
}

const PeerKeyPackages::PushEntry* PeerKeyPackages::push(const std::string& peer) const {
  auto it = pushes_.find(peer);
  return it == pushes_.end() ? nullptr : &it->second;
}

bool PeerKeyPackages::pool_warning_due(MonoTime now) {
  // A call refused here leaves the stored time alone, so frequent calls cannot put off the next
  // warning. The first call is always due.
  if (last_pool_warning_ && now - *last_pool_warning_ < std::chrono::seconds(kPoolWarningSecs))
    return false;
  last_pool_warning_ = now;
  return true;
}

bool PeerKeyPackages::note_spent(const std::string& peer, ByteView package, uint64_t now_ms) {
  if (spent(peer, package)) return false;
  if (!spent_.contains(peer) && spent_.size() >= kMaxPending) spent_.clear();
  // Taken after the possible clear, which would have left the reference dangling. Only the digest
  // is stored, and the oldest marks go first once a peer has more than kSpentPerPeer.
  std::deque<SpentKeyPackage>& marks = spent_[peer];
  marks.push_back(SpentKeyPackage{crypto::sha256(package), now_ms});
  while (marks.size() > kSpentPerPeer) marks.pop_front();
  return true;
}

bool PeerKeyPackages::spent(const std::string& peer, ByteView package) const {
  auto it = spent_.find(peer);
  if (it == spent_.end()) return false;
  const crypto::Digest32 digest = crypto::sha256(package);
  return std::ranges::any_of(it->second,
                             [&](const SpentKeyPackage& m) { return m.digest == digest; });
}

std::vector<SpentKeyPackage> PeerKeyPackages::spent_marks(const std::string& peer) const {
  auto it = spent_.find(peer);
  if (it == spent_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Walks the stored marks from newest to oldest and pushes each to the front, which keeps their
// order. With C held and A, B, C stored, C is skipped and B then A go in front, giving A, B, C;
// trimming would drop A first.
void PeerKeyPackages::restore_spent(const std::string& peer,
                                    const std::vector<SpentKeyPackage>& marks) {
  if (marks.empty()) return;
  if (!spent_.contains(peer) && spent_.size() >= kMaxPending) spent_.clear();
  std::deque<SpentKeyPackage>& held = spent_[peer];
  // Stored marks are older than those this run added; a digest held twice
  // keeps its later place.
  for (auto it = marks.rbegin(); it != marks.rend(); ++it)
    if (std::ranges::none_of(held,
                             [&](const SpentKeyPackage& m) { return m.digest == it->digest; }))
      held.push_front(*it);
  while (held.size() > kSpentPerPeer) held.pop_front();
}

// Grants a peer one rekey per window. A refused call does not extend the window, and a call at
// exactly its end is granted and opens the next.
bool PeerKeyPackages::take_rekey_window(const std::string& peer, int64_t now_ms) {
  auto it = rekey_windows_.find(peer);
  if (it != rekey_windows_.end() && now_ms < it->second) return false;
  if (it == rekey_windows_.end() && rekey_windows_.size() >= kMaxRekeyWindows)
    rekey_windows_.clear();
  // Seconds become milliseconds here; the saturating sum keeps a time near the maximum from
  // overflowing.
  rekey_windows_[peer] = saturating_add(now_ms, kRekeyWindowSecs * 1000);
  return true;
}

}  // namespace brenvik
