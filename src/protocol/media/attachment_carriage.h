// Whether attachment bytes may go to a peer over the media path: the data
// layer is on, the peer is not blocked and it announced that it takes them.
#pragma once

#include <string>

namespace brenvik {

class AttachmentCarriage {
 public:
  virtual ~AttachmentCarriage() = default;

  virtual bool check_attachment_carriage(const std::string& peer) const = 0;
};

}  // namespace brenvik
