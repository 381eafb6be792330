// The inbound media road: a file_chunk message becomes a FileChunk with the
// hints of its transfer's first chunk, the chunk goes to the file-transfer
// manager, and the finished file reaches the host as FileReceived (or the data
// layer, when its first chunk named a data purpose).
#include "datastore/data_layer.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_component.h"
#include "protocol/emit/event_delivery.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/emit/security_warnings.h"
#include "protocol/media/media_plaintext.h"
#include "protocol/media/media_transfers.h"
#include "protocol/media_road/media_road.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/persist/persistence.h"
#include "protocol/sessions/session_machine.h"
#include "sealed/encrypted_message.h"
#include "sealed/group_id.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik {

namespace {

struct ChunkHints {
  std::optional<MediaMetadata> media_metadata;
  std::optional<ContentType> content_type;
};

// A sealed media envelope: "ML" and a version byte before the envelope.
// Anything else in the binary content is a plaintext binary chunk.
bool is_media_envelope(const Message& m) {
  return m.binary_content && m.binary_content->size() >= 3 && (*m.binary_content)[0] == 'M' &&
         (*m.binary_content)[1] == 'L';
}

// Plaintext chunks carry their hints in the message's own fields; they
// never carry rich extras or a data purpose.
ChunkHints read_plaintext_chunk_hints(const Message& m) {
  ChunkHints h;
  h.media_metadata = m.media_metadata;
  if (auto it = m.metadata.find("original_content_type"); it != m.metadata.end())
    h.content_type = content_type_from_name(it->second);
  return h;
}

}  // namespace

void MediaRoad::emit_decryption_failed(const Message& m, DecryptionFailureCode code,
                                       std::string reason) {
  auto g = lock_shared_state(events_.state());
  if (!g.ok()) return;
  deliver_event(**g, event::MessageDecryptionFailed{display_message_id(m.id), m.sender, code,
                                                    std::move(reason)});
}

namespace {
// A failed transfer whose first chunk never arrived has no purpose to
// report a failure under.
void log_unknown_purpose_drop(const std::string& file_id) {
  BRENVIK_LOG(
      LogLevel::Debug, MediaRoad::kReceiveLogTarget,
      {"message", "Dropping a transfer whose purpose is not yet known; no failure reported"},
      {"file_id", file_id});
}
}  // namespace

