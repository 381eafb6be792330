// The outbound drain of NostrTransport: pending confirmations and their
// expiry, publications, deletions and messages, and the verdicts.
#include <algorithm>

#include "nostr/nostr_transport.h"
#include "transport/message_codec.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik::nostr {
namespace {

std::vector<std::string> set_to_vector(std::initializer_list<std::string> items) {
  return std::vector<std::string>(items);
}

}  // namespace

// The limit is checked on the finished relay frame, so the JSON envelope, tags and escapes count
// as well as the content. A frame of exactly kMaxFrameBytes still passes.
Result<std::string, TransportError> NostrTransport::framed(const NostrEvent& e) const {
  BRENVIK_TRY(std::string frame, nostr_event_relay_frame(e));
  if (frame.size() > kMaxFrameBytes)
    return Err(TransportError::message_too_large(frame.size(), kMaxFrameBytes));
  return frame;
}

// Starts the confirmation timer of a key. Recording a key that is already pending overwrites its
// time, so its expiry starts again from now.
void NostrTransport::record_pending(const std::string& key) {
  const MonoTime now = env_.clock->monotonic();
  (*lock_or_recover(pending_))[key] = now;
}

// Slots gather in failed_slots_ until take_failed_key_package_slots() collects them. It is a set,
// so a slot that fails several times in between is handed over once.
void NostrTransport::on_key_package_publications_failed(const std::vector<std::string>& slots) {
  if (slots.empty()) return;
  auto failed = lock_or_recover(failed_slots_);
  for (const auto& s : slots) {
    BRENVIK_LOG(LogLevel::Warn, kNostrLogTarget,
                {"message",
                 "Nostr key-package publication did not reach a relay; the slot will be "
                 "republished"},
                {"slot_id", s});
    failed->insert(s);
  }
}

void NostrTransport::on_discovery_publications_failed(const std::vector<std::string>& tags) {
  if (tags.empty()) return;
  auto failed = lock_or_recover(failed_tags_);
  for (const auto& t : tags) {
    BRENVIK_LOG(LogLevel::Warn, kNostrLogTarget,
                {"message",
                 "Nostr username discovery publication did not reach a relay; the claim will be "
                 "republished"},
                {"discovery_tag", t});
    failed->insert(t);
  }
}

// Keys already taken out of the pending map: publications go back for
// republication, deletions are forgotten, messages count as failed.
void NostrTransport::settle_removed(std::vector<std::string> keys) {
  std::vector<std::string> slots, tags;
  uint64_t messages = 0;
  for (auto& k : keys) {
    // Classification copies the value out of the key, so the moves below take nothing from the
    // keys vector.
    ConfirmationKey c = classify_confirmation_key(k);
    switch (c.kind) {
      case ConfirmationKey::Kind::KeyPackage:
        slots.push_back(std::move(c.value));
        break;
      case ConfirmationKey::Kind::Discovery:
        tags.push_back(std::move(c.value));
        break;
      case ConfirmationKey::Kind::Deletion:
        break;
      case ConfirmationKey::Kind::Message:
        ++messages;
        break;
    }
  }
  on_key_package_publications_failed(slots);
  on_discovery_publications_failed(tags);
  if (messages > 0) lock_or_recover(metrics_)->record_failures(messages);
}

