// Doubles of what data sync and the attachment traffic ask outside
// themselves, for tests, fuzz targets and benchmarks that need no more.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/data/data_media_path.h"
#include "protocol/data/group_rosters.h"

namespace brenvik {

// The group rosters a test writes into a map.
class MapGroupRosters : public GroupRosters {
 public:
  std::optional<std::vector<std::string>> sync_peers_of_conversation(
      const std::string& space) override {
    auto it = groups.find(space);
    if (it == groups.end()) return std::nullopt;
    return it->second;
  }
  Result<std::vector<std::string>, ProtocolError> group_roster(
      const std::string& group_id) override {
    if (auto members = sync_peers_of_conversation(group_id)) return *std::move(members);
    return Err(ProtocolError::group_not_found(group_id));
  }

  // Group id -> its members, this device included.
  std::map<std::string, std::vector<std::string>> groups;
};

// A media path that takes every transfer and never has one in flight.
class AcceptingMediaPath : public DataMediaPath {
 public:
  Result<std::string, ProtocolError> send_data_media(const std::string&, ByteView,
                                                     const std::string&,
                                                     const DataPurpose&) override {
    return std::string("transfer");
  }
  bool data_transfer_in_flight(const std::string&, const DataPurpose&) const override {
    return false;
  }
};

}  // namespace brenvik
