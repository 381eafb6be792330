/*
 * Builds each new set aside and swaps it in whole, so texts absent from the latest announcement
 * vanish; empty or oversized texts are skipped without using up the count.
 */
#include "protocol/gateway/gateway_capabilities.h"

namespace brenvik {

void GatewayCapabilities::replace(const std::vector<std::string>& announced) {
  std::unordered_set<std::string> next;
  size_t counted = 0;
  for (const std::string& text : announced) {
    if (counted == kMaxTexts) break;
    if (text.empty() || text.size() > kMaxTextBytes) continue;
    next.insert(text);
    ++counted;
  }
  set_ = std::move(next);
}

bool GatewayCapabilities::clear() {
  if (set_.empty()) return false;
  set_.clear();
  return true;
}

}  // namespace brenvik
