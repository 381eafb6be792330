// Verdicts the host reports on whole messages it carried for the relay,
// gateway and Nostr transports: a confirmation settles a session Welcome;
// a failure parks a message the relay pushed or stored, tells the host of
// an unreachable recipient or connection request, and retries or parks a
// Welcome. A verdict that names nothing known changes nothing.
#include "protocol/send/send_verdicts.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/send/send_road.h"
#include "util/log.h"

namespace brenvik {

namespace {

// Picks the path through report_send_failed. A failure without a reason, or with a code that
// classify does not list, is Other.
enum class VerdictClass : uint8_t { RelayPush, Unreachable, Other };

struct Verdict {
  VerdictClass cls = VerdictClass::Other;
  // Independent of the class: "relay_pushed_stored" is RelayPush with true, "relay_stored" is
  // Unreachable with true.
  bool stored = false;
  // A view that owns no text, so a Verdict may be used only while the reason it was made from is
  // alive.
  std::optional<std::string_view> code;
};

// Compares the normalised code, not the raw reason. An unlisted code still travels in the result,
// so that a Welcome retry can record it.
Verdict classify(const std::optional<std::string>& reason) {
  if (!reason) return {};
  const std::string_view code = failure_reason_code(*reason);
  if (code == "relay_pushed") return {VerdictClass::RelayPush, false, code};
  if (code == "relay_pushed_stored") return {VerdictClass::RelayPush, true, code};
  if (code == "relay_stored") return {VerdictClass::Unreachable, true, code};
  if (code == "recipient_unreachable") return {VerdictClass::Unreachable, false, code};
  return {VerdictClass::Other, false, code};
}

// Limits the log line only: of a 1000-character reason the first 256 are logged, while classify
// reads the whole text.
constexpr size_t kLoggedReasonChars = 256;

}  // namespace

// "relay_stored" does count against the transport, as it classes as Unreachable and not as
// RelayPush.
bool failure_counts_against_transport(const std::optional<std::string>& reason) {
  return classify(reason).cls != VerdictClass::RelayPush;
}

// Tries the cases in order: relay push, connection request, Welcome, any other message. A
// connection request that is stale, or that failed for a reason other than an unreachable peer,
// falls through to the later cases. An unknown id ends in plain success.
Result<void, ProtocolError> SendRoad::report_send_failed(const std::string& id_text,
                                                         const std::optional<std::string>& reason,
                                                         std::optional<TransportType> transport) {
  if (reason)
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Platform reported a send failure"},
                {"message_id", id_text},
                {"transport_error", std::string_view(*reason).substr(0, kLoggedReasonChars)});
  const Verdict v = classify(reason);
  // Read once, so the request's age and the recorded failure use the same instant.
  const MonoTime now = clock_.monotonic();
  // Records nothing when the host named no transport, as there is none to charge.
  auto record_failure = [&](const std::string& peer) {
    if (transport) transport_manager_.record_peer_failure(peer, *transport, false, false, now);
  };
  // A parse failure is not returned at once: the Welcome lookup goes by the raw text and can still
  // match. The other paths test `id.ok()` before they use it.
  auto id = parse_message_id(id_text);

