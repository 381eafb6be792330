// The core's side of the attachment traffic: AttachmentEnv over the core's
// configuration, capability tables, group mesh and media path.
#pragma once

#include <memory>

#include "protocol/data/attachments.h"

namespace brenvik {

class ProtocolCore;

// REQUIRES: `core` outlives the returned env.
std::unique_ptr<AttachmentEnv> make_core_attachment_env(ProtocolCore& core);

}  // namespace brenvik
