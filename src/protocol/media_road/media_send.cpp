// The outbound media road: the refusals of a media send in their fixed
// order, the choice of one transport for the whole transfer, the chunk
// messages, the pump that refills each transfer's window as acknowledgements
// arrive, and the abort of a transfer whose chunk failed for good.
#include <algorithm>

#include "crypto/sha256.h"
#include "protocol/emit/event_delivery.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/helpers/send_checks.h"
#include "protocol/media/file_chunk.h"
#include "protocol/media/media_transfers.h"
#include "protocol/media_road/media_road.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/persist/persistence.h"
#include "protocol/secure/seal_binding.h"
#include "protocol/sessions/blocked_users.h"
#include "protocol/sessions/session_machine.h"
#include "protocol/transport_manager.h"
#include "sealed/encrypted_message.h"
#include "util/hex.h"
#include "util/log.h"

namespace brenvik {

namespace {

constexpr std::string_view kMediaEncryptionRequiredText =
    "MLS encryption is required (the default) but MLS is not initialized \xE2\x80\x94 call "
    "initialize_mls() with secure and protocol-state storage, or explicitly opt out with "
    "require_encryption=false to send plaintext media";
constexpr std::string_view kDataLayerUnsealedText =
    "a document-layer transfer cannot be sent unsealed: its marking travels inside the encrypted "
    "chunk, and a receiver would surface the bytes to its user as an ordinary file";

// The core's send-failure variant: the text as it is, code
// transport_send_failed.
ProtocolError send_failed(std::string reason) {
  return ProtocolError::internal(std::move(reason));
}

}  // namespace

// ------------------------------------------------------------- the counts

uint64_t MediaRoad::count_active_media_transfers_to(std::string_view recipient) const {
  return media_.count_to(recipient);
}

uint64_t MediaRoad::count_active_data_transfers_to(std::string_view recipient) const {
  return media_.count_data_to(recipient);
}

Result<void, ProtocolError> MediaRoad::check_media_transfer_limit(const std::string& recipient,
                                                                  bool data_layer) const {
  if (count_active_media_transfers_to(recipient) >= kMaxMediaTransfersPerPeer)
    return Err(ProtocolError::media_transfer_limit(recipient));
  if (data_layer && count_active_data_transfers_to(recipient) >= 1)
    return Err(ProtocolError::media_transfer_limit(recipient));
  return {};
}

// ------------------------------------------------------ transport choice

Result<TransportType, ProtocolError> MediaRoad::choose_media_transport(
    const std::string& recipient) const {
  AvailableTransports available = transport_manager_.available_transports();
  auto usable = [&](TransportType t) {
    if (!available.contains(t)) return false;
    // Wi-Fi Direct carries a transfer only over a live link to this peer.
    return t != TransportType::WifiDirect ||
           transport_manager_.has_direct_mesh_link(TransportType::WifiDirect, recipient);
  };
  if (auto current = transport_manager_.current_transport(); current && usable(*current))
    return *current;
  for (TransportType t : {TransportType::Internet, TransportType::WifiDirect, TransportType::Ble})
    if (usable(t)) return t;
  return Err(send_failed("No available transport for media transfer"));
}

// ------------------------------------------------------------ descriptors

void MediaRoad::persist_media_descriptor(const MediaTransferDescriptor& descriptor) {
  media_.remember_descriptor(descriptor, clock_.monotonic());
  persist_.media_descriptor_stored(descriptor.file_id);
  persist_.store_media_descriptor(mls_state_.state_storage().get(), descriptor);
}

void MediaRoad::clear_media_descriptor(const std::string& file_id) {
  media_.forget_descriptor(file_id);
  // Its record goes once the report that ends the file is written (the
  // pass's close, or the caller's settle_ended after the report): a kill in
  // between leaves the report or the descriptor, never neither.
  persist_.media_descriptor_ended(file_id);
}

void MediaRoad::announce_interrupted_transfers() {
  auto drop_data_layer = [&](const std::string& file_id) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message",
                 "Dropping an interrupted document-layer transfer; the asking side "
                 "will retry"},
                {"file_id", file_id});
  };
  for (const std::string& file_id : media_.interrupted()) {
    const MediaTransferDescriptor d = *media_.descriptor(file_id);
    if (d.data_purpose) {
      drop_data_layer(file_id);
      clear_media_descriptor(file_id);
      continue;
    }
    // The descriptor stays, in memory and in storage: the host's resend is
    // checked against it whenever it comes, and until then every start
    // announces it again. It is stored as announced the first time, so that
    // a later restore that lets it go knows the host has had its report.
    if (const MediaTransferDescriptor* marked = media_.mark_announced(file_id))
      persist_.store_media_descriptor(mls_state_.state_storage().get(), *marked);
    events_.emit(
        event::MediaResendRequired{d.file_id, d.recipient, d.file_name, d.file_size, d.app_id});
  }
  // Cut files past the restore's cap: nothing is kept of them to resend
  // against. One announced before had its report (its resend starts a new
  // transfer); one never announced ends here.
  for (const MediaTransferDescriptor& d : media_.take_over_cap()) {
    if (d.data_purpose) {
      drop_data_layer(d.file_id);
      continue;
    }
    if (d.announced) {
      BRENVIK_LOG(
          LogLevel::Debug, kSendLogTarget,
          {"message", "An announced outgoing file cut off by a restart was not kept; releasing it"},
          {"file_id", d.file_id});
      continue;
    }
    BRENVIK_LOG(
        LogLevel::Warn, kSendLogTarget,
        {"message", "An outgoing file cut off by a restart was not kept; reporting it failed"},
        {"file_id", d.file_id});
    events_.emit(event::MediaSendFailed{d.file_id, d.recipient, "interrupted_by_restart"});
  }
}

