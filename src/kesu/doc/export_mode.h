// What a document export writes: the mode names the blob's contents and,
// through them, its encode mode (updates modes: FastUpdates; the others:
// FastSnapshot).
#pragma once

#include <optional>
#include <vector>

#include "kesu/common/id.h"
#include "kesu/common/version.h"

namespace kesu {

struct ExportMode {
  enum class Kind : uint8_t {
    Snapshot,
    Updates,
    UpdatesInRange,
    ShallowSnapshot,
    StateOnly,
    SnapshotAt
  };
  Kind kind = Kind::Snapshot;
  VersionVector from;                  // Updates
  std::vector<IdSpan> spans;           // UpdatesInRange
  std::optional<Frontiers> frontiers;  // ShallowSnapshot, StateOnly (none: latest), SnapshotAt

  static ExportMode snapshot() { return {}; }
  static ExportMode updates(VersionVector from) {
    ExportMode m;
    m.kind = Kind::Updates;
    m.from = std::move(from);
    return m;
  }
  static ExportMode updates_in_range(std::vector<IdSpan> spans) {
    ExportMode m;
    m.kind = Kind::UpdatesInRange;
    m.spans = std::move(spans);
    return m;
  }
  static ExportMode shallow_snapshot(Frontiers f) {
    ExportMode m;
    m.kind = Kind::ShallowSnapshot;
    m.frontiers = std::move(f);
    return m;
  }
  static ExportMode state_only(std::optional<Frontiers> f = std::nullopt) {
    ExportMode m;
    m.kind = Kind::StateOnly;
    m.frontiers = std::move(f);
    return m;
  }
  static ExportMode snapshot_at(Frontiers version) {
    ExportMode m;
    m.kind = Kind::SnapshotAt;
    m.frontiers = std::move(version);
    return m;
  }
};

// "Frontiers([5@12345, 2@7])": the form export errors name frontiers in.
std::string frontiers_debug(const Frontiers& f);

}  // namespace kesu
