/*
 * Holds a copy of each message queued or sent until it is removed, with file chunks in a table of
 * their own. insert and record_send create entries, record_send also refreshes them, and remove
 * hands them back. Queues ordered by send time stand beside the tables. A changed time pushes a
 * new queue item and leaves the old one behind, and the live checks tell the two apart by
 * comparing an item with its entry. Code that changes a send time therefore has to go through
 * order, and afterwards drop_dead_fronts.
 */
#include "protocol/outbox/outbox.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "message_model/message_id.h"
#include "protocol/records/delivery_ack.h"
#include "protocol/reserved_markers.h"
#include "util/saturate.h"

namespace brenvik {

namespace {

// Yields nothing when the message does not read as a delivery acknowledgement.
std::optional<std::string> ack_for(const Message& m) {
  std::optional<DeliveryAck> fields = DeliveryAck::read(m);
  if (!fields) return std::nullopt;
  return std::move(fields->acknowledged_id);
}

}  // namespace

// Sees the main table only; a chunk id gives null here and needs find_any.
const OutboxEntry* Outbox::find(const MessageId& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

const OutboxEntry* Outbox::find_any(const MessageId& id) const {
  if (auto it = entries_.find(id); it != entries_.end()) return &it->second;
  if (auto it = chunks_.find(id); it != chunks_.end()) return &it->second;
  return nullptr;
}

// Names the entry that would have to go to make room, the one sent longest ago, and removes
// nothing itself. There is no victim for an id already held, since it takes no new slot. The empty
// check also keeps min_element from returning end(), which the last line would dereference.
std::optional<MessageId> Outbox::eviction_victim(const Message& message) const {
  const bool is_chunk = message.content_type == ContentType::FileChunk;
  const Table& table = is_chunk ? chunks_ : entries_;
  const size_t capacity = is_chunk ? kChunkCapacity : kCapacity;
  if (table.empty() || table.contains(message.id) || table.size() < capacity) return std::nullopt;
  auto victim = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
    return a.second.last_sent_at_ns < b.second.last_sent_at_ns;
  });
  return victim->first;
}

// Removes the indexed record in every case, but hands it back only for a message that is about to
// become a new main entry. It must run before the entry is emplaced: afterwards the contains check
// would discard the record.
std::optional<SentRecord> Outbox::take_sent_record(const Message& message, bool is_chunk) {
  auto it = sent_index_.find(message.id);
  if (it == sent_index_.end()) return std::nullopt;
  SentRecord rec = std::move(it->second);
  sent_index_.erase(it);
  if (is_chunk || entries_.contains(message.id)) return std::nullopt;
  return rec;
}

// A queue item is live while its entry exists and still has the item's time. After sends at 100
// and 200 the item (100, id) is dead and (200, id) is live.
bool Outbox::live_last(int64_t at, const MessageId& id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.last_sent_at_ns == at;
}

bool Outbox::live_first(int64_t at, const MessageId& id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.first_sent_at_ns == at;
}

// The relay queue is keyed by the first send, so its items also die when that time moves, not only
// when the entry goes.
bool Outbox::live_relay(int64_t at, const MessageId& id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.relay_pushed && it->second.first_sent_at_ns == at;
}

bool Outbox::live_chunk(int64_t at, const MessageId& id) const {
  auto it = chunks_.find(id);
  return it != chunks_.end() && it->second.last_sent_at_ns == at;
}

// Queues e under those of its times that differ from before; no before means a new entry, queued
// under all that apply. e must already carry its new times, as they become the keys. Skipping
// unchanged times avoids a second live item for the same entry.
void Outbox::order(const OutboxEntry& e, bool is_chunk, std::optional<OrderedTimes> before) {
  const MessageId& id = e.message.id;
  auto last = [&](int64_t at, const MessageId& i) { return live_last(at, i); };
  auto first = [&](int64_t at, const MessageId& i) { return live_first(at, i); };
  auto relay = [&](int64_t at, const MessageId& i) { return live_relay(at, i); };
  auto chunk = [&](int64_t at, const MessageId& i) { return live_chunk(at, i); };
  if (is_chunk) {
    if (!before || before->last_sent != e.last_sent_at_ns)
      chunks_by_last_send_.push(e.last_sent_at_ns, id, chunks_.size(), chunk);
    return;
  }
  if (!before || before->last_sent != e.last_sent_at_ns)
    by_last_send_.push(e.last_sent_at_ns, id, entries_.size(), last);
  const bool first_moved = !before || before->first_sent != e.first_sent_at_ns;
  if (first_moved) by_first_send_.push(e.first_sent_at_ns, id, entries_.size(), first);
  // The dereference of before is sound because first_moved is true whenever before is empty.
  if (e.relay_pushed && (first_moved || !before->relay_pushed))
    relay_pushed_by_first_send_.push(e.first_sent_at_ns, id, entries_.size(), relay);
}

