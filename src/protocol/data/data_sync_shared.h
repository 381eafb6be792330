// What data sync and the attachment traffic both take at construction: the
// clock, this device's user id, and the interfaces of the questions both ask
// (capabilities, rosters, the media path, host events). Every reference must
// outlive the components built from it.
#pragma once

#include <string>

#include "util/clock.h"

namespace brenvik {

class DataCapabilities;
class DataEvents;
class DataMediaPath;
class GroupRosters;

struct DataSyncShared {
  const Clock& clock;
  const std::string& local_user_id;
  const DataCapabilities& capabilities;
  GroupRosters& rosters;
  DataMediaPath& media;
  DataEvents& events;
};

}  // namespace brenvik
