/*
 * Carries other devices' frames onward through a delayed queue. consider() decides whether an
 * incoming frame is taken, queues a copy with its hop budget reduced, and picks an instant at
 * which it falls due. fan_out(), called on each tick, sends the due frames to chosen neighbours
 * and puts back those that nobody took. enqueue_redelivery() adds held frames bound for one
 * neighbour to the same queue. The seen window keeps a frame from being carried twice, so a frame
 * dropped before it was sent has its id removed there, which lets a later copy be taken.
 */
#include "protocol/forwarding/mesh_forwarder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "protocol/mesh/mesh_relay_budget.h"
#include "protocol/mesh/relay_role.h"
#include "protocol/records/delivery_ack.h"
#include "transport/transport.h"
#include "util/hash.h"
#include "util/log.h"

namespace brenvik {

namespace {

// A configuration duration in whole milliseconds, saturating.
uint64_t whole_millis(const ConfigDuration& d) {
  // Checked before multiplying, since the product would wrap. Part milliseconds are cut off: 2 s
  // and 1,999,999 ns give 2001.
  if (d.secs > UINT64_MAX / 1000) return UINT64_MAX;
  const uint64_t ms = d.secs * 1000;
  const uint64_t part = d.nanos / 1'000'000;
  return ms > UINT64_MAX - part ? UINT64_MAX : ms + part;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The scale acts twice: a low one lengthens the wait in relay_delay_ms and shrinks the number of
// neighbours served in fan_out.
float battery_scale(const ForwardingContext& ctx) {
  const uint8_t floor =
      relay_battery_floor(ctx.relay.priority, ctx.battery.charging, ctx.relay.min_battery_percent);
  return relay_battery_scale(ctx.battery, ctx.relay.priority, floor, ctx.mesh.bias_min_scale);
}

// Takes one token from a bucket, never going below empty.
void spend(TokenBucket& bucket) {
  bucket.tokens = std::max(bucket.tokens - 1.0f, 0.0f);
}

// The last four verdicts give an empty text because consider() returns them without going through
// its refuse helper.
std::string_view refusal_of(ForwardVerdict v) {
  switch (v) {
    case ForwardVerdict::NarrowedByDuplicate:
      return log_name(RelayRefusal::NarrowedByDuplicate);
    case ForwardVerdict::PeerRateLimited:
      return log_name(RelayRefusal::PeerRateLimited);
    case ForwardVerdict::HopLimitReached:
      return log_name(RelayRefusal::HopLimitReached);
    case ForwardVerdict::QueueFull:
      return log_name(RelayRefusal::QueueFull);
    case ForwardVerdict::Queued:
    case ForwardVerdict::AlreadySeen:
    case ForwardVerdict::RelayDisabled:
    case ForwardVerdict::BatteryLow:
      break;
  }
  return {};
}

}  // namespace

bool battery_allows_relay(const BatteryReading& battery, const RelayConfig& relay) {
  // An unknown battery level does not stop relaying, and a level exactly at the floor still
  // passes.
  if (!battery.known) return true;
  return battery.level >=
         relay_battery_floor(relay.priority, battery.charging, relay.min_battery_percent);
}

// The byte after each part keeps the boundaries in the hash: {"ab", "c"} and {"a", "bc"} would
// otherwise give the same buffer. 0xFF does not occur in UTF-8 text.
uint64_t relay_hash(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size() + 1;
  std::string buffer;
  buffer.reserve(size);
  for (std::string_view p : parts) {
    buffer.append(p);
    buffer.push_back('\xFF');
  }
  return siphash13(as_bytes(std::string_view(buffer)));
}

// The delay is jitter_min plus a battery handicap plus a hashed share of the spread. With jitter
// 10 to 50 ms, a dense threshold of 8 and 20 neighbours, widen is 20 / 8 + 1 = 3 and the spread 40
// * 3 = 120. A scale of 0.75 with a maximum handicap of 200 ms adds 50, so the result lies between
// 60 and 179 ms.
uint64_t relay_delay_ms(const MeshRelayConfig& mesh, float battery_scale, size_t degree,
                        std::string_view frame_id, std::string_view local_user_id) {
  const float lack = std::clamp(1.0f - battery_scale, 0.0f, 1.0f);
  const uint64_t handicap = uint64_t(double(lack) * double(whole_millis(mesh.bias_max_handicap)));
  const uint64_t jmin = whole_millis(mesh.jitter_min);
  const uint64_t jmax = whole_millis(mesh.jitter_max);
  const uint64_t range = jmax > jmin ? jmax - jmin : 0;
  const uint64_t widen =
      uint64_t(degree) / std::max<uint64_t>(mesh.dense_neighbor_threshold, 1) + 1;
  uint64_t spread = 0;
  if (__builtin_mul_overflow(range, widen, &spread)) spread = UINT64_MAX;
  // Equal or reversed jitter bounds give a spread of 0, which cannot be a divisor; 1 makes the
  // remainder 0, so no jitter is added.
  spread = std::max<uint64_t>(spread, 1);
  // Both ids go in so that neighbours hearing the same frame tend to draw different delays instead
  // of sending at once.
  const uint64_t h = relay_hash({frame_id, local_user_id});
  return saturating_add(saturating_add(jmin, handicap), h % spread);
}

// The pointer leads into queue_ and must not be kept across an erase or a fan_out pass.
QueuedFrame* MeshForwarder::queued_copy(const MessageId& frame_id) {
  for (QueuedFrame& f : queue_)
    if (f.message.id == frame_id) return &f;
  return nullptr;
}

// Frees one slot by evicting a frame of strictly lower priority. If the queue holds only frames of
// equal or higher priority, nothing is touched and the result is false.
bool MeshForwarder::make_room(MessagePriority priority, MonoTime now, MeshRelayBudget& budget) {
  // A frame that is not yet due is the cheapest to lose; among equals the
  // lowest priority goes, the earliest queued on ties.
  auto pick = [&](bool not_yet_due_only) {
    auto victim = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->message.priority >= priority) continue;
      if (not_yet_due_only && !(it->due_at > now)) continue;
      // The strict comparison keeps the earlier of two equal candidates.
      if (victim == queue_.end() || it->message.priority < victim->message.priority) victim = it;
    }
    return victim;
  };
  auto victim = pick(true);
  if (victim == queue_.end()) victim = pick(false);
  if (victim == queue_.end()) return false;
  // A held frame on its way to a neighbour goes back to custody.
  if (victim->redelivery_target)
    (victim->hand_off_failed ? failed_redeliveries_ : released_redeliveries_)
        .push_back(victim->message.id);
  // Forgetting the id lets a later copy of the evicted frame be taken again. This has to come
  // before the erase, which ends the life of the victim.
  budget.seen_window().remove(display_message_id(victim->message.id));
  queue_.erase(victim);
  MeshRelayStats::bump(queue_evictions_);
  return true;
}