// ------------------------------------------------------------------ send

Result<std::string, ProtocolError> MediaRoad::send_media(const std::string& recipient,
                                                         ByteView file_data,
                                                         const std::string& file_name,
                                                         ContentType content_type,
                                                         const MediaSendRequest& request,
                                                         std::optional<DataPurpose> data_purpose) {
  {
    auto g = lock_shared_state(events_.state());
    if (!g.ok()) return Err(send_failed("Shared state mutex poisoned"));
    if ((*g)->lifecycle != LifecycleState::Running) return Err(ProtocolError::not_started());
  }
  BRENVIK_TRY_VOID(validate_recipient_id(recipient));
  BRENVIK_TRY_VOID(refuse_own_address(recipient, local_user_id_));
  BRENVIK_TRY(std::optional<std::string> app_id, validate_optional_app_id(request.app_id));
  // Every chunk carries the name, and a receiver refuses a chunk whose name
  // is longer than this: sent, such a file would never arrive.
  if (file_name.size() > FileChunk::kMaxTextLen)
    return Err(ProtocolError::invalid_input("file_name is " + std::to_string(file_name.size()) +
                                            " bytes; at most " +
                                            std::to_string(FileChunk::kMaxTextLen)));
  if (request.reply_to_msg) {
    auto p = parse_message_id(*request.reply_to_msg);
    if (!p.ok()) return Err(format_invalid_reply_to(p.error()));
  }
  MediaRichExtras extras = request.extras();
  const bool has_extras = !extras.empty();
  if (has_extras) {
    // Measured only: what travels is written again into chunk 0's envelope.
    size_t size = write_rich_extras_json(extras).size();
    if (size > kMaxMediaRichExtrasBytes)
      return Err(ProtocolError::invalid_input("Rich extras too large: " + std::to_string(size) +
                                              " bytes serialized (max " +
                                              std::to_string(kMaxMediaRichExtrasBytes) + ")"));
  }
  if (request.file_id) {
    const std::string& id = *request.file_id;
    if (id.empty() || id.size() > kMaxFileIdBytes)
      return Err(ProtocolError::invalid_input(
          "file_id length must be 1..=" + std::to_string(kMaxFileIdBytes) + " bytes"));
    if (media_.has_outbound(id))
      return Err(ProtocolError::invalid_input("file_id " + id +
                                              " already has an active outbound transfer"));
    if (const MediaTransferDescriptor* d = media_.descriptor(id)) {
      if (d->recipient != recipient)
        return Err(ProtocolError::invalid_input(
            "file_id " + id + " belongs to an interrupted transfer to a different recipient"));
      auto digest = crypto::sha256(file_data);
      if (hex_encode(ByteView(digest.data(), digest.size())) != d->file_checksum)
        return Err(ProtocolError::invalid_input(
            "file_id " + id + " resend bytes do not match the interrupted transfer's checksum"));
    }
  }
  if (blocked_.contains(recipient)) return Err(ProtocolError::user_blocked(recipient));

  // Encryption policy.
  const bool mls_ready = config_.encryption.enabled && mls_state_.has_manager();
  bool sealed = false;
  if (data_purpose) {
    if (!data_capabilities_.attachment_carriage(recipient))
      return Err(ProtocolError::invalid_input("peer " + recipient +
                                              " did not advertise attachment carriage"));
    if (!mls_ready)
      return Err(ProtocolError::encryption_failed(std::string(kDataLayerUnsealedText)));
    sealed = true;
  } else if (mls_ready) {
    sealed = true;
  } else if (config_.encryption.require_encryption) {
    return Err(ProtocolError::encryption_failed(std::string(kMediaEncryptionRequiredText)));
  } else {
    // Media in the clear is as exposed as text in the clear: the host hears
    // of it the same way (once per recipient).
    policy_.warn_plaintext_send(recipient);
  }
  if (sealed) {
    // A media send never waits for a session: without a confirmed one it
    // starts one and fails at once with the peer's readiness.
    BRENVIK_TRY(bool session_confirmed, sessions_.clear_stale_session_state(recipient));
    if (!session_confirmed) {
      auto started = secure_.start_session_for_send(recipient);
      if (!started.ok() && started.error().kind() != ProtocolError::Kind::SessionNotReady)
        return Err(std::move(started).error());
      BRENVIK_TRY(SessionReadiness state, sessions_.session_readiness(recipient));
      return Err(ProtocolError::session_not_ready(state));
    }
    BRENVIK_TRY_VOID(check_media_transfer_limit(recipient, data_purpose.has_value()));
  }

  // Extras travel only sealed, to a peer that reads sealed rich payloads.
  const bool peer_reads_rich = sealed && secure_.peer_supports_rich(recipient);
  std::optional<MediaRichExtras> kept;
  if (has_extras) {
    if (sealed && peer_reads_rich) {
      kept = std::move(extras);
    } else {
      BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
                  {"message",
                   "Dropping rich media extras: recipient did not advertise sealed rich "
                   "payload support"},
                  {"recipient", recipient});
    }
  }

  std::string file_id = request.file_id ? *request.file_id : generate_file_id();
  BRENVIK_TRY(TransportType transport, choose_media_transport(recipient));
  MediaProfile profile = media_profile(transport);
  BRENVIK_TRY(std::vector<FileChunk> chunks,
              media_.files().split_file(file_id, file_name, file_data, profile.chunk_size));

  const uint32_t total = uint32_t(chunks.size());
  // The interrupted transfer this send resends, kept in case the call is
  // refused: the host's next try is then checked against it as before.
  std::optional<MediaTransferDescriptor> interrupted;
  if (const MediaTransferDescriptor* d = media_.descriptor(file_id)) interrupted = *d;
  media_.add_outbound(file_id, OutboundMediaTransfer{request.media_metadata,
                                                     data_purpose,
                                                     kept,
                                                     recipient,
                                                     app_id,
                                                     clock_.monotonic(),
                                                     {},
                                                     total,
                                                     transport,
                                                     content_type});
  if (!chunks.empty()) {
    persist_media_descriptor(MediaTransferDescriptor{
        file_id, recipient, file_name, chunks[0].file_size, chunks[0].file_checksum, content_type,
        clock_.wall_unix_ns(), data_purpose, app_id});
  }
  std::vector<FileChunk> first = media_.start_pump(file_id, std::move(chunks), profile.window);

  // Until the call returns its id the transfer is the call's: a send the
  // call refuses has that refusal as its one outcome, so nothing of it may
  // report later (no progress, no media_send_failed, no chunk left in the
  // outbox). Its start is reported once the first window is on its way.
  // Copies: the chunk sender may abort the transfer and erase the record.
  std::optional<MediaMetadata> metadata = media_.outbound(file_id)->media_metadata;
  starting_ = file_id;
  Result<void, ProtocolError> sent =
      send_media_chunks(file_id, std::move(first), recipient, transport, content_type,
                        metadata ? &*metadata : nullptr, kept ? &*kept : nullptr,
                        data_purpose ? &*data_purpose : nullptr, app_id);
  starting_.reset();
  if (sent.ok() && !data_purpose) {
    auto g = lock_shared_state(events_.state());
    if (g.ok())
      deliver_event(**g, event::FileProgress{file_id, 0, total, 0});
    else
      sent = Err(send_failed("Shared state mutex poisoned"));
  }
  if (!sent.ok()) {
    withdraw_refused_send(file_id, std::move(interrupted));
    return Err(std::move(sent).error());
  }
  return file_id;
}

