// The core's side of the attachment traffic: AttachmentEnv over the core's
// configuration, capability tables, group mesh and media path.
#pragma once

#include <memory>

#include "protocol/data/attachments.h"

namespace brenvik {

class DataComponent;
class PeerKeyPackages;
class CoreImpl;
class MediaRoad;

// REQUIRES: `core`, `key_packages` and the slots `data` and `media` (filled
// before the first frame arrives) outlive the returned env.
std::unique_ptr<AttachmentEnv> make_core_attachment_env(CoreImpl& core,
                                                        const PeerKeyPackages& key_packages,
                                                        const std::unique_ptr<DataComponent>& data,
                                                        const std::unique_ptr<MediaRoad>& media);

}  // namespace brenvik