MediaChunkOutcome MediaRoad::receive_media_chunk(
    const Message& m, TransportType arrival, const std::function<void(SessionRelease)>& released) {
  const std::string sender = m.sender;
  const std::string id_text = display_message_id(m.id);
  if (std::optional<std::string> lost = media_.refused_chunk_message(m.id)) {
    // The resend of a chunk already refused for a transfer reported lost:
    // refused again without being opened (a sealed chunk's key is spent).
    if (const InboundTransferRecord* r = media_.trace(*lost); r != nullptr && r->sender == sender) {
      BRENVIK_LOG(LogLevel::Debug, kReceiveLogTarget,
                  {"message", "Refusing a resent chunk of a transfer reported lost"},
                  {"file_id", *lost}, {"message_id", id_text});
      return MediaChunkOutcome::Rejected;
    }
  }
  auto refuse_plaintext = [&] {
    BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget,
                {"message", "Rejecting unencrypted media chunk (encryption policy)"},
                {"message_id", id_text}, {"sender", sender});
    policy_.check_inbound_encryption_policy(
        sender, "Inbound plaintext media chunk rejected by encryption policy");
    return MediaChunkOutcome::Rejected;
  };

  // A plaintext chunk, in its JSON or its binary form.
  auto take_plaintext = [&](auto chunk, std::string_view failure, auto error_text) {
    if (!policy_.plaintext_acceptable_from(sender)) return refuse_plaintext();
    if (!chunk.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget, {"message", std::string(failure)},
                  {"message_id", id_text}, {"error", error_text(chunk.error())});
      return MediaChunkOutcome::Consumed;
    }
    ChunkHints h = read_plaintext_chunk_hints(m);
    return track_inbound_chunk(sender, m, std::move(chunk).value(), std::move(h.media_metadata),
                               h.content_type);
  };
  if (!m.binary_content)
    return take_plaintext(file_chunk_from_json(m.content),
                          "Failed to deserialize file chunk, dropping",
                          [](const auto& e) { return e.to_string(); });

  const Bytes& body = *m.binary_content;
  if (!is_media_envelope(m))
    return take_plaintext(decode_file_chunk(body),
                          "Failed to deserialize binary file chunk, dropping",
                          [](const auto& e) { return std::string(e.message()); });

  // A sealed media envelope: "ML", a version byte, a SealedEnvelope.
  std::optional<EncryptedMessage> sealed;
  std::string decode_error;
  const uint8_t version = body[2];
  if (version >= 1 && version <= 3) {
    auto d = decode_sealed_envelope(ByteView(body).subspan(3));
    if (d.ok())
      sealed = std::move(d).value();
    else
      decode_error = d.error().message();
  } else {
    decode_error = "unsupported media envelope version " + std::to_string(version);
  }
  if (!sealed) {
    BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget,
                {"message", "Failed to decode encrypted media envelope"}, {"message_id", id_text},
                {"error", decode_error});
    // Not acknowledged, whatever the switch says: a chunk this device could
    // not read was not received, and its sender, counting it acknowledged,
    // would report the file sent while it never arrives here. Its resend
    // (an intact copy, when a carrier damaged this one) can still complete
    // the file. The switch decides only whether the host hears of it.
    if (config_.switches.report_decryption_failures)
      emit_decryption_failed(m, DecryptionFailureCode::InvalidPayload,
                             "encrypted media envelope failed to decode; its file transfer is "
                             "stalled until the sender resends");
    return MediaChunkOutcome::Deferred;
  }
  auto expected = session_group_id(local_user_id_, sender);
  if (!expected.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget,
                {"message", "Cannot derive 1:1 session id for media chunk sender, dropping"},
                {"sender", sender});
    return MediaChunkOutcome::Consumed;
  }
  if (!(sealed->group_id == expected.value())) {
    BRENVIK_LOG(LogLevel::Error, kReceiveLogTarget,
                {"message",
                 "SECURITY: encrypted media chunk MLS group does not match the claimed sender's "
                 "session, rejecting"},
                {"sender", sender}, {"group_id", sealed->group_id.str()},
                {"expected", expected.value().str()});
    emit_security_warning(events_.state(), sender, SecurityWarningReason::MediaSenderGroupMismatch,
                          "Encrypted media chunk MLS group does not match the claimed sender");
    return MediaChunkOutcome::Rejected;
  }
  // The encrypted road opens the chunk (and decides what a failure does);
  // a confirmation its decryption gave is replayed at once.
  OpenedFrame opened = secure_.open_sealed_chunk(sender, *sealed, m, arrival);
  if (opened.release) released(std::move(*opened.release));
  switch (opened.kind) {
    case OpenedFrame::Kind::Chunk:
      break;
    case OpenedFrame::Kind::Deferred:
      return MediaChunkOutcome::Deferred;
    case OpenedFrame::Kind::Rejected:
      return MediaChunkOutcome::Rejected;
    case OpenedFrame::Kind::Consumed:
    case OpenedFrame::Kind::Text:
    case OpenedFrame::Kind::DataFrame:
      return MediaChunkOutcome::Consumed;
  }
  auto plain = parse_media_chunk_plaintext(as_bytes(opened.plaintext));
  if (!plain.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget,
                {"message", "Failed to parse decrypted media chunk plaintext, dropping"},
                {"message_id", id_text}, {"error", plain.error()});
    return MediaChunkOutcome::Consumed;
  }
  auto chunk = decode_file_chunk(plain->chunk);
  if (!chunk.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget,
                {"message", "Failed to deserialize decrypted file chunk, dropping"},
                {"message_id", id_text}, {"error", std::string(chunk.error().message())});
    return MediaChunkOutcome::Consumed;
  }
  return track_inbound_chunk(sender, m, std::move(chunk).value(), std::move(plain->media_metadata),
                             plain->content_type, std::move(plain->data_purpose),
                             std::move(plain->extras));
}