void MediaRoad::withdraw_refused_send(const std::string& file_id,
                                      std::optional<MediaTransferDescriptor> interrupted) {
  if (std::optional<MediaTransfers::TakenTransfer> taken = media_.take_outbound(file_id))
    end_chunk_messages(taken->chunk_messages);
  if (interrupted)
    persist_media_descriptor(*interrupted);
  else
    clear_media_descriptor(file_id);
}

void MediaRoad::end_chunk_messages(const std::vector<MessageId>& ids) {
  // An ended send sends nothing more: the chunk messages still waiting for
  // an acknowledgement or a retry leave the outbox with it, without a report
  // of their own (the transfer's is the one the host hears).
  for (const MessageId& id : ids) (void)carriage_.settle(id);
}

// ------------------------------------------------------- chunk messages

Result<Bytes, ProtocolError> MediaRoad::seal_media_envelope(const std::string& recipient,
                                                            ByteView envelope, ByteView binding,
                                                            mls::SealPosition* position) {
  return secure_.seal_envelope(recipient, envelope, binding, position);
}

Result<void, ProtocolError> MediaRoad::send_media_chunks(
    const std::string& file_id, std::vector<FileChunk> batch, const std::string& recipient,
    TransportType transport, ContentType content_type, const MediaMetadata* media_metadata,
    const MediaRichExtras* extras, const DataPurpose* data_purpose,
    const std::optional<std::string>& app_id) {
  const bool sealed = config_.encryption.enabled && mls_state_.has_manager();
  for (FileChunk& chunk : batch) {
    const bool first = chunk.chunk_index == 0;
    const uint32_t index = chunk.chunk_index;
    // Built before it is sealed: the seal binds the message's id and the
    // outer fields its receiver acts on.
    BRENVIK_TRY(Message message, messages_.build(recipient, std::string(), MessagePriority::Medium,
                                                 std::nullopt, app_id));
    message.content_type = ContentType::FileChunk;
    message.requires_ack = true;
    Bytes encoded = chunk.encode_binary();
    Bytes binary;
    std::optional<ChunkSeal> chunk_seal;
    if (sealed) {
      MediaEnvelopeParts parts;
      if (first) {
        parts.media_metadata = media_metadata;
        parts.content_type = content_type;
        parts.extras = extras;
        parts.data_purpose = data_purpose;
      }
      auto env = build_media_envelope(parts, encoded);
      ChunkSeal kept_seal;
      kept_seal.binding = SealBinding::of(message, /*with_timestamp=*/true).encode();
      Result<Bytes, ProtocolError> sealed_env =
          env.ok() ? seal_media_envelope(recipient, env.value().bytes, kept_seal.binding,
                                         &kept_seal.seal)
                   : Result<Bytes, ProtocolError>(Err(env.error()));
      if (!sealed_env.ok()) {
        abort_outbound_media_transfer(file_id, "chunk encryption failed");
        return Err(std::move(sealed_env).error());
      }
      kept_seal.prefix = {'M', 'L', env.value().version};
      binary = kept_seal.prefix;
      binary.reserve(binary.size() + sealed_env.value().size());
      binary.insert(binary.end(), sealed_env.value().begin(), sealed_env.value().end());
      kept_seal.envelope = std::move(env.value().bytes);
      chunk_seal = std::move(kept_seal);
    } else {
      binary = std::move(encoded);
    }
    message.binary_content = std::move(binary);
    // Marks the chunk as preferring the internet relay when the outbox
    // sends it again through the registry's scoring.
    message.metadata["transport_preference"] = "internet";
    if (first && !sealed) {
      if (media_metadata) message.media_metadata = *media_metadata;
      message.metadata["original_content_type"] = std::string(content_type_name(content_type));
    }
    const MessageId id = message.id;
    media_.bind_chunk(id, file_id, index);

    BRENVIK_TRY_VOID(carriage_.carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Chunk,
                                                   .transport = transport,
                                                   .built = std::move(message)},
                                     chunk_ends_));
    if (!media_.has_outbound(file_id)) {
      // Making room for this chunk ended its own transfer, after the
      // transfer's other chunk messages were ended: this one goes too.
      (void)carriage_.settle(id);
      return Err(send_failed("Media transfer " + file_id +
                             " could not be scheduled for reliable delivery"));
    }
    // Beside the chunk's entry, so that a copy its peer can no longer open
    // is sealed again on its resend.
    if (chunk_seal) carriage_.note_chunk_seal(id, std::move(*chunk_seal));
  }
  return {};
}

