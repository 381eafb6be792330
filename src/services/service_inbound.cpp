// The inbound half of the registry: a service frame from a peer becomes the
// frames to send back or on, and the events for the host. Bad frames are
// dropped with a log record; only the automatic "not_found" answer ever goes
// back to a sender on the layer's own initiative.
#include <algorithm>

#include "services/service_registry.h"
#include "util/log.h"

namespace brenvik::services {

namespace {

// Ties a marker to the log texts for its failures. bounded_payload cuts by the marker's length, so
// the kind passed in must be the one whose marker the content was just matched against.
struct FrameKind {
  std::string_view marker;
  std::string_view too_large_log;
  std::string_view parse_log;
};

constexpr FrameKind kQuery{kDiscoveryQueryMarker, "Discovery query payload too large, dropping",
                           "Failed to parse service discovery query payload"};
constexpr FrameKind kDiscoveryResponse{kDiscoveryResponseMarker,
                                       "Discovery response payload too large, dropping",
                                       "Failed to parse service discovery response payload"};
constexpr FrameKind kRequest{kRequestMarker, "Service request payload too large, dropping",
                             "Failed to parse service request payload"};
constexpr FrameKind kResponse{kResponseMarker, "Service response payload too large, dropping",
                              "Failed to parse service response payload"};

// The payload after the frame's marker, or none (logged) when it is over the
// receipt bound.
std::optional<std::string_view> bounded_payload(const FrameKind& kind, std::string_view content,
                                                const std::string& sender) {
  // substr throws if the content is shorter than the marker, which the starts_with test in
  // handle_inbound rules out. A bare marker gives an empty payload, which passes the bound and
  // fails later as unreadable JSON. The marker is not counted: 131072 bytes after it pass, 131073
  // do not.
  std::string_view payload = content.substr(kind.marker.size());
  if (payload.size() > kMaxFramePayloadBytes) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", kind.too_large_log}, {"sender", sender},
                {"size", uint64_t(payload.size())});
    return std::nullopt;
  }
  return payload;
}

// Reads the payload, logging the frame's parse warning when it is unreadable.
template <typename P>
std::optional<P> read_logged(const FrameKind& kind, Result<P, std::string> read,
                             const std::string& sender) {
  if (read.ok()) return std::move(read).value();
  BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", kind.parse_log}, {"sender", sender},
              {"error", read.error()});
  return std::nullopt;
}

}  // namespace

// The return value has three meanings: nullopt says the content is no service frame, an empty
// outcome says it was one but gave nothing to send or report, and a filled outcome carries
// messages or events. Callers must keep the first two apart, or a dropped frame would pass for
// ordinary content.
std::optional<InboundServiceOutcome> ServiceRegistry::handle_inbound(
    std::string_view content, const std::string& sender, uint8_t hop_count,
    const std::string& local_user_id, std::span<const std::string> candidate_peers) {
  // Exact byte prefixes in this order; each marker is its own minimum length.
  if (content.starts_with(kDiscoveryQueryMarker)) {
    auto payload = bounded_payload(kQuery, content, sender);
    if (!payload) return InboundServiceOutcome{};
    return handle_discovery_query(*payload, sender, hop_count, local_user_id, candidate_peers);
  }
  if (content.starts_with(kDiscoveryResponseMarker)) {
    auto payload = bounded_payload(kDiscoveryResponse, content, sender);
    if (!payload) return InboundServiceOutcome{};
    return handle_discovery_response(content, *payload, sender, local_user_id);
  }
  if (content.starts_with(kRequestMarker)) {
    auto payload = bounded_payload(kRequest, content, sender);
    if (!payload) return InboundServiceOutcome{};
    return handle_request(*payload, sender);
  }
  if (content.starts_with(kResponseMarker)) {
    auto payload = bounded_payload(kResponse, content, sender);
    if (!payload) return InboundServiceOutcome{};
    return handle_response(*payload, sender);
  }
  // Text that begins with "__SVC_" but has none of the four markers ends here as well.
  return std::nullopt;
}

