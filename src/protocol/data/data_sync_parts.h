// What data sync and the attachment traffic are built from besides their
// tables: the clock, this device's user id and the interfaces of the
// questions both ask (capabilities, rosters, the media path); and the
// senders only data sync uses. Every reference must outlive the components
// built from it.
#pragma once

#include <string>

#include "util/clock.h"

namespace brenvik {

class CapabilityProbes;
class DataCapabilities;
class DataMediaPath;
class GroupRosters;
class ReplicationFrames;
class SealedPeerFrames;

struct DataSyncShared {
  const Clock& clock;
  const std::string& local_user_id;
  const DataCapabilities& capabilities;
  GroupRosters& rosters;
  DataMediaPath& media;
};

// Frames to a 1:1 peer inside its session, frames into a group, key packages
// to members of unknown capability.
struct DataSyncSenders {
  SealedPeerFrames& sealed;
  ReplicationFrames& replication;
  CapabilityProbes& probes;
};

}  // namespace brenvik
