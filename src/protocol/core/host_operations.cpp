// The Nostr transport as the core wires it: its lookup, its installation
// (the transport, its restored state and the peer keys held for it) and the
// drain of the frames it took in, with the receive watermark.
#include "protocol/core/core_impl.h"

namespace brenvik {

std::shared_ptr<nostr::NostrTransport> CoreImpl::nostr_transport() const {
  return NostrComponent::transport(transport_manager_);
}

void CoreImpl::install_nostr_transport(std::shared_ptr<nostr::NostrTransport> transport) {
  transport_manager_.register_transport(TransportType::Nostr, std::move(transport));
  nostr_.restore(transport_manager_, mls_state_.mls_storage().get(),
                 mls_state_.state_storage().get());
  NostrComponent::install_held_keys(transport_manager_, key_packages_);
}

void CoreImpl::receive_nostr_frames(std::optional<int64_t> watermark_at) {
  receive_.drain_received();
  if (watermark_at)
    nostr_.advance_watermark(transport_manager_, mls_state_.state_storage().get(), *watermark_at);
}

}  // namespace brenvik
