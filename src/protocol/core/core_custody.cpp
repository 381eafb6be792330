// Where the core meets its custodian: the drop point of the fan-out, the
// receipt owed to a depositor, held frames queued toward a neighbour that
// came into reach, the fan-out's verdicts on those, receipts from our own
// custodians, and the erase.
#include "protocol/core/core_impl.h"
#include "protocol/custody/custody_record.h"
#include "protocol/forwarding/transport_relay_links.h"
#include "util/log.h"

namespace brenvik {

namespace {
constexpr std::string_view kTarget = Custodian::kLogTarget;

// Adds without wrapping. Overflow needs two operands of the same sign, so the sign of `b` alone
// tells which end was passed: INT64_MAX + 1 stays INT64_MAX, and INT64_MIN + -1 stays INT64_MIN.
int64_t sat_add_i64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
}  // namespace

// Offers a frame to the custodian and answers with a receipt when the deposit names a depositor.
// The environment is built for this one call, and its callbacks let the custodian ask about the
// peer and the battery only if it needs to.
void CoreImpl::deposit_custody_frame(QueuedFrame frame) {
  CustodyDepositEnv env;
  env.now_ms = clock_.wall_unix_ms();
  env.is_known = [this](const std::string& peer) { return sessions_.is_confirmed(peer); };
  env.battery_allows = [this] { return battery_allows_relay(); };
  // Copied before the message is moved into the deposit; reading it from `frame` afterwards would
  // read a moved-from message.
  const MessageId id = frame.message.id;
  std::optional<std::string> depositor =
      custody_.deposit(CustodyDeposit{std::move(frame.message), std::move(frame.source_peer),
                                      std::move(frame.custody_request)},
                       env);
  // An empty result means that no receipt is owed, and nothing is sent or counted.
  if (depositor) send_custody_receipt(*depositor, id);
}

// Every way out counts the receipt once, as sent or as not sent. Failures are logged or counted
// but not returned, because the deposit stands whether or not the receipt gets through.
void CoreImpl::send_custody_receipt(const std::string& depositor, const MessageId& held) {
  CustodyCounters& c = custody_.store().counters();
  // Only a depositor that advertises the custody entry understands one.
  if (!key_packages_.data_capable(depositor, 7)) {
    BRENVIK_LOG(LogLevel::Debug, kTarget,
                {"message", "Receipt withheld: the depositor does not advertise the custody entry"},
                {"depositor", depositor});
    CustodyCounters::bump(c.receipts_not_sent);
    return;
  }
  // A receipt is signed; without an identity there is nothing to sign with.
  if (!mls_state_.has_manager()) {
    CustodyCounters::bump(c.receipts_not_sent);
    return;
  }
  // Sent once over the link the frame came by; never queued or retried.
  OutgoingFrame::Report report;
  // The frame carries a pointer to the local `report`, which the carriage fills in. It is read
  // below, after `carry` has returned, to learn at which step the frame ended.
  OutgoingFrame frame;
  frame.kind = OutgoingFrame::Kind::Receipt;
  frame.recipient = depositor;
  frame.content = custody_receipt_content(held, custody_.config().hold_ms);
  frame.report = &report;
  auto sent = carriage_.carry(std::move(frame));
  // The error is read only in the failing ends and the transport only in Carried, since each
  // exists just there. A `break` leads to the not-sent count below the switch, while Carried
  // returns before it.
  switch (report.end) {
    case OutgoingFrame::Report::End::Carried:
      BRENVIK_LOG(LogLevel::Debug, kTarget, {"message", "Sent a custody receipt"},
                  {"depositor", depositor}, {"held", display_message_id(held)},
                  {"transport", transport_type_display_name(*report.transport)});
      CustodyCounters::bump(c.receipts_sent);
      return;
    case OutgoingFrame::Report::End::NotBuilt:
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Could not build a custody receipt"},
                  {"depositor", depositor}, {"error", sent.error().message()});
      break;
    case OutgoingFrame::Report::End::NotSigned:
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Could not sign a custody receipt"},
                  {"depositor", depositor}, {"error", sent.error().message()});
      break;
    case OutgoingFrame::Report::End::Refused:
    case OutgoingFrame::Report::End::AlreadySeen:
      BRENVIK_LOG(LogLevel::Debug, kTarget,
                  {"message", "Dropped a custody receipt: the arrival link is gone"},
                  {"depositor", depositor}, {"held", display_message_id(held)},
                  {"error", sent.error().message()});
      break;
    case OutgoingFrame::Report::End::Built:    // the end of a Message frame only
    case OutgoingFrame::Report::End::NotKept:  // the end of a Sealed frame only
      break;
  }
  CustodyCounters::bump(c.receipts_not_sent);
}

