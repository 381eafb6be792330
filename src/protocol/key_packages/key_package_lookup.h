// A session is wanted with a peer whose key package this device does not
// hold: look it up where the device can (the Nostr relays, when first
// contact over Nostr is allowed); nothing happens where it cannot. The
// package that comes back starts the session like one a neighbour gave.
#pragma once

#include <string>

namespace brenvik {

class KeyPackageLookup {
 public:
  virtual ~KeyPackageLookup() = default;

  virtual void look_up_key_package(const std::string& peer) = 0;
};

}  // namespace brenvik
