// What peers announced, at MLS initialisation: received key packages
// (cached up to 1000, expired ones deleted) and capability records (the
// peer sets and Nostr keys they feed), both within budget C.
#include <algorithm>
#include <unordered_set>

#include "protocol/persist/peer_records.h"
#include "protocol/persist/persistence.h"
#include "protocol/persist/state_category.h"
#include "util/hex.h"
#include "util/json_record.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace brenvik {

// The JsonRecord specialisations sit in brenvik, outside persist, because a template can only be
// specialised in a namespace that encloses it.
template <>
struct JsonRecord<ReceivedKeyPackage> {
  using R = ReceivedKeyPackage;
  static constexpr std::string_view kName = "struct ReceivedKeyPackage";
  static constexpr auto fields() {
    return std::tuple{json_field("key_package_data", &R::key_package_data),
                      json_field("local_expires_at_ms", &R::local_expires_at_ms)};
  }
};

namespace {

// Exists only to give the list its outer object with the "spent" key; the public functions take
// and return the bare marks.
struct SpentKeyPackagesRecord {
  std::vector<SpentKeyPackage> spent;
};

void write_digest(JsonWriter& w, const crypto::Digest32& d) {
  w.str(hex_encode(d));
}

// Turns the hex text back into 32 bytes and refuses anything that does not fit exactly, so a
// damaged digest is an error and never a different digest.
Result<crypto::Digest32, JsonError> read_digest(JsonReader& r) {
  BRENVIK_TRY(std::string_view text, r.read_string_view());
  crypto::Digest32 d{};
  // Checked before the loop, which indexes up to 2 * 31 + 1 = 63 without further bounds checks.
  if (text.size() != 2 * d.size())
    return Err(r.error("invalid length: expected a SHA-256 digest as 64 hex digits"));
  for (size_t i = 0; i < d.size(); ++i) {
    const uint8_t hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
    // 0xFF is the value for a character that is not a hex digit; real digits give 0 to 15, so the
    // two cannot be confused.
    if (hi == 0xFF || lo == 0xFF)
      return Err(r.error("invalid value: expected a SHA-256 digest as 64 hex digits"));
    // The first character is the high half: "a3" gives 10 << 4 | 3 = 163.
    d[i] = uint8_t(hi << 4 | lo);
  }
  return d;
}

}  // namespace

template <>
struct JsonRecord<SpentKeyPackage> {
  using R = SpentKeyPackage;
  static constexpr std::string_view kName = "struct SpentKeyPackage";
  static constexpr auto fields() {
    // The digest needs its own codec pair because it is stored as a hex string, under a key that
    // differs from the member's name.
    return std::tuple{json_field("sha256", &R::digest, json_codec(write_digest, read_digest)),
                      json_field("spent_at_ms", &R::spent_at_ms)};
  }
};

template <>
struct JsonRecord<SpentKeyPackagesRecord> {
  using R = SpentKeyPackagesRecord;
  static constexpr std::string_view kName = "struct SpentKeyPackages";
  static constexpr auto fields() {
    return std::tuple{
        json_field("spent", &R::spent, json_array(JsonRecordCodec<SpentKeyPackage>{}))};
  }
};