bool MediaRoad::refuse_first_chunk(const std::string& sender, const FileChunk& chunk,
                                   const std::optional<DataPurpose>& purpose) {
  if (const InboundTransferContext* c = media_.inbound(chunk.file_id);
      c != nullptr && c->sender == sender) {
    // A first chunk again (a resend) is fine as long as it keeps the
    // transfer what it was; a context of another sender is not ours to judge.
    if (!purpose && !c->data_purpose) return false;
    if (!purpose || !c->data_purpose || !(*purpose == *c->data_purpose)) {
      BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget,
                  {"message", "Refusing a chunk 0 that reclassifies a transfer already under way"},
                  {"file_id", chunk.file_id}, {"peer", sender});
      return true;
    }
  }
  if (!purpose) return false;
  if (!config_.switches.data_layer_enabled) {
    BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget,
                {"message", "Refusing a document-layer transfer: the data layer is off"},
                {"peer", sender});
    return true;
  }
  if (const auto* a = std::get_if<DataPurpose::Attachment>(&purpose->v)) {
    if (!data_.attachments().awaits_bytes(sender, a->hash)) {
      BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget,
                  {"message", "Refusing attachment bytes for a fetch this device never made"},
                  {"peer", sender});
      return true;
    }
    return false;
  }
  const auto& snap = std::get<DataPurpose::Snapshot>(purpose->v);
  // A carried snapshot belongs to the 1:1 space named by the sender's id.
  if (!data_.layer().interest_matches(sender, snap.doc)) {
    BRENVIK_LOG(
        LogLevel::Debug, kReceiveLogTarget,
        {"message", "Refusing a carried snapshot for a document outside this space's interest"},
        {"peer", sender}, {"doc", snap.doc});
    return true;
  }
  if (chunk.file_size > AttachmentSync::kCarriedSnapshotLimit) {
    BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget,
                {"message", "Refusing a carried snapshot larger than a record can hold"},
                {"peer", sender}, {"declared", chunk.file_size});
    return true;
  }
  return false;
}

void MediaRoad::record_inbound_transfer(const std::string& sender, const Message& m,
                                        const ChunkProgress& progress, const std::string& checksum,
                                        ContentType content_type,
                                        const std::optional<DataPurpose>& purpose, bool rewrite) {
  const InboundTransferRecord* known = media_.trace(progress.file_id);
  const bool receiving = known != nullptr && known->sender == sender &&
                         known->state == InboundTransferRecord::State::Receiving;
  if (receiving && !rewrite) return;
  InboundTransferRecord r{progress.file_id,
                          sender,
                          progress.file_name,
                          progress.file_size,
                          checksum,
                          content_type,
                          clock_.wall_unix_ns(),
                          purpose,
                          m.app_id,
                          InboundTransferRecord::State::Receiving,
                          receiving ? known->opened_at_ms : m.timestamp,
                          {}};
  persist_.store_inbound_record(mls_state_.state_storage().get(), r);
  media_.put_trace(std::move(r));
}

void MediaRoad::end_inbound_record(const std::string& file_id) {
  if (media_.drop_trace(file_id))
    persist_.delete_inbound_record(mls_state_.state_storage().get(), file_id);
}

void MediaRoad::enter_trace_state(InboundTransferRecord r, InboundTransferRecord::State state) {
  r.state = state;
  r.recorded_at_ns = clock_.wall_unix_ns();
  if (state == InboundTransferRecord::State::Completed)
    persist_.inbound_completed(mls_state_.state_storage().get(), r);
  else
    persist_.store_inbound_record(mls_state_.state_storage().get(), r);
  media_.drop_trace(r.file_id);
  media_.put_trace(std::move(r));
  // Of the files delivered, and of each sender's sends reported lost, only
  // the newest are remembered, in memory and in storage: a peer that keeps
  // having its sends refused cannot grow either, nor push out what another
  // peer's resend is refused by. The resends still to come are those of the
  // recent sends; an older lost send's resend, no longer listed, is still
  // not acknowledged when sealed: its chunk cannot be opened again.
  using persist::ProtocolPersistence;
  if (state == InboundTransferRecord::State::Completed) {
    for (const std::string& old :
         media_.traces_over(state, ProtocolPersistence::kCompletedInboundKept))
      end_inbound_record(old);
  } else if (state == InboundTransferRecord::State::Lost) {
    for (const std::string& old : media_.lost_traces_over(ProtocolPersistence::kLostInboundKept,
                                                          ProtocolPersistence::kLostInboundTotal))
      end_inbound_record(old);
  }
}

void MediaRoad::report_cut_inbound_transfers() {
  for (InboundTransferRecord& r : media_.take_cut_inbound()) {
    // Reported once: from now on the record says lost, and the same send's
    // chunks are refused (across further restarts too), so that its sender
    // does not count them, and the file, as delivered.
    const std::string file_id = r.file_id, file_name = r.file_name, sender = r.sender;
    std::optional<DataPurpose> purpose = r.data_purpose;
    enter_trace_state(std::move(r), InboundTransferRecord::State::Lost);
    if (purpose) {
      // The asking side of a document-layer transfer asks again.
      data_.attachments().transfer_failed(sender, *purpose, "interrupted_by_restart");
      continue;
    }
    BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget,
                {"message", "An incoming file was cut off by a restart; reporting it lost"},
                {"file_id", file_id}, {"sender", sender});
    events_.emit(event::FileReceiveFailed{file_id, file_name, sender, "interrupted_by_restart"});
  }
}

