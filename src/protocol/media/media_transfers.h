// MediaTransfers: the state of every media transfer of a core, outbound and
// inbound. It owns the file-transfer manager (chunking and reassembly), the
// outbound transfers with their pump windows and the chunk messages bound to
// them, the descriptors that let an interrupted transfer resume, and the
// hints of inbound transfers whose first chunk was accepted.
//
// It sends nothing, stores nothing and raises no event: the core's media
// roads (media_send.cpp, media_receive.cpp, media_expiry.cpp) decide, send
// and report, and change this state only through the calls below.
//
// No lock of its own: the owning core serialises every call. Times come
// from the caller (and the manager's injected clock).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "message_model/message.h"
#include "protocol/media/file_transfer_manager.h"
#include "protocol/media/media_transfer.h"
#include "protocol/outbox/outbox.h"  // MessageIdHash
#include "util/clock.h"

namespace brenvik {

class MediaTransfers {
 public:
  explicit MediaTransfers(const Clock& clock) : files_(FileTransferConfig{}, clock) {}
  MediaTransfers(const MediaTransfers&) = delete;
  MediaTransfers& operator=(const MediaTransfers&) = delete;

  // Chunking of outgoing files and reassembly of inbound ones.
  FileTransferManager& files() { return files_; }
  const FileTransferManager& files() const { return files_; }

  // ------------------------------------------------------------- outbound
  bool has_outbound(const std::string& file_id) const { return outbound_.contains(file_id); }
  // The running transfer; null when none. Valid until the next change here.
  const OutboundMediaTransfer* outbound(const std::string& file_id) const;
  // Transfers registered to `recipient` (byte-exact match), and those among
  // them that carry a data purpose.
  uint64_t count_to(std::string_view recipient) const;
  uint64_t count_data_to(std::string_view recipient) const;
  // A transfer to `peer` carries this data purpose (same kind and name).
  bool data_transfer_in_flight(const std::string& peer, const DataPurpose& purpose) const;
  // Registers (or replaces) the transfer `file_id`.
  void add_outbound(const std::string& file_id, OutboundMediaTransfer transfer);
  // Starts the pump of `file_id` over all its chunks and takes the first
  // window's batch.
  std::vector<FileChunk> start_pump(const std::string& file_id, std::vector<FileChunk> chunks,
                                    uint64_t window);
  // The transfers with a pump, in no particular order.
  std::vector<std::string> pump_ids() const;
  // The next batch of `file_id`'s pump while its window has room; empty when
  // it has no pump, a full window or nothing left.
  std::vector<FileChunk> next_batch(const std::string& file_id);
  void drop_pump(const std::string& file_id) { pumps_.erase(file_id); }

  // The chunk message `id` carries chunk `index` of `file_id`.
  void bind_chunk(const MessageId& id, const std::string& file_id, uint32_t index);
  // The transfer a chunk message belongs to; none for any other message.
  std::optional<std::string> bound_file(const MessageId& id) const;
  // The transfer and chunk index a chunk message carries; none for any
  // other message.
  std::optional<std::pair<std::string, uint32_t>> binding(const MessageId& id) const;
  // The same, forgetting the binding.
  std::optional<std::string> unbind_chunk(const MessageId& id);
  // The transport every chunk of the message's transfer stays on.
  std::optional<TransportType> chunk_transport(const MessageId& id) const;

  // The acknowledgement of chunk message `id`: forgets its binding, marks the
  // chunk acknowledged (transfer and pump) and the transfer active at `now`.
  // Gives the transfer and sets `file_id`; null when the message is no chunk
  // of a running transfer. Valid until the next change here.
  const OutboundMediaTransfer* settle_chunk_ack(const MessageId& id, MonoTime now,
                                                std::string& file_id);
  // A finished transfer: its record and pump go (bindings are gone already).
  void finish_outbound(const std::string& file_id);
  // An aborted transfer: its record, every binding of its chunks and its
  // pump go; the record is returned with the chunk messages that were bound
  // to it (sorted), whose delivery the caller ends. None for an unknown id.
  struct TakenTransfer {
    OutboundMediaTransfer transfer;
    std::vector<MessageId> chunk_messages;
  };
  std::optional<TakenTransfer> take_outbound(const std::string& file_id);

  // ---------------------------------------------------------- descriptors
  // Keeps the descriptor with the instant its send started (for a restored
  // one, the instant its queued_at stands for).
  void remember_descriptor(MediaTransferDescriptor descriptor, MonoTime started);
  void forget_descriptor(const std::string& file_id) {
    descriptors_.erase(file_id);
    descriptor_started_.erase(file_id);
  }
  // Descriptors whose send started more than `limit` before `now`, sorted
  // by file id.
  std::vector<std::string> old_descriptors(MonoTime now, Nanos limit) const;
  const MediaTransferDescriptor* descriptor(const std::string& file_id) const;
  // Notes that a start announced the descriptor; gives it when that is new
  // (to be stored again), null when it was announced already or is unknown.
  const MediaTransferDescriptor* mark_announced(const std::string& file_id);
  // Descriptors with no running transfer (restored ones waiting for the
  // host's resend), sorted by file id.
  std::vector<std::string> interrupted() const;
  // Descriptors a restore dropped past its cap, kept until start() reports
  // them.
  void remember_over_cap(std::vector<MediaTransferDescriptor> dropped) {
    for (auto& d : dropped) over_cap_.push_back(std::move(d));
  }
  std::vector<MediaTransferDescriptor> take_over_cap() { return std::exchange(over_cap_, {}); }