namespace {

// std::hash values hold only within one run of the program, so this number must not be stored or
// sent. Two peers may share a value after the cut to 32 bits.
uint32_t peer_hash(const std::string& peer) {
  return uint32_t(std::hash<std::string>{}(peer));
}

}  // namespace

size_t MeshForwarder::IdHash::operator()(const MessageId& id) const noexcept {
  // Frame ids are random: their first bytes are hash enough.
  size_t h;
  std::memcpy(&h, id.bytes.data(), sizeof(h));
  return h;
}

// A resend comes from the same neighbour with the same hop count as the copy taken before. A frame
// taken from a peer at hop 2 is recorded as 3; hop 2 from that peer matches again, while hop 4
// from it, or hop 2 from a peer with another hash, does not.
bool MeshForwarder::is_upstream_resend(const Message& m) const {
  if (!m.transport_peer_id) return false;
  auto it = taken_.find(m.id);
  return it != taken_.end() && it->second.hop_plus_one == uint16_t(m.hop_count) + 1 &&
         it->second.peer_hash == peer_hash(*m.transport_peer_id);
}

// taken_ holds the latest record per id and taken_order_ the order in which to expire them. If a
// frame is taken at t1 and again at t5, both instants are in the order list; when the t1 entry
// goes, taken_at is t5, so the record survives until the t5 entry goes too.
void MeshForwarder::note_taken(const Message& m, MonoTime now) {
  if (!m.transport_peer_id) return;
  while (taken_order_.size() >= kTakenKept) {
    const auto& [id, at] = taken_order_.front();
    // A frame taken again since has a later record, which stays.
    if (auto it = taken_.find(id); it != taken_.end() && it->second.taken_at == at)
      taken_.erase(it);
    // id and at refer into the front entry, so it can be removed only after the lookup.
    taken_order_.pop_front();
  }
  auto [it, fresh] = taken_.insert_or_assign(
      m.id, TakenFrom{peer_hash(*m.transport_peer_id), uint16_t(uint16_t(m.hop_count) + 1), now});
  // One order entry per (id, instant): the record is erased with the entry
  // of its own instant.
  if (fresh || taken_order_.empty() || taken_order_.back() != std::pair{m.id, now})
    taken_order_.emplace_back(m.id, now);
}

