// Bodies that send a file or media item to one peer, and the host's direct
// access to the inbound side of the file-transfer manager.
#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"
#include "bindings/send_conversions.h"

namespace brenvik::ffi::body {

namespace {

// The common path of the three media senders. The file bytes come in by reference, so this helper
// makes no copy of its own before handing them to the core.
Result<std::string, InterfaceError> send_media_request(BrenvikProtocol& self,
                                                       const std::string& recipient,
                                                       const Bytes& file_data,
                                                       const std::string& file_name,
                                                       brenvik::ContentType content_type,
                                                       const MediaSendRequest& request) {
  // The lock is taken here and not in the callers, so their conversions are finished before
  // `inner` is held. A caller that already held it would be locking it a second time.
  BRENVIK_TRY(auto g, self.lock_inner());
  // Media sends never take the forced transport: the transfer picks one
  // transport for all of its chunks.
  auto r = (*g)->send_media(recipient, file_data, file_name, content_type, request);
  if (!r.ok()) return Err(map_send_error(r.error()));
  // The text is moved out of the local result instead of being copied.
  return std::move(r).value();
}

}  // namespace

Result<std::string, InterfaceError> brenvikprotocol_send_media(
    BrenvikProtocol& self, std::string recipient, ::brenvik::Bytes file_data, std::string file_name,
    ContentType content_type, std::optional<MediaMetadata> media_metadata) {
  MediaSendRequest req;
  // Without metadata the request keeps its default for this field, and the send goes ahead all the
  // same.
  if (media_metadata) req.media_metadata = core_media(*media_metadata);
  return send_media_request(self, recipient, file_data, file_name, core_content_type(content_type),
                            req);
}

Result<std::string, InterfaceError> brenvikprotocol_send_file(BrenvikProtocol& self,
                                                              std::string recipient,
                                                              ::brenvik::Bytes file_data,
                                                              std::string file_name) {
  // Differs from send_media in fixing the content type to File and passing a request with nothing
  // filled in.
  return send_media_request(self, recipient, file_data, file_name, brenvik::ContentType::File,
                            MediaSendRequest{});
}

Result<std::string, InterfaceError> brenvikprotocol_send_media_rich(
    BrenvikProtocol& self, std::string recipient, ::brenvik::Bytes file_data, std::string file_name,
    ContentType content_type, RichMediaOptions options) {
  // Both conversions can fail, so they come first: a bad context ends the call before the lock is
  // taken and before anything is sent. If both are bad, the host hears about the reply context.
  BRENVIK_TRY(auto reply_context, convert_reply_context(options.reply_context));
  BRENVIK_TRY(auto forward_info, convert_forward_info(options.forward_info));
  MediaSendRequest req;
  if (options.media_metadata) req.media_metadata = core_media(*options.media_metadata);
  // The converted contexts and the remaining options are moved into the request, so `options` must
  // not be read for them after this point.
  req.reply_context = std::move(reply_context);
  req.caption = std::move(options.caption);
  req.reply_to_msg = std::move(options.reply_to_msg);
  req.forward_info = std::move(forward_info);
  req.file_id = std::move(options.file_id);
  req.app_id = std::move(options.app_id);
  return send_media_request(self, recipient, file_data, file_name, core_content_type(content_type),
                            req);
}

Result<void, InterfaceError> brenvikprotocol_process_file_chunk(
    BrenvikProtocol& self, std::string file_id, uint32_t chunk_index, uint32_t total_chunks,
    uint64_t file_size, std::string file_name, std::string file_checksum, ::brenvik::Bytes data) {
  BRENVIK_TRY(auto g, self.lock_inner());
  // The initialiser goes by position and does not follow the parameter order: total_chunks comes
  // before chunk_index. Both are uint32_t, so swapping them would still compile and would turn
  // chunk 2 of 5 into chunk 5 of 2.
  FileChunk chunk{std::move(file_id), std::move(file_name),    file_size, total_chunks, chunk_index,
                  std::move(data),    std::move(file_checksum)};
  auto r = (*g)->process_host_file_chunk(std::move(chunk));
  if (r.ok()) return {};
  const ChunkRejection why = r.error();
  // The rejection's code is put in the text, so the host can still tell apart reasons that share
  // an error kind.
  std::string text = "File chunk rejected: " + std::string(chunk_rejection_code(why));
  // These three reasons are reported as InvalidArgument, as faults in what the host passed; the
  // rest become InvalidState. A MetadataMismatch, for example, makes `argument` true and gives
  // InvalidArgument.
  const bool argument = why == ChunkRejection::InvalidChunk ||
                        why == ChunkRejection::MetadataMismatch ||
                        why == ChunkRejection::SenderMismatch;
  return Err(InterfaceError::with_message(
      argument ? InterfaceError::Kind::InvalidArgument : InterfaceError::Kind::InvalidState,
      std::move(text)));
}

Result<void, InterfaceError> brenvikprotocol_cancel_file_transfer(BrenvikProtocol& self,
                                                                  std::string file_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  // The core answers yes or no. A no, meaning it had no such transfer to cancel, is reported as
  // InvalidState and not passed over as success.
  if ((*g)->cancel_file_transfer(file_id)) return {};
  return Err(
      InterfaceError::with_message(InterfaceError::Kind::InvalidState, "File transfer not found"));
}

Result<void, InterfaceError> brenvikprotocol_finalize_file(BrenvikProtocol& self,
                                                           std::string file_id) {
  BRENVIK_TRY(auto g, self.lock_inner());
  // The assembled bytes are checked and released; the host gets none here.
  if ((*g)->finalize_file(file_id)) return {};
  // The core's answer does not say which of the two cases it was, so one text covers an unknown id
  // and a file still lacking chunks.
  return Err(InterfaceError::with_message(InterfaceError::Kind::InvalidState,
                                          "File not found or incomplete"));
}

std::optional<FileProgress> brenvikprotocol_get_file_progress(BrenvikProtocol& self,
                                                              std::string file_id) {
  // The recovering lock is used because this method has no error to return; a poisoned `inner` is
  // read as it is.
  auto g = self.lock_inner_or_recover();
  auto p = (*g)->file_progress(file_id);
  // An empty answer means the core has no progress for this id, which differs from a progress
  // record with zero chunks received.
  if (!p) return std::nullopt;
  return FileProgress{p->file_id, p->received_chunks, p->total_chunks, p->percentage};
}

}  // namespace brenvik::ffi::body
