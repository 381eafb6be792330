// The core's read of the Nostr receive watermark. Only a registered
// NostrTransport has one; anything else under the Nostr type (a host's own
// carrier) is treated as no Nostr transport at all.
#include "protocol/core/protocol_core.h"

namespace brenvik {

ProtocolCore::NostrWatermark ProtocolCore::nostr_receive_watermark() const {
  const auto transport = NostrComponent::transport(transport_manager_);
  if (!transport) return {};
  const std::optional<int64_t> mark = transport->receive_watermark();
  if (!mark) return {NostrWatermark::Kind::NoWatermark, 0};
  return {NostrWatermark::Kind::At, uint64_t(*mark)};
}

}  // namespace brenvik