ForwardVerdict MeshForwarder::consider(const Message& m, MonoTime now, const ForwardingContext& ctx,
                                       RelayLinks& links) {
  const std::string id = display_message_id(m.id);
  SeenWindow& seen = ctx.budget.seen_window();
  // Only a lookup: the id is entered after the last possible refusal. A frame turned away for
  // battery, rate or queue space can therefore still be taken when another copy arrives.
  const bool seen_before = seen.contains(id, now);
  QueuedFrame* copy = seen_before ? queued_copy(m.id) : nullptr;

  // 1. Seen, and its copy has already left: silently dropped, unless it is
  // the sender's resend, which is carried like a new frame.
  if (seen_before && copy == nullptr && !is_upstream_resend(m)) {
    MeshRelayStats::bump(stats_.dropped_seen);
    return ForwardVerdict::AlreadySeen;
  }
  // 2-3. The device's own settings.
  if (!ctx.relay.enabled || ctx.relay.priority == RelayPriority::Low) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Not forwarding: relaying is disabled on this device"},
                {"message_id", id});
    return ForwardVerdict::RelayDisabled;
  }
  if (!battery_allows_relay(ctx.battery, ctx.relay)) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Not forwarding: battery is below the level for carrying traffic"},
                {"message_id", id});
    return ForwardVerdict::BatteryLow;
  }
  // 4. The neighbourhood.
  const size_t degree = links.connected_neighbors().size();
  const std::optional<std::string>& peer = m.transport_peer_id;

  // Only logs and passes the verdict through; a refusal that has a counter bumps it before calling
  // this.
  auto refuse = [&](ForwardVerdict v) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Not forwarding"}, {"message_id", id},
                {"reason", refusal_of(v)});
    return v;
  };

  // 5. A copy is still queued: the sending neighbour holds it already.
  if (copy != nullptr) {
    // source_peer is left out of the list because fan_out skips it separately.
    if (peer && copy->source_peer != peer &&
        std::find(copy->holders.begin(), copy->holders.end(), *peer) == copy->holders.end())
      copy->holders.push_back(*peer);
    return refuse(ForwardVerdict::NarrowedByDuplicate);
  }
  // 6. One neighbour may not flood the relay.
  // An acknowledgement (empty, with "ack_for") comes in on its own intake.
  const MeshRelayBudget::Intake intake = DeliveryAck::is_ack(m) && m.content.empty()
                                             ? MeshRelayBudget::Intake::kAck
                                             : MeshRelayBudget::Intake::kFrame;
  // Duplicates have already returned above, so they do not reach this check. A frame without a
  // transport peer is not limited here.
  if (peer && !ctx.budget.neighbor_is_eligible(*peer, now, intake)) {
    MeshRelayStats::bump(stats_.rate_limited);
    return refuse(ForwardVerdict::PeerRateLimited);
  }
  // 7. A custody request travels beside the frame, not in it.
  std::optional<std::string> custody_request;
  if (auto c = m.metadata.find("__custody"); c != m.metadata.end()) custody_request = c->second;
  // 8-9. The hop budget: never taken on trust, always cut to the cap.
  if (m.hop_count > kMaxHopCount) {
    MeshRelayStats::bump(stats_.hop_limit_reached);
    return refuse(ForwardVerdict::HopLimitReached);
  }
  // The cap depends on how crowded the neighbourhood is. With a threshold of 8, a dense cap of 3
  // and 10 neighbours, a frame arriving with ttl 6 is cut to 3 and leaves with 2. A ttl of 1 is
  // refused, since its copy would leave with 0.
  const uint64_t dense = ctx.mesh.dense_neighbor_threshold;
  const uint8_t cap = degree >= dense ? ctx.mesh.dense_max_ttl : ctx.mesh.max_ttl;
  if (cap < m.ttl) MeshRelayStats::bump(stats_.ttl_capped);
  const uint8_t ttl = std::min(cap, m.ttl);
  if (ttl <= 1) {
    MeshRelayStats::bump(stats_.hop_limit_reached);
    return refuse(ForwardVerdict::HopLimitReached);
  }
  // 10. The copy that leaves.
  QueuedFrame frame;
  frame.message = m;
  frame.message.ttl = uint8_t(ttl - 1);
  frame.message.hop_count = uint8_t(m.hop_count + 1);
  frame.message.metadata.erase("__custody");
  // The peer id describes the link the frame came in on, so it must not travel on; source_peer
  // keeps it for the choice of targets.
  frame.message.transport_peer_id.reset();
  // 11. Room on the queue.
  if (queue_.size() >= ctx.mesh.queue_capacity &&
      !make_room(frame.message.priority, now, ctx.budget)) {
    MeshRelayStats::bump(stats_.queue_full);
    return refuse(ForwardVerdict::QueueFull);
  }
  // 12-14. Remember it, delay it, queue it.
  (void)seen.check_and_insert(id, now);
  // Recorded only for frames that are really queued, so that is_upstream_resend compares against a
  // copy this device took.
  note_taken(m, now);
  const uint64_t delay =
      relay_delay_ms(ctx.mesh, battery_scale(ctx), degree, id, ctx.local_user_id);
  frame.due_at = now + std::chrono::milliseconds(int64_t(std::min<uint64_t>(delay, INT64_MAX)));
  frame.source_peer = peer;
  frame.custody_request = std::move(custody_request);
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Queued frame for forwarding"},
              {"message_id", id}, {"recipient", m.recipient}, {"degree", uint64_t(degree)});
  queue_.push_back(std::move(frame));
  MeshRelayStats::bump(stats_.queued);
  return ForwardVerdict::Queued;
}

