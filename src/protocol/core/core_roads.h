// The carriage and the roads as the core's adapters reach them: plain
// references to the core's road members. An adapter is built before the
// roads it refers to (the roads are built from the components the adapters
// serve), so it holds the reference and calls through it only once the core
// is built. An adapter method that needs a road is one call on it, with no
// stop in the core on the way.
#pragma once

namespace brenvik {

class MediaRoad;
class ReceiveRoad;
class SecureSessions;
class Carriage;

struct CoreRoads {
  Carriage& carriage;
  ReceiveRoad& receive;
  SecureSessions& secure;
  MediaRoad& media;
};

}  // namespace brenvik
