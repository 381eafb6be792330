/*
 * Keeps the registered services and a bounded memory of discovery query ids, and builds the frames
 * this device starts or answers with, which the caller then sends. The memory is a pair that must
 * change together: seen_queries_ finds an id by its text, while seen_order_ owns that text and
 * holds it oldest first. The map's keys are views into those entries, so a key has to leave the
 * map or move to a newer entry before its entry is popped.
 */
#include "services/service_registry.h"

#include <cstring>
#include <numeric>

#include "util/log.h"

namespace brenvik::services {

void ServiceRegistry::register_service(ServiceInfo info) {
  std::string id = info.service_id;
  services_.insert_or_assign(std::move(id), std::move(info));
}

bool ServiceRegistry::unregister_service(std::string_view service_id) {
  auto it = services_.find(std::string(service_id));
  if (it == services_.end()) return false;
  services_.erase(it);
  return true;
}

Result<DiscoveryStart, ServiceError> ServiceRegistry::discover_services(
    std::string_view local_user_id, std::span<const std::string> known_peers,
    const std::optional<std::string>& service_id) {
  DiscoveryQueryPayload query{new_service_uuid(), std::string(local_user_id), service_id,
                              kInitialRemainingHops};
  BRENVIK_TRY(std::string content, write_discovery_query_frame(query));
  // Remembered only once the frame exists, so a failed write leaves no trace. Without this, a copy
  // relayed back by peers would be answered and forwarded by handle_discovery_query as if it were
  // new.
  remember_query(query.query_id);
  DiscoveryStart out;
  for (std::string& peer :
       select_peers(known_peers, kMaxDiscoveryPeers, query.query_id, local_user_id))
    out.messages.push_back(
        OutboundServiceMessage{std::move(peer), content, MessagePriority::Medium});
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Broadcast service discovery query"},
              {"query_id", query.query_id}, {"service_id", service_id ? *service_id : "*"},
              {"peer_count", uint64_t(out.messages.size())});
  out.query_id = std::move(query.query_id);
  return out;
}

Result<RequestStart, ServiceError> ServiceRegistry::send_service_request(
    const std::string& provider, const std::string& service_id, const std::string& method,
    const std::string& body) {
  if (body.size() > kMaxBodyBytes)
    return Err(ServiceError::request_body_too_large(body.size(), kMaxBodyBytes));
  if (method.size() > kMaxMethodBytes)
    return Err(ServiceError::method_too_long(method.size(), kMaxMethodBytes));
  RequestPayload request{new_service_uuid(), service_id, method, body};
  BRENVIK_TRY(std::string content, write_request_frame(request));
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Sent service request"},
              {"request_id", request.request_id}, {"provider", provider},
              {"service_id", service_id}, {"method", method});
  return RequestStart{std::move(request.request_id),
                      OutboundServiceMessage{provider, std::move(content), MessagePriority::High}};
}

Result<OutboundServiceMessage, ServiceError> ServiceRegistry::respond_to_service_request(
    const std::string& request_id, const std::string& requester, const std::string& service_id,
    const std::string& status, const std::string& body) {
  if (!is_service_status(status)) return Err(ServiceError::invalid_status(status));
  if (body.size() > kMaxBodyBytes)
    return Err(ServiceError::response_body_too_large(body.size(), kMaxBodyBytes));
  BRENVIK_TRY(std::string content,
              write_response_frame(ResponsePayload{request_id, service_id, status, body}));
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "Sent service response"},
              {"request_id", request_id}, {"requester", requester}, {"status", status});
  return OutboundServiceMessage{requester, std::move(content), MessagePriority::High};
}

// Ids up to kInlineBytes stay in the entry and longer ones go to the heap. No terminator is
// stored, so size_ alone marks the end.
ServiceRegistry::SeenEntry::SeenEntry(std::string_view id, MonoTime at)
    : at_(at), size_(uint32_t(id.size())) {
  char* text = inline_;
  if (id.size() > kInlineBytes) {
    spill_ = std::make_unique<char[]>(id.size());
    text = spill_.get();
  }
  std::memcpy(text, id.data(), id.size());
}

void ServiceRegistry::remember_query(const std::string& query_id) {
  if (seen_queries_.size() >= kMaxSeenQueries && !seen_order_.empty()) {
    seen_queries_.erase(seen_order_.front().id());
    seen_order_.pop_front();
  }
  const MonoTime now = clock_.monotonic();
  // The key must view the entry's own copy, since query_id belongs to the caller and may be gone
  // later.
  const std::string_view text = seen_order_.emplace_back(query_id, now).id();
  if (auto it = seen_queries_.find(text); it != seen_queries_.end()) {
    // A refresh: the key moves to the new entry's text, whose bytes are the
    // same, so the node goes back into the same bucket without allocating.
    auto node = seen_queries_.extract(it);
    node.key() = text;
    node.mapped() = now;
    seen_queries_.insert(std::move(node));
  } else {
    seen_queries_.emplace(text, now);
  }
}

void ServiceRegistry::expire() {
  const MonoTime now = clock_.monotonic();
  // The newest entry is due: so is everything, and no lookups are needed.
  if (!seen_order_.empty() && now - seen_order_.back().at() >= kQueryMemory) {
    // Entries are added in clock order, so the newest being due proves the rest are. The map goes
    // first because its keys view the entries.
    seen_queries_.clear();
    seen_order_.clear();
    return;
  }
  // Whole seconds of age: 60 s and more is forgotten, 59.999 s is not. An
  // entry whose id was remembered again later is only dropped from the
  // order; the id goes with its latest entry.
  while (!seen_order_.empty() && now - seen_order_.front().at() >= kQueryMemory) {
    // An id remembered at 0 s and again at 40 s has two entries. At 60 s the first is popped, but
    // the map holds 40 s, so the id stays until 100 s.
    const SeenEntry& oldest = seen_order_.front();
    if (auto it = seen_queries_.find(oldest.id());
        it != seen_queries_.end() && it->second == oldest.at())
      seen_queries_.erase(it);
    seen_order_.pop_front();
  }
}

// Picks up to max peers by a partial shuffle driven by the seeds, so the same inputs give the same
// choice. A short list is returned whole and in order; past that test n > max, so n - k stays
// above zero as a divisor.
std::vector<std::string> ServiceRegistry::select_peers(std::span<const std::string> peers,
                                                       size_t max, std::string_view seed_a,
                                                       std::string_view seed_b) {
  const size_t n = peers.size();
  if (n <= max) return std::vector<std::string>(peers.begin(), peers.end());
  uint64_t h = 0;
  for (std::string_view seed : {seed_a, seed_b})
    for (unsigned char byte : seed) h = h * 31 + byte;
  const uint64_t step = h ^ uint64_t(n);
  // Seeds "a" and "b" give h = 97 * 31 + 98 = 3105. With 5 peers and max 2, step is 3105 ^ 5 =
  // 3108 and c starts at 21756; 21756 % 5 = 1 picks peer 1, then 24864 % 4 = 0 picks index 1 of
  // the swapped list, peer 0.
  uint64_t c = step * 7;
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), size_t{0});
  std::vector<std::string> out;
  out.reserve(max);
  for (size_t k = 0; k < max; ++k) {
    // j is never below k, so a position already taken cannot be drawn again.
    const size_t j = k + size_t(c % uint64_t(n - k));
    std::swap(idx[k], idx[j]);
    c += step;
    out.push_back(peers[idx[k]]);
  }
  return out;
}

}  // namespace brenvik::services