FanOutResult MeshForwarder::fan_out(MonoTime now, const ForwardingContext& ctx, RelayLinks& links) {
  FanOutResult result;
  // Handed over before the empty-queue return, so frames evicted by make_room are reported even if
  // nothing is left to send. The clear gives the moved-from list a definite state.
  result.custody_released = std::move(released_redeliveries_);
  released_redeliveries_.clear();
  result.custody_failed = std::move(failed_redeliveries_);
  failed_redeliveries_.clear();
  if (queue_.empty()) return result;
  SeenWindow& seen = ctx.budget.seen_window();
  seen.prune_expired(now);

  // 1. Sort the queue into what waits, what is overdue and what goes now.
  //    The frames stay where they are (in `pass_`, the queue's storage for
  //    this pass); those that wait go back onto the queue first, in order,
  //    and the due ones are sent from where they lie.
  pass_.swap(queue_);
  // Empties pass_ on every way out. Frames left there would be swapped back into queue_ on the
  // next pass, among them hollow ones already moved from.
  struct ClearOnExit {
    std::deque<QueuedFrame>& d;
    ~ClearOnExit() { d.clear(); }
  } clear_pass{pass_};
  // These pointers stay valid because pass_ is neither grown nor shrunk until the function
  // returns.
  std::vector<QueuedFrame*> due;
  for (QueuedFrame& f : pass_) {
    if (f.due_at > now) {
      queue_.push_back(std::move(f));
    } else if (now - f.due_at > std::chrono::milliseconds(kOverdueMs)) {
      // A held frame is reported back rather than listed as overdue; hand_off_failed separates one
      // whose sending was tried and failed from one that was not tried.
      if (f.redelivery_target) {
        (f.hand_off_failed ? result.custody_failed : result.custody_released)
            .push_back(f.message.id);
        continue;
      }
      seen.remove(display_message_id(f.message.id));
      MeshRelayStats::bump(stats_.stale_dropped);
      result.overdue.push_back(std::move(f));
    } else if (ctx.budget.relay_budget_available(now)) {
      // No token is taken at this point, so more frames may be collected than the budget can
      // serve; the send loop asks again.
      due.push_back(&f);
    } else {
      MeshRelayStats::bump(stats_.fanout_deferred);
      queue_.push_back(std::move(f));
    }
  }
  if (due.empty()) return result;

  // 3. The neighbours, read once for the whole pass.
  const std::vector<NeighborEntry> neighbors = links.connected_neighbors();
  const float scale = battery_scale(ctx);
  // At least one neighbour is always allowed: with a fanout of 3, a scale of 0.5 gives 1.5,
  // rounded to 2, and a scale of 0.1 gives 0, raised to 1.
  const uint64_t fanout_budget =
      std::max<uint64_t>(1, uint64_t(std::llround(double(scale) * double(ctx.mesh.fanout))));

  struct Candidate {
    const std::string* peer;
    uint8_t quality;
    uint64_t tie;
  };
  std::vector<Candidate> candidates;
  std::vector<const std::string*> targets;
  for (QueuedFrame* frame : due) {
    QueuedFrame& f = *frame;
    const Message& m = f.message;
    const std::string id = display_message_id(m.id);
    auto is_holder = [&](const std::string& p) {
      return std::find(f.holders.begin(), f.holders.end(), p) != f.holders.end();
    };

    // 3.1 Targets: the recipient first when it is in reach, then the best
    //     linked of the others, within the fan-out.
    candidates.clear();
    bool recipient_in_reach = false;
    bool holder_in_reach = false;
    const bool redelivery = f.redelivery_target.has_value();
    const std::string_view cause = redelivery ? "custody_redelivery" : "forward";
    for (const NeighborEntry& n : neighbors) {
      if (redelivery) {
        // A held frame goes to its one neighbour, if that one is in reach.
        if (n.peer.peer_id == *f.redelivery_target) {
          if (n.peer.peer_id == m.recipient) recipient_in_reach = true;
          candidates.push_back({&n.peer.peer_id, 0, 0});
        }
        continue;
      }
      const std::string& p = n.peer.peer_id;
      // Noted ahead of the exclusions below, so a recipient in reach becomes a target even if it
      // is listed as a holder.
      if (p == m.recipient) recipient_in_reach = true;
      if (is_holder(p)) holder_in_reach = true;
      if (p == m.sender || (f.source_peer && p == *f.source_peer) || is_holder(p)) continue;
      candidates.push_back(
          {&p, n.peer.rssi_dbm ? rssi_to_quality(*n.peer.rssi_dbm) : uint8_t(50), 0});
    }
    // Ranking is needed only when some have to be left out. The better link wins, and equal links
    // are ordered by a hash that includes the frame id, so different frames can favour different
    // neighbours.
    if (!redelivery && candidates.size() > fanout_budget) {
      for (Candidate& c : candidates) c.tie = relay_hash({id, *c.peer, ctx.local_user_id});
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const Candidate& a, const Candidate& b) {
                         if (a.quality != b.quality) return a.quality > b.quality;
                         return a.tie > b.tie;
                       });
      candidates.resize(size_t(fanout_budget));
    }
    targets.clear();
    // The recipient goes first because a successful delivery to it ends the send loop, sparing the
    // others. It is added even if the cut removed it, so there can be one target more than the
    // fan-out budget.
    if (recipient_in_reach) targets.push_back(&m.recipient);
    for (const Candidate& c : candidates)
      if (*c.peer != m.recipient) targets.push_back(c.peer);

    // 3.2 Nobody to hand it to.
    bool sent_any = false;
    if (targets.empty()) {
      MeshRelayStats::bump(stats_.no_onward_neighbor);
      // Every possible taker has the frame, so it is finished and its id stays in the seen window.
      // With no such holder in reach, control goes on to the requeue step instead.
      if (holder_in_reach && !redelivery) {
        BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                    {"message", "Every onward neighbor already holds this frame"},
                    {"message_id", id});
        continue;
      }
      BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "No onward neighbor for this frame"},
                  {"message_id", id}, {"cause", cause});
    }

    // 3.3 Send within the budgets.
    for (const std::string* target : targets) {
      // Asked before each send, since every attempt takes tokens. If a neighbour was already
      // served, the frame counts as carried despite the targets left over; otherwise it is put
      // back.
      if (!ctx.budget.relay_budget_available(now)) {
        MeshRelayStats::bump(stats_.fanout_deferred);
        BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                    {"message", "At the forwarding limit; stopping this fan-out here"},
                    {"message_id", id});
        break;
      }
      // Charged before sending, so a failed attempt costs as much as a successful one.
      spend(ctx.budget.shared_bucket());
      spend(ctx.budget.relay_bucket());
      MeshRelayStats::bump(forward_attempts_);
      auto sent = links.send_to_peer(*target, m);
      if (!sent.ok()) {
        BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Could not forward to neighbor"},
                    {"message_id", id}, {"next_hop", *target}, {"error", sent.error().message()});
        // Stays with the frame when it is put back, so a later eviction or expiry still reports
        // the hand-off as failed.
        if (redelivery) f.hand_off_failed = true;
        continue;
      }
      sent_any = true;
      MeshRelayStats::bump(stats_.forwarded);
      const std::string_view transport = transport_type_display_name(sent.value());
      if (recipient_in_reach && *target == m.recipient) {
        MeshRelayStats::bump(stats_.delivered_direct);
        BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Delivered to its recipient directly"},
                    {"message_id", id}, {"next_hop", *target}, {"transport", transport},
                    {"cause", cause});
        if (redelivery) result.custody_delivered.push_back(m.id);
        break;
      }
      BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Forwarded frame to neighbor"},
                  {"message_id", id}, {"next_hop", *target}, {"transport", transport},
                  {"hop_count", m.hop_count}, {"remaining_ttl", m.ttl}, {"cause", cause});
      if (redelivery) result.custody_handed_on.push_back(m.id);
    }

    // 3.4 Carried: one event; the frame is done.
    if (sent_any) {
      // One event per frame, however many neighbours took it, with the hop count and ttl it left
      // with.
      result.relayed.push_back(
          ProtocolEvent(event::MessageRelayed{id, m.sender, m.recipient, m.hop_count, m.ttl}));
      continue;
    }
    // 3.5 Nobody took it: next tick, until it is overdue.
    if (queue_.size() < ctx.mesh.queue_capacity) {
      // due_at is unchanged, so the frame is due again on the next pass and ages towards the
      // overdue limit. m refers into f and must not be used after this move.
      queue_.push_back(std::move(f));
      MeshRelayStats::bump(requeued_);
    } else if (redelivery) {
      (f.hand_off_failed ? result.custody_failed : result.custody_released).push_back(m.id);
    } else {
      seen.remove(id);
      MeshRelayStats::bump(stats_.queue_full);
    }
  }
  return result;
}

// The frame is due at once and goes out with its ttl and hop count unchanged. On false nothing was
// queued, and since the message is taken by value, a caller that still needs it has to keep its
// own copy.
bool MeshForwarder::enqueue_redelivery(Message message, const std::string& neighbor, MonoTime now,
                                       const ForwardingContext& ctx) {
  if (queue_.size() >= ctx.mesh.queue_capacity && !make_room(message.priority, now, ctx.budget))
    return false;
  QueuedFrame f;
  f.message = std::move(message);
  f.message.transport_peer_id.reset();
  f.redelivery_target = neighbor;
  f.due_at = now;
  queue_.push_back(std::move(f));
  return true;
}

// The dropped frames appear in no fan_out result, while ids already waiting in the released and
// failed lists are still reported.
void MeshForwarder::drop_redeliveries() {
  std::erase_if(queue_, [](const QueuedFrame& f) { return f.redelivery_target.has_value(); });
}

}  // namespace brenvik
