// A version offer and its cutting into "vv" frames: at most kMaxOfferItems
// items per frame (a version counts one, a floor one), a document's version
// and floor always in the same frame, and every frame of a multi-frame offer
// partial.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::datastore {

inline constexpr size_t kMaxOfferItems = 128;

struct VersionOffer {
  // Absent: no interest filter; empty: a filter that admits nothing.
  std::optional<std::vector<std::string>> want;
  std::map<std::string, std::string> docs;  // name -> version text
  std::map<std::string, std::string> gone;  // name -> removal floor text
  bool operator==(const VersionOffer&) const = default;
};

struct OfferFrame {
  VersionOffer part;  // every frame repeats the want
  bool reply = false;
  bool partial = false;
};

// The frames in name order. A reply with neither versions nor floors gives
// none; any other empty offer one frame with empty docs.
std::vector<OfferFrame> cut_offer(const VersionOffer& offer, bool reply, bool partial);

}  // namespace brenvik::datastore