namespace persist {
namespace {

// Tied to the table's own limit, so that restoring stops adding packages at the size the table is
// meant to hold.
constexpr size_t kKeyPackageCache = PeerKeyPackages::kMaxPending;
constexpr size_t kCapabilityCap = 1000;

// True when a record tells nothing about its peer. The restore deletes such records, so a field
// added to PeerCapabilities has to be tested here too, or a record holding only that field would
// be removed at launch.
bool empty_capabilities(const PeerCapabilities& c) {
  return c.env_versions.empty() && c.rich_versions.empty() && c.data_versions.empty() &&
         c.attested_rich_versions.empty() && c.attested_data_versions.empty() &&
         c.ctrl_versions.empty() && !c.nostr_pubkey;
}

}  // namespace

std::string received_key_package_to_json(const ReceivedKeyPackage& kp) {
  // A byte written as a JSON number takes at most three digits and a comma, hence four characters
  // for each byte of the package.
  JsonWriter w(64 + kp.key_package_data.size() * 4);
  write_json_record(w, kp);
  return w.take();
}

Result<ReceivedKeyPackage, JsonError> received_key_package_from_json(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(ReceivedKeyPackage kp, read_json_record<ReceivedKeyPackage>(r));
  BRENVIK_TRY_VOID(r.finish());
  return kp;
}

std::string spent_key_packages_to_json(std::span<const SpentKeyPackage> marks) {
  JsonWriter w(16 + marks.size() * 104);
  write_json_record(w, SpentKeyPackagesRecord{{marks.begin(), marks.end()}});
  return w.take();
}

Result<std::vector<SpentKeyPackage>, JsonError> spent_key_packages_from_json(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(SpentKeyPackagesRecord rec, read_json_record<SpentKeyPackagesRecord>(r));
  BRENVIK_TRY_VOID(r.finish());
  std::vector<SpentKeyPackage>& marks = rec.spent;
  // Marks are stored oldest first, so the surplus is cut from the front: with two more than the
  // limit, the first two go and the newest stay.
  if (marks.size() > PeerKeyPackages::kSpentPerPeer)
    marks.erase(marks.begin(), marks.end() - std::ptrdiff_t(PeerKeyPackages::kSpentPerPeer));
  // `marks` is a reference into `rec`, so a plain return would copy the vector; the move has to be
  // spelled out.
  return std::move(marks);
}

// Best effort: a failed write is logged and not returned, so the caller cannot tell that the
// package is held only in memory. Without storage the call does nothing.
void ProtocolPersistence::store_peer_key_package(ProtocolStateStorage* state,
                                                 const std::string& peer,
                                                 const ReceivedKeyPackage& kp) const {
  if (state == nullptr) return;
  const std::string value = received_key_package_to_json(kp);
  if (auto r = records_.store(*state, category::kPeerKeyPackages, peer, as_bytes(value)); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to persist peer key package"},
                {"peer_id", peer}, {"error", r.error().message()});
}

// A plain lookup with no delete share and no clock: an expired package is returned like a live
// one. No storage, a failed load, an absent record and unparsable JSON all come back as nullopt.
std::optional<ReceivedKeyPackage> ProtocolPersistence::load_peer_key_package(
    ProtocolStateStorage* state, const std::string& peer) const {
  if (state == nullptr) return std::nullopt;
  auto loaded = records_.load(*state, category::kPeerKeyPackages, peer, nullptr);
  if (!loaded.ok() || !loaded.value().found()) return std::nullopt;
  auto kp = received_key_package_from_json(loaded.value().value);
  if (!kp.ok()) return std::nullopt;
  return std::move(kp).value();
}

// The launch-time variant of the lookup above: it also applies the expiry, and charges the removal
// of an expired record to the caller's share.
std::optional<ReceivedKeyPackage> ProtocolPersistence::read_peer_key_package(
    ProtocolStateStorage* state, const std::string& peer, DeleteShare* share,
    uint64_t now_ms) const {
  if (state == nullptr) return std::nullopt;
  auto loaded = records_.load(*state, category::kPeerKeyPackages, peer, share);
  if (!loaded.ok() || !loaded.value().found()) return std::nullopt;
  auto kp = received_key_package_from_json(loaded.value().value);
  if (!kp.ok()) return std::nullopt;
  // The expiry moment itself counts as expired: with an expiry of 1000, a package is returned at
  // 999 and refused at 1000.
  if (now_ms >= kp.value().local_expires_at_ms) {
    // The budget decides only whether the record leaves the disk. When it is spent, the expired
    // package is still withheld, and its record waits for a later launch.
    if (consume_delete_budget(share)) (void)state->delete_(category::kPeerKeyPackages, peer);
    return std::nullopt;
  }
  return std::move(kp).value();
}

// One record holds the whole list of a peer, so the caller passes all the marks it wants kept,
// oldest first, and not just the new one.
void ProtocolPersistence::store_spent_key_packages(ProtocolStateStorage* state,
                                                   const std::string& peer,
                                                   std::span<const SpentKeyPackage> marks) const {
  if (state == nullptr) return;
  const std::string value = spent_key_packages_to_json(marks);
  if (auto r = records_.store(*state, category::kSpentKeyPackages, peer, as_bytes(value)); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Failed to persist the key packages spent on Welcomes"},
                {"peer_id", peer}, {"error", r.error().message()});
}

namespace {

// The marks still in their lifetime at `now_ms`.
void keep_live_marks(std::vector<SpentKeyPackage>& marks, uint64_t now_ms) {
  // The first comparison guards the unsigned subtraction. With now 100 and a mark at 200, the
  // difference would wrap to a huge age and drop the mark; as written, a mark dated in the future
  // is kept. A mark whose age equals the lifetime is dropped.
  std::erase_if(marks, [&](const SpentKeyPackage& m) {
    return now_ms >= m.spent_at_ms &&
           now_ms - m.spent_at_ms >= PeerKeyPackages::kSpentMarkLifetimeMs;
  });
}

}  // namespace

std::vector<SpentKeyPackage> ProtocolPersistence::load_spent_key_packages(
    ProtocolStateStorage* state, const std::string& peer, uint64_t now_ms) const {
  if (state == nullptr) return {};
  DeleteShare none;  // limit 0: nothing is deleted here
  none.strict = true;
  auto loaded = records_.load(*state, category::kSpentKeyPackages, peer, &none);
  if (!loaded.ok() || !loaded.value().found()) return {};
  auto marks = spent_key_packages_from_json(loaded.value().value);
  if (!marks.ok()) return {};
  // Expired marks are filtered from the result only; the stored record keeps them. An empty result
  // can therefore mean no record, an unreadable one, or one whose marks have run out.
  keep_live_marks(*marks, now_ms);
  return std::move(marks).value();
}

// Works in two stages: it first collects the live marks of the listed peers, deleting records that
// have none left, and then trims the collection to the table's limit before filling the table.
// Trimming needs the full collection, because the listing order says nothing about who spent last.
void ProtocolPersistence::restore_spent_key_packages(ProtocolStateStorage* state,
                                                     PeerKeyPackages& table, LaunchDeleteBudget& c,
                                                     uint64_t now_ms) {
  if (state == nullptr) return;
  auto listed = state->list_keys(category::kSpentKeyPackages);
  if (!listed.ok()) {
    // NotFound just means nothing has been stored under this category, so it ends the restore
    // without a warning.
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Failed to list the key packages spent on Welcomes"},
                  {"error", listed.error().message()});
    return;
  }
  const std::vector<std::string>& keys = listed.value();
  DeleteShare share = DeleteShare::reserved(c, /*strict=*/true);
  uint64_t unreadable = 0;
  std::vector<std::pair<std::string, std::vector<SpentKeyPackage>>> found;
  // Bounds the work of a launch by keys looked at, whether or not they load; keys past the cap are
  // neither read nor deleted.
  for (size_t i = 0; i < keys.size() && i < kListingCap; ++i) {
    const std::string& peer = keys[i];
    auto loaded = records_.load(*state, category::kSpentKeyPackages, peer, &share);
    if (!loaded.ok() || !loaded.value().found()) continue;
    auto marks = spent_key_packages_from_json(loaded.value().value);
    if (marks.ok()) keep_live_marks(*marks, now_ms);
    // Unparsable records and those whose marks have all expired are both deleted, but only the
    // former are counted for the warning. This also keeps empty lists out of `found`, and
    // last_spent calls back() on each entry.
    if (!marks.ok() || marks->empty()) {
      if (!marks.ok()) ++unreadable;
      if (consume_delete_budget(&share)) (void)state->delete_(category::kSpentKeyPackages, peer);
      continue;
    }
    found.emplace_back(peer, std::move(marks).value());
  }
  // The peers that spent last are those whose copies may still come.
  auto last_spent = [](const auto& entry) { return entry.second.back().spent_at_ms; };
  if (found.size() > PeerKeyPackages::kMaxPending) {
    // A partial selection is enough, since only membership matters and not order: with the
    // descending comparison, the kMaxPending peers with the latest last mark end up in front. The
    // size check above keeps the nth position inside the vector.
    std::ranges::nth_element(found, found.begin() + std::ptrdiff_t(PeerKeyPackages::kMaxPending),
                             std::ranges::greater{}, last_spent);
    found.resize(PeerKeyPackages::kMaxPending);
  }
  // Peers cut by the resize are missing from the table only; their records stay on disk.
  for (const auto& [peer, marks] : found) table.restore_spent(peer, marks);
  if (unreadable > 0)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Dropped unreadable records of key packages spent on Welcomes"},
                {"dropped", unreadable});
  if (share.exhausted)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Spent key package prune hit its share of the launch delete budget; the rest is "
                 "left on disk for a later launch"},
                {"deleted", share.deleted}, {"budget", LaunchDeleteBudget::kDeletions});
}