std::optional<MediaChunkOutcome> MediaRoad::judge_traced_chunk(const std::string& sender,
                                                               const Message& m,
                                                               const FileChunk& chunk) {
  const InboundTransferRecord* r = media_.trace(chunk.file_id);
  if (r == nullptr || r->sender != sender || r->state == InboundTransferRecord::State::Receiving)
    return std::nullopt;
  if (chunk.file_checksum != r->file_checksum) {
    // Another file under an id this device knows: the trace was the old
    // file's.
    end_inbound_record(chunk.file_id);
    return std::nullopt;
  }
  if (r->state == InboundTransferRecord::State::Completed) {
    // The file arrived and was delivered: its sender, resending it (after a
    // restart of its own), hears that it arrived, and the host is not
    // handed it twice.
    BRENVIK_LOG(LogLevel::Debug, kReceiveLogTarget,
                {"message", "Acknowledging a chunk of a file already delivered"},
                {"file_id", chunk.file_id}, {"sender", sender}, {"chunk_index", chunk.chunk_index});
    return MediaChunkOutcome::Consumed;
  }
  // Lost. A first chunk stamped after the one that opened the lost transfer
  // starts a new send of the file, which can complete; every other chunk
  // belongs to the send this device reported lost and is refused, since
  // acknowledging it would let the sender report a file that never arrived.
  if (chunk.chunk_index == 0 && m.timestamp > r->opened_at_ms) {
    end_inbound_record(chunk.file_id);
    media_.files().forget_failure(chunk.file_id);
    return std::nullopt;
  }
  BRENVIK_LOG(LogLevel::Debug, kReceiveLogTarget,
              {"message", "Refusing a chunk of a transfer reported lost"},
              {"file_id", chunk.file_id}, {"sender", sender}, {"chunk_index", chunk.chunk_index});
  // Listed in the stored record too: after a restart the resend must still
  // be refused before it is opened, since this chunk's key is spent.
  if (const InboundTransferRecord* listed = media_.refuse_chunk_message(m.id, chunk.file_id))
    persist_.store_inbound_record(mls_state_.state_storage().get(), *listed);
  return MediaChunkOutcome::Rejected;
}

MediaChunkOutcome MediaRoad::refused_for_room(const std::string& sender, const Message& m,
                                              const std::string& file_id,
                                              const std::string& file_name,
                                              const std::string& checksum, uint64_t file_size,
                                              uint32_t index, ChunkRejection why,
                                              std::optional<DataPurpose> purpose) {
  // The manager marks the id failed at a refusal for room only when the
  // refusal ended a transfer under way.
  const bool ended = media_.files().has_failed(file_id);
  const bool sealed = is_media_envelope(m);
  if (!ended && !sealed) {
    // Room frees as other transfers end. The chunk is not acknowledged, so
    // its sender sends it again and the file arrives then; or the sender's
    // resends run out and its host hears media_send_failed. Nothing is
    // reported here: this device holds nothing of the file yet, and a report
    // now would be false if the resend is taken.
    BRENVIK_LOG(LogLevel::Debug, kReceiveLogTarget,
                {"message", "No room for a new inbound transfer; its sender will resend"},
                {"file_id", file_id}, {"sender", sender}, {"chunk_index", index},
                {"reason", std::string(chunk_rejection_code(why))});
    return MediaChunkOutcome::Deferred;
  }
  // Otherwise this send of the file cannot arrive: the transfer under way
  // lost its bytes, or the sealed chunk cannot be opened again (its key is
  // spent once read). It is reported once, with the purpose of its first
  // chunk, else the one its context kept.
  bool had_context = false;
  if (std::optional<InboundTransferContext> c = media_.take_inbound(file_id)) {
    had_context = true;
    if (!purpose) purpose = std::move(c->data_purpose);
  }
  if (purpose) {
    // The asking side of a document-layer transfer asks again.
    end_inbound_record(file_id);
    media_.files().mark_failed(file_id);
    data_.attachments().transfer_failed(sender, *purpose, chunk_rejection_code(why));
    return MediaChunkOutcome::Consumed;
  }
  lose_inbound_send(sender, m, file_id, file_name, checksum, file_size);
  if (index != 0 && !had_context)
    log_unknown_purpose_drop(file_id);
  else
    events_.emit(event::FileReceiveFailed{file_id, file_name, sender,
                                          std::string(chunk_rejection_code(why))});
  return MediaChunkOutcome::Rejected;
}

