// Replication frames to one peer: sealed for its confirmed 1:1 session,
// then carried with their plaintext kept beside them.
#include "protocol/data/data_sync.h"
#include "protocol/secure/secure_sessions.h"
#include "util/log.h"

namespace brenvik {

void SecureSessions::send_sealed_frame(const std::string& peer, const std::string& frame) {
  auto sealed = encrypt_outgoing(peer, frame);
  if (!sealed.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget, {"message", "Sync frame skipped: no session"},
                {"peer", peer}, {"error", sealed.error().message()});
    return;
  }
  OutgoingFrame::Report report;
  auto sent = carriage_.carry(OutgoingFrame{.recipient = peer,
                                            .content = std::move(sealed).value(),
                                            .sent = SentRecord{.content = frame},
                                            .report = &report,
                                            .own = true});
  if (sent.ok()) return;
  if (report.end == OutgoingFrame::Report::End::NotBuilt)
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget, {"message", "Failed to build sync frame"},
                {"peer", peer}, {"error", sent.error().message()});
  else
    BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                {"message", "Sync frame deferred to the outbox"}, {"peer", peer},
                {"error", sent.error().message()});
}

}  // namespace brenvik
