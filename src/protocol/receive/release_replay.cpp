// What the encrypted road hands back: the plaintext it opened, routed here
// (text and chunks on through the pipeline, data frames to data sync), and
// what a session confirmation released, replayed here in a loop: each parked
// ciphertext through the dispatcher again, data sync told of a changed
// confirmation, then the encrypted road's own last steps.
#include "message_model/message_id.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/media_road/media_road.h"
#include "protocol/persist/persistence.h"
#include "protocol/receive/receive_road.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/sessions/blocked_users.h"
#include "reliability/deduplicator.h"
#include "util/bytes.h"
#include "util/log.h"

namespace brenvik {

void ReceiveRoad::mark_seen(const std::string& id_text) {
  if (deduplicator_.check_seen(id_text)) persist_.note_seen_set_change();
}

MediaChunkOutcome ReceiveRoad::take_chunk(const Message& m, TransportType arrival) {
  return media_.receive_media_chunk(m, arrival,
                                    [this](SessionRelease r) { replay_release(std::move(r)); });
}

DispatchOutcome ReceiveRoad::take_opened(const std::string& sender, OpenedFrame opened) {
  // The release comes first, as the confirmation came before the frame's
  // own content was of use.
  if (opened.release) replay_release(std::move(*opened.release));
  switch (opened.kind) {
    case OpenedFrame::Kind::Text:
    case OpenedFrame::Kind::Chunk:
      return DispatchOutcome::decrypted(std::move(opened.plaintext));
    case OpenedFrame::Kind::DataFrame:
      data_.sync().dispatch_sync_frame(sender, SyncRoute::peer(), sender,
                                       as_bytes(std::string_view(opened.plaintext)));
      return DispatchOutcome::consumed();
    case OpenedFrame::Kind::Consumed:
      return DispatchOutcome::consumed();
    case OpenedFrame::Kind::Deferred:
      return DispatchOutcome::deferred();
    case OpenedFrame::Kind::Rejected:
      return DispatchOutcome::rejected();
  }
  return DispatchOutcome::consumed();
}

void ReceiveRoad::replay_release(SessionRelease release) {
  releases_.push_back(std::move(release));
  // A release handed in by the replay itself (a replayed message that
  // confirms its session again) waits its turn in the loop below.
  if (replaying_) return;
  replaying_ = true;
  struct Done {
    ReceiveRoad& road;
    ~Done() {
      road.replaying_ = false;
      road.releases_.clear();
    }
  } done{*this};
  while (!releases_.empty()) {
    SessionRelease next = std::move(releases_.front());
    releases_.pop_front();
    for (PendingDecryptEntry& e : next.drained) replay_parked(next.peer, e);
    if (next.changed) data_.sync().on_session_confirmed(next.peer, next.trigger);
    secure_.finish_release(next);
  }
}

void ReceiveRoad::replay_parked(const std::string& peer, PendingDecryptEntry& e) {
  Message m = std::move(e.message);
  const std::string id = display_message_id(m.id);
  auto seen_and_ack = [&] {
    mark_seen(id);
    if (e.received_via)
      acknowledge_received(m, *e.received_via,
                           "Failed to send deferred delivery ACK for drained message");
  };
  if (blocked_.contains(m.sender)) {
    BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                {"message", "Dropping pending message from blocked user"}, {"sender", m.sender},
                {"message_id", id});
    return;
  }
  if (m.content_type == ContentType::FileChunk) {
    if (!e.received_via) return;
    if (take_chunk(m, *e.received_via) == MediaChunkOutcome::Consumed) seen_and_ack();
    return;
  }
  DispatchOutcome outcome = dispatch_message(m, std::nullopt);
  switch (outcome.kind) {
    case DispatchOutcome::Kind::Consumed:
      seen_and_ack();
      BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                  {"message", "Delayed message was consumed internally"}, {"message_id", id});
      break;
    case DispatchOutcome::Kind::Rejected:
      BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                  {"message", "Delayed message was rejected by security gate"}, {"message_id", id});
      break;
    case DispatchOutcome::Kind::Deferred:
      // The replay has parked a copy again only if the session is still
      // missing; that copy is not kept, recovery is the sender's resend.
      (void)secure_.drain_pending_decrypt_for_peer(peer);
      BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                  {"message",
                   "Delayed message still undecryptable during drain; dropping the queued copy "
                   "(recovery is the sender's resend)"},
                  {"message_id", id});
      break;
    case DispatchOutcome::Kind::NotInternal:
      break;
    case DispatchOutcome::Kind::Decrypted:
      deliver_delayed_message(m, outcome.text);
      seen_and_ack();
      BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                  {"message", "Processed delayed encrypted message"}, {"message_id", id});
      break;
  }
}

}  // namespace brenvik
