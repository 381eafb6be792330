#include "protocol/data/peer_frame_carrier.h"

#include "protocol/data/data_sync.h"
#include "util/log.h"

namespace brenvik {

void send_peer_sync_frame(PeerFrameCarrier& carrier, const std::string& peer,
                          const std::string& frame) {
  auto sealed = carrier.seal_for_peer(peer, frame);
  if (!sealed.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget, {"message", "Sync frame skipped: no session"},
                {"peer", peer}, {"error", sealed.error().message()});
    return;
  }
  auto message = carrier.build_peer_message(peer, std::move(sealed).value());
  if (!message.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget, {"message", "Failed to build sync frame"},
                {"peer", peer}, {"error", message.error().message()});
    return;
  }
  // The plaintext rides beside the sealed frame in the sent index: the
  // outbox reseals it for a newer session from there, and a hand-off to
  // neighbours reads its kind from there to ask them to hold it.
  carrier.record_sent(message.value().id, SentRecord{.content = frame});
  if (auto sent = carrier.send_prepared(std::move(message).value()); !sent.ok())
    BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                {"message", "Sync frame deferred to the outbox"}, {"peer", peer},
                {"error", sent.error().message()});
}

}  // namespace brenvik