  // The relay took a message for an offline recipient: park it.
  if (v.cls == VerdictClass::RelayPush) {
    if (!id.ok()) return {};
    if (delivery_.is_parked_dm(*id)) {
      const OutboxEntry* e = delivery_.entry(*id);
      if (e == nullptr) return {};
      // Copied because the calls below could change or remove the entry behind `e`.
      const std::string recipient = e->message.recipient;
      // The mark is stored with the entry, so it survives a restart.
      delivery_.mark_relay_pushed(*id);
      record_failure(recipient);
      sessions_.backoff_unreachable_probe(recipient);
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message", "Relay pushed a DM to an offline recipient; parking it"},
                  {"message_id", id_text}, {"stored", v.stored});
      // Comes last, when the entry already has its relay mark. This branch emits no
      // MessageUndeliverable itself.
      carriage_.recipient_unreachable(*id, v.stored);
    } else {
      (void)sessions_.note_superseded_probe_failure(*id, transport);
    }
    return {};
  }

  // A connection request the host must hear about while it is fresh.
  if (id.ok()) {
    if (std::optional<Nanos> age = delivery_.connection_request_age(*id, now)) {
      // Strictly older, so a request exactly at the lifetime still counts as fresh and is
      // reported.
      const bool stale = *age > std::chrono::seconds(Outbox::kConnectionRequestLifetimeSecs);
      if (stale) {
        (void)delivery_.take_connection_request(*id, now);
      } else if (v.cls == VerdictClass::Unreachable) {
        // Taking the request out also yields its recipient, and keeps a repeated verdict from
        // raising the event again.
        const std::optional<std::string> recipient = delivery_.take_connection_request(*id, now);
        BRENVIK_LOG(LogLevel::Warn, kProtocolLogTarget,
                    {"message", "Connection request undeliverable: recipient unreachable"},
                    {"recipient", recipient.value_or("")}, {"message_id", id_text});
        events_.emit(event::ConnectionRequestUndeliverable{recipient.value_or(""), id_text,
                                                           "recipient_unreachable"});
        return {};
      }
    }
  }

  // A session Welcome.
  if (std::optional<std::string> peer = sessions_.welcome_lifecycle_for_peer(id_text)) {
    if (v.cls == VerdictClass::Unreachable) {
      record_failure(*peer);
      const WelcomeLifecycleRecord* rec = sessions_.lifecycle(*peer);
      // The failure is already recorded against the transport here; only the second parking is
      // skipped. A Failed Welcome whose verdict is not `stored` still goes on to be parked.
      if (v.stored && rec != nullptr && rec->state == WelcomeLifecycleState::Failed) {
        BRENVIK_LOG(LogLevel::Debug, kProtocolLogTarget,
                    {"message",
                     "Held verdict for a Welcome this send already failed; not failing it twice"},
                    {"peer_id", *peer}, {"message_id", id_text});
        return {};
      }
      BRENVIK_TRY_VOID(
          sessions_.park_welcome_unreachable(*peer, std::string("recipient_unreachable")));
      return {};
    }
    const bool no_carrier = transport_manager_.available_transports().empty();
    // Only class Other gets this far, since RelayPush and Unreachable have returned. The reason
    // code is fixed, and the host's own code goes along as text, or as nothing when no reason was
    // given.
    BRENVIK_TRY_VOID(sessions_.schedule_welcome_retry(
        *peer, FailureReasonCode::TransportUnavailable,
        v.code ? std::optional<std::string>(*v.code) : std::nullopt, no_carrier,
        "transport_failed"));
    return {};
  }

  // Any other message: only an unreachable recipient acts.
  if (v.cls != VerdictClass::Unreachable || !id.ok()) return {};
  // Finds chunk messages as well as outbox entries; `holds` below tells the two apart.
  const OutboxEntry* entry = delivery_.entry_or_chunk(*id);
  if (entry == nullptr) {
    if (!sessions_.note_superseded_probe_failure(*id, transport))
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message", "Unreachable verdict for message without outbox entry, dropping"},
                  {"message_id", id_text});
    return {};
  }
  const bool user_entry = delivery_.holds(*id);
  const std::string recipient = entry->message.recipient;
  // A DM reported first as "relay_pushed" and then as "recipient_unreachable" has the mark from
  // the first verdict, so the second parks it again without an event.
  const bool was_pushed = user_entry && entry->relay_pushed;
  record_failure(recipient);
  // Looked up before the carriage acts on the message, as the binding might not outlast that.
  std::optional<std::string> file_id = media_.bound_file(*id);
  sessions_.backoff_unreachable_probe(recipient);
  if (was_pushed) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message",
                 "Recipient unreachable for a relay-pushed DM: re-parking without notifying the "
                 "app"},
                {"message_id", id_text});
  } else {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Recipient unreachable for in-flight message (non-terminal)"},
                {"message_id", id_text}, {"file_id", file_id.value_or("")}, {"parked", user_entry});
    events_.emit(event::MessageUndeliverable{id_text, recipient, "recipient_unreachable", file_id});
  }
  carriage_.recipient_unreachable(*id, v.stored);
  return {};
}

// Acts on Welcomes alone; any other id is a success that changes nothing. The tests on the state
// come before the first change, so an ignored confirmation leaves the retry and the lifecycle as
// they were.
Result<void, ProtocolError> SendRoad::confirm_sent(const std::string& id_text) {
  std::optional<std::string> peer = sessions_.welcome_lifecycle_for_peer(id_text);
  if (!peer) return {};
  const WelcomeLifecycleRecord* rec = sessions_.lifecycle(*peer);
  if (rec == nullptr) return Err(ProtocolError::internal("Missing welcome lifecycle for " + *peer));
  using S = WelcomeLifecycleState;
  // A repeated confirmation stops here, so the success event and the probe are not sent twice.
  if (rec->state == S::Sent || rec->state == S::Expired) return {};
  // A Welcome that Failed for any other reason goes on and can still become Sent.
  if (rec->state == S::Failed && rec->last_reason_code == FailureReasonCode::PeerUnreachable)
    return {};
  // One parking as unreachable is enough to ignore the confirmation; with a count of 0 the Welcome
  // moves on to Sent.
  if (rec->state == S::SendAttempted && rec->unreachable_parks > 0) return {};
  (void)sessions_.clear_welcome_retry(*peer);
  // A refused transition returns its error here, before the event and the probe.
  BRENVIK_TRY_VOID(sessions_.transition_welcome_lifecycle(*peer, S::Sent, "transport_confirmed"));
  // Looked up afresh because the transition may have changed the record. If it is gone, the event
  // is skipped but the probe still goes out.
  if (const WelcomeLifecycleRecord* now = sessions_.lifecycle(*peer))
    events_.emit(event::WelcomeSendSucceeded{*peer, display_message_id(now->welcome_message.id),
                                             now->group_id, now->attempt});
  sessions_.send_confirmation_probe(*peer, "transport_confirmed");
  return {};
}

}  // namespace brenvik