// Works in a fixed order: parse, skip if seen, remember, cap the hops, answer from the local
// services, then pass the query on. Answers go into out before forwarding is tried, so a failure
// to forward does not lose them.
InboundServiceOutcome ServiceRegistry::handle_discovery_query(
    std::string_view payload, const std::string& sender, uint8_t hop_count,
    const std::string& local_user_id, std::span<const std::string> candidate_peers) {
  InboundServiceOutcome out;
  auto query = read_logged(kQuery, read_discovery_query(payload), sender);
  if (!query) return out;
  // discover_services remembers its own queries too, so one that comes back round through peers
  // stops here. The test comes before remember_query, so a duplicate does not renew the time the
  // id is kept.
  if (seen_queries_.contains(query->query_id)) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Duplicate discovery query, skipping"},
                {"query_id", query->query_id});
    return out;
  }
  remember_query(query->query_id);
  // A peer may claim any budget up to 255; left alone, one query would flood
  // far past the reach of a query this device starts itself.
  if (query->remaining_hops > kInitialRemainingHops) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Discovery query hop budget above the maximum, lowered"},
                {"query_id", query->query_id}, {"remaining_hops", query->remaining_hops},
                {"max", kInitialRemainingHops});
    // Lowered before the budget is used below: a claim of 255 becomes 10 and goes onward as 9.
    query->remaining_hops = kInitialRemainingHops;
  }

  // The answer goes to the peer that delivered the query, not to the originator; the originator
  // travels in the payload so that peer can pass the answer on. A frame that cannot be written is
  // left out, so matches counts services found, not answers sent.
  auto answer = [&](const ServiceInfo& s) {
    auto frame = write_discovery_response_frame(
        DiscoveryResponsePayload{query->query_id, s.service_id, s.version, local_user_id,
                                 s.capabilities, hop_count, query->originator});
    if (frame.ok())
      out.messages.push_back(
          OutboundServiceMessage{sender, std::move(frame).value(), MessagePriority::Medium});
  };
  uint64_t matches = 0;
  if (query->service_id) {
    if (auto it = services_.find(*query->service_id); it != services_.end()) {
      ++matches;
      answer(it->second);
    }
  } else {
    for (const auto& [_, s] : services_) {
      ++matches;
      answer(s);
    }
  }

  uint64_t forwarded = 0;
  // A query with no hops left was still answered above but goes no further. One started with 10
  // reaches the first peers with 10, the next with 9, and the eleventh in a line with 0, where it
  // stops.
  if (query->remaining_hops == 0) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Discovery query reached max hops, not forwarding"},
                {"query_id", query->query_id});
  } else {
    DiscoveryQueryPayload onward = *query;
    // The zero case was taken above, so the subtraction cannot wrap to 255.
    onward.remaining_hops = uint8_t(query->remaining_hops - 1);
    auto frame = write_discovery_query_frame(onward);
    if (!frame.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to re-serialize discovery query for forwarding: " +
                                  frame.error().message()});
      return out;
    }
    std::vector<std::string> candidates;
    candidates.reserve(candidate_peers.size());
    // Both have the query already, so sending it to them would waste places in the limited
    // selection.
    for (const std::string& peer : candidate_peers)
      if (peer != sender && peer != query->originator) candidates.push_back(peer);
    // Mixing in local_user_id lets devices that forward the same query pick different peers, which
    // can spread it wider than one shared choice would. Each message needs its own copy of the
    // frame, while the peer names are moved out of the returned vector.
    for (std::string& peer :
         select_peers(candidates, kMaxForwardPeers, query->query_id, local_user_id)) {
      out.messages.push_back(
          OutboundServiceMessage{std::move(peer), frame.value(), MessagePriority::Medium});
      ++forwarded;
    }
  }
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Processed service discovery query"},
              {"query_id", query->query_id}, {"matches", matches}, {"forwarded_to", forwarded});
  return out;
}