// Clears dead items from the front of the four queues. Those behind a live front stay, which is
// why the queries below pass the live checks as well.
void Outbox::drop_dead_fronts() {
  by_last_send_.drop_dead_front([&](int64_t at, const MessageId& i) { return live_last(at, i); });
  by_first_send_.drop_dead_front([&](int64_t at, const MessageId& i) { return live_first(at, i); });
  relay_pushed_by_first_send_.drop_dead_front(
      [&](int64_t at, const MessageId& i) { return live_relay(at, i); });
  chunks_by_last_send_.drop_dead_front(
      [&](int64_t at, const MessageId& i) { return live_chunk(at, i); });
}

std::vector<Outbox::SendTime> Outbox::entries_last_sent_by(int64_t cut) const {
  return by_last_send_.due(cut, [&](int64_t at, const MessageId& i) { return live_last(at, i); });
}

std::vector<Outbox::SendTime> Outbox::entries_first_sent_by(int64_t cut) const {
  return by_first_send_.due(cut, [&](int64_t at, const MessageId& i) { return live_first(at, i); });
}

std::vector<Outbox::SendTime> Outbox::relay_pushed_first_sent_by(int64_t cut) const {
  return relay_pushed_by_first_send_.due(
      cut, [&](int64_t at, const MessageId& i) { return live_relay(at, i); });
}

std::vector<Outbox::SendTime> Outbox::chunks_last_sent_by(int64_t cut) const {
  return chunks_by_last_send_.due(
      cut, [&](int64_t at, const MessageId& i) { return live_chunk(at, i); });
}

namespace {
Outbox::TimeOrder as_time_order(const std::vector<Outbox::SendTime>& items) {
  Outbox::TimeOrder order;
  for (const Outbox::SendTime& item : items) order.emplace(item.key, item.id);
  return order;
}
}  // namespace

Outbox::TimeOrder Outbox::entries_by_last_send() const {
  return as_time_order(
      by_last_send_.live_items([&](int64_t at, const MessageId& i) { return live_last(at, i); }));
}

Outbox::TimeOrder Outbox::entries_by_first_send() const {
  return as_time_order(
      by_first_send_.live_items([&](int64_t at, const MessageId& i) { return live_first(at, i); }));
}

Outbox::TimeOrder Outbox::relay_pushed_by_first_send() const {
  return as_time_order(relay_pushed_by_first_send_.live_items(
      [&](int64_t at, const MessageId& i) { return live_relay(at, i); }));
}

Outbox::TimeOrder Outbox::chunks_by_last_send() const {
  return as_time_order(chunks_by_last_send_.live_items(
      [&](int64_t at, const MessageId& i) { return live_chunk(at, i); }));
}

namespace {
// Marks a new entry as its owner made it.
void mark_owner(OutboxEntry& e, Outbox::Owner owner) {
  // Library and replication entries are both own frames; only the host's messages are not.
  e.own_frame = owner != Outbox::Owner::kHost;
  e.replication = owner == Outbox::Owner::kReplication;
}
}  // namespace

// Queues a message that has not been sent: no attempts, not marked as having left, and both send
// times set to now_ns as placeholders until record_send. An id already held keeps its entry
// unchanged.
void Outbox::insert(const Message& message, int64_t now_ns, Owner owner) {
  const bool is_chunk = message.content_type == ContentType::FileChunk;
  std::optional<SentRecord> record = take_sent_record(message, is_chunk);
  Table& table = is_chunk ? chunks_ : entries_;
  if (table.contains(message.id)) return;
  auto it = table
                .emplace(message.id, OutboxEntry{message, std::move(record), now_ns, now_ns, 0,
                                                 false, std::nullopt, false})
                .first;
  // Owner and creation time have to be set before count_kind, which reads own_frame and uses
  // created_at_ns as part of the ephemeral key.
  mark_owner(it->second, owner);
  it->second.created_at_ns = now_ns;
  if (!is_chunk) count_kind(it->second);
  order(it->second, is_chunk);
}

