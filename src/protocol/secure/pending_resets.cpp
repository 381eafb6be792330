/*
 * Holds the peers with a pending reset in a map, mirrored as one storage record per peer, and
 * works out when the next offer to each may go. load() rebuilds the map and turns stored
 * wall-clock times into points on the monotonic clock. begin(), end() and note_offer() change
 * memory first and storage second, so offer_due() and heard_offer_due() decide from memory alone.
 * A peer outside the map is due nothing and note_offer() ignores it, so begin() or load() has to
 * come first.
 */
#include "protocol/secure/pending_resets.h"

#include <algorithm>

#include "util/json_record.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace brenvik {

namespace {

constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::session";

// The stored form once an offer left.
struct OfferRecord {
  int64_t last_offer_ms = 0;
  uint32_t offers = 0;
};

}  // namespace

template <>
struct JsonRecord<OfferRecord> {
  using R = OfferRecord;
  static constexpr std::string_view kName = "struct SessionResetOffers";
  static constexpr auto fields() {
    return std::tuple{json_field("last_offer_ms", &R::last_offer_ms),
                      json_field("offers", &R::offers)};
  }
};

Bytes PendingResets::record_bytes(const Record& r) {
  // Without an offer time the record is the empty value, which read_record() turns back into a
  // default Record.
  if (!r.last_offer_ms) return {};
  JsonWriter w(48);
  write_json_record(w, OfferRecord{*r.last_offer_ms, r.offers});
  const std::string text = w.take();
  return Bytes(text.begin(), text.end());
}

Result<PendingResets::Record, JsonError> PendingResets::read_record(ByteView value) {
  if (value.empty()) return Record{};
  JsonReader r(value);
  BRENVIK_TRY(OfferRecord stored, read_json_record<OfferRecord>(r));
  BRENVIK_TRY_VOID(r.finish());
  return Record{stored.last_offer_ms, stored.offers};
}

void PendingResets::load(mls::MlsStorage* storage, MonoTime now, int64_t now_ms) {
  peers_.clear();
  if (storage == nullptr) return;
  auto keys = storage->list_keys(kNamespace);
  if (!keys.ok()) return;
  for (const std::string& peer : *keys) {
    Offers offers;
    auto value = storage->load(kNamespace, peer);
    // A value that is absent or fails to load or parse still leaves the peer in the set, with no
    // last offer, so its offer is due at once.
    if (value.ok() && *value) {
      auto record = read_record(**value);
      if (record.ok()) {
        offers.record = *record;
      } else {
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Unreadable session reset record; offering the reset again"},
                    {"peer_id", peer}, {"error", record.error().to_string()});
      }
    }
    if (offers.record.last_offer_ms) {
      // A clock set back since counts no time.
      const int64_t age_ms = std::max<int64_t>(now_ms - *offers.record.last_offer_ms, 0);
      offers.last = now - std::chrono::milliseconds(age_ms);
      offers.count = offers.record.offers;
    }
    peers_.emplace(peer, std::move(offers));
  }
}

bool PendingResets::begin(mls::MlsStorage* storage, const std::string& peer) {
  // Overwrites an existing entry, so a second reset of the same peer starts its back-off afresh.
  peers_[peer] = Offers{};
  return storage != nullptr && storage->store(kNamespace, peer, ByteView{}).ok();
}

void PendingResets::end(mls::MlsStorage* storage, const std::string& peer) {
  if (peers_.erase(peer) == 0) return;
  if (storage != nullptr) (void)storage->delete_(kNamespace, peer);
}

std::vector<std::string> PendingResets::peers() const {
  std::vector<std::string> out;
  out.reserve(peers_.size());
  for (const auto& [peer, offers] : peers_) out.push_back(peer);
  return out;
}

namespace {

// base doubled per offer made, at most kMaxWaitSecs.
int64_t wait_secs(int64_t base, uint32_t offers) {
  // Base 30 gives 30, 60, 120, 240, 480, then 600 for 960. Capping the shift at 6 keeps it from
  // overflowing, and both bases pass the limit there (10 << 6 is 640).
  return std::min<int64_t>(base << std::min<uint32_t>(offers, 6), PendingResets::kMaxWaitSecs);
}

}  // namespace

bool PendingResets::offer_due(const std::string& peer, MonoTime now) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  if (!it->second.last) return true;
  // note_offer() has already counted the last offer, so the wait is 60 s after the first and 120 s
  // after the second.
  return now - *it->second.last >=
         std::chrono::seconds(wait_secs(kFirstWaitSecs, it->second.count));
}

bool PendingResets::heard_offer_due(const std::string& peer, MonoTime now) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  if (!it->second.last) return true;
  // The count of offers made before the last one: the first two heard
  // offers keep kHeardSpacing between them.
  const uint32_t before = it->second.count > 0 ? it->second.count - 1 : 0;
  return now - *it->second.last >= std::chrono::seconds(wait_secs(kHeardSpacingSecs, before));
}

void PendingResets::note_offer(mls::MlsStorage* storage, const std::string& peer, MonoTime now,
                               int64_t now_ms) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second.last = now;
  // Stops at the maximum, since wrapping to 0 would bring back the shortest wait.
  if (it->second.count < UINT32_MAX) ++it->second.count;
  it->second.record = Record{now_ms, it->second.count};
  if (storage == nullptr) return;
  if (auto r = storage->store(kNamespace, peer, record_bytes(it->second.record)); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to persist the time of a session reset's offer"},
                {"peer_id", peer}, {"error", r.error().message()});
}

}  // namespace brenvik
