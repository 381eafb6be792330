// The sealed branch of the send road: the outgoing encryption policy,
// sealing for a 1:1 session, and the session start a send makes when the
// recipient has none yet.
#include <limits>

#include "message_model/message_id.h"
#include "message_model/rich_payload.h"
#include "mls/group_store.h"
#include "protocol/key_packages/peer_key_package_records.h"
#include "protocol/key_packages/peer_key_packages.h"
#include "protocol/mls_state/mls_call.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/records/encrypted_message_json.h"
#include "protocol/reserved_markers.h"
#include "protocol/secure/seal_binding.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/sessions/session_machine.h"
#include "protocol/transport_manager.h"
#include "reliability/deduplicator.h"
#include "sealed/encrypted_message.h"
#include "transport/message_codec.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik {

namespace {

constexpr std::string_view kEncryptionRequiredText =
    "MLS encryption is required (the default) but MLS is not initialized \xE2\x80\x94 call "
    "initialize_mls() with secure and protocol-state storage, or explicitly opt out with "
    "require_encryption=false to send plaintext";

// Null extras leave the reply, media and forward fields unset; the payload then carries only the
// text and its content type.
std::string build_rich_payload(const std::string& content, const RichSendExtras* extras,
                               ContentType type) {
  RichPayloadV1 p;
  p.text = content;
  if (extras) {
    p.reply_context = extras->reply_context;
    p.media_metadata = extras->media_metadata;
    p.forward_info = extras->forward_info;
  }
  p.content_type = type;
  return p.to_content();
}

}  // namespace

// Both this device's switch and the peer's known capability are needed. If either is missing,
// prepare_outgoing() seals the bare text.
bool SecureSessions::peer_supports_rich(const std::string& recipient) const {
  return config_.switches.rich_payloads_enabled && key_packages_.rich_capable(recipient);
}

// Tells which way a send would go without starting a session or sealing anything. It trusts the
// cached confirmation, so a session that has vanished from storage still reads as kSealed until
// encrypt_confirmed() evicts it.
SecureSessions::OutgoingWay SecureSessions::outgoing_way(const std::string& recipient) const {
  if (!config_.encryption.enabled || !mls_initialized()) return OutgoingWay::kPlain;
  if (sessions_.is_confirmed(recipient)) return OutgoingWay::kSealed;
  return config_.encryption.auto_establish_sessions ? OutgoingWay::kQueued : OutgoingWay::kPlain;
}