// Content matters only for the library's own messages. A host message whose text looks like a
// signal still belongs to the user room.
Outbox::Room Outbox::room_of(Owner owner, std::string_view content) {
  switch (owner) {
    case Owner::kHost:
      return Room::kUser;
    case Owner::kReplication:
      return Room::kReplication;
    case Owner::kLibrary:
      break;
  }
  return is_host_signal(content) ? Room::kSignal : Room::kLibrary;
}

// Stores the outcome in the entry's flags so that forget_kind can undo exactly what was counted,
// even if the content was replaced in between. created_at_ns must not change while the entry is
// counted, or its ephemeral key would no longer be found. Chunks are not counted by the callers.
void Outbox::count_kind(OutboxEntry& e) {
  if (!e.own_frame) return;
  ++own_frames_;
  e.signal = !e.replication && is_host_signal(e.message.content);
  if (e.signal) ++signals_;
  if (e.replication) ++replications_;
  e.ephemeral = is_ephemeral_signal(e.message.content);
  if (e.ephemeral) ephemeral_.emplace(e.created_at_ns, e.message.id);
}

void Outbox::forget_kind(const OutboxEntry& e) {
  if (!e.own_frame) return;
  --own_frames_;
  if (e.signal) --signals_;
  if (e.replication) --replications_;
  if (e.ephemeral) ephemeral_.erase({e.created_at_ns, e.message.id});
}

// Notes a send, creating the entry if there is none. attempt_count is the caller's total and is
// stored as given, not added up here.
void Outbox::record_send(const Message& message, std::optional<TransportType> last_transport,
                         uint32_t attempt_count, int64_t now_ns, Owner owner) {
  const bool is_chunk = message.content_type == ContentType::FileChunk;
  Table& table = is_chunk ? chunks_ : entries_;
  std::optional<SentRecord> record = take_sent_record(message, is_chunk);
  auto it = table.find(message.id);
  std::optional<std::pair<int64_t, int64_t>> before;  // (first, last) send of an existing entry
  if (it == table.end()) {
    it = table
             .emplace(message.id, OutboxEntry{message, std::move(record), now_ns, now_ns, 0, false,
                                              last_transport, true})
             .first;
    mark_owner(it->second, owner);
    it->second.created_at_ns = now_ns;
    if (!is_chunk) count_kind(it->second);
  } else {
    // The old times are saved before they are overwritten, because order compares against them to
    // see which queues need a new item.
    before.emplace(it->second.first_sent_at_ns, it->second.last_sent_at_ns);
    // Kept so that uncount_last_send can go back to this time.
    it->second.previous_sent_at_ns = it->second.last_sent_at_ns;
    // A new entry already holds its copy; only a re-send replaces it.
    it->second.message = message;
  }
  OutboxEntry& e = it->second;
  e.may_have_left = true;
  // Tested before the count is updated: the first counted attempt sets the first send time. A
  // message inserted at 100 and sent at 250 and 400 ends with first send 250 and last send 400.
  if (e.attempt_count == 0) e.first_sent_at_ns = now_ns;
  e.attempt_count = attempt_count;
  e.last_sent_at_ns = now_ns;
  e.last_transport = last_transport;
  if (!before) {
    order(e, is_chunk);
  } else if (before->first != e.first_sent_at_ns || before->second != e.last_sent_at_ns) {
    // relay_pushed does not change here, so the relay queue gets a new item only if the first send
    // moved.
    order(e, is_chunk, OrderedTimes{before->first, before->second, e.relay_pushed});
    drop_dead_fronts();
  }
}

// Also drops the indexed sent record and the custody receipts of the id, even when neither table
// holds an entry for it.
std::optional<OutboxEntry> Outbox::remove(const MessageId& id) {
  sent_index_.erase(id);
  custody_holders_.erase(id);
  if (auto it = entries_.find(id); it != entries_.end()) {
    OutboxEntry e = std::move(it->second);
    // Works on e, not on it->second: the ephemeral key needs the message id, which the move has
    // taken along.
    forget_kind(e);
    entries_.erase(it);
    // Has to follow the erase: the live checks look in the table, so the queue items only die once
    // the entry is gone.
    drop_dead_fronts();
    return e;
  }
  if (auto it = chunks_.find(id); it != chunks_.end()) {
    OutboxEntry e = std::move(it->second);
    chunks_.erase(it);
    drop_dead_fronts();
    return e;
  }
  return std::nullopt;
}

