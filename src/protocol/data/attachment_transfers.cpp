// The attachment traffic's side of media transfers that carry a data
// purpose: progress keeps the fetch they answer alive, and a transfer that
// will not complete settles that fetch at once instead of leaving it to its
// 900 s timeout.
#include "protocol/data/attachments.h"

#include "datastore/attachment_blob.h"
#include "protocol/data/data_events.h"
#include "protocol/events/protocol_event.h"
#include "protocol/records/data_purpose_json.h"
#include "util/log.h"

namespace brenvik {

namespace {
constexpr std::string_view kTransferLogTarget = "brenvik_protocol::protocol::data_sync";
}  // namespace

void AttachmentSync::transfer_failed(const std::string& peer, const DataPurpose& purpose,
                                     std::string_view reason) {
  if (const auto* snap = std::get_if<DataPurpose::Snapshot>(&purpose.v)) {
    BRENVIK_LOG(LogLevel::Debug, kTransferLogTarget,
                {"message", "A carried snapshot did not arrive"}, {"peer", peer},
                {"doc", snap->doc}, {"reason", reason});
    return;
  }
  const auto& a = std::get<DataPurpose::Attachment>(purpose.v);
  // Bytes travel over the media path only inside a 1:1 space, whose name is
  // the peer's id.
  auto it = fetches_.find(datastore::blob_fetch_key(peer, a.hash));
  if (it == fetches_.end()) {
    BRENVIK_LOG(LogLevel::Debug, kTransferLogTarget,
                {"message", "A transfer failed for a fetch that has already ended"}, {"peer", peer},
                {"reason", reason});
    return;
  }
  fetches_.erase(it);
  events_.raise(event::DataAttachmentUnavailable{peer, peer, a.hash, std::string(reason)});
}

void AttachmentSync::transfer_progressed(const std::string& peer, const DataPurpose& purpose) {
  const auto* a = std::get_if<DataPurpose::Attachment>(&purpose.v);
  if (a == nullptr) return;
  if (auto it = fetches_.find(datastore::blob_fetch_key(peer, a->hash)); it != fetches_.end())
    it->second.touched = shared_.clock.monotonic();
}

}  // namespace brenvik
