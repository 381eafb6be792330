// ReplicationFrames: what data sync asks when a frame goes into a group
// space. The frame text is sealed for the group and handed to the whole
// roster, or to one member; the group relay answers it (promoting a frame to
// the whole roster, or withholding it, as the group's budget says); tests
// hand in their own.
#pragma once

#include <optional>
#include <string>

#include "protocol/common/protocol_error.h"
#include "util/result.h"

namespace brenvik {

class ReplicationFrames {
 public:
  virtual ~ReplicationFrames() = default;
  // To `member` of the group, or to the whole roster when none. Errors: an
  // unknown group, or the group layer's refusal to seal.
  virtual Result<void, ProtocolError> send_directed_replication_frame(
      const std::string& group_id, const std::optional<std::string>& member,
      const std::string& frame) = 0;
};

}  // namespace brenvik