// Ends in one of four ways: Ready with content to send, TooLarge with the refusal, Queued until
// the session is ready, or an error. The order matters: the payload and the binding are final
// before the size check, and the size check comes before the seal.
Result<OutgoingContent, ProtocolError> SecureSessions::prepare_outgoing(const PrepareRequest& req) {
  if (!config_.encryption.enabled || !mls_initialized()) {
    // require_encryption holds even when encryption is switched off: enabled=false with
    // require_encryption=true refuses the send instead of letting it out in the clear.
    if (config_.encryption.require_encryption)
      return Err(ProtocolError::encryption_failed(std::string(kEncryptionRequiredText)));
    if (req.rich && req.rich->any()) {
      BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
                  {"message", "Plaintext send path, dropping rich extras (sealed-only)"},
                  {"recipient", req.recipient});
    }
    policy_.warn_plaintext_send(req.recipient);
    return OutgoingContent{OutgoingContent::Kind::Ready, req.content, {}, std::nullopt};
  }

  // Rich wrapping: the extras (and a non-text content type) travel sealed
  // only to a peer that reads them.
  std::string rich_payload;
  // A view of either req.content or rich_payload, so rich_payload has to stay alive and unchanged
  // until the seal is made.
  std::string_view plaintext = req.content;
  const bool has_extras = req.rich && req.rich->any();
  if (!has_extras) {
    // Without extras, only a content type other than Text is a reason to wrap, and not when the
    // request carries media metadata or a forward origin in its outer fields. A plain Text message
    // is sealed as it stands.
    if (req.content_type != ContentType::Text && !req.media_metadata && !req.forwarded_from &&
        peer_supports_rich(req.recipient))
      plaintext = rich_payload = build_rich_payload(req.content, nullptr, req.content_type);
  } else if (peer_supports_rich(req.recipient)) {
    plaintext = rich_payload = build_rich_payload(req.content, &*req.rich, req.content_type);
  } else {
    BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
                {"message", "Recipient lacks sealed rich payload capability, dropping rich extras"},
                {"recipient", req.recipient});
  }

  // The message's id is chosen here, so that its seal covers it (and the
  // other outer fields the receiver acts on).
  const MessageId bound_id = req.retained ? req.retained->first : new_message_id();
  // The app id falls back to the configured one just as in too_large_to_seal(), and it must equal
  // the one in the outer message, or check_seal_binding() answers Mismatch. With a 3-byte app id
  // and no timestamp the binding takes 21 + 2 + 3 = 26 bytes.
  const Bytes binding =
      SealBinding{bound_id, req.content_type, req.app_id.value_or(config_.app_id), std::nullopt}
          .encode();
  // Before the seal, or before the wait for the session: a refusal after
  // the seal would spend a generation of the peer's session that no copy
  // carries (enough of them and the peer gives the session up), and the
  // sealed frame's size varies from seal to seal.
  if (std::optional<ProtocolError> refused = too_large_to_seal(req, plaintext, binding))
    return OutgoingContent{.kind = OutgoingContent::Kind::TooLarge, .refusal = std::move(refused)};
  const bool required = config_.encryption.require_encryption;
  mls::SealPosition position;
  // encrypt_outgoing() seals only in a confirmed session and leaves the session start to the
  // branch further down; encrypt_for_session() tries to start one itself.
  auto sealed = required ? encrypt_outgoing(req.recipient, plaintext, binding, &position)
                         : encrypt_for_session(req.recipient, plaintext, binding, &position);
  if (sealed.ok())
    return OutgoingContent{
        // bound_id travels with the content because the outer message has to carry the id that the
        // seal covers; a fresh id would make the receiver refuse the frame.
        OutgoingContent::Kind::Ready, std::move(*sealed), {}, bound_id, position};
  // Messages wait for the session when the host asked for automatic
  // sessions; no other switch of the configuration says so.
  const bool queue_until_ready = config_.encryption.auto_establish_sessions;
  // Only a session that is not ready is worth waiting for. Other failures go back to the caller,
  // since queueing would not cure them.
  if (sealed.error().kind() != ProtocolError::Kind::SessionNotReady || !queue_until_ready)
    return Err(std::move(sealed).error());

  // Under required encryption nothing has tried to start a session yet; on the other way
  // encrypt_for_session() already has. SessionNotReady is the usual answer even after a session
  // was created, so it is not logged as a failure.
  if (required) {
    auto started = start_session_for_send(req.recipient);
    if (!started.ok() && started.error().kind() != ProtocolError::Kind::SessionNotReady)
      BRENVIK_LOG(LogLevel::Warn, kSendLogTarget,
                  {"message", "Session establishment kick failed; message queued anyway"},
                  {"recipient", req.recipient}, {"error", started.error().message()});
  }
  // The wait raises no event of its own: it ends in MessageSent, or in
  // MessageFailed when it runs out; a host follows it through the peer's
  // establishment state.
  BRENVIK_TRY(MessageId id, enqueue_session_pending(req));
  // Nothing was sealed, so the content is empty and the binding goes unused. The id returned is
  // the one enqueue_session_pending() gave.
  return OutgoingContent{OutgoingContent::Kind::Queued, {}, id, std::nullopt};
}

// Two results are nested here, that of mls_call() and that of the manager. Either failing gives
// nullopt, so the caller cannot tell a missing session from a failed call.
std::optional<mls::SealPosition> SecureSessions::seal_position(const std::string& peer) {
  if (!mls_state_.has_manager()) return std::nullopt;
  auto r =
      mls_call(mls_state_, [&](const mls::MlsManager& m) { return m.session_seal_position(peer); });
  if (!r.ok() || !r->ok()) return std::nullopt;
  return std::move(*r).value();
}

