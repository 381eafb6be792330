#include "protocol/secure/pending_resets.h"

#include <algorithm>

namespace brenvik {

void PendingResets::load(mls::MlsStorage* storage) {
  peers_.clear();
  if (storage == nullptr) return;
  auto keys = storage->list_keys(kNamespace);
  if (!keys.ok()) return;
  for (const std::string& peer : *keys) peers_.emplace(peer, Offers{});
}

bool PendingResets::begin(mls::MlsStorage* storage, const std::string& peer) {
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

bool PendingResets::offer_due(const std::string& peer, MonoTime now) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  if (!it->second.last) return true;
  const int64_t wait_s =
      std::min<int64_t>(kFirstWaitSecs << std::min<uint32_t>(it->second.count, 5), kMaxWaitSecs);
  return now - *it->second.last >= std::chrono::seconds(wait_s);
}

bool PendingResets::heard_offer_due(const std::string& peer, MonoTime now) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  return !it->second.last || now - *it->second.last >= std::chrono::seconds(kHeardSpacingSecs);
}

void PendingResets::note_offer(const std::string& peer, MonoTime now) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second.last = now;
  if (it->second.count < UINT32_MAX) ++it->second.count;
}

}  // namespace brenvik
