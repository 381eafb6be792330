// The core's media operations: each one call on the media road.
#include "protocol/core/core_impl.h"
#include "protocol/media_road/media_road.h"

namespace brenvik {

// ByteView does not own the bytes, so the caller must keep the buffer alive and unchanged until
// this returns.
Result<std::string, ProtocolError> CoreImpl::send_media(const std::string& recipient,
                                                        ByteView file_data,
                                                        const std::string& file_name,
                                                        ContentType content_type,
                                                        const MediaSendRequest& request,
                                                        std::optional<DataPurpose> data_purpose) {
  return media_road_->send_media(recipient, file_data, file_name, content_type, request,
                                 std::move(data_purpose));
}

// The chunk is moved onward, so a caller that moved it in must not count on still having it after
// a ChunkRejection.
Result<ChunkProgress, ChunkRejection> CoreImpl::process_host_file_chunk(FileChunk chunk) {
  return media_road_->process_host_file_chunk(std::move(chunk));
}

bool CoreImpl::cancel_file_transfer(const std::string& file_id) {
  return media_road_->cancel_file_transfer(file_id);
}

bool CoreImpl::finalize_file(const std::string& file_id) {
  return media_road_->finalize_file(file_id);
}

// An empty optional means there is no progress to report for this id, which is different from a
// transfer that has progress of zero.
std::optional<ChunkProgress> CoreImpl::file_progress(const std::string& file_id) const {
  return media_road_->file_progress(file_id);
}

}  // namespace brenvik
