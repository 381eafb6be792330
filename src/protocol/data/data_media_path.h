// DataMediaPath: the media path as data sync and the attachment traffic use
// it, for bytes too large for a frame inside a 1:1 space (a document snapshot,
// an attachment). A transfer carries its data purpose in its first chunk, so
// that the receiver hands the finished bytes back to the data layer. The
// media road answers it; tests hand in their own.
#pragma once

#include <string>

#include "protocol/common/protocol_error.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik {

struct DataPurpose;

class DataMediaPath {
 public:
  virtual ~DataMediaPath() = default;
  // Starts a media transfer of `bytes` (named `name`) to `peer` with the data
  // purpose; the transfer id. Errors: the media road's refusals.
  virtual Result<std::string, ProtocolError> send_data_media(const std::string& peer,
                                                             ByteView bytes,
                                                             const std::string& name,
                                                             const DataPurpose& purpose) = 0;
  // An outgoing transfer to `peer` with this purpose (same kind and name) is
  // under way.
  virtual bool data_transfer_in_flight(const std::string& peer,
                                       const DataPurpose& purpose) const = 0;
};

}  // namespace brenvik
