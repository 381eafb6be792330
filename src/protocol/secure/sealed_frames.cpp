// Replication frames to one peer: sealed for its confirmed 1:1 session,
// then carried with their plaintext kept beside them.
#include "protocol/secure/secure_sessions.h"
#include "util/log.h"

namespace brenvik {

namespace {
// The frames are data sync's: their lines log under its target.
constexpr std::string_view kSyncFrameLogTarget = "brenvik_protocol::protocol::data_sync";
}  // namespace

void SecureSessions::send_sealed_frame(const std::string& peer, const std::string& frame) {
  auto sealed = encrypt_outgoing(peer, frame);
  if (!sealed.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kSyncFrameLogTarget, {"message", "Sync frame skipped: no session"},
                {"peer", peer}, {"error", sealed.error().message()});
    return;
  }
  OutgoingFrame::Report report;
  auto sent = carriage_.carry(OutgoingFrame{.recipient = peer,
                                            .content = std::move(sealed).value(),
                                            .sent = SentRecord{.content = frame},
                                            .report = &report});
  if (sent.ok()) return;
  if (report.end == OutgoingFrame::Report::End::NotBuilt)
    BRENVIK_LOG(LogLevel::Warn, kSyncFrameLogTarget, {"message", "Failed to build sync frame"},
                {"peer", peer}, {"error", sent.error().message()});
  else
    BRENVIK_LOG(LogLevel::Debug, kSyncFrameLogTarget,
                {"message", "Sync frame deferred to the outbox"}, {"peer", peer},
                {"error", sent.error().message()});
}

}  // namespace brenvik
