// The core's side of the attachment traffic: AttachmentEnv over the core's
// configuration, capability tables, group mesh and media path.
#pragma once

#include <memory>

#include "protocol/data/attachments.h"

namespace brenvik {

class ProtocolCore;

// REQUIRES: `core` outlives the returned env.
std::unique_ptr<AttachmentEnv> make_core_attachment_env(ProtocolCore& core);

// Sends nothing: the frame sender of a core whose sync-frame route is not
// wired in. Every frame is dropped with a DEBUG record.
class UnroutedSyncFrameSender final : public SyncFrameSender {
 public:
  void send_sync_frame(const std::string& space, const SyncRoute& route,
                       const SyncBody& body) override;
};

}  // namespace brenvik
