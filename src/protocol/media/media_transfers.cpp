/*
 * Keeps the in-memory bookkeeping of media transfers in hash maps keyed by file id or message id.
 * On the way out, a transfer is registered, its pump hands out a first batch, and each chunk
 * message is bound to its file and index. An acknowledgement then resolves that binding, updates
 * both transfer and pump, and so lets the next batch be taken. Descriptors live apart from running
 * transfers, which is how an interrupted one is recognised. On the way in, short-lived hints are
 * kept beside longer-lived traces, and refused chunk messages sit in a bounded memory that evicts
 * by age.
 */
#include "protocol/media/media_transfers.h"

#include <algorithm>

namespace brenvik {

namespace {
// The comparison is strict, so an entry exactly at the limit stays: with a limit of 300 s, an age
// of 300 s is kept and one nanosecond more is too long.
bool idle_too_long(MonoTime last_activity, MonoTime now, Nanos limit) {
  return now - last_activity > limit;
}
}  // namespace

// -------------------------------------------------------------- outbound

const OutboundMediaTransfer* MediaTransfers::outbound(const std::string& file_id) const {
  auto t = outbound_.find(file_id);
  return t == outbound_.end() ? nullptr : &t->second;
}

uint64_t MediaTransfers::count_to(std::string_view recipient) const {
  uint64_t n = 0;
  for (const auto& [_, t] : outbound_)
    if (t.recipient == recipient) ++n;
  return n;
}

uint64_t MediaTransfers::count_data_to(std::string_view recipient) const {
  uint64_t n = 0;
  for (const auto& [_, t] : outbound_)
    if (t.recipient == recipient && t.data_purpose) ++n;
  return n;
}

bool MediaTransfers::data_transfer_in_flight(const std::string& peer,
                                             const DataPurpose& purpose) const {
  for (const auto& [id, t] : outbound_)
    if (t.recipient == peer && t.data_purpose == purpose) return true;
  return false;
}

// Touches the transfer record alone; the pump and the chunk bindings of the same id are set up by
// start_pump and bind_chunk.
void MediaTransfers::add_outbound(const std::string& file_id, OutboundMediaTransfer transfer) {
  outbound_.insert_or_assign(file_id, std::move(transfer));
}

std::vector<FileChunk> MediaTransfers::start_pump(const std::string& file_id,
                                                  std::vector<FileChunk> chunks, uint64_t window) {
  MediaPumpState pump(std::move(chunks), window);
  // The batch has to be taken before the pump is moved into the map, so that the stored pump is
  // the one that has already given out these chunks and next_batch carries on after them.
  std::vector<FileChunk> first = pump.take_next_batch();
  pumps_.insert_or_assign(file_id, std::move(pump));
  return first;
}

std::vector<std::string> MediaTransfers::pump_ids() const {
  std::vector<std::string> ids;
  ids.reserve(pumps_.size());
  for (const auto& [id, _] : pumps_) ids.push_back(id);
  return ids;
}

std::vector<FileChunk> MediaTransfers::next_batch(const std::string& file_id) {
  auto p = pumps_.find(file_id);
  if (p == pumps_.end()) return {};
  return p->second.take_next_batch();
}

void MediaTransfers::bind_chunk(const MessageId& id, const std::string& file_id, uint32_t index) {
  bindings_.insert_or_assign(id, std::make_pair(file_id, index));
}

std::optional<std::string> MediaTransfers::bound_file(const MessageId& id) const {
  auto b = bindings_.find(id);
  if (b == bindings_.end()) return std::nullopt;
  return b->second.first;
}

std::optional<std::pair<std::string, uint32_t>> MediaTransfers::binding(const MessageId& id) const {
  auto b = bindings_.find(id);
  if (b == bindings_.end()) return std::nullopt;
  return b->second;
}

std::optional<std::string> MediaTransfers::unbind_chunk(const MessageId& id) {
  auto b = bindings_.find(id);
  if (b == bindings_.end()) return std::nullopt;
  // The id is moved out first because erasing the entry destroys the string it holds.
  std::string file_id = std::move(b->second.first);
  bindings_.erase(b);
  return file_id;
}

// Takes two lookups, message to file and file to transfer. The second can miss although the first
// succeeds, since finish_outbound removes the transfer without touching bindings.
std::optional<TransportType> MediaTransfers::chunk_transport(const MessageId& id) const {
  auto b = bindings_.find(id);
  if (b == bindings_.end()) return std::nullopt;
  auto t = outbound_.find(b->second.first);
  if (t == outbound_.end()) return std::nullopt;
  return t->second.transport;
}

const OutboundMediaTransfer* MediaTransfers::settle_chunk_ack(const MessageId& id, MonoTime now,
                                                              std::string& file_id) {
  auto b = bindings_.find(id);
  if (b == bindings_.end()) return nullptr;
  // The binding is consumed before the transfer is looked up, so a second acknowledgement of the
  // same message finds nothing and returns null, and a binding whose transfer has gone is cleaned
  // up here too.
  auto [bound, index] = std::move(b->second);
  bindings_.erase(b);
  auto t = outbound_.find(bound);
  if (t == outbound_.end()) return nullptr;
  OutboundMediaTransfer& transfer = t->second;
  transfer.acked_chunks.insert(index);
  transfer.last_activity = now;
  // Taking the index out of in_flight is what makes room in the window for next_batch. A transfer
  // without a pump still records the acknowledgement in its own set.
  if (auto p = pumps_.find(bound); p != pumps_.end()) {
    p->second.in_flight.erase(index);
    p->second.acked.insert(index);
  }
  // Written only on success, leaving the caller's string untouched when null is returned. The move
  // comes last because the pump lookup above still needs the id.
  file_id = std::move(bound);
  return &transfer;
}

void MediaTransfers::finish_outbound(const std::string& file_id) {
  outbound_.erase(file_id);
  pumps_.erase(file_id);
}

std::optional<MediaTransfers::TakenTransfer> MediaTransfers::take_outbound(
    const std::string& file_id) {
  auto t = outbound_.find(file_id);
  if (t == outbound_.end()) return std::nullopt;
  TakenTransfer taken{std::move(t->second), {}};
  outbound_.erase(t);
  // Bindings are keyed by message, so finding those of one file means scanning them all; the
  // predicate collects each matching message id as it removes the entry.
  std::erase_if(bindings_, [&](const auto& kv) {
    if (kv.second.first != file_id) return false;
    taken.chunk_messages.push_back(kv.first);
    return true;
  });
  // Hash map order is arbitrary; sorting gives the caller the same order for the same set of
  // messages.
  std::sort(taken.chunk_messages.begin(), taken.chunk_messages.end());
  pumps_.erase(file_id);
  return taken;
}

// ----------------------------------------------------------- descriptors

void MediaTransfers::remember_descriptor(MediaTransferDescriptor descriptor, MonoTime started) {
  // Copied because the descriptor that holds the id is moved into the map on the next line, and
  // the id is needed again for the start time.
  const std::string file_id = descriptor.file_id;
  descriptors_.insert_or_assign(file_id, std::move(descriptor));
  descriptor_started_.insert_or_assign(file_id, started);
}

// Age counts from the start of the send, so a long transfer that still makes progress is listed as
// well. The stall check in forget_stalled_outbound_media therefore also looks at last_activity
// before it aborts.
std::vector<std::string> MediaTransfers::old_descriptors(MonoTime now, Nanos limit) const {
  std::vector<std::string> old;
  for (const auto& [file_id, started] : descriptor_started_)
    if (idle_too_long(started, now, limit)) old.push_back(file_id);
  std::sort(old.begin(), old.end());
  return old;
}

const MediaTransferDescriptor* MediaTransfers::descriptor(const std::string& file_id) const {
  auto d = descriptors_.find(file_id);
  return d == descriptors_.end() ? nullptr : &d->second;
}

const MediaTransferDescriptor* MediaTransfers::mark_announced(const std::string& file_id) {
  auto d = descriptors_.find(file_id);
  if (d == descriptors_.end() || d->second.announced) return nullptr;
  d->second.announced = true;
  return &d->second;
}

// Interruption is derived, not stored: a descriptor leaves this list as soon as add_outbound
// registers a transfer under its id.
std::vector<std::string> MediaTransfers::interrupted() const {
  std::vector<std::string> ids;
  for (const auto& [file_id, d] : descriptors_)
    if (!outbound_.contains(file_id)) ids.push_back(file_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// --------------------------------------------------------------- inbound

InboundTransferContext* MediaTransfers::inbound(const std::string& file_id) {
  auto c = inbound_.find(file_id);
  return c == inbound_.end() ? nullptr : &c->second;
}

void MediaTransfers::start_inbound(const std::string& file_id, InboundTransferContext context) {
  inbound_.insert_or_assign(file_id, std::move(context));
}

std::optional<InboundTransferContext> MediaTransfers::take_inbound(const std::string& file_id) {
  auto c = inbound_.find(file_id);
  if (c == inbound_.end()) return std::nullopt;
  InboundTransferContext context = std::move(c->second);
  inbound_.erase(c);
  return context;
}

std::vector<std::string> MediaTransfers::inbound_from(const std::string& sender) const {
  std::vector<std::string> ids;
  for (const auto& [file_id, ctx] : inbound_)
    if (ctx.sender == sender) ids.push_back(file_id);
  return ids;
}

void MediaTransfers::forget_idle_inbound(MonoTime now, Nanos limit) {
  std::erase_if(inbound_, [&](const auto& entry) {
    return idle_too_long(entry.second.last_activity, now, limit);
  });
}

// ------------------------------------------------ inbound, over restarts

const InboundTransferRecord* MediaTransfers::trace(const std::string& file_id) const {
  auto t = traces_.find(file_id);
  return t == traces_.end() ? nullptr : &t->second;
}

void MediaTransfers::put_trace(InboundTransferRecord record) {
  const std::string file_id = record.file_id;
  // Rebuilds the in-memory refusals from the stored text in list order, before the record is moved
  // away. Text that does not parse as a message id is skipped but stays in the record.
  for (const std::string& text : record.refused_messages)
    if (auto id = parse_message_id(text); id.ok()) remember_refused_chunk(id.value(), file_id);
  traces_.insert_or_assign(file_id, std::move(record));
}

bool MediaTransfers::drop_trace(const std::string& file_id) {
  // The matching entries of refused_order_ stay behind; their sequence numbers no longer match a
  // live refusal, so remember_refused_chunk can recognise and discard them.
  std::erase_if(refused_chunks_, [&](const auto& kv) { return kv.second.file_id == file_id; });
  return traces_.erase(file_id) > 0;
}

std::vector<std::string> MediaTransfers::traces_recorded_before(InboundTransferRecord::State state,
                                                                int64_t cutoff_ns) const {
  std::vector<std::string> ids;
  for (const auto& [file_id, t] : traces_)
    if (t.state == state && t.recorded_at_ns <= cutoff_ns) ids.push_back(file_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> MediaTransfers::traces_over(InboundTransferRecord::State state,
                                                     size_t cap) const {
  std::vector<std::pair<int64_t, std::string>> done;
  for (const auto& [file_id, t] : traces_)
    if (t.state == state) done.emplace_back(t.recorded_at_ns, file_id);
  // Besides being a shortcut, this keeps the unsigned subtraction below from wrapping. With 5
  // traces and a cap of 3, indexes 0 and 1 are returned, the two oldest; equal times are ordered
  // by file id.
  if (done.size() <= cap) return {};
  std::sort(done.begin(), done.end());
  std::vector<std::string> ids;
  for (size_t i = 0; i < done.size() - cap; ++i) ids.push_back(done[i].second);
  return ids;
}

std::vector<std::string> MediaTransfers::lost_traces_over(size_t per_sender, size_t total) const {
  std::vector<const InboundTransferRecord*> lost;
  for (const auto& [file_id, t] : traces_)
    if (t.state == InboundTransferRecord::State::Lost) lost.push_back(&t);
  return lost_sends_over_bound(lost, per_sender, total);
}

const InboundTransferRecord* MediaTransfers::refuse_chunk_message(const MessageId& id,
                                                                  const std::string& file_id) {
  // Remembered before the trace is consulted, so the refusal holds in memory even when there is no
  // trace, its list is full or the id is already listed. Null only means there is nothing new to
  // store.
  remember_refused_chunk(id, file_id);
  auto t = traces_.find(file_id);
  if (t == traces_.end()) return nullptr;
  std::vector<std::string>& listed = t->second.refused_messages;
  std::string text = display_message_id(id);
  if (listed.size() >= kRefusedPerTrace ||
      std::find(listed.begin(), listed.end(), text) != listed.end())
    return nullptr;
  listed.push_back(std::move(text));
  return &t->second;
}

std::optional<std::string> MediaTransfers::refused_chunk_message(const MessageId& id) const {
  auto r = refused_chunks_.find(id);
  if (r == refused_chunks_.end()) return std::nullopt;
  return r->second.file_id;
}

void MediaTransfers::remember_refused_chunk(const MessageId& id, const std::string& file_id) {
  const uint64_t seq = ++refused_seq_;
  refused_chunks_.insert_or_assign(id, RefusedChunk{file_id, seq});
  refused_order_.emplace_back(id, seq);
  // Pops from the front until the map is back within its bound. An id refused at sequence 5 and
  // again at 900 has two queue entries; popping the first finds 900 in the map, leaves the refusal
  // alone and goes on to the next oldest.
  while (refused_chunks_.size() > kRefusedChunksKept && !refused_order_.empty()) {
    auto [oldest, oldest_seq] = refused_order_.front();
    refused_order_.pop_front();
    if (auto r = refused_chunks_.find(oldest);
        r != refused_chunks_.end() && r->second.seq == oldest_seq)
      refused_chunks_.erase(r);
  }
  // Entries a dropped trace or a later refusal of the same id left behind
  // are shed once they outnumber the live ones.
  if (refused_order_.size() > 2 * kRefusedChunksKept)
    std::erase_if(refused_order_, [&](const auto& e) {
      auto r = refused_chunks_.find(e.first);
      return r == refused_chunks_.end() || r->second.seq != e.second;
    });
}

}  // namespace brenvik