  // -------------------------------------------------------------- inbound
  // The hints of an inbound transfer whose chunk 0 was accepted; null when
  // none. Valid until the next change here.
  InboundTransferContext* inbound(const std::string& file_id);
  void start_inbound(const std::string& file_id, InboundTransferContext context);
  std::optional<InboundTransferContext> take_inbound(const std::string& file_id);
  // The inbound transfers `sender` opened.
  std::vector<std::string> inbound_from(const std::string& sender) const;
  // Drops the hints idle for more than `limit` before `now`.
  void forget_idle_inbound(MonoTime now, Nanos limit);

  // ------------------------------------------------ inbound, over restarts
  // The stored trace of each inbound transfer (InboundTransferRecord) that
  // has one. Null when none; valid until the next change here.
  const InboundTransferRecord* trace(const std::string& file_id) const;
  // Keeps (or replaces) the trace of `record.file_id`; the chunk messages
  // it lists as refused are refused again (see refuse_chunk_message).
  void put_trace(InboundTransferRecord record);
  // Forgets the trace and the chunk messages refused under it; true when
  // there was one.
  bool drop_trace(const std::string& file_id);
  // Traces in `state` recorded at or before `cutoff_ns` (UTC), sorted.
  std::vector<std::string> traces_recorded_before(InboundTransferRecord::State state,
                                                  int64_t cutoff_ns) const;
  // The oldest traces in `state` past the newest `cap`, oldest first.
  std::vector<std::string> traces_over(InboundTransferRecord::State state, size_t cap) const;
  // The lost sends' traces past their bound (lost_sends_over_bound), oldest
  // first.
  std::vector<std::string> lost_traces_over(size_t per_sender, size_t total) const;
  // Chunk message `id` of the lost transfer `file_id` was refused: its
  // resends are refused again before they are opened. At most
  // kRefusedChunksKept are remembered, the oldest refusal going first (a
  // recent send's resends are the ones still to come), and the trace lists at most
  // kRefusedPerTrace of them for later runs (a sender's window holds at
  // most eight chunks in flight, and the resends of a refused send keep
  // their ids). Gives the trace when its list grew, to be stored again.
  static constexpr size_t kRefusedChunksKept = 1024;
  static constexpr size_t kRefusedPerTrace = 64;
  const InboundTransferRecord* refuse_chunk_message(const MessageId& id,
                                                    const std::string& file_id);
  // The lost transfer whose chunk message `id` was refused; none otherwise.
  std::optional<std::string> refused_chunk_message(const MessageId& id) const;
  // Records of inbound transfers a restart cut off, kept until start()
  // reports them.
  void remember_cut_inbound(InboundTransferRecord record) {
    cut_inbound_.push_back(std::move(record));
  }
  std::vector<InboundTransferRecord> take_cut_inbound() { return std::exchange(cut_inbound_, {}); }

  // ----------------------------------------------------------- read views
  const std::unordered_map<std::string, OutboundMediaTransfer>& outbound_transfers() const {
    return outbound_;
  }
  const std::unordered_map<std::string, MediaPumpState>& pump_states() const { return pumps_; }
  const std::unordered_map<std::string, MediaTransferDescriptor>& descriptors() const {
    return descriptors_;
  }
  size_t binding_count() const { return bindings_.size(); }
  bool has_inbound(const std::string& file_id) const { return inbound_.contains(file_id); }

 private:
  FileTransferManager files_;
  std::unordered_map<std::string, OutboundMediaTransfer> outbound_;
  std::unordered_map<MessageId, std::pair<std::string, uint32_t>, MessageIdHash> bindings_;
  std::unordered_map<std::string, MediaPumpState> pumps_;
  std::unordered_map<std::string, MediaTransferDescriptor> descriptors_;
  std::unordered_map<std::string, MonoTime> descriptor_started_;
  std::unordered_map<std::string, InboundTransferContext> inbound_;
  std::vector<MediaTransferDescriptor> over_cap_;
  std::unordered_map<std::string, InboundTransferRecord> traces_;
  // The refused chunk messages: their transfer and the order they were
  // refused in (a sequence number, so that an entry a dropped trace took
  // with it does not evict a later refusal of the same id).
  struct RefusedChunk {
    std::string file_id;
    uint64_t seq = 0;
  };
  void remember_refused_chunk(const MessageId& id, const std::string& file_id);
  std::unordered_map<MessageId, RefusedChunk, MessageIdHash> refused_chunks_;
  std::deque<std::pair<MessageId, uint64_t>> refused_order_;
  uint64_t refused_seq_ = 0;
  std::vector<InboundTransferRecord> cut_inbound_;
};

}  // namespace brenvik
