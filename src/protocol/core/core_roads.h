// The carriage and the roads as the core's adapters reach them. The core builds its roads
// one after another, and an adapter built before a road still needs it, so
// each entry refers to the core's slot of that road rather than to the road:
// the slot is filled by the end of the core's constructor, and no adapter
// calls through it before then. An adapter method that needs a road is one
// call on it, with no stop in the core on the way.
#pragma once

#include <memory>

namespace brenvik {

class MediaRoad;
class ReceiveRoad;
class SecureSessions;
class Carriage;

struct CoreRoads {
  const std::unique_ptr<Carriage>& carriage;
  const std::unique_ptr<ReceiveRoad>& receive;
  const std::unique_ptr<SecureSessions>& secure;
  const std::unique_ptr<MediaRoad>& media;
};

}  // namespace brenvik
