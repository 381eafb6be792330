/*
 * Queries over the sighting table that leave it unchanged, with an empty optional standing for "no
 * such peer".
 */
#include "protocol/mesh/known_peers.h"

namespace brenvik {

std::optional<MonoTime> KnownPeers::last_seen(const std::string& peer_id) const {
  auto it = seen_.find(peer_id);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> KnownPeers::least_recently_seen() const {
  const std::pair<const std::string, MonoTime>* oldest = nullptr;
  // Scans the whole table, since the map keeps no time order; `oldest` stays null only when it is
  // empty.
  for (const auto& entry : seen_)
    if (!oldest || entry.second < oldest->second) oldest = &entry;
  if (!oldest) return std::nullopt;
  return oldest->first;
}

std::vector<std::string> KnownPeers::ids() const {
  std::vector<std::string> out;
  out.reserve(seen_.size());
  for (const auto& [id, _] : seen_) out.push_back(id);
  return out;
}

}  // namespace brenvik