// Fills the table with packages of peers that have no session and returns the peers it added. Only
// a listing failure other than NotFound is an error; a record that cannot be loaded or read is
// passed over, so one bad record does not stop the rest.
Result<std::vector<std::string>, ProtocolError> ProtocolPersistence::restore_peer_key_packages(
    ProtocolStateStorage* state, const std::unordered_set<std::string>& session_peers,
    PeerKeyPackages& table, LaunchDeleteBudget& c, uint64_t now_ms) {
  std::vector<std::string> restored;
  if (state == nullptr) return restored;
  auto listed = state->list_keys(category::kPeerKeyPackages);
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      return Err(
          ProtocolError::internal("Failed to list peer key packages: " + listed.error().message()));
    // Nothing stored is treated as an empty listing, and the code below runs over zero keys.
    listed = std::vector<std::string>{};
  }
  const std::vector<std::string>& keys = listed.value();
  DeleteShare share = DeleteShare::reserved(c, /*strict=*/true);
  uint64_t pruned = 0;
  for (size_t i = 0; i < keys.size() && i < kListingCap; ++i) {
    const std::string& peer = keys[i];
    // A peer with a session is passed over before the cap is tested, so its record is neither
    // loaded nor pruned here.
    if (session_peers.contains(peer)) continue;
    // Tests the table's size and not a local count, so entries it held before this call use up
    // room too. Once it is full, the remaining packages are deleted unread.
    if (table.size() >= kKeyPackageCache) {
      // The loop only adds to the table, so it stays full; without budget the remaining keys could
      // be neither restored nor deleted, and going on would be pointless.
      if (!consume_delete_budget(&share)) break;
      (void)state->delete_(category::kPeerKeyPackages, peer);
      ++pruned;
      continue;
    }
    if (auto kp = read_peer_key_package(state, peer, &share, now_ms)) {
      BRENVIK_LOG(LogLevel::Info, kTarget, {"message", "Restored peer key package from storage"},
                  {"peer_id", peer});
      (void)table.put(peer, std::move(*kp));
      restored.push_back(peer);
    }
  }
  if (pruned > 0)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Peer key package store exceeded the cap on restore; pruned overflow from "
                 "durable storage"},
                {"cap", uint64_t(kKeyPackageCache)}, {"pruned", pruned});
  // The share counts the overflow deletions and those made while reading records. Taking off the
  // first leaves the second: 7 deleted with 5 pruned means 2 were dropped on reading.
  if (share.deleted > pruned)
    BRENVIK_LOG(LogLevel::Debug, kTarget,
                {"message",
                 "Dropped expired or unreadable peer key packages from durable storage on restore"},
                {"pruned", share.deleted - pruned});
  if (share.exhausted)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Peer key package prune hit its share of the launch delete budget; the rest is "
                 "left on disk for a later launch"},
                {"deleted", share.deleted}, {"budget", LaunchDeleteBudget::kDeletions});
  if (keys.size() > kListingCap)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Peer key package store listed more peers than any legitimate run can produce; "
                 "deferring the tail to a later launch"},
                {"listed", uint64_t(keys.size())}, {"cap", uint64_t(kListingCap)});
  return restored;
}