// ------------------------------------------------------------------ pump

void MediaRoad::pump_media_chunks() {
  for (const std::string& file_id : media_.pump_ids()) {
    const OutboundMediaTransfer* t = media_.outbound(file_id);
    if (t == nullptr) {
      media_.drop_pump(file_id);
      continue;
    }
    // Copies: sending may settle, abort or evict and so change the tables.
    const std::string recipient = t->recipient;
    const TransportType transport = t->transport;
    const ContentType content_type = t->content_type;
    const std::optional<MediaMetadata> metadata = t->media_metadata;
    const std::optional<MediaRichExtras> extras = t->extras;
    const std::optional<DataPurpose> purpose = t->data_purpose;
    const std::optional<std::string> app_id = t->app_id;
    std::vector<FileChunk> batch = media_.next_batch(file_id);
    if (batch.empty()) continue;
    auto r = send_media_chunks(file_id, std::move(batch), recipient, transport, content_type,
                               metadata ? &*metadata : nullptr, extras ? &*extras : nullptr,
                               purpose ? &*purpose : nullptr, app_id);
    if (!r.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kSendLogTarget,
                  {"message", "Failed to pump media transfer chunks"}, {"file_id", file_id},
                  {"error", r.error().message()});
    }
  }
}

// -------------------------------------------------- acknowledgement, abort