// Seals in a confirmed session and never starts one. A peer in the confirmed cache is sealed for
// directly; for others the MLS session and then the stored confirmation are checked first. A
// missing or unconfirmed session comes back as SessionNotReady, the kind of error
// prepare_outgoing() queues on.
Result<EncryptedMessage, ProtocolError> SecureSessions::encrypt_confirmed(
    const std::string& recipient, std::string_view plaintext, ByteView binding,
    mls::SealPosition* position) {
  if (!mls_state_.has_manager()) {
    notes_.note_session_missing(recipient, std::nullopt, false);
    return Err(ProtocolError::mls_not_initialized());
  }
  const ByteView bytes(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size());
  // Evaluated only when called, so the state it reports already reflects a key package loaded or
  // forgotten on the way.
  auto readiness_error = [&]() -> ProtocolError {
    auto r = sessions_.session_readiness(recipient);
    if (!r.ok()) return std::move(r).error();
    return ProtocolError::session_not_ready(*r);
  };

  if (sessions_.is_confirmed(recipient)) {
    // The cached confirmation: encrypt with the stored session; a session
    // that vanished from storage is evicted and the message waits.
    BRENVIK_TRY(auto r, mls_call(mls_state_, [&](const mls::MlsManager& m) {
                  return m.session_encrypt(recipient, bytes, binding, position);
                }));
    // BRENVIK_TRY has dealt with a failure of mls_call() itself; r is the manager's own answer,
    // whose error kind decides what follows.
    if (r.ok()) {
      notes_.note_encryption_used(recipient, std::nullopt);
      return std::move(r).value();
    }
    if (r.error().kind() == mls::MlsError::Kind::SessionNotFound) {
      BRENVIK_LOG(LogLevel::Warn, kSendLogTarget,
                  {"message", "Confirmed session missing from MLS storage, evicting cache"},
                  {"recipient", recipient});
      // Evicted before the readiness is read, so that the next send goes through the stored state
      // below instead of trying the vanished session again.
      sessions_.evict_confirmed(recipient);
      auto state = sessions_.session_readiness(recipient);
      // If the readiness cannot be read either, NoKeyPackage is reported in its place: the error
      // stays a SessionNotReady and the message can still wait instead of failing.
      return Err(
          ProtocolError::session_not_ready(state.ok() ? *state : SessionReadiness::NoKeyPackage));
    }
    return Err(
        ProtocolError::encryption_failed("encryption operation failed: " + r.error().message()));
  }

  BRENVIK_TRY(auto has, mls_call(mls_state_, [&](const mls::MlsManager& m) {
                return m.has_session(recipient);
              }));
  if (!has.ok()) return Err(ProtocolError::mls(has.error().message()));
  if (!*has) {
    // The table holds 1000 packages: the recipient's may be on storage only.
    load_peer_key_package(recipient);
    const ReceivedKeyPackage* kp = key_packages_.find(recipient);
    // The package is usable strictly before its expiry: at 5000 ms with an expiry of 5000 it is
    // already out, the same edge that start_session_for_send() uses.
    const bool usable = kp != nullptr && uint64_t(clock_.wall_unix_ms()) < kp->local_expires_at_ms;
    if (!usable) {
      // kp points into the package table and must not be read once the package is forgotten;
      // usable was worked out beforehand for that reason.
      if (kp != nullptr) forget_peer_key_package(recipient);
      // Noted only without a usable package. With one at hand a session can still be started, so
      // the caller just gets the readiness.
      notes_.note_session_missing(recipient, std::nullopt, false);
    }
    return Err(readiness_error());
  }
  // The session exists but is not in the confirmed cache, so the stored state decides. False means
  // it still waits for its confirmation, and nothing may be sealed in it yet.
  BRENVIK_TRY(bool confirmed, sessions_.clear_stale_session_state(recipient));
  if (!confirmed) return Err(readiness_error());
  BRENVIK_TRY(auto enc, mls_call(mls_state_, [&](const mls::MlsManager& m) {
                return m.session_encrypt(recipient, bytes, binding, position);
              }));
  if (!enc.ok()) return Err(ProtocolError::encryption_failed("encryption operation failed"));
  notes_.note_encryption_used(recipient, std::nullopt);
  return std::move(enc).value();
}

// Gives the envelope as raw bytes, without marker or base64. Unlike wrap_encrypted_message() it
// does not ask whether the peer reads envelopes, so the caller has to have settled that.
Result<Bytes, ProtocolError> SecureSessions::seal_envelope(const std::string& recipient,
                                                           ByteView plaintext, ByteView binding,
                                                           mls::SealPosition* position) {
  BRENVIK_TRY(EncryptedMessage m,
              encrypt_confirmed(recipient,
                                std::string_view(reinterpret_cast<const char*>(plaintext.data()),
                                                 plaintext.size()),
                                binding, position));
  auto bytes = encode_sealed_envelope(m);
  if (!bytes.ok()) return Err(ProtocolError::serialization(bytes.error().message()));
  return std::move(bytes).value();
}