void MediaRoad::lose_inbound_send(const std::string& sender, const Message& m,
                                  const std::string& file_id, const std::string& file_name,
                                  const std::string& checksum, uint64_t file_size) {
  // The send's chunks are refused from now on, this one included (by its
  // id, before it is opened, when sealed), so that its sender does not
  // count them, and the file, as delivered: its transfer ends in
  // media_send_failed.
  InboundTransferRecord lost;
  if (const InboundTransferRecord* r = media_.trace(file_id); r != nullptr && r->sender == sender) {
    lost = *r;
  } else {
    lost.file_id = file_id;
    lost.sender = sender;
    lost.file_name = file_name;
    lost.file_size = file_size;
    lost.file_checksum = checksum;
    lost.app_id = m.app_id;
    lost.opened_at_ms = m.timestamp;
  }
  enter_trace_state(std::move(lost), InboundTransferRecord::State::Lost);
  if (const InboundTransferRecord* listed = media_.refuse_chunk_message(m.id, file_id))
    persist_.store_inbound_record(mls_state_.state_storage().get(), *listed);
}

MediaChunkOutcome MediaRoad::track_inbound_chunk(const std::string& sender, const Message& m,
                                                 FileChunk chunk,
                                                 std::optional<MediaMetadata> metadata,
                                                 std::optional<ContentType> content_type,
                                                 std::optional<DataPurpose> data_purpose,
                                                 std::optional<MediaRichExtras> rich_extras) {
  const std::string file_id = chunk.file_id;
  const std::string file_name = chunk.file_name;
  const std::string checksum = chunk.file_checksum;
  const uint64_t file_size = chunk.file_size;
  const uint32_t index = chunk.chunk_index;
  if (std::optional<MediaChunkOutcome> judged = judge_traced_chunk(sender, m, chunk))
    return *judged;
  if (index == 0 && refuse_first_chunk(sender, chunk, data_purpose)) {
    // Refused before any byte is buffered: a peer cannot spend this
    // device's reassembly budget on a transfer nobody asked for. Later
    // chunks of the id drop as previously failed. A transfer under way from
    // another sender is not this sender's to end: its chunk is only dropped.
    const std::optional<std::string> owner = media_.files().transfer_sender(file_id);
    if (owner && *owner != sender) return MediaChunkOutcome::Consumed;
    media_.files().abandon_transfer(file_id);
    media_.take_inbound(file_id);
    end_inbound_record(file_id);
    return MediaChunkOutcome::Consumed;
  }
  auto accepted = media_.files().process_file_chunk(sender, std::move(chunk));
  if (!accepted.ok()) {
    const ChunkRejection why = accepted.error();
    if (why != ChunkRejection::TooManyTransfers && why != ChunkRejection::SenderQuotaExceeded &&
        why != ChunkRejection::BufferBudgetExhausted)
      return MediaChunkOutcome::Consumed;  // the manager has logged it; the transfer is unchanged
    return refused_for_room(sender, m, file_id, file_name, checksum, file_size, index, why,
                            index == 0 ? std::move(data_purpose) : std::nullopt);
  }
  const ChunkProgress progress = accepted.value();
  MonoTime now = clock_.monotonic();
  if (!media_.files().is_complete(file_id))
    record_inbound_transfer(sender, m, progress, checksum, content_type.value_or(ContentType::File),
                            index == 0 ? data_purpose : std::nullopt,
                            /*rewrite=*/index == 0 && data_purpose.has_value());
  if (index == 0) {
    media_.start_inbound(
        file_id, InboundTransferContext{
                     sender, std::move(metadata), content_type.value_or(ContentType::File), now,
                     m.app_id, m.timestamp, std::move(data_purpose), std::move(rich_extras)});
  } else if (InboundTransferContext* c = media_.inbound(file_id)) {
    c->last_activity = now;
  }
  const InboundTransferContext* ctx = media_.inbound(file_id);
  // A data-layer transfer is the data layer's business, not the host's.
  if (ctx != nullptr && ctx->data_purpose)
    data_.attachments().transfer_progressed(sender, *ctx->data_purpose);
  else if (ctx != nullptr)
    events_.emit(event::FileProgress{file_id, progress.received_chunks, progress.total_chunks,
                                     progress.percentage});
  if (!media_.files().is_complete(file_id)) return MediaChunkOutcome::Consumed;

  std::optional<InboundTransferContext> context = media_.take_inbound(file_id);
  std::optional<Bytes> bytes = media_.files().finalize_file(file_id);
  if (!bytes || (context && context->data_purpose)) {
    end_inbound_record(file_id);
  } else {
    // A file handed to the host is remembered as delivered, so that a
    // resend of it is acknowledged without a second delivery.
    enter_trace_state(InboundTransferRecord{file_id,
                                            sender,
                                            file_name,
                                            progress.file_size,
                                            checksum,
                                            context ? context->content_type : ContentType::File,
                                            0,
                                            std::nullopt,
                                            context ? std::optional(context->app_id) : std::nullopt,
                                            InboundTransferRecord::State::Completed,
                                            m.timestamp,
                                            {}},
                      InboundTransferRecord::State::Completed);
  }
  if (!bytes) {
    BRENVIK_LOG(LogLevel::Warn, kReceiveLogTarget,
                {"message",
                 "File transfer marked complete but reassembly or integrity checks "
                 "failed"},
                {"file_id", file_id});
    if (!context) {
      log_unknown_purpose_drop(file_id);
      return MediaChunkOutcome::Consumed;
    }
    if (context->data_purpose) {
      data_.attachments().transfer_failed(sender, *context->data_purpose, "integrity_check_failed");
      return MediaChunkOutcome::Consumed;
    }
    // The file did not arrive: its last chunk is not acknowledged, nor is any
    // resend of the send's chunks, so the sender's host does not hear
    // media_sent for bytes that failed their checksum here.
    lose_inbound_send(sender, m, file_id, file_name, checksum, progress.file_size);
    events_.emit(event::FileReceiveFailed{file_id, file_name, sender, "integrity_check_failed"});
    return MediaChunkOutcome::Rejected;
  }
  if (context && context->data_purpose) {
    data_.attachments().receive_data_transfer(sender, *context->data_purpose, std::move(*bytes));
    return MediaChunkOutcome::Consumed;
  }
  event::FileReceived e;
  e.file_id = file_id;
  e.file_name = file_name;
  e.file_size = progress.file_size;
  e.sender = sender;
  e.content_type =
      std::string(content_type_name(context ? context->content_type : ContentType::File));
  // Events are JSON text: the host gets the file as base64.
  e.file_data = base64_encode(*bytes);
  if (context) {
    e.media_metadata = std::move(context->media_metadata);
    e.timestamp = context->timestamp;
    e.app_id = context->app_id;
    if (context->rich_extras) {
      MediaRichExtras& x = *context->rich_extras;
      e.caption = std::move(x.caption);
      e.reply_to_msg = std::move(x.reply_to_msg);
      e.reply_context = std::move(x.reply_context);
      e.forward_info = std::move(x.forward_info);
    }
  }
  events_.emit(std::move(e));
  return MediaChunkOutcome::Consumed;
}