// Applies to main entries only. A repeated mark returns early, as it would otherwise queue the
// same item twice.
void Outbox::mark_relay_pushed(const MessageId& id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.relay_pushed) return;
  it->second.relay_pushed = true;
  relay_pushed_by_first_send_.push(
      it->second.first_sent_at_ns, id, entries_.size(),
      [&](int64_t at, const MessageId& i) { return live_relay(at, i); });
}

// Returns true only when a main entry changes from not left to left; marking a chunk does not show
// in the result.
bool Outbox::mark_left(const MessageId& id) {
  if (auto it = chunks_.find(id); it != chunks_.end()) it->second.may_have_left = true;
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.may_have_left) return false;
  it->second.may_have_left = true;
  return true;
}

// Takes back the latest send and returns whether anything changed. With sends at 100 and 200 the
// last send returns to 100. A second call finds the previous time no longer earlier than the last
// one and leaves the time alone, so just one send can be undone.
bool Outbox::uncount_last_send(const MessageId& id, uint32_t attempt_count) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  OutboxEntry& e = it->second;
  bool changed = e.attempt_count != attempt_count;
  e.attempt_count = attempt_count;
  if (e.previous_sent_at_ns != 0 && e.previous_sent_at_ns < e.last_sent_at_ns) {
    const OrderedTimes before{e.first_sent_at_ns, e.last_sent_at_ns, e.relay_pushed};
    e.last_sent_at_ns = e.previous_sent_at_ns;
    order(e, false, before);
    drop_dead_fronts();
    changed = true;
  }
  return changed;
}

// The time only moves forward; an earlier until_ns is ignored. The result reports a change to a
// main entry, not to a chunk.
bool Outbox::note_copy_out(const MessageId& id, int64_t until_ns) {
  bool later = false;
  for (Table* table : {&entries_, &chunks_})
    if (auto it = table->find(id); it != table->end() && it->second.copy_out_until_ns < until_ns) {
      it->second.copy_out_until_ns = until_ns;
      later |= table == &entries_;
    }
  return later;
}

// Puts a ready-made entry into the main table, with its owner flags taken as they are. An entry it
// replaces is uncounted first, or the kind counters would include both.
void Outbox::restore_entry(OutboxEntry entry) {
  const MessageId id = entry.message.id;
  if (auto held = entries_.find(id); held != entries_.end()) forget_kind(held->second);
  // An entry without a creation time takes its first send instead. This has to precede count_kind,
  // which uses the value as a key.
  if (entry.created_at_ns == 0) entry.created_at_ns = entry.first_sent_at_ns;
  count_kind(entry);
  auto it = entries_.insert_or_assign(id, std::move(entry)).first;
  order(it->second, false);
}

void Outbox::record_sent(const MessageId& id, SentRecord record) {
  sent_index_.insert_or_assign(id, std::move(record));
}

// The record inside a main entry wins over one in the index, which serves ids that have no such
// entry.
const SentRecord* Outbox::sent_record(const MessageId& id) const {
  if (const OutboxEntry* e = find(id); e != nullptr && e->sent_record) return &*e->sent_record;
  auto it = sent_index_.find(id);
  return it == sent_index_.end() ? nullptr : &it->second;
}

// Seal position and content are replaced together so that the position keeps describing the stored
// content. An entry without a sent record is left as it is.
void Outbox::note_seal(const MessageId& id, const mls::SealPosition& seal,
                       const std::string& content) {
  for (Table* table : {&entries_, &chunks_}) {
    if (auto it = table->find(id); it != table->end() && it->second.sent_record) {
      it->second.sent_record->seal = seal;
      it->second.message.content = content;
      return;
    }
  }
}

void Outbox::note_chunk_seal(const MessageId& id, ChunkSeal seal) {
  if (auto it = chunks_.find(id); it != chunks_.end()) it->second.chunk_seal = std::move(seal);
}

// Takes effect only after note_chunk_seal has stored a seal for this chunk; otherwise the new
// frame is ignored too.
void Outbox::note_chunk_resealed(const MessageId& id, const mls::SealPosition& seal, Bytes frame) {
  auto it = chunks_.find(id);
  if (it == chunks_.end() || !it->second.chunk_seal) return;
  it->second.chunk_seal->seal = seal;
  it->second.message.binary_content = std::move(frame);
}

void Outbox::note_group_seal(const MessageId& id, ResealableCopy copy) {
  if (auto it = entries_.find(id); it != entries_.end()) it->second.group_seal = std::move(copy);
}

// Needs an earlier note_group_seal. copy has to carry the same message id, because forget_kind
// later finds the ephemeral key through it.
void Outbox::note_group_resealed(const MessageId& id, const mls::SealPosition& seal,
                                 const Message& copy) {
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.group_seal) return;
  it->second.group_seal->seal = seal;
  it->second.message = copy;
}