// Turns a sealed message into outer text content: the marker, then a base64 envelope for a peer
// that reads it, otherwise JSON. too_large_to_seal() also runs it on a made-up message to measure
// the result, so it must not rely on the ciphertext being real.
Result<std::string, ProtocolError> SecureSessions::wrap_encrypted_message(
    const std::string& recipient, const EncryptedMessage& message) {
  if (config_.switches.sealed_envelope_enabled && key_packages_.envelope_capable(recipient)) {
    auto env = encode_sealed_envelope(message);
    if (!env.ok()) return Err(ProtocolError::serialization(env.error().message()));
    std::string out(kMlsEncMarker);
    out += base64_encode(*env);
    return out;
  }
  // The writer reserves room beyond the text, so the marker goes in front
  // without a second buffer.
  std::string json = encrypted_message_to_json(message);
  json.insert(0, kMlsEncMarker);
  return json;
}

// Works out the largest frame the message could become from lengths alone, without sealing, so a
// refusal uses up no key. nullopt means go ahead, which covers both a frame that fits and a size
// that could not be worked out.
std::optional<ProtocolError> SecureSessions::too_large_to_seal(const PrepareRequest& req,
                                                               std::string_view plaintext,
                                                               ByteView binding) {
  const std::optional<uint64_t> largest = transport_manager_.largest_frame_to(req.recipient);
  // Without a known limit there is nothing to compare with.
  if (!largest) return std::nullopt;
  const std::string text_bytes = std::to_string(plaintext.size());
  // Every form of a seal is longer than what it seals: no need to build one.
  if (plaintext.size() > *largest)
    return Carriage::too_large_error("sealed, its " + text_bytes + " bytes make a larger frame",
                                     *largest, req.recipient);
  // Only lengths go in, the binding's included, since it travels inside the sealed message.
  // BRENVIK_TRY returns from the lambda here, not from the method, so a failure lands in sized and
  // is handled below.
  auto sized = mls_call(
      mls_state_,
      [&](const mls::MlsManager& m) -> Result<std::pair<GroupId, size_t>, mls::MlsError> {
        BRENVIK_TRY(GroupId group, m.session_group(req.recipient));
        BRENVIK_TRY(size_t size,
                    m.session_message_size(req.recipient, plaintext.size(), binding.size()));
        return std::pair{std::move(group), size};
      });
  // Without an answer the seal goes ahead, and the carriage judges the
  // sealed frame itself.
  if (!sized.ok() || !sized->ok()) return std::nullopt;
  // A byte of 0xff is written as 255, so 1000 bytes of ciphertext come to 3000 digits before
  // separators; a real ciphertext of that length cannot need more.
  auto [group, size] = std::move(*sized).value();
  // The JSON record writes a ciphertext byte as up to three digits, and no
  // epoch or time is longer than the largest.
  const EncryptedMessage widest{std::move(group),
                                MlsMessageType::Application,
                                std::numeric_limits<uint64_t>::max(),
                                Bytes(size, 0xff),
                                local_user_id_,
                                std::numeric_limits<uint64_t>::max()};
  // The real seal is wrapped by the same function, so the form measured is the form this peer
  // would get. In the base64 form 3 bytes take 4 characters whatever their values, so only the
  // length counts there.
  auto content = wrap_encrypted_message(req.recipient, widest);
  if (!content.ok()) return std::nullopt;
  // The message around it as the carriage builds it, with what the request
  // may put in the clear, and its numbers at their longest (a copy a
  // neighbour relays counts its hops and spends its TTL).
  Message frame;
  frame.sender = local_user_id_;
  frame.recipient = req.recipient;
  frame.app_id = req.app_id.value_or(config_.app_id);
  frame.priority = req.priority;
  frame.ttl = std::numeric_limits<uint8_t>::max();
  frame.hop_count = std::numeric_limits<uint8_t>::max();
  // The smallest value is the longest in decimal: its sign and 19 digits make 20 characters, one
  // more than the largest.
  frame.timestamp = std::numeric_limits<int64_t>::min();
  frame.lamport_clock = std::numeric_limits<uint64_t>::max();
  frame.content_type = req.content_type;
  frame.content = std::move(content).value();
  frame.reply_to_msg = req.reply_to_msg;
  frame.forwarded_from = req.forwarded_from;
  frame.media_metadata = req.media_metadata;
  // When no rewritten message comes back, the frame is measured as built.
  const std::optional<Message> wire = transport_manager_.apply_wire_format(frame);
  auto encoded = encode_message_for_transport(wire ? *wire : frame);
  // A frame of exactly the limit passes. One that cannot be encoded here is let through as well.
  if (!encoded.ok() || encoded->size() <= *largest) return std::nullopt;
  // The size is an upper bound, hence "may" in the text: the actual seal could turn out smaller.
  return Carriage::too_large_error("sealed, its " + text_bytes + " bytes may make a frame of " +
                                       std::to_string(encoded->size()) + " bytes",
                                   *largest, req.recipient);
}

