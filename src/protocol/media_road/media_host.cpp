// The exported file-chunk operations: the host feeding, cancelling,
// finishing and watching inbound transfers itself.
#include "protocol/media/media_transfers.h"
#include "protocol/media_road/media_road.h"

namespace brenvik {

namespace {

// The sender every chunk the host feeds is bound to.
constexpr std::string_view kHostChunkSender = "manual:ffi";

}  // namespace

Result<ChunkProgress, ChunkRejection> MediaRoad::process_host_file_chunk(FileChunk chunk) {
  return media_.files().process_file_chunk(std::string(kHostChunkSender), std::move(chunk));
}

bool MediaRoad::cancel_file_transfer(const std::string& file_id) {
  end_inbound_record(file_id);
  return media_.files().cancel_transfer(file_id);
}

bool MediaRoad::finalize_file(const std::string& file_id) {
  return media_.files().finalize_file(file_id).has_value();
}

std::optional<ChunkProgress> MediaRoad::file_progress(const std::string& file_id) const {
  return media_.files().progress(file_id);
}

}  // namespace brenvik
