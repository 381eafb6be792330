// The registry's Nostr-only operations: they find the Nostr transport and
// hand it the username claim work of the core.
#include "protocol/nostr/nostr_component.h"
#include "protocol/transport_manager.h"

namespace brenvik {

std::optional<std::string> TransportManager::nostr_public_key() const {
  if (auto t = NostrComponent::transport(*this)) return t->public_key_hex();
  return std::nullopt;
}

void TransportManager::nostr_publish_claim(std::string username, std::string payload) const {
  if (auto t = NostrComponent::transport(*this))
    t->queue_discovery_publication(std::move(username), std::move(payload), false);
}

void TransportManager::nostr_retract_claim(std::string username, std::string payload) const {
  if (auto t = NostrComponent::transport(*this))
    t->queue_discovery_publication(std::move(username), std::move(payload), true);
}

}  // namespace brenvik