Result<std::string, ProtocolError> SecureSessions::encrypt_outgoing(const std::string& recipient,
                                                                    std::string_view plaintext,
                                                                    ByteView binding,
                                                                    mls::SealPosition* position) {
  // The encryption is noted where it happens, so that media chunks, which
  // take encrypt_confirmed alone, are noted as well.
  BRENVIK_TRY(EncryptedMessage m, encrypt_confirmed(recipient, plaintext, binding, position));
  return wrap_encrypted_message(recipient, m);
}

// Like encrypt_outgoing(), but first tries to start a session for a peer that is not in the
// confirmed cache. send_session_confirm() uses it too, and so does prepare_outgoing() when
// encryption is not required.
Result<std::string, ProtocolError> SecureSessions::encrypt_for_session(
    const std::string& recipient, std::string_view plaintext, ByteView binding,
    mls::SealPosition* position) {
  if (!mls_state_.has_manager()) {
    notes_.note_session_missing(recipient, std::nullopt, false);
    return Err(ProtocolError::mls_not_initialized());
  }
  if (!sessions_.is_confirmed(recipient)) {
    // With auto_establish_sessions on, a session created just now comes back as SessionNotReady
    // and ends the method here. With it off, the call succeeds and the stored confirmation below
    // decides.
    BRENVIK_TRY_VOID(start_session_for_send(recipient));
    BRENVIK_TRY(bool confirmed, sessions_.clear_stale_session_state(recipient));
    if (!confirmed) {
      BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
                  {"message", "Session exists but not confirmed, queuing message"},
                  {"recipient", recipient});
      BRENVIK_TRY(SessionReadiness state, sessions_.session_readiness(recipient));
      return Err(ProtocolError::session_not_ready(state));
    }
  }
  return encrypt_outgoing(recipient, plaintext, binding, position);
}

// Success does not mean that a session is ready, or even that there is one: it is also the answer
// for an existing unconfirmed session and for an expired package that was thrown away. Callers
// have to check the confirmation afterwards.
Result<void, ProtocolError> SecureSessions::start_session_for_send(const std::string& recipient) {
  BRENVIK_TRY(auto has, mls_call(mls_state_, [&](const mls::MlsManager& m) {
                return m.has_session(recipient);
              }));
  if (!has.ok()) return Err(ProtocolError::mls(has.error().message()));
  // An existing session is kept whether confirmed or not, so several sends in a row do not each
  // create one.
  if (*has) return {};
  // The table holds 1000 packages: the recipient's may be on storage only.
  load_peer_key_package(recipient);
  const ReceivedKeyPackage* kp = key_packages_.find(recipient);
  // A package a Welcome was built from opens no second one.
  if (kp != nullptr && key_packages_.spent(recipient, kp->key_package_data)) {
    forget_peer_key_package(recipient);
    // The pointer is stale once the package is forgotten; null also sends a spent package down the
    // same road as a missing one.
    kp = nullptr;
  }
  if (kp == nullptr) {
    notes_.note_session_missing(recipient, std::nullopt, false);
    BRENVIK_TRY(SessionReadiness state, sessions_.session_readiness(recipient));
    return Err(ProtocolError::session_not_ready(state));
  }
  // Copied because kp points into the package table, while the bytes are needed again for spend()
  // after calls that may change that table.
  const Bytes package = kp->key_package_data;
  if (uint64_t(clock_.wall_unix_ms()) >= kp->local_expires_at_ms) {
    BRENVIK_LOG(LogLevel::Warn, kSendLogTarget,
                {"message", "Received key package has expired, discarding"},
                {"recipient", recipient});
    forget_peer_key_package(recipient);
    return {};
  }
  // create_session() is given only the recipient, so the package has to be accepted before it.
  BRENVIK_TRY_VOID(accept_peer_key_package(recipient, package));
  BRENVIK_TRY(auto created, mls_call(mls_state_, [&](const mls::MlsManager& m) {
                return m.create_session(recipient);
              }));
  if (!created.ok()) return Err(ProtocolError::mls(created.error().message()));
  const WelcomeMessage welcome = std::move(created).value();
  notes_.note_session_started(recipient, welcome.group_id.str());
  policy_.mark_encryption_capable(recipient);
  // Spent only once the session exists, so a failed creation leaves the package for another try,
  // and before the Welcome goes out, so trouble in sending does not make the package look unused.
  key_package_records_.spend(recipient, package);
  // A failed write is only logged: the MLS session already exists, and the peer still needs its
  // Welcome.
  if (auto r = sessions_.mark_session_state(recipient, "session_created_local"); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kSendLogTarget,
                {"message", "Failed to persist pending session state"}, {"recipient", recipient},
                {"error", r.error().message()});
  // A false result is no error here: it only changes what is logged, and the method goes on.
  BRENVIK_TRY(bool sent, send_session_welcome(recipient, welcome));
  BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
              {"message", "Created MLS session and scheduled welcome lifecycle"},
              {"recipient", recipient}, {"group_id", welcome.group_id.str()},
              {"welcome_sent", sent});
  if (sent)
    BRENVIK_LOG(LogLevel::Debug, kSendLogTarget, {"message", "Welcome synchronously sent"},
                {"recipient", recipient}, {"group_id", welcome.group_id.str()},
                {"is_session", mls::is_session_group_id(welcome.group_id.str())});
  // The new session cannot carry the message until it is confirmed. Returning SessionNotReady
  // makes encrypt_for_session() stop, and prepare_outgoing() then queues the message.
  if (config_.encryption.auto_establish_sessions) {
    BRENVIK_TRY(SessionReadiness state, sessions_.session_readiness(recipient));
    return Err(ProtocolError::session_not_ready(state));
  }
  return {};
}

