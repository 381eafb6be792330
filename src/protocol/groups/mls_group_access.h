// The group mesh's MLS operations over the device's MLS manager: lock()
// copies the manager's shared cell, takes its read lock and hands out a
// lease that keeps both until it is dropped.
#pragma once

#include <memory>

#include "protocol/groups/group_mls.h"
#include "protocol/mls_state/mls_state.h"

namespace brenvik {

class ManagerGroupMlsSource final : public GroupMlsSource {
 public:
  // `state` must outlive the source; its manager may be installed later.
  explicit ManagerGroupMlsSource(const MlsState& state) : state_(state) {}
  Result<GroupMlsLease, ProtocolError> lock() override;

 private:
  const MlsState& state_;
};

}  // namespace brenvik
