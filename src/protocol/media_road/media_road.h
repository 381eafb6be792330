// MediaRoad: the path of a file between this device and one peer.
//
// Outbound: send_media refuses in a fixed order, picks one transport for the
// whole transfer, splits the file and sends the first window of chunks as
// acknowledged messages (sealed for the peer's 1:1 session when MLS is up);
// the tick's pump releases more as acknowledgements free the window.
// Inbound: a file_chunk message is opened (plaintext JSON, plaintext binary
// or a sealed media envelope), reassembled, and the finished file reaches the
// host as FileReceived, or the data layer when its first chunk named a data
// purpose.
//
// Requires: every collaborator outlives the road (the core owns them all);
// the calls run on the core's thread. Owns: nothing; the
// transfers, windows, descriptors and inbound hints are the MediaTransfers
// component's. Persists: the descriptor record of each outbound transfer
// (written at its start, deleted when it ends or is given up), so that an
// interrupted transfer can be resent under its id after a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message_model/message.h"
#include "protocol/carriage/carriage.h"
#include "protocol/common/protocol_error.h"
#include "protocol/config/protocol_config.h"
#include "protocol/control/encryption_policy.h"
#include "protocol/data/data_capabilities.h"
#include "protocol/media/file_chunk.h"
#include "protocol/media/file_transfer_manager.h"
#include "protocol/media/media_transfer.h"
#include "protocol/secure/secure_sessions.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/result.h"

namespace brenvik {

class BlockedUsers;
class DataComponent;
class EventEmitter;
class MediaTransfers;
class MlsState;
class SessionMachine;
class TransportManager;
enum class DecryptionFailureCode : uint8_t;
namespace persist {
class ProtocolPersistence;
}

// The receive road hands it every inbound file chunk, as it arrives or
// replayed once its session was usable.
class MediaRoad final {
 public:
  static constexpr size_t kMaxMediaRichExtrasBytes = 32768;
  static constexpr size_t kMaxFileIdBytes = 4096;
  static constexpr uint64_t kMaxMediaTransfersPerPeer = 2;
  // The log targets of the core's roads, which the media lines share.
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol";
  static constexpr std::string_view kSendLogTarget = "brenvik_protocol::protocol::send";
  static constexpr std::string_view kReceiveLogTarget = "brenvik_protocol::protocol::receive";

  // The collaborators the road reads and drives.
  struct Parts {
    const ProtocolConfig& config;
    const Clock& clock;
    const std::string& local_user_id;
    MediaTransfers& media;
    TransportManager& transports;
    SessionMachine& sessions;
    const BlockedUsers& blocked;
    const MlsState& mls;
    persist::ProtocolPersistence& persist;
    EventEmitter& events;
    DataComponent& data;
    // Chunk messages leave through it.
    Carriage& carriage;
    // Chunk messages are built by it, to be bound to their transfer first.
    MessageFactory& messages;
    // Chunks are sealed and opened through the peer's 1:1 session; the
    // encrypted road decides what a chunk that fails to open does.
    SecureSessions& secure;
  };

  // Who answers what the road asks beyond its components and the roads
  // below it: the plaintext policy, and whether a peer takes attachment
  // bytes.
  struct Answers {
    EncryptionPolicy& policy;
    const DataCapabilities& data_capabilities;
  };
  // REQUIRES: the parts and the answers outlive the road.
  MediaRoad(Parts parts, Answers answers);
  MediaRoad(const MediaRoad&) = delete;
  MediaRoad& operator=(const MediaRoad&) = delete;