InboundServiceOutcome ServiceRegistry::handle_discovery_response(std::string_view content,
                                                                 std::string_view payload,
                                                                 const std::string& sender,
                                                                 const std::string& local_user_id) {
  InboundServiceOutcome out;
  auto response = read_logged(kDiscoveryResponse, read_discovery_response(payload), sender);
  if (!response) return out;
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Service discovered"},
              {"query_id", response->query_id}, {"service_id", response->service_id},
              {"provider", response->provider_peer_id});
  // With originator "A", the device whose local_user_id is "A" raises the event; on another device
  // the response is sent on to "A". An empty originator counts as addressed to this device.
  if (response->originator.empty() || response->originator == local_user_id) {
    out.events.emplace_back(
        ServiceDiscoveredEvent{std::move(response->query_id), std::move(response->service_id),
                               std::move(response->version), std::move(response->provider_peer_id),
                               std::move(response->capabilities), response->hop_count});
    return out;
  }
  BRENVIK_LOG(LogLevel::Debug, kLogTarget,
              {"message", "Forwarding discovery response toward originator"},
              {"query_id", response->query_id}, {"originator", response->originator});
  // The received text is sent on unchanged instead of being written anew, so fields this reader
  // skipped survive the relay and there is no write that could fail.
  out.messages.push_back(OutboundServiceMessage{std::move(response->originator),
                                                std::string(content), MessagePriority::Medium});
  return out;
}

InboundServiceOutcome ServiceRegistry::handle_request(std::string_view payload,
                                                      const std::string& sender) {
  InboundServiceOutcome out;
  auto request = read_logged(kRequest, read_request(payload), sender);
  if (!request) return out;
  // The bound applies to the decoded text and so needs the parse first: a plain body of 70000
  // bytes fits the 131072-byte frame bound but is dropped here. An oversized request gets no
  // answer, even when the service is unknown.
  if (request->body.size() > kMaxBodyBytes) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Service request body too large, dropping"},
                {"sender", sender}, {"size", uint64_t(request->body.size())});
    return out;
  }
  if (request->method.size() > kMaxMethodBytes) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Service request method too long, dropping"}, {"sender", sender},
                {"len", uint64_t(request->method.size())});
    return out;
  }
  // The answer repeats the request_id so the requester can match it, and no event is raised: the
  // host is not told of requests for services that are not registered.
  if (!services_.contains(request->service_id)) {
    auto frame = write_response_frame(
        ResponsePayload{request->request_id, request->service_id, "not_found", ""});
    if (frame.ok())
      out.messages.push_back(
          OutboundServiceMessage{sender, std::move(frame).value(), MessagePriority::High});
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Service not found, auto-responded not_found"},
                {"request_id", request->request_id}, {"service_id", request->service_id});
    return out;
  }
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Service request received"},
              {"request_id", request->request_id}, {"service_id", request->service_id},
              {"method", request->method});
  out.events.emplace_back(
      ServiceRequestEvent{std::move(request->request_id), std::move(request->service_id),
                          std::move(request->method), std::move(request->body), sender});
  return out;
}

// send_service_request stores nothing about what it sent, so a response is not matched to a
// request here; the event carries request_id and sender for the host to do so.
InboundServiceOutcome ServiceRegistry::handle_response(std::string_view payload,
                                                       const std::string& sender) {
  InboundServiceOutcome out;
  auto response = read_logged(kResponse, read_response(payload), sender);
  if (!response) return out;
  if (response->body.size() > kMaxBodyBytes) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Service response body too large, dropping"}, {"sender", sender},
                {"size", uint64_t(response->body.size())});
    return out;
  }
  if (!is_service_status(response->status)) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Service response with invalid status, dropping"}, {"sender", sender},
                {"status", response->status});
    return out;
  }
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Service response received"},
              {"request_id", response->request_id}, {"service_id", response->service_id},
              {"status", response->status});
  out.events.emplace_back(
      ServiceResponseEvent{std::move(response->request_id), std::move(response->service_id),
                           std::move(response->status), std::move(response->body), sender});
  return out;
}

}  // namespace brenvik::services
