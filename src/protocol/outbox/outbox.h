// Outbox: every table of the send side that outlives one send call. The
// messages waiting for their delivery acknowledgement (user messages and
// file chunks apart, each bounded), the plaintext send requests of sealed
// messages, the parks of direct messages to unreachable recipients, the
// connection requests whose failure the host must hear about, and the
// acknowledgements that found no route yet.
//
// Each table is also kept in order of send times, so that the lifetime
// checks of every tick walk only the entries whose time has come. The orders
// are heaps with lazy removal (util/due_heap.h): a send adds to them without
// allocating, and an entry's old send times are dropped as they come up.
//
// It only keeps the tables: it calls nothing and raises nothing. Deciding
// when an entry is sent, failed or settled, and telling the host, is the
// core's send road; the methods here are the table steps it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "message_model/message.h"
#include "mls/seal_position.h"
#include "protocol/common/resealable_copy.h"
#include "protocol/records/pending_message.h"
#include "util/clock.h"
#include "util/due_heap.h"

namespace brenvik {

// Hash of a 16-byte message id for the core's tables.
struct MessageIdHash {
  size_t operator()(const MessageId& id) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return size_t(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

// The plaintext send request of a message that left encrypted, kept so the
// outbox can seal it again for a new session.
struct SentRecord {
  std::optional<MediaMetadata> media_metadata{};
  std::optional<RichSendExtras> rich{};
  std::string content;
  std::optional<ForwardInfo> forwarded_from{};
  std::optional<MessageId> reply_to_msg{};
  MessagePriority priority = MessagePriority::Medium;
  ContentType content_type = ContentType::Text;
  // Where the copy now in the outbox sits in the session's sending ratchet
  // (in memory only): a resend keeps that copy while the peer can still
  // open it, instead of spending a new generation on every attempt.
  std::optional<mls::SealPosition> seal{};
};

// A sealed file chunk as it was before its seal (in memory only): a resend
// seals the envelope again when the peer can no longer open the copy.
struct ChunkSeal {
  mls::SealPosition seal;  // where the copy now in the outbox sits
  Bytes prefix;            // the frame bytes before the sealed envelope
  Bytes envelope;          // the plaintext the seal covers
  Bytes binding;           // the outer fields the seal binds
};

// One outgoing message that waits for its delivery acknowledgement.
struct OutboxEntry {
  Message message;  // as last sent
  std::optional<SentRecord> sent_record;
  int64_t first_sent_at_ns = 0;  // wall clock, Unix nanoseconds
  int64_t last_sent_at_ns = 0;
  uint32_t attempt_count = 0;
  bool relay_pushed = false;
  std::optional<TransportType> last_transport;
  // A copy may have left this device: a transport or a neighbour took one
  // (kept across a restart; an entry stored by a build that did not keep it
  // counts as left). Such a message may still arrive, so the bound never
  // fails it for room.
  bool may_have_left = false;
  // Until when (wall clock, Unix nanoseconds) the latest copy that left may
  // still be on its way, or its acknowledgement on the way back: a copy a
  // neighbour took lives in the mesh far longer than a wait for a copy a
  // link carried straight to the recipient. Kept across a restart: the
  // copy a neighbour took is still under way after it.
  int64_t copy_out_until_ns = 0;
  // A sealed chunk's envelope, kept so that a stale copy can be sealed again.
  std::optional<ChunkSeal> chunk_seal{};
  // A group copy's way to be sealed again.
  std::optional<ResealableCopy> group_seal{};
  // A frame of the library's own (a control message, a sealed replication
  // frame or session confirmation), not a message the host sent: it is
  // bounded apart from the user messages and never counts against them.
  bool own_frame = false;
  // An own frame the data layer can make again from the documents' state (a
  // replication frame or offer, 1:1 or a group copy): kept in a room of its
  // own, where the oldest gives way to a newer one.
  bool replication = false;
  // An own frame that is a signal the host sent itself (is_host_signal):
  // bounded by the signals' room, apart from the frames the library makes.
  bool signal = false;
  // An own frame that is a presence or typing signal (is_ephemeral_signal):
  // of use only while fresh, so it gives way to any other own frame when the
  // reserve is full and ends once it is older than kEphemeralSignalLifetimeMs.
  // `created_at_ns` (wall clock) is when the entry was made.
  bool ephemeral = false;
  int64_t created_at_ns = 0;
  // The send before the latest (wall clock; in memory only): the latest
  // goes back to it when that send is not counted after all
  // (Outbox::uncount_last_send).
  int64_t previous_sent_at_ns = 0;
};

// Where the entry's copy sits in its session's sending ratchet; null when
// not known (plain, or sealed before this device noted it).
inline const mls::SealPosition* seal_of(const OutboxEntry& e) {
  if (e.sent_record && e.sent_record->seal) return &*e.sent_record->seal;
  if (e.chunk_seal) return &e.chunk_seal->seal;
  if (e.group_seal && e.group_seal->seal) return &*e.group_seal->seal;
  return nullptr;
}

// The ratchet the entry's copy was sealed in, as the acknowledged positions
// are kept: the peer's 1:1 session, or the group for a group copy.
inline std::string group_seal_scope(const std::string& member, const std::string& group_id) {
  return member + '\n' + group_id;
}
inline std::string seal_scope(const OutboxEntry& e) {
  if (e.group_seal) return group_seal_scope(e.message.recipient, e.group_seal->group_id);
  return e.message.recipient;
}

// A delivery acknowledgement that found no route yet.
struct UnroutedAck {
  Message ack;
  TransportType transport;
  MonoTime held_at;
};

class Outbox {
 public:
  using Table = std::unordered_map<MessageId, OutboxEntry, MessageIdHash>;
  using Parks = std::unordered_map<std::string, uint32_t>;
  // (send time in wall-clock Unix nanoseconds, id), earliest first.
  using TimeOrder = std::set<std::pair<int64_t, MessageId>>;
  // One send-time order: (time, id) items, of which those whose entry still
  // has that time are live.
  using SendTimes = DueHeap<int64_t, MessageId>;
  using SendTime = SendTimes::Item;
  static constexpr size_t kCapacity = 500;
  // The room of each kind of entry of the user-message table. Entries that
  // wait without an acknowledgement wait count against their kind's bound
  // only, so no kind takes another's room: a full user outbox must not lose
  // a group commit, and the host's signals must not lose one either.
  enum class Room {
    kUser,         // the host's messages (and a member's copy of a group message)
    kSignal,       // the signals the host sends itself (is_host_signal)
    kLibrary,      // the frames the library makes that nothing can make again:
                   // commits, welcomes, removal and leave handling, fork
                   // resolution, session confirmations and probes
    kReplication,  // the data layer's replication frames and offers: the
                   // documents' state makes them again at the next exchange,
                   // so the oldest gives way and none holds a group change
  };
  // Who made an entry, as its maker knows: the room follows from it (and,
  // for the library's frames, from whether the content is a host signal).
  enum class Owner : uint8_t { kHost, kLibrary, kReplication };
  // The signals a host sends itself are kept up to this many; past it the
  // oldest presence or typing signal gives way, or the next is refused at
  // its call.
  static constexpr size_t kSignalCapacity = 64;
  // The library's frames are kept up to as many as the host's messages: a
  // call that would need more (a group change) is refused before anything
  // changes, and so none is lost for room while its change stands.
  static constexpr size_t kLibraryFrameCapacity = kCapacity;
  // Replication frames kept at most. Each 1:1 frame spends a generation of
  // its peer's session when sealed, so the room stays well inside what the
  // peer's ratchet accepts ahead of what it opened, beside a full user room.
  static constexpr size_t kReplicationCapacity = 128;
  static constexpr size_t capacity_of(Room room) {
    switch (room) {
      case Room::kUser:
        return kCapacity;
      case Room::kSignal:
        return kSignalCapacity;
      case Room::kLibrary:
        return kLibraryFrameCapacity;
      case Room::kReplication:
        return kReplicationCapacity;
    }
    return 0;
  }
  // The room an entry of `content` made by `owner` takes.
  static Room room_of(Owner owner, std::string_view content);
  static Room room_of(const OutboxEntry& e) {
    return !e.own_frame    ? Room::kUser
           : e.signal      ? Room::kSignal
           : e.replication ? Room::kReplication
                           : Room::kLibrary;
  }
  // A presence or typing signal that no carrier took within this long
  // reports a state that has passed: it ends instead of holding the reserve
  // (a typing indicator is superseded within seconds, a presence update at
  // the next change or reconnection).
  static constexpr int64_t kEphemeralSignalLifetimeMs = 120'000;
  static constexpr size_t kChunkCapacity = 100;
  static constexpr size_t kUnroutedAckCapacity = 500;
  // A connection request older than this no longer reports its failure.
  static constexpr int64_t kConnectionRequestLifetimeSecs = 1800;
  // Outstanding connection requests kept at most; the oldest makes room.
  static constexpr size_t kConnectionRequestCapacity = 64;

  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // ------------------------------------------------------------- entries
  // The user-message table and the file-chunk table. The views live as
  // long as the outbox; any change below invalidates iterators.
  const Table& entries() const { return entries_; }
  const Table& chunks() const { return chunks_; }
  // How many user-message table entries are frames of the library's own,
  // and how many take each room.
  size_t own_frame_count() const { return own_frames_; }
  size_t count_of(Room room) const {
    switch (room) {
      case Room::kUser:
        return entries_.size() - own_frames_;
      case Room::kSignal:
        return signals_;
      case Room::kLibrary:
        return own_frames_ - signals_ - replications_;
      case Room::kReplication:
        return replications_;
    }
    return 0;
  }
  // The ephemeral own frames (OutboxEntry::ephemeral), oldest first by
  // `created_at_ns`.
  using AgeOrder = std::set<std::pair<int64_t, MessageId>>;
  const AgeOrder& ephemeral_by_age() const { return ephemeral_; }
  bool contains(const MessageId& id) const { return entries_.contains(id); }
  // The user-message entry; null when there is none.
  const OutboxEntry* find(const MessageId& id) const;
  // The user-message entry, then the chunk entry; null when in neither.
  const OutboxEntry* find_any(const MessageId& id) const;
  // The entry that must make room before `message` can be inserted: the
  // least recently sent of its full table, none when it has room or the
  // message is already there.
  std::optional<MessageId> eviction_victim(const Message& message) const;
  // Inserts an entry for an acknowledged message unless one exists; takes
  // the message's sent record along. `owner` marks a new entry as the
  // host's, one of the library's own frames or a replication frame (an
  // existing entry keeps its mark).
  void insert(const Message& message, int64_t now_ns, Owner owner = Owner::kHost);
  // Records one more send of an acknowledged message, creating the entry
  // (marked as `insert` does) when needed.
  void record_send(const Message& message, std::optional<TransportType> last_transport,
                   uint32_t attempt_count, int64_t now_ns, Owner owner = Owner::kHost);
  // Removes the entry from either table with its sent record; none when
  // there was no entry.
  std::optional<OutboxEntry> remove(const MessageId& id);
  // Notes that a copy of the entry's message left this device (a neighbour
  // took one); true when a user-message entry learnt it only now (its
  // record is then out of date).
  bool mark_left(const MessageId& id);
  // Notes a copy of the entry (either table) that may be under way until
  // `until_ns`; an earlier copy's later time stays.
  // Whether the entry's time moved on (a user-message entry's record then
  // needs storing).
  bool note_copy_out(const MessageId& id, int64_t until_ns);
  // The latest send of a user-message entry is not counted after all: the
  // entry counts `attempt_count` sends, and its latest send is the one
  // before (so that copies that could not reach the recipient do not stretch
  // its lifetime). True when the entry changed (its record is then out of
  // date).
  bool uncount_last_send(const MessageId& id, uint32_t attempt_count);
  // Drops the sent record of a message that the outbox did not take.
  void forget_sent(const MessageId& id) { sent_index_.erase(id); }
  // Sets relay_pushed of a user-message entry (the relay's verdict).
  void mark_relay_pushed(const MessageId& id);
  // Puts a restored user-message entry in place, replacing one of its id;
  // it keeps what its record knew of whether a copy left.
  void restore_entry(OutboxEntry entry);
  // Hands `bind` every group copy that has its plaintext but not yet the
  // functions that seal it again (the restored ones).
  template <typename Bind>
  void bind_group_copies(Bind&& bind) {
    for (auto& [id, e] : entries_)
      if (e.group_seal && e.group_seal->plain && !e.group_seal->reseal) bind(*e.group_seal);
  }

  // The user-message entries whose latest send, or first send, is at or
  // before `cut`; the relay-pushed ones whose first send is; the chunk
  // entries whose latest send is. Earliest first, each entry once; the cost
  // follows the entries returned, not the entries held.
  std::vector<SendTime> entries_last_sent_by(int64_t cut) const;
  std::vector<SendTime> entries_first_sent_by(int64_t cut) const;
  std::vector<SendTime> relay_pushed_first_sent_by(int64_t cut) const;
  std::vector<SendTime> chunks_last_sent_by(int64_t cut) const;
  // The same four orders whole (inspection and tests; costs a full walk).
  TimeOrder entries_by_last_send() const;
  TimeOrder entries_by_first_send() const;
  TimeOrder relay_pushed_by_first_send() const;
  TimeOrder chunks_by_last_send() const;

  // ---------------------------------------------------------- sent index
  void record_sent(const MessageId& id, SentRecord record);
  // The plaintext request of `id`: its entry's sent record, else the one
  // still in the sent index; null when neither holds one. Lives until the
  // next change to the outbox.
  const SentRecord* sent_record(const MessageId& id) const;
  // Notes that the message `id` was sealed again at `seal` into `content`,
  // which its entry holds from now on (as the copy a resend keeps); nothing
  // when no entry with a sent record holds it.
  void note_seal(const MessageId& id, const mls::SealPosition& seal, const std::string& content);
  // Keeps the chunk's sealing beside its entry, or, for a chunk sealed
  // again, its new position and frame; nothing when no chunk entry holds
  // `id`.
  void note_chunk_seal(const MessageId& id, ChunkSeal seal);
  void note_chunk_resealed(const MessageId& id, const mls::SealPosition& seal, Bytes frame);
  // The same for a group copy (a user-message entry): its way to be sealed
  // again, then the position of the copy sealed again.
  void note_group_seal(const MessageId& id, ResealableCopy copy);
  void note_group_resealed(const MessageId& id, const mls::SealPosition& seal, const Message& copy);

  // --------------------------------------------- acknowledged seal positions
  // The newest position of each ratchet (seal_scope) that its peer's
  // acknowledgements prove the peer opened (in memory only). A new ratchet
  // coming to kAcknowledgedSealPeers of them first drops those no entry's
  // copy was sealed in; those in use are never dropped (the entry tables
  // bound their number).
  static constexpr size_t kAcknowledgedSealPeers = 1024;
  void note_acknowledged_seal(const std::string& scope, const mls::SealPosition& seal);
  std::optional<mls::SealPosition> acknowledged_seal(const std::string& scope) const;

  // ---------------------------------------------------------------- parks
  const Parks& parks() const { return parks_; }
  bool has_park(const std::string& recipient) const { return parks_.contains(recipient); }
  // Counts one more park of `recipient` (saturating) and returns the count.
  uint32_t add_park(const std::string& recipient);
  std::optional<uint32_t> take_park(const std::string& recipient);
  void set_park(const std::string& recipient, uint32_t count) { parks_[recipient] = count; }
  Parks take_parks();
  // Un-parks every recipient the user-message table no longer holds a
  // message for; returns how many were removed.
  size_t prune_parks_without_messages();

  // -------------------------------------------------- connection requests
  // Records a request sent now: requests older than 30 minutes go first,
  // then the oldest while 64 are kept.
  void record_connection_request(const MessageId& id, std::string recipient, MonoTime now);
  bool has_connection_request(const MessageId& id) const;
  // How long ago the request was sent; none when it is not recorded.
  std::optional<Nanos> connection_request_age(const MessageId& id, MonoTime now) const;
  // The recipient of a request sent at most 30 minutes ago; the record goes
  // either way.
  std::optional<std::string> take_connection_request(const MessageId& id, MonoTime now);
  void forget_connection_request(const std::string& id_text);
  // Forgets every request sent to `peer` (it answered); returns how many.
  size_t forget_connection_requests_to(const std::string& peer);
  size_t connection_request_count() const { return connection_requests_.size(); }

  // ----------------------------------------------------- unrouted acks
  // Keeps `ack`, replacing one for the same recipient and message. Returns
  // true when the queue was full and its oldest entry was dropped.
  bool hold_unrouted_ack(UnroutedAck ack);
  std::deque<UnroutedAck> take_unrouted_acks();
  size_t unrouted_ack_count() const { return unrouted_acks_.size(); }
  // Puts acknowledgements taken out back in front of those held since, in
  // their order (they were held already: no duplicates among them).
  void return_unrouted_acks(std::deque<UnroutedAck> taken);

  // ---------------------------------------------------- custody receipts
  // Custodians that hold one of our messages, each until a deadline (wall
  // clock, Unix ms). Removing the message's entry removes its receipts.
  using CustodyHolders = std::unordered_map<std::string, int64_t>;
  static constexpr size_t kMaxCustodiansPerMessage = 64;
  // Records `custodian` → `deadline` for `id`, replacing its earlier
  // deadline; a 65th custodian first displaces the earliest deadline.
  void record_custody_receipt(const MessageId& id, const std::string& custodian, int64_t deadline);
  // The custodian's deadline for `id`; none when it holds no receipt.
  std::optional<int64_t> custody_deadline(const MessageId& id, const std::string& custodian) const;
  const CustodyHolders* custody_holders(const MessageId& id) const;
  // Forgets every deadline at or before `now_ms`.
  void prune_custody_receipts(int64_t now_ms);
  void clear_custody_receipts() { custody_holders_.clear(); }
  size_t custody_receipt_messages() const { return custody_holders_.size(); }

 private:
  std::optional<SentRecord> take_sent_record(const Message& message, bool is_chunk);
  void forget_unused_acknowledged_seals();
  // An entry's times as its orders hold them.
  struct OrderedTimes {
    int64_t first_sent = 0;
    int64_t last_sent = 0;
    bool relay_pushed = false;
  };
  // Puts an entry of the user-message (or chunk) table on its time orders
  // after a change of a send time or of relay_pushed; `before` is what the
  // orders held for it (none for a new entry), so that an unchanged time is
  // not added again. Old times need no removal: they are no longer live.
  void order(const OutboxEntry& e, bool is_chunk, std::optional<OrderedTimes> before = {});
  // Drops the dead front items after an entry went.
  void drop_dead_fronts();
  // Whether (time, id) is live on each order.
  bool live_last(int64_t at, const MessageId& id) const;
  bool live_first(int64_t at, const MessageId& id) const;
  bool live_relay(int64_t at, const MessageId& id) const;
  bool live_chunk(int64_t at, const MessageId& id) const;

  Table entries_;
  size_t own_frames_ = 0;    // entries_ whose own_frame is set
  size_t signals_ = 0;       // entries_ whose signal is set
  size_t replications_ = 0;  // entries_ whose replication is set
  AgeOrder ephemeral_;       // entries_ whose ephemeral is set
  // Counts a new (or restored) user-message entry among the own frames
  // and the ephemeral ones; `forget_kind` undoes it when the entry goes.
  void count_kind(OutboxEntry& e);
  void forget_kind(const OutboxEntry& e);
  Table chunks_;
  SendTimes by_last_send_;
  SendTimes by_first_send_;
  SendTimes relay_pushed_by_first_send_;
  SendTimes chunks_by_last_send_;
  std::unordered_map<MessageId, SentRecord, MessageIdHash> sent_index_;
  std::unordered_map<std::string, mls::SealPosition> acknowledged_seals_;
  Parks parks_;
  std::deque<UnroutedAck> unrouted_acks_;
  std::unordered_map<MessageId, CustodyHolders, MessageIdHash> custody_holders_;
  std::unordered_map<std::string, std::pair<std::string, MonoTime>> connection_requests_;
};

}  // namespace brenvik
