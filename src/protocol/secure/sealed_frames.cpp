// Replication frames to one peer: sealed for its confirmed 1:1 session,
// then carried with their plaintext kept beside them.
#include "protocol/secure/seal_binding.h"
#include "protocol/secure/secure_sessions.h"
#include "util/log.h"

namespace brenvik {

namespace {
// The frames are data sync's: their lines log under its target.
constexpr std::string_view kSyncFrameLogTarget = "brenvik_protocol::protocol::data_sync";
}  // namespace

SealedFrameEnd SecureSessions::send_sealed_frame(const std::string& peer,
                                                 const std::string& frame) {
  if (!carriage_.replication_frames_fit(peer, 1)) {
    // Not sealed: nothing carries it now and its full room would only push
    // out an older frame whose generation was spent. Data sync offers the
    // documents again when it is told the frame is lost.
    BRENVIK_LOG(LogLevel::Debug, kSyncFrameLogTarget,
                {"message", "Sync frame not sealed: nothing carries it and its room is full"},
                {"peer", peer});
    return SealedFrameEnd::Lost;
  }
  // Its seal covers the id and the outer fields the receiver acts on.
  const MessageId id = new_message_id();
  mls::SealPosition position;
  auto sealed = encrypt_outgoing(
      peer, frame, SealBinding{id, ContentType::Text, config_.app_id, std::nullopt}.encode(),
      &position);
  if (!sealed.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kSyncFrameLogTarget, {"message", "Sync frame skipped: no session"},
                {"peer", peer}, {"error", sealed.error().message()});
    return SealedFrameEnd::Skipped;
  }
  // The frame is the library's own: it is recorded, awaited and retried
  // like a message, but the host, which never asked for it, hears neither
  // that it left nor that it was deferred.
  OutgoingFrame::Report report;
  auto sent = carriage_.carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Sealed,
                                            .recipient = peer,
                                            .content = std::move(sealed).value(),
                                            .id = id,
                                            .sent = SentRecord{.content = frame, .seal = position},
                                            .report = &report,
                                            .replication = true});
  switch (report.end) {
    case OutgoingFrame::Report::End::NotBuilt:
      BRENVIK_LOG(LogLevel::Warn, kSyncFrameLogTarget, {"message", "Failed to build sync frame"},
                  {"peer", peer}, {"error", sent.error().message()});
      return SealedFrameEnd::Skipped;
    case OutgoingFrame::Report::End::Refused:
      BRENVIK_LOG(LogLevel::Debug, kSyncFrameLogTarget,
                  {"message", "Sync frame deferred to the outbox"}, {"peer", peer},
                  {"error", sent.error().message()});
      return SealedFrameEnd::Kept;
    case OutgoingFrame::Report::End::NotKept:
      // Nothing of it is on its way and nothing keeps it: said as it is, and
      // told to data sync, which decides when it is offered again.
      BRENVIK_LOG(LogLevel::Warn, kSyncFrameLogTarget,
                  {"message",
                   "Sync frame lost: no transport took it and the outbox's room for "
                   "replication frames is full of frames on their way"},
                  {"peer", peer}, {"error", sent.error().message()});
      return SealedFrameEnd::Lost;
    case OutgoingFrame::Report::End::AlreadySeen:  // dropped without a word
    case OutgoingFrame::Report::End::NotSigned:    // a sealed frame is not signed
      return SealedFrameEnd::Skipped;
    case OutgoingFrame::Report::End::Carried:
    case OutgoingFrame::Report::End::Built:  // the end of a Message frame only
      break;
  }
  return SealedFrameEnd::Sent;
}

}  // namespace brenvik