// Within an epoch the proof only advances: with generation 5 held, a late acknowledgement of 3
// changes nothing and one of 8 replaces it.
void Outbox::note_acknowledged_seal(const std::string& peer, const mls::SealPosition& seal) {
  auto it = acknowledged_seals_.find(peer);
  if (it == acknowledged_seals_.end()) {
    // Reaching this number triggers a cleanup and is no hard limit: if the proofs held are all in
    // use, the new one is added on top.
    if (acknowledged_seals_.size() >= kAcknowledgedSealPeers) forget_unused_acknowledged_seals();
    acknowledged_seals_.emplace(peer, seal);
    return;
  }
  // Another epoch's acknowledgement replaces what the old epoch proved; in
  // the same epoch only a newer generation moves the peer on.
  if (!it->second.same_epoch(seal) || seal.generation > it->second.generation) it->second = seal;
}

void Outbox::forget_unused_acknowledged_seals() {
  // A proof only decides whether a copy the outbox holds still opens: the
  // ratchets no entry was sealed in lose nothing by forgetting theirs (a
  // later copy is sealed past it, and newer acknowledgements prove anew).
  // The ones in use stay, whatever their number: dropping one would keep a
  // copy its peer can no longer open, and the tables bound them already.
  std::unordered_set<std::string> in_use;
  // The scopes gathered here are compared with the peer keys given to note_acknowledged_seal, so
  // both must be formed the same way, or proofs in use would be erased.
  for (const Table* table : {&entries_, &chunks_})
    for (const auto& [id, e] : *table)
      if (seal_of(e) != nullptr) in_use.insert(seal_scope(e));
  std::erase_if(acknowledged_seals_, [&](const auto& kv) { return !in_use.contains(kv.first); });
}

std::optional<mls::SealPosition> Outbox::acknowledged_seal(const std::string& peer) const {
  auto it = acknowledged_seals_.find(peer);
  if (it == acknowledged_seals_.end()) return std::nullopt;
  return it->second;
}

// A recipient not seen before starts from zero, so its first park returns 1. The count stops at
// its maximum and does not wrap.
uint32_t Outbox::add_park(const std::string& recipient) {
  uint32_t& parks = parks_[recipient];
  parks = saturating_increment<uint32_t>(parks);
  return parks;
}

// Reading the count also clears it, so the next park of this recipient starts again at 1.
std::optional<uint32_t> Outbox::take_park(const std::string& recipient) {
  auto it = parks_.find(recipient);
  if (it == parks_.end()) return std::nullopt;
  uint32_t count = it->second;
  parks_.erase(it);
  return count;
}

Outbox::Parks Outbox::take_parks() {
  Parks taken;
  taken.swap(parks_);
  return taken;
}

// Only main entries keep a count alive; chunks waiting for the recipient do not. The views point
// into the entries' messages, which the erase leaves untouched. Returns how many counts were
// dropped.
size_t Outbox::prune_parks_without_messages() {
  if (parks_.empty()) return 0;
  std::unordered_set<std::string_view> waiting;
  for (const auto& [id, e] : entries_) waiting.insert(e.message.recipient);
  return std::erase_if(parks_, [&](const auto& kv) { return !waiting.contains(kv.first); });
}

