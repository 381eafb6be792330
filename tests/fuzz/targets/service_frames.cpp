// Service frames from a hostile neighbour. Each record of the input is one
// frame: a byte choosing the marker put in front (low two bits) and how far
// the clock moves first (the rest, in seconds), then the text after the
// marker (u16 length). The registry offers two services and knows eight
// peers; whatever arrives, it answers at most once per service, forwards to
// at most five peers other than the sender and the originator, never with a
// hop budget above nine, and remembers at most 10,000 query ids.
#include <chrono>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "services/service_registry.h"

namespace service_frames_fuzz {

using namespace brenvik;

BRENVIK_FUZZ_TARGET(service_frames) {
  using namespace brenvik::services;
  static constexpr std::string_view kMarkers[] = {kDiscoveryQueryMarker, kDiscoveryResponseMarker,
                                                  kRequestMarker, kResponseMarker};
  ManualClock clock;
  ServiceRegistry reg(clock);
  reg.register_service(ServiceInfo{"printer", "1", {{"dpi", "600"}}});
  reg.register_service(ServiceInfo{"scanner", "2", {}});
  std::vector<std::string> peers;
  for (int i = 0; i < 8; ++i) peers.push_back("peer" + std::to_string(i));
  fuzz::InputReader r(input);
  while (!r.empty()) {
    const uint8_t ctl = r.u8();
    clock.advance(std::chrono::seconds(ctl >> 2));
    ByteView body = r.chunk();
    std::string content(kMarkers[ctl & 3]);
    content.append(as_chars(body));
    if ((ctl & 3) == 0) reg.expire();
    auto out = reg.handle_inbound(content, "peer0", 0, "me", peers);
    fuzz::fuzz_check(out.has_value(), "a content with a marker is a service frame");
    size_t forwards = 0;
    for (const OutboundServiceMessage& m : out->messages) {
      if (!m.content.starts_with(kDiscoveryQueryMarker)) continue;
      ++forwards;
      fuzz::fuzz_check(m.recipient != "peer0", "a query never goes back to its sender");
      auto q =
          read_discovery_query(std::string_view(m.content).substr(kDiscoveryQueryMarker.size()));
      fuzz::fuzz_check(q.ok(), "a forwarded query reads back");
      fuzz::fuzz_check(q->remaining_hops < kInitialRemainingHops, "a forward spends a hop");
      fuzz::fuzz_check(m.recipient != q->originator, "a query never goes to its originator");
    }
    fuzz::fuzz_check(forwards <= ServiceRegistry::kMaxForwardPeers, "at most five forwards");
    fuzz::fuzz_check(out->messages.size() <= forwards + 2,
                     "one answer per offered service at most");
    fuzz::fuzz_check(reg.seen_query_count() <= ServiceRegistry::kMaxSeenQueries,
                     "at most 10,000 remembered query ids");
  }
}

}  // namespace service_frames_fuzz
