// ServiceRegistry: the state of the mesh-services layer, the services this
// device offers and the discovery queries it has already seen, and the
// operations over them. It sends nothing and raises nothing: every operation
// returns the frames to send (OutboundServiceMessage) and, for inbound
// frames, the events to raise; the protocol core does both. Nothing of it is
// persisted.
//
// It has no lock: the caller serialises every use (the facade's `inner`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "services/service_error.h"
#include "services/service_frames.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik::services {

inline constexpr std::string_view kLogTarget = "brenvik_protocol_services::services";

struct ServiceInfo {
  std::string service_id;
  std::string version;
  Capabilities capabilities;
  bool operator==(const ServiceInfo&) const = default;
};

// What an inbound frame asks the host to hear.
struct ServiceDiscoveredEvent {
  std::string query_id;
  std::string service_id;
  std::string version;
  std::string provider_peer_id;
  Capabilities capabilities;
  uint8_t hop_count = 0;
  bool operator==(const ServiceDiscoveredEvent&) const = default;
};
struct ServiceRequestEvent {
  std::string request_id;
  std::string service_id;
  std::string method;
  std::string body;
  std::string sender;
  bool operator==(const ServiceRequestEvent&) const = default;
};
struct ServiceResponseEvent {
  std::string request_id;
  std::string service_id;
  std::string status;
  std::string body;
  std::string sender;
  bool operator==(const ServiceResponseEvent&) const = default;
};
using ServiceEvent =
    std::variant<ServiceDiscoveredEvent, ServiceRequestEvent, ServiceResponseEvent>;

// What handle_inbound made of a service frame: the frames to send, in order,
// then the events to raise, in order. A dropped frame gives two empty lists.
struct InboundServiceOutcome {
  std::vector<OutboundServiceMessage> messages;
  std::vector<ServiceEvent> events;
};

struct DiscoveryStart {
  std::string query_id;
  std::vector<OutboundServiceMessage> messages;
};
struct RequestStart {
  std::string request_id;
  OutboundServiceMessage message;
};

class ServiceRegistry {
 public:
  static constexpr size_t kMaxSeenQueries = 10000;
  static constexpr Nanos kQueryMemory = std::chrono::seconds(60);
  static constexpr size_t kMaxDiscoveryPeers = 20;
  static constexpr size_t kMaxForwardPeers = 5;

  // REQUIRES: `clock` outlives the registry. Its monotonic time stamps the
  // remembered query ids.
  explicit ServiceRegistry(const Clock& clock) : clock_(clock) {}
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  // Offers a service; an existing one with the same id is replaced whole.
  void register_service(ServiceInfo info);
  // Whether a service with exactly this id was offered (and is now removed).
  bool unregister_service(std::string_view service_id);

  // A new discovery query (10 hops, for `service_id` or every service when
  // absent) for at most 20 of `known_peers`, chosen by select_peers. The
  // query id is remembered before the frames are returned, so copies coming
  // back are duplicates.
  Result<DiscoveryStart, ServiceError> discover_services(
      std::string_view local_user_id, std::span<const std::string> known_peers,
      const std::optional<std::string>& service_id);
  // A request to `provider`. The body limit is checked before the method's;
  // nothing is remembered, and a refusal leaves the registry as it was.
  Result<RequestStart, ServiceError> send_service_request(const std::string& provider,
                                                          const std::string& service_id,
                                                          const std::string& method,
                                                          const std::string& body);
  // A response to `requester`; the status is checked before the body.
  Result<OutboundServiceMessage, ServiceError> respond_to_service_request(
      const std::string& request_id, const std::string& requester, const std::string& service_id,
      const std::string& status, const std::string& body);

  // Forgets every remembered query id 60 seconds old or older. Costs only
  // the entries that came due, not a walk over all remembered ids.
  void expire();

  // One mesh message whose content begins with "__SVC_". None when it is none
  // of the four frames. `candidate_peers` are the known peers other than the
  // sender, in the known-peer table's order.
  std::optional<InboundServiceOutcome> handle_inbound(std::string_view content,
                                                      const std::string& sender, uint8_t hop_count,
                                                      const std::string& local_user_id,
                                                      std::span<const std::string> candidate_peers);

  // Remembers a query id now (refreshing one already known); at 10000 ids the
  // oldest remembered is forgotten first, one per call.
  void remember_query(const std::string& query_id);
  bool has_seen_query(const std::string& query_id) const {
    return seen_queries_.contains(query_id);
  }
  size_t seen_query_count() const { return seen_queries_.size(); }
  size_t seen_order_size() const { return seen_order_.size(); }

  const std::unordered_map<std::string, ServiceInfo>& services() const { return services_; }

  // At most `max` of `peers`: all of them in order when they are that few,
  // else a partial shuffle seeded by a 31-based wrapping hash over the bytes
  // of `seed_a` then `seed_b`. Deterministic for the same inputs.
  static std::vector<std::string> select_peers(std::span<const std::string> peers, size_t max,
                                               std::string_view seed_a, std::string_view seed_b);

 private:
  InboundServiceOutcome handle_discovery_query(std::string_view payload, const std::string& sender,
                                               uint8_t hop_count, const std::string& local_user_id,
                                               std::span<const std::string> candidate_peers);
  InboundServiceOutcome handle_discovery_response(std::string_view content,
                                                  std::string_view payload,
                                                  const std::string& sender,
                                                  const std::string& local_user_id);
  InboundServiceOutcome handle_request(std::string_view payload, const std::string& sender);
  InboundServiceOutcome handle_response(std::string_view payload, const std::string& sender);

  const Clock& clock_;
  std::unordered_map<std::string, ServiceInfo> services_;
  // The order holds one entry per remembering, with its time; the times only
  // grow from front to back, so the entries that came due are a prefix, and
  // an id's latest entry carries the time seen_queries_ holds for it.
  //
  // The order owns the ids' text; a key of seen_queries_ views the text of
  // its id's latest entry (moved there at each refresh), which is still in the
  // order whenever the key is: that entry is popped only by the eviction that
  // erases the key first, or by an expiry that finds the key's time equal to
  // its own and erases it. An id as long as the ids this device makes (UUID
  // text) is held inside its entry, so that forgetting ten thousand of them
  // frees blocks of entries and map nodes, not a string per id. Entries never
  // move (a deque only adds and removes at its ends), so views stay valid.
  class SeenEntry {
   public:
    SeenEntry(std::string_view id, MonoTime at);
    SeenEntry(const SeenEntry&) = delete;
    SeenEntry& operator=(const SeenEntry&) = delete;
    std::string_view id() const { return {spill_ ? spill_.get() : inline_, size_}; }
    MonoTime at() const { return at_; }

   private:
    static constexpr size_t kInlineBytes = 40;
    MonoTime at_;
    uint32_t size_;
    char inline_[kInlineBytes];
    std::unique_ptr<char[]> spill_;  // ids longer than kInlineBytes
  };
  std::unordered_map<std::string_view, MonoTime> seen_queries_;
  std::deque<SeenEntry> seen_order_;
};

}  // namespace brenvik::services