// Seals a fixed plaintext for the peer and hands it to the carriage. Nothing is returned and each
// failure ends in a log line at most, because the confirmation is an extra step and the Welcome's
// own retry remains.
void SecureSessions::send_session_confirm(const std::string& peer) {
  auto content = encrypt_for_session(peer, kSessionConfirmPlaintext);
  if (!content.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
                {"message",
                 "Skipped proactive session-confirm (encryption not ready); welcome retry remains"},
                {"peer", peer}, {"error", content.error().message()});
    return;
  }
  // The frame holds a pointer to this local, so it has to outlive carry(), and it is read only
  // after that call returns.
  OutgoingFrame::Report report;
  OutgoingFrame frame;
  frame.kind = OutgoingFrame::Kind::Sealed;
  frame.recipient = peer;
  frame.content = std::move(*content);
  frame.priority = MessagePriority::High;
  frame.report = &report;
  auto carried = carriage_.carry(std::move(frame));
  // carried.error() is read only in the cases that stand for a failure; a Carried end has no error
  // to read. With no default case, a compiler that checks enum switches can point out an End value
  // added later.
  switch (report.end) {
    case OutgoingFrame::Report::End::NotBuilt:
      BRENVIK_LOG(LogLevel::Warn, kSendLogTarget,
                  {"message", "Failed to build session-confirm message"}, {"peer", peer},
                  {"error", carried.error().message()});
      break;
    case OutgoingFrame::Report::End::Carried:
      BRENVIK_LOG(LogLevel::Info, kSendLogTarget,
                  {"message", "Sent proactive encrypted session-confirm to owner"}, {"peer", peer});
      break;
    case OutgoingFrame::Report::End::Refused:
      BRENVIK_LOG(LogLevel::Debug, kSendLogTarget,
                  {"message", "Proactive session-confirm deferred (will retry with welcome)"},
                  {"peer", peer}, {"error", carried.error().message()});
      break;
    case OutgoingFrame::Report::End::NotKept:
      BRENVIK_LOG(LogLevel::Warn, kSendLogTarget,
                  {"message",
                   "Proactive session-confirm not sent: no transport took it and the outbox's "
                   "room for the library's own frames is full (will retry with welcome)"},
                  {"peer", peer}, {"error", carried.error().message()});
      break;
    case OutgoingFrame::Report::End::NotSigned:  // a sealed frame is not signed
    case OutgoingFrame::Report::End::AlreadySeen:
    case OutgoingFrame::Report::End::Built:  // the end of a Message frame only
      break;
  }
}

}  // namespace brenvik