// Queues held frames for one neighbour in reach. The checks on custody, relay settings, reach and
// battery come before any hold is looked at, and failing one leaves all holds as they were.
void CoreImpl::redeliver_custody_to(const std::string& peer) {
  if (!custody_.enabled() || custody_.store().size() == 0) return;
  if (!config_.relay.enabled || config_.relay.priority == RelayPriority::Low) return;
  std::vector<NeighborEntry> neighbors = transport_manager_.connected_neighbors();
  if (std::none_of(neighbors.begin(), neighbors.end(),
                   [&](const NeighborEntry& n) { return n.peer.peer_id == peer; }))
    return;
  if (!battery_allows_relay()) return;
  // One reading serves the whole round, so each frame is judged and queued against the same
  // moment.
  const MonoTime now = clock_.monotonic();
  const ForwardingContext ctx{config_.mesh_relay, config_.relay, relay_battery(), local_user_id_,
                              mesh_.budget()};
  for (const MessageId& id : custody_.redelivery_candidates(peer)) {
    const CustodyHold* hold = custody_.store().find(id);
    // The candidate list holds ids, not holds, so each is looked up again and one that is gone is
    // passed over.
    if (hold == nullptr) continue;
    if (!mesh_.budget().neighbor_is_eligible(peer, now)) continue;
    // A refused enqueue ends the round, unlike the skips above. The frames not reached are not
    // marked, so they remain plain holds.
    if (!forwarder_.enqueue_redelivery(hold->message, peer, now, ctx)) break;
    // Marked only once the queue has taken the frame. Marking first would leave a refused frame in
    // flight with no fan-out verdict to end it.
    custody_.mark_in_flight(id, peer);
    BRENVIK_LOG(LogLevel::Debug, kTarget, {"message", "Queued a held frame toward a neighbor"},
                {"message_id", display_message_id(id)}, {"neighbor", peer},
                {"cause", "custody_redelivery"});
  }
}

// Closes what redeliver_custody_to opened with mark_in_flight: each id the fan-out reports goes to
// the custodian call for its outcome. Delivery to the recipient and passing to another hop are
// kept apart, as are a failed hand-off and a release.
void CoreImpl::settle_custody_redeliveries(const FanOutResult& r) {
  for (const MessageId& id : r.custody_delivered) custody_.handed_to_recipient(id);
  for (const MessageId& id : r.custody_handed_on) custody_.handed_on(id);
  for (const MessageId& id : r.custody_failed) custody_.hand_off_failed(id);
  for (const MessageId& id : r.custody_released) custody_.release(id);
}

// A receipt counts only if it parses, its id is a UUID and the outbox still holds that message;
// otherwise it is counted as refused and changes nothing else.
void CoreImpl::handle_custody_receipt(const std::string& custodian, std::string_view json,
                                      int64_t timestamp_ms) {
  CustodyCounters& c = custody_.store().counters();
  auto receipt = read_custody_receipt(json);
  if (!receipt.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kTarget, {"message", "Refused a malformed custody receipt"},
                {"custodian", custodian}, {"error", log_name(receipt.error())});
    CustodyCounters::bump(c.receipts_refused);
    return;
  }
  auto id = parse_uuid_text(receipt.value().id);
  if (!id.ok()) {
    CustodyCounters::bump(c.receipts_refused);
    return;
  }
  // Ties the receipt to a message of ours that is still waiting, so a peer cannot make us keep
  // records for ids we never sent or have already settled.
  if (!delivery_.holds(id.value())) {
    BRENVIK_LOG(LogLevel::Debug, kTarget,
                {"message", "Custody receipt names nothing in the outbox"},
                {"custodian", custodian}, {"message_id", receipt.value().id});
    CustodyCounters::bump(c.receipts_refused);
    return;
  }
  // The earlier of our clock and the receipt's stamp: a receipt stamped in
  // the future cannot extend its own reach, and no custodian is trusted to
  // hold a message longer than the outbox keeps it.
  const uint64_t hold = std::min(receipt.value().hold_ms, config_.retry.outbox_max_lifetime_ms);
  // With our clock at 1,000,000 and a stamp of 1,600,000 the start is 1,000,000; with a stamp of
  // 900,000 it is 900,000, so a late receipt has already used up part of its hold.
  const int64_t start = std::min(clock_.wall_unix_ms(), timestamp_ms);
  // The saturating sum matters because the stamp and the hold come from the peer: a wrapped sum
  // would turn a distant deadline into a negative one. The hold is capped first, so a claim of
  // 600,000 under a lifetime of 300,000 enters as 300,000.
  const int64_t deadline = sat_add_i64(start, custody_hold_limit(hold));
  delivery_.record_custody_receipt(id.value(), custodian, deadline);
  BRENVIK_LOG(LogLevel::Debug, kTarget, {"message", "Recorded a custody receipt"},
              {"custodian", custodian}, {"message_id", receipt.value().id}, {"hold_ms", hold});
  CustodyCounters::bump(c.receipts_recorded);
}

// Queued redeliveries and recorded receipts go before the store, so no queued frame outlives the
// hold it came from. If the store's erase fails, the first two are already gone and the error is
// returned as an internal one.
Result<void, ProtocolError> CoreImpl::erase_custody() {
  forwarder_.drop_redeliveries();
  delivery_.clear_custody_receipts();
  auto r = custody_.erase();
  if (!r.ok()) return Err(ProtocolError::internal(std::move(r).error()));
  return {};
}

}  // namespace brenvik