// Expired requests go first, so that a request still valid is displaced only when the table
// remains full without them.
void Outbox::record_connection_request(const MessageId& id, std::string recipient, MonoTime now) {
  const Nanos lifetime = std::chrono::seconds(kConnectionRequestLifetimeSecs);
  std::erase_if(connection_requests_, [&](const auto& kv) {
    return now > kv.second.second && now - kv.second.second > lifetime;
  });
  while (connection_requests_.size() >= kConnectionRequestCapacity) {
    auto oldest = std::min_element(
        connection_requests_.begin(), connection_requests_.end(),
        [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
    connection_requests_.erase(oldest);
  }
  // The key is the display form of the id, so the lookups below convert their id the same way.
  connection_requests_.insert_or_assign(display_message_id(id),
                                        std::make_pair(std::move(recipient), now));
}

size_t Outbox::forget_connection_requests_to(const std::string& peer) {
  return std::erase_if(connection_requests_,
                       [&](const auto& kv) { return kv.second.first == peer; });
}

// Reports presence only: an expired request that has not been cleared yet still counts here, while
// take_connection_request checks the age.
bool Outbox::has_connection_request(const MessageId& id) const {
  return connection_requests_.contains(display_message_id(id));
}

std::optional<Nanos> Outbox::connection_request_age(const MessageId& id, MonoTime now) const {
  auto it = connection_requests_.find(display_message_id(id));
  if (it == connection_requests_.end()) return std::nullopt;
  return now > it->second.second ? now - it->second.second : Nanos(0);
}

// Removes the request even when it is too old, and then returns nothing. An age of exactly the
// lifetime is still accepted, and a send time later than now counts as age 0.
std::optional<std::string> Outbox::take_connection_request(const MessageId& id, MonoTime now) {
  auto it = connection_requests_.find(display_message_id(id));
  if (it == connection_requests_.end()) return std::nullopt;
  auto [recipient, sent_at] = std::move(it->second);
  connection_requests_.erase(it);
  Nanos age = now > sent_at ? now - sent_at : Nanos(0);
  if (age <= std::chrono::seconds(kConnectionRequestLifetimeSecs)) return recipient;
  return std::nullopt;
}

// Takes the display text itself as key, with no conversion from a MessageId.
void Outbox::forget_connection_request(const std::string& id_text) {
  connection_requests_.erase(id_text);
}

// A newer acknowledgement to the same recipient for the same message replaces the held one and
// moves to the back. Because the old one goes first, such a replacement in a full queue pushes
// nothing else out. Returns true when the oldest was dropped for lack of room.
bool Outbox::hold_unrouted_ack(UnroutedAck ack) {
  auto same_key = [&](const UnroutedAck& u) {
    return u.ack.recipient == ack.ack.recipient && ack_for(u.ack) == ack_for(ack.ack);
  };
  std::erase_if(unrouted_acks_, same_key);
  bool dropped = false;
  if (unrouted_acks_.size() >= kUnroutedAckCapacity) {
    unrouted_acks_.pop_front();
    dropped = true;
  }
  unrouted_acks_.push_back(std::move(ack));
  return dropped;
}

// The taken ones are older, so they go in front of those held since: A and B returned while C is
// held gives A, B, C. Any excess is cut from the front, starting with A.
void Outbox::return_unrouted_acks(std::deque<UnroutedAck> taken) {
  for (UnroutedAck& a : unrouted_acks_) taken.push_back(std::move(a));
  unrouted_acks_ = std::move(taken);
  while (unrouted_acks_.size() > kUnroutedAckCapacity) unrouted_acks_.pop_front();
}

std::deque<UnroutedAck> Outbox::take_unrouted_acks() {
  std::deque<UnroutedAck> held = std::move(unrouted_acks_);
  // A moved-from deque has no guaranteed content, so it is emptied explicitly.
  unrouted_acks_.clear();
  return held;
}

}  // namespace brenvik

namespace brenvik {

// A custodian already listed only has its deadline overwritten, even by an earlier one. A new
// custodian at the limit displaces the one whose deadline ends first.
void Outbox::record_custody_receipt(const MessageId& id, const std::string& custodian,
                                    int64_t deadline) {
  CustodyHolders& holders = custody_holders_[id];
  if (!holders.contains(custodian) && holders.size() >= kMaxCustodiansPerMessage) {
    auto earliest =
        std::min_element(holders.begin(), holders.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    holders.erase(earliest);
  }
  holders[custodian] = deadline;
}

// Does not look at the time: a deadline that has passed is still returned until
// prune_custody_receipts removes it.
std::optional<int64_t> Outbox::custody_deadline(const MessageId& id,
                                                const std::string& custodian) const {
  const CustodyHolders* h = custody_holders(id);
  if (h == nullptr) return std::nullopt;
  auto it = h->find(custodian);
  if (it == h->end()) return std::nullopt;
  return it->second;
}

const Outbox::CustodyHolders* Outbox::custody_holders(const MessageId& id) const {
  auto it = custody_holders_.find(id);
  return it == custody_holders_.end() ? nullptr : &it->second;
}

// Deadlines are in milliseconds, unlike the nanosecond send times of the entries. One equal to
// now_ms has already ended, and a message left without custodians loses its record altogether.
void Outbox::prune_custody_receipts(int64_t now_ms) {
  for (auto it = custody_holders_.begin(); it != custody_holders_.end();) {
    std::erase_if(it->second, [&](const auto& kv) { return kv.second <= now_ms; });
    if (it->second.empty())
      it = custody_holders_.erase(it);
    else
      ++it;
  }
}

}  // namespace brenvik