void MediaRoad::chunk_ended(const ChunkEnd& end) {
  switch (end.kind) {
    case ChunkEnd::Kind::Acknowledged:
      settle_media_chunk_ack(end.id);
      return;
    case ChunkEnd::Kind::TransferFailed:
      abort_outbound_media_transfer(end.file_id, end.reason);
      return;
  }
}

void MediaRoad::settle_media_chunk_ack(const MessageId& id) {
  std::string file_id;
  const OutboundMediaTransfer* t = media_.settle_chunk_ack(id, clock_.monotonic(), file_id);
  if (t == nullptr) return;
  const OutboundMediaTransfer& transfer = *t;
  const uint32_t acked = uint32_t(transfer.acked_chunks.size());
  const uint32_t total = transfer.total_chunks;
  const bool done = acked >= total;
  if (!transfer.data_purpose) {
    auto g = lock_shared_state(events_.state());
    if (g.ok()) {
      deliver_event(**g,
                    event::FileProgress{file_id, acked, total, chunk_percentage(acked, total)});
      if (done)
        deliver_event(
            **g, event::MediaSent{file_id, std::string(content_type_name(transfer.content_type)),
                                  transfer.recipient});
    }
  }
  if (done) {
    media_.finish_outbound(file_id);
    clear_media_descriptor(file_id);
    // Outside a pass the report was written as it was raised.
    if (!persist_.in_pass()) persist_.settle_ended(mls_state_.state_storage().get());
  }
}

void MediaRoad::abort_outbound_media_transfer(const std::string& file_id, std::string_view reason) {
  std::optional<MediaTransfers::TakenTransfer> taken = media_.take_outbound(file_id);
  if (!taken) return;
  OutboundMediaTransfer transfer = std::move(taken->transfer);
  end_chunk_messages(taken->chunk_messages);
  // A send whose call is still under way is refused by that call, which
  // settles its descriptor; the host hears the refusal and nothing else.
  const bool refused_by_call = starting_ == file_id;
  if (!refused_by_call) clear_media_descriptor(file_id);
  BRENVIK_LOG(LogLevel::Warn, kSendLogTarget, {"message", "Aborting outbound media transfer"},
              {"file_id", file_id}, {"reason", reason});
  if (refused_by_call) return;
  if (transfer.data_purpose) {
    BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
                {"message", "A data-layer transfer was aborted; the asking side will retry"},
                {"file_id", file_id}, {"reason", reason});
    return;
  }
  {
    auto g = lock_shared_state(events_.state());
    if (!g.ok()) return;
    deliver_event(**g, event::MediaSendFailed{file_id, transfer.recipient, std::string(reason)});
  }
  // Outside a pass the report was written as it was raised.
  if (!persist_.in_pass()) persist_.settle_ended(mls_state_.state_storage().get());
}

}  // namespace brenvik