  // ------------------------------------------------------------- outbound
  // Sends a whole file to one peer as acknowledged chunk messages on one
  // transport and returns the transfer's file id at once; the pump releases
  // the rest of the chunks as acknowledgements free the window. A refusal
  // leaves no trace that reports later, also when it comes after the
  // transfer was registered (its first window could not be sent).
  Result<std::string, ProtocolError> send_media(const std::string& recipient, ByteView file_data,
                                                const std::string& file_name,
                                                ContentType content_type,
                                                const MediaSendRequest& request,
                                                std::optional<DataPurpose> data_purpose);
  // The registry's current transport when usable for media, else the
  // internet relay, a live Wi-Fi Direct link to the peer, BLE.
  Result<TransportType, ProtocolError> choose_media_transport(const std::string& recipient) const;
  // One tick's refill of every transfer's window.
  void pump_media_chunks();
  // What the carriage ended of a chunk message, handed in with each of its
  // calls that may end one (chunk_ends() is that function).
  void chunk_ended(const ChunkEnd& end);
  const ChunkEnded& chunk_ends() const { return chunk_ends_; }
  // The acknowledgement of one chunk message: progress, and MediaSent with
  // the last one. Ids of no transfer do nothing.
  void settle_media_chunk_ack(const MessageId& id);
  // Unknown ids do nothing; a host transfer raises MediaSendFailed. None of
  // the transfer's chunk messages is sent again.
  void abort_outbound_media_transfer(const std::string& file_id, std::string_view reason);
  // Transfers registered to `recipient` (byte-exact match), clear ones too;
  // and those among them that carry a data purpose.
  uint64_t count_active_media_transfers_to(std::string_view recipient) const;
  uint64_t count_active_data_transfers_to(std::string_view recipient) const;
  // The per-peer concurrency rule of sealed sends: at most two transfers to
  // a peer, at most one of them for the data layer.
  Result<void, ProtocolError> check_media_transfer_limit(const std::string& recipient,
                                                         bool data_layer) const;
  // start(): a restored descriptor with no transfer in memory. A
  // document-layer one is dropped (the asking side retries); the host hears
  // of every other one at each start (MediaResendRequired) until it resends
  // it under its file_id: the descriptor stays, in memory and in storage,
  // so that the resend is checked against it after any number of restarts.
  // A descriptor the restore dropped past its cap ends with MediaSendFailed
  // "interrupted_by_restart" unless an earlier start announced it: then the
  // announcement was its report, and it is let go silently. A transfer
  // still running across stop() and start() is not interrupted.
  void announce_interrupted_transfers();

  // -------------------------------------------------------------- inbound
  // One inbound file_chunk message: plaintext JSON, plaintext binary or a
  // sealed media envelope. The caller acknowledges only Consumed.
  // A chunk whose decryption confirmed its sender's session hands that
  // confirmation's release to `released` at once, before the chunk's own
  // events, as the confirmation came before the content it made readable.
  MediaChunkOutcome receive_media_chunk(const Message& message, TransportType arrival,
                                        const std::function<void(SessionRelease)>& released);
  // An opened chunk from `sender` with the hints of its message (chunk 0
  // carries the transfer's metadata, content type, purpose and extras).
  // Rejected (not to be acknowledged) for a chunk of a transfer this device
  // reported lost, Deferred for one refused for room that a resend may
  // bring again (refused_for_room), Consumed otherwise.
  MediaChunkOutcome track_inbound_chunk(const std::string& sender, const Message& message,
                                        FileChunk chunk,
                                        std::optional<MediaMetadata> media_metadata,
                                        std::optional<ContentType> content_type,
                                        std::optional<DataPurpose> data_purpose = {},
                                        std::optional<MediaRichExtras> rich_extras = {});

  // ---------------------------------------------------------- maintenance
  // Inbound transfers idle for 300 s end with FileReceiveFailed
  // "stale_timeout" (or the data layer's failure).
  void prune_stale_inbound_transfers();
  // start(): inbound files a restart cut off (their record was stored and
  // never ended) end with FileReceiveFailed "interrupted_by_restart"; the
  // record then says lost, and the same send's further chunks are refused
  // (over later restarts too), so the sender's transfer fails
  // (media_send_failed) instead of reporting a file that never arrived.
  void report_cut_inbound_transfers();
  // Incoming-transfer hints idle for more than 300 s before `now`, refusals
  // of lost transfers whose chunks stopped 300 s ago, records of delivered
  // files older than the outbox lifetime; and outgoing transfers that
  // started more than 300 s before it and have had no acknowledgement for
  // 300 s (aborted with "stale_timeout"). A descriptor cut by a restart is
  // not outgoing media of this kind: it waits for the host's resend.
  void forget_idle_inbound_records(MonoTime now);
  void forget_stalled_outbound_media(MonoTime now);

  // ---------------------------------------------------------------- host
  // The host's own side of inbound transfers. A chunk the host feeds itself
  // carries no transport sender: it is bound to a label of its own, so it
  // never mixes with a peer's transfer of the same id.
  Result<ChunkProgress, ChunkRejection> process_host_file_chunk(FileChunk chunk);
  // Removes the transfer without marking it failed; false when there is none.
  bool cancel_file_transfer(const std::string& file_id);
  // Checks the assembled bytes of a complete transfer and releases them (the
  // host gets none here); false when unknown, incomplete or corrupt.
  bool finalize_file(const std::string& file_id);
  std::optional<ChunkProgress> file_progress(const std::string& file_id) const;

