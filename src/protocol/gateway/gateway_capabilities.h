// What the Reticulum gateway announced it can do for the current
// connection. Each announcement replaces the set; losing the carrier empties
// it; nothing persists it. An announcement is bounded: texts of 1 to 128
// bytes, at most 64 counted (a repeated text counts too), the rest ignored.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace brenvik {

class GatewayCapabilities {
 public:
  static constexpr size_t kMaxTexts = 64;
  static constexpr size_t kMaxTextBytes = 128;

  // Replaces the set with the acceptable texts of `announced`.
  void replace(const std::vector<std::string>& announced);
  // Empties the set; false when it was empty already.
  bool clear();
  bool contains(const std::string& capability) const { return set_.contains(capability); }
  size_t size() const { return set_.size(); }

 private:
  std::unordered_set<std::string> set_;
};

}  // namespace brenvik