// Works in two steps: overdue keys are taken out under the pending_ lock, then settled after it is
// released, so that the locks on the failure sets and the metrics are not taken while pending_ is
// held.
void NostrTransport::expire_pending() {
  const MonoTime now = env_.clock->monotonic();
  std::vector<std::string> removed;
  {
    auto p = lock_or_recover(pending_);
    for (auto it = p->begin(); it != p->end();) {
      // An entry stamped at or after `now` gets age 0 instead of a negative one. This can happen
      // because `now` is read before the lock, and another thread may record a key in between.
      const Nanos age = it->second < now ? now - it->second : Nanos(0);
      // The comparison is strict: a key whose age equals kConfirmationExpiry stays for another
      // round.
      if (age > kConfirmationExpiry) {
        // The key is copied before the erase destroys it; erase() then returns the next entry,
        // which is why only the other branch advances the iterator.
        removed.push_back(it->first);
        it = p->erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!removed.empty()) settle_removed(std::move(removed));
}

// Settles what is pending whatever its age. Copying and clearing happen under one lock, so a key
// recorded by another thread is either settled here or left pending, and cannot vanish between the
// two steps.
void NostrTransport::fail_all_pending() {
  std::vector<std::string> removed;
  {
    auto p = lock_or_recover(pending_);
    for (auto& [k, _] : *p) removed.push_back(k);
    p->clear();
  }
  if (!removed.empty()) settle_removed(std::move(removed));
}

// Returns the number of failed builds including this one: an unknown id starts at 0, so its first
// call gives 1. The count stops at 255, because wrapping to 0 would give the message a new round
// of retries.
uint8_t NostrTransport::count_build_attempt(const std::string& id) {
  auto a = lock_or_recover(build_attempts_);
  uint8_t& n = (*a)[id];
  if (n < 255) ++n;
  return n;
}

// Ends the life of a message that will not be retried. Its retry count is erased too, or
// build_attempts_ would keep an entry for each dropped message.
void NostrTransport::drop_permanently(const std::string& id, const TransportError& e) {
  lock_or_recover(build_attempts_)->erase(id);
  lock_or_recover(metrics_)->record_failures(1);
  BRENVIK_LOG(LogLevel::Error, kNostrLogTarget,
              {"message", "Nostr event dropped permanently; it will not be published"},
              {"message_id", id}, {"error_code", LogValue::display(transport_error_code(e))},
              {"error", e.message()});
}

// Gives an empty optional when nothing is queued, a frame, or an error. The entry leaves the queue
// before it is built, so a failed build does not block the entries behind it; its slot goes to
// failed_slots_ instead.
Result<std::optional<SignedEventFrame>, TransportError> NostrTransport::drain_key_package() {
  std::pair<std::string, std::string> entry;
  {
    auto q = lock_or_recover(key_package_queue_);
    if (q->empty()) return std::optional<SignedEventFrame>();
    entry = std::move(q->front());
    q->pop_front();
  }
  // The lambda limits the read lock on keys_ to building and framing, and collects an error of
  // either step in `built`, so that one place below can log it and mark the slot as failed.
  auto built = [&]() -> Result<std::pair<std::string, std::string>, TransportError> {
    auto k = read_or_recover(keys_);
    BRENVIK_TRY(NostrEvent e,
                build_key_package_record_event(*k, routing_tag_, record_seal_.public_key_hex(),
                                               entry.first, entry.second, env_));
    BRENVIK_TRY(std::string frame, framed(e));
    // The id may be moved out only now, since framed() above still had to write it into the frame.
    return std::make_pair(std::move(e.id), std::move(frame));
  }();
  if (!built.ok()) {
    BRENVIK_LOG(
        LogLevel::Error, kNostrLogTarget,
        {"message", "Failed to build a Nostr key-package publication; slot left unpublished"},
        {"error", built.error().message()});
    on_key_package_publications_failed(set_to_vector({entry.first}));
    return Err(std::move(built).error());
  }
  std::string key = std::string(kKeyPackagePrefix) + entry.first;
  // Recorded before the frame is returned, so that the host's verdict finds the key pending
  // however soon it comes.
  record_pending(key);
  return std::optional<SignedEventFrame>(
      SignedEventFrame{std::move(key), std::move(built->first), std::move(built->second)});
}

// Like drain_key_package(), but a forced entry can also yield a deletion event, which is queued
// for a later call because one call returns one frame.
Result<std::optional<SignedEventFrame>, TransportError> NostrTransport::drain_discovery() {
  DiscoveryEntry entry;
  {
    auto q = lock_or_recover(discovery_queue_);
    if (q->empty()) return std::optional<SignedEventFrame>();
    entry = std::move(q->front());
    q->pop_front();
  }
  auto tag = derive_discovery_tag(entry.username);
  // A failure here leaves no tag to put into failed_tags_, so the log and the returned error are
  // the only traces of the claim.
  if (!tag.ok()) {
    BRENVIK_LOG(LogLevel::Error, kNostrLogTarget,
                {"message", "Failed to derive a Nostr discovery tag; claim left unpublished"},
                {"error", tag.error().message()});
    return Err(std::move(tag).error());
  }
  // Lives outside the lambda to outlast it. An empty optional means that no deletion was wanted,
  // which differs from one that was wanted and failed to build.
  std::optional<Result<NostrEvent, TransportError>> deletion;
  auto built = [&]() -> Result<std::pair<std::string, std::string>, TransportError> {
    BRENVIK_TRY(NostrKeyPair seal, derive_discovery_seal_key(entry.username));
    auto k = read_or_recover(keys_);
    auto record =
        build_discovery_record_event(*k, *tag, seal.public_key_hex(), entry.payload, env_);
    // Built under the same read lock as the record, so both are signed with the same key. The
    // deletion names the record by the signer's pubkey and would miss it under another key.
    if (entry.forced) deletion.emplace(build_discovery_deletion_event(*k, *tag, env_));
    if (!record.ok()) return Err(std::move(record).error());
    BRENVIK_TRY(std::string frame, framed(*record));
    return std::make_pair(record->id, std::move(frame));
  }();
  if (!built.ok()) {
    BRENVIK_LOG(
        LogLevel::Error, kNostrLogTarget,
        {"message", "Failed to build a Nostr discovery publication; claim left unpublished"},
        {"error", built.error().message()});
    on_discovery_publications_failed(set_to_vector({*tag}));
    return Err(std::move(built).error());
  }
  // Reached only when the record itself is ready. Trouble with the deletion is logged but does not
  // hold back the record, which is returned either way.
  if (deletion) {
    if (!deletion->ok()) {
      BRENVIK_LOG(
          LogLevel::Warn, kNostrLogTarget,
          {"message", "Failed to build a Nostr discovery deletion; the tombstone still stands"},
          {"error", deletion->error().message()});
    } else if (auto frame = framed(**deletion); !frame.ok()) {
      BRENVIK_LOG(
          LogLevel::Warn, kNostrLogTarget,
          {"message", "Failed to serialize a Nostr discovery deletion; the tombstone still stands"},
          {"error", frame.error().message()});
    } else {
      // get_next_signed_event() looks at this queue only once the discovery queue is empty, so the
      // record built above goes out before its deletion.
      lock_or_recover(deletion_queue_)
          ->push_back(Deletion{(*deletion)->id, std::move(frame).value()});
    }
  }
  std::string key = std::string(kDiscoveryPrefix) + *tag;
  record_pending(key);
  return std::optional<SignedEventFrame>(
      SignedEventFrame{std::move(key), std::move(built->first), std::move(built->second)});
}

// Leaves the message untouched, so that the caller can put it back into the queue after a failure.
// Encoding and sealing start anew on each attempt.
Result<NostrTransport::BuiltFrame, TransportError> NostrTransport::build_outbound_frame(
    const Message& m) {
  auto recipient = parse_address(m.recipient);
  if (!recipient.ok())
    return Err(TransportError::peer_not_reachable(
        "Nostr addresses peers by their derived address, and the recipient id is not one"));
  BRENVIK_TRY(std::string tag, nostr_routing_tag(*recipient));
  BRENVIK_TRY(Bytes body, encode_message_for_transport(m));
  NostrEvent event;
  if (sealing_.load()) {
    std::optional<std::string> key = peer_pubkey(m.recipient);
    if (!key) {
      // First contact: seal to the key anyone can derive from the address,
      // and ask for the peer's key package to learn its real key.
      queue_key_package_lookup(m.recipient);
      // The result of the lookup request is ignored: one refused as too recent, or for lack of
      // room, does not stop the message, since this key needs nothing but the address.
      BRENVIK_TRY(NostrKeyPair seal, derive_record_seal_key(*recipient));
      key = seal.public_key_hex();
    }
    BRENVIK_TRY(event, seal_message_event(tag, *key, body, env_));
  } else {
    // Without sealing, the body is only base64-encoded and the event is signed with the key in
    // keys_. The sealed branch signs with a one-off key and so does not need this lock.
    auto k = read_or_recover(keys_);
    BRENVIK_TRY(event,
                build_routed_event(*k, kKindPlainFrame, tag, base64_encode(body), env_.now_secs()));
  }
  BRENVIK_TRY(std::string frame, framed(event));
  return BuiltFrame{std::move(event.id), std::move(frame)};
}

// Hands out at most one frame per call, in a fixed order: key packages, discovery records,
// deletions, then messages. Messages therefore wait until the other queues are empty. An empty
// optional means that there was nothing to send.
Result<std::optional<SignedEventFrame>, TransportError> NostrTransport::get_next_signed_event() {
  expire_pending();
  {
    auto r = drain_key_package();
    // Both an error and a frame end the call; only an empty result goes on to the next queue. As
    // the failed entry has already left its queue, the next call does not meet it again.
    if (!r.ok() || *r) return r;
  }
  {
    auto r = drain_discovery();
    if (!r.ok() || *r) return r;
  }
  {
    std::optional<Deletion> d;
    {
      auto q = lock_or_recover(deletion_queue_);
      if (!q->empty()) {
        d = std::move(q->front());
        q->pop_front();
      }
    }
    // No pending entry is made for a deletion, because neither a confirmation, a failure nor an
    // expiry would lead to any action for it.
    if (d)
      return std::optional<SignedEventFrame>(SignedEventFrame{
          std::string(kDeletionPrefix) + d->event_id, d->event_id, std::move(d->frame)});
  }
  std::optional<Message> m;
  size_t depth = 0;
  {
    auto q = lock_or_recover(outbound_);
    if (q->empty()) return std::optional<SignedEventFrame>();
    m = std::move(q->front());
    q->pop_front();
    // Taken after the pop, so it is the queue length without this message. It is reported when the
    // message is sent or dropped, but not when it goes back to the queue.
    depth = q->size();
  }
  const std::string id = display_message_id(m->id);
  auto built = build_outbound_frame(*m);
  if (!built.ok()) {
    const TransportError& e = built.error();
    // An oversized message is dropped at once, without counting an attempt. Other errors put the
    // message back for the first kMaxBuildRetries failures and drop it on the next: with a limit
    // of 3, the fourth failure drops it.
    if (e.kind == TransportError::Kind::MessageTooLarge ||
        count_build_attempt(id) > kMaxBuildRetries) {
      drop_permanently(id, e);
      refresh_queue_metrics(depth);
    } else {
      // Back to the front, so that the order of messages does not change.
      auto q = lock_or_recover(outbound_);
      q->push_front(std::move(*m));
    }
    // The error is returned even when the message was put back, so an error does not mean that the
    // message is lost; a later call tries it again.
    return Err(std::move(built).error());
  }
  lock_or_recover(build_attempts_)->erase(id);
  record_pending(id);
  refresh_queue_metrics(depth);
  return std::optional<SignedEventFrame>(
      SignedEventFrame{id, std::move(built->event_id), std::move(built->frame)});
}

void NostrTransport::confirm_sent(const std::string& key) {
  // erase() tells whether the key was still pending. A message that expired has already been
  // counted as a failure, so a late confirmation must not count it a second time.
  const bool was_pending = lock_or_recover(pending_)->erase(key) > 0;
  ConfirmationKey c = classify_confirmation_key(key);
  if (was_pending && c.kind == ConfirmationKey::Kind::Message)
    lock_or_recover(metrics_)->record_successes(1);
  // Unlike the message count, this does not ask whether the key was pending: a confirmation that
  // arrives after the expiry still marks the tag as landed.
  if (c.kind == ConfirmationKey::Kind::Discovery) lock_or_recover(landed_tags_)->insert(c.value);
}

// A message is counted as failed only while it is pending, so a repeated or late report changes
// nothing. Slots and tags are noted regardless, which is harmless because they go into sets.
void NostrTransport::report_send_failure(const std::string& key) {
  const bool was_pending = lock_or_recover(pending_)->erase(key) > 0;
  ConfirmationKey c = classify_confirmation_key(key);
  switch (c.kind) {
    case ConfirmationKey::Kind::Message:
      if (was_pending) lock_or_recover(metrics_)->record_failures(1);
      break;
    case ConfirmationKey::Kind::KeyPackage:
      on_key_package_publications_failed({c.value});
      break;
    case ConfirmationKey::Kind::Discovery:
      on_discovery_publications_failed({c.value});
      break;
    case ConfirmationKey::Kind::Deletion:
      break;
  }
}

// A slot or username queued again replaces its older entry: only the newest
// publication of a replaceable record is worth a relay round trip.
void NostrTransport::queue_key_package_publication(std::string slot_id, std::string payload) {
  // With cold contact switched off the publication is discarded without a notice to the caller.
  if (!cold_contact_.load()) return;
  {
    auto q = lock_or_recover(key_package_queue_);
    std::erase_if(*q, [&](const auto& e) { return e.first == slot_id; });
    q->emplace_back(std::move(slot_id), std::move(payload));
  }
  // Called after the queue lock is released, so that a drain started by this notice can take the
  // lock.
  notify_host();
}

void NostrTransport::queue_discovery_publication(std::string username, std::string payload,
                                                 bool forced) {
  // A retraction is owed whatever the switches say now.
  if (!forced && !username_discovery_enabled()) return;
  {
    auto q = lock_or_recover(discovery_queue_);
    std::erase_if(*q, [&](const DiscoveryEntry& e) { return e.username == username; });
    q->push_back(DiscoveryEntry{std::move(username), std::move(payload), forced});
  }
  notify_host();
}

// The set is swapped for an empty one under a single lock, so each recorded failure is handed over
// once and none recorded meanwhile is lost.
std::set<std::string> NostrTransport::take_failed_key_package_slots() {
  return std::exchange(*lock_or_recover(failed_slots_), {});
}
std::set<std::string> NostrTransport::take_failed_discovery_tags() {
  return std::exchange(*lock_or_recover(failed_tags_), {});
}
std::set<std::string> NostrTransport::take_landed_discovery_tags() {
  return std::exchange(*lock_or_recover(landed_tags_), {});
}

// Returns true only if the address was newly queued. False covers cold contact being off, an
// invalid address, a recent lookup, an address already waiting and a full queue.
bool NostrTransport::queue_key_package_lookup(const std::string& recipient) {
  if (!cold_contact_.load()) return false;
  auto address = parse_address(recipient);
  if (!address.ok()) return false;
  const MonoTime now = env_.clock->monotonic();
  {
    auto recent = lock_or_recover(recent_lookups_);
    auto it = recent->find(recipient);
    if (it != recent->end() && now - it->second < kLookupInterval) return false;
  }
  {
    auto q = lock_or_recover(lookup_queue_);
    // Still needed after the interval check: the entry in recent_lookups_ may have been wiped by
    // the clear() below while the address is waiting here.
    if (std::find(q->begin(), q->end(), *address) != q->end()) return false;
    if (q->size() >= kLookupQueueCapacity) return false;
    q->push_back(*address);
  }
  // The time is noted only after queueing, so a request refused by a full queue does not start the
  // interval and can be repeated at once.
  auto recent = lock_or_recover(recent_lookups_);
  // Emptying the whole map keeps its size bounded without tracking ages. The price is that some
  // peers may be looked up again before their interval is over.
  if (recent->size() >= kRecentLookupCapacity) recent->clear();
  (*recent)[recipient] = now;
  return true;
}

size_t NostrTransport::TEST_pending_confirmations() const {
  return lock_or_recover(pending_)->size();
}
size_t NostrTransport::TEST_lookup_queue_size() const {
  return lock_or_recover(lookup_queue_)->size();
}

}  // namespace brenvik::nostr