 private:
  // Turns a batch of one transfer's chunks into messages on its transport;
  // a refused chunk is deferred to the outbox, never resent here.
  Result<void, ProtocolError> send_media_chunks(
      const std::string& file_id, std::vector<FileChunk> batch, const std::string& recipient,
      TransportType transport, ContentType content_type, const MediaMetadata* media_metadata,
      const MediaRichExtras* extras, const DataPurpose* data_purpose,
      const std::optional<std::string>& app_id);
  // A send its own call refused: the transfer and its chunk messages go,
  // and the descriptor is what it was before the call (the interrupted
  // transfer it resent, or none).
  void withdraw_refused_send(const std::string& file_id,
                             std::optional<MediaTransferDescriptor> interrupted);
  // Ends the delivery of chunk messages whose transfer ended.
  void end_chunk_messages(const std::vector<MessageId>& ids);
  // Encrypts a media envelope for the peer's confirmed 1:1 session.
  // `binding`: the chunk message's SealBinding, encoded.
  Result<Bytes, ProtocolError> seal_media_envelope(const std::string& recipient, ByteView envelope,
                                                   ByteView binding,
                                                   mls::SealPosition* position = nullptr);
  // The descriptor of an outbound transfer, in memory and in storage.
  void persist_media_descriptor(const MediaTransferDescriptor& descriptor);
  void clear_media_descriptor(const std::string& file_id);
  // Whether chunk 0 of an inbound transfer is refused before reassembly: it
  // reclassifies a transfer under way, or starts a document-layer transfer
  // this device did not ask for or cannot take (logged here).
  bool refuse_first_chunk(const std::string& sender, const FileChunk& chunk,
                          const std::optional<DataPurpose>& purpose);
  void emit_decryption_failed(const Message& message, DecryptionFailureCode code,
                              std::string reason);
  // The stored record of an inbound transfer under way: written with its
  // first accepted chunk (again when chunk 0 brings the purpose), then
  // rewritten when the file is reported lost or delivered, deleted when the
  // transfer fails otherwise.
  void record_inbound_transfer(const std::string& sender, const Message& message,
                               const ChunkProgress& progress, const std::string& checksum,
                               ContentType content_type, const std::optional<DataPurpose>& purpose,
                               bool rewrite);
  void end_inbound_record(const std::string& file_id);
  // Stores `record` in `state` (recorded now) and keeps its trace.
  void enter_trace_state(InboundTransferRecord record, InboundTransferRecord::State state);
  // A chunk the file-transfer manager refused for room (`why`). A plain
  // chunk that would open a transfer is Deferred (not acknowledged, nothing
  // reported): its resend may be taken once room frees. Otherwise the send
  // cannot arrive (a transfer under way lost its bytes, or a sealed chunk
  // cannot be opened again) and ends once: a document-layer transfer
  // through the data layer (Consumed); a file with FileReceiveFailed when
  // its first chunk or context is known, and its chunks refused from then
  // on, like those of a file cut by a restart (Rejected).
  MediaChunkOutcome refused_for_room(const std::string& sender, const Message& message,
                                     const std::string& file_id, const std::string& file_name,
                                     const std::string& checksum, uint64_t file_size,
                                     uint32_t index, ChunkRejection why,
                                     std::optional<DataPurpose> purpose);
  // Records this send of a file as lost: the chunk `message` and every later
  // chunk of the file from `sender` are refused (not acknowledged), so the
  // sender's transfer ends in MediaSendFailed rather than MediaSent.
  void lose_inbound_send(const std::string& sender, const Message& message,
                         const std::string& file_id, const std::string& file_name,
                         const std::string& checksum, uint64_t file_size);
  // A chunk of a file this device reported lost or delivered: refused or
  // acknowledged without reassembly. None when the chunk is not decided
  // there (no trace, a transfer under way, another file, a new send).
  std::optional<MediaChunkOutcome> judge_traced_chunk(const std::string& sender,
                                                      const Message& message,
                                                      const FileChunk& chunk);

  const ProtocolConfig& config_;
  const Clock& clock_;
  const std::string& local_user_id_;
  MediaTransfers& media_;
  TransportManager& transport_manager_;
  SessionMachine& sessions_;
  const BlockedUsers& blocked_;
  const MlsState& mls_state_;
  persist::ProtocolPersistence& persist_;
  EventEmitter& events_;
  DataComponent& data_;
  SecureSessions& secure_;
  EncryptionPolicy& policy_;
  const DataCapabilities& data_capabilities_;
  Carriage& carriage_;
  MessageFactory& messages_;
  // The file id whose send_media call is under way (its first window).
  std::optional<std::string> starting_;
  // chunk_ended() as the function the carriage's calls take.
  const ChunkEnded chunk_ends_ = [this](const ChunkEnd& end) { chunk_ended(end); };
};

}  // namespace brenvik