// Hands each usable record to `apply` and reports nothing back: unlike the key package restore, a
// listing failure is logged and ends the call, so launch goes on without the capabilities.
void ProtocolPersistence::restore_peer_capabilities(
    ProtocolStateStorage* state, const std::unordered_set<std::string>& session_peers,
    LaunchDeleteBudget& c,
    const std::function<void(const std::string&, const PeerCapabilities&)>& apply) {
  if (state == nullptr) return;
  const std::string_view cat = category::kPeerCapabilities;
  auto listed = state->list_keys(cat);
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Failed to list peer capabilities, skipping restore"},
                  {"error", listed.error().message()});
    return;
  }
  // Peers with a stored session first: the cap falls on the others.
  std::vector<std::string> keys = std::move(listed).value();
  const size_t listed_count = keys.size();
  // The partition is stable, so listing order survives within each group: keys a, b, c, d with a
  // session for c become c, a, b, d. The listing cap in the loop also falls on peers without a
  // session first.
  std::stable_partition(keys.begin(), keys.end(),
                        [&](const std::string& k) { return session_peers.contains(k); });
  DeleteShare share = DeleteShare::reserved(c, /*strict=*/true);
  uint64_t restored = 0, pruned = 0;
  for (size_t i = 0; i < keys.size() && i < kListingCap; ++i) {
    const std::string& peer = keys[i];
    // Counts records applied, not keys visited, so corrupt or empty records do not use up the cap.
    if (restored >= kCapabilityCap) {
      // `restored` never falls, so the keys after this one could only be pruned as well; with no
      // budget left there is nothing more to do.
      if (!consume_delete_budget(&share)) break;
      (void)state->delete_(cat, peer);
      ++pruned;
      continue;
    }
    auto loaded = records_.load(*state, cat, peer, &share);
    if (!loaded.ok() || !loaded.value().found()) continue;
    auto caps = PeerCapabilities::from_json(loaded.value().value);
    if (!caps.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Corrupt peer capability record, deleting"},
                  {"peer_id", peer});
      if (consume_delete_budget(&share)) (void)state->delete_(cat, peer);
      continue;
    }
    // Such a record parses but has nothing to apply. It is removed without being counted as
    // restored, and if the budget refuses, it is skipped all the same.
    if (empty_capabilities(caps.value())) {
      if (consume_delete_budget(&share)) (void)state->delete_(cat, peer);
      continue;
    }
    // Runs inside the loop, with session peers first. The capabilities are a local of this
    // iteration, so `apply` must copy what it wants to keep.
    apply(peer, caps.value());
    ++restored;
  }
  if (restored > 0)
    BRENVIK_LOG(LogLevel::Info, kTarget,
                {"message", "Restored peer capability records from storage"}, {"count", restored});
  if (pruned > 0)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Peer capability store exceeded the cap on restore; pruned overflow from durable "
                 "storage"},
                {"cap", uint64_t(kCapabilityCap)}, {"pruned", pruned});
  // As with key packages, the difference is what was deleted for its content and not for the cap;
  // here that includes records without any capability.
  if (share.deleted > pruned)
    BRENVIK_LOG(
        LogLevel::Debug, kTarget,
        {"message", "Dropped unreadable peer capability records from durable storage on restore"},
        {"pruned", share.deleted - pruned});
  if (share.exhausted)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Peer capability prune hit its share of the launch delete budget; the rest is "
                 "left on disk for a later launch"},
                {"deleted", share.deleted}, {"budget", LaunchDeleteBudget::kDeletions});
  if (listed_count > kListingCap)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Peer capability store listed more peers than any legitimate run can produce; "
                 "deferring the tail to a later launch"},
                {"listed", uint64_t(listed_count)}, {"cap", uint64_t(kListingCap)});
}

}  // namespace persist
}  // namespace brenvik