void MediaRoad::prune_stale_inbound_transfers() {
  // Each stale transfer is settled once, with whoever waited for it: the
  // host for a plain file, the data layer for a document-layer transfer.
  for (StaleTransfer& s : media_.files().prune_stale(std::chrono::seconds(300))) {
    std::optional<InboundTransferContext> ctx = media_.take_inbound(s.file_id);
    if (!ctx) {
      end_inbound_record(s.file_id);
      BRENVIK_LOG(LogLevel::Debug, kReceiveLogTarget,
                  {"message",
                   "A transfer expired before its purpose was known; no failure "
                   "reported"},
                  {"file_id", s.file_id});
      continue;
    }
    std::optional<DataPurpose> purpose = std::move(ctx->data_purpose);
    if (purpose) {
      end_inbound_record(s.file_id);
      data_.attachments().transfer_failed(s.sender, *purpose, "stale_timeout");
      continue;
    }
    // Reported once: a late resend of this send's chunks must not open the
    // file again (to end in a second report) nor count as received.
    if (const InboundTransferRecord* r = media_.trace(s.file_id);
        r != nullptr && r->sender == s.sender)
      enter_trace_state(*r, InboundTransferRecord::State::Lost);
    events_.emit(event::FileReceiveFailed{s.file_id, s.file_name, s.sender, "stale_timeout"});
  }
}

}  // namespace brenvik
