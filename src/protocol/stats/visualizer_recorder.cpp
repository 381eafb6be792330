/*
 * Turns sent, delivered and received events into delivery records and peer nodes. A sent message
 * opens a record, its delivery settles that record and counts the recipient as seen, and a
 * received message counts its sender.
 */
#include "protocol/stats/visualizer_recorder.h"

#include <algorithm>

namespace brenvik {

namespace {

void saw_peer(VisualizerState& state, const std::string& peer, uint64_t now_ms) {
  if (peer.empty() || peer == state.local_node_id) return;
  auto it = state.nodes.find(peer);
  if (it == state.nodes.end()) {
    // Room is made before the insertion, so the newcomer cannot be the one evicted. Nodes seen at
    // the same time tie, and the first in key order goes.
    if (state.nodes.size() >= kMaxVisualizerNodes) {
      auto oldest = std::min_element(state.nodes.begin(), state.nodes.end(),
                                     [](const auto& a, const auto& b) {
                                       return a.second.last_seen_ms < b.second.last_seen_ms;
                                     });
      state.nodes.erase(oldest);
    }
    it = state.nodes.emplace(peer, VisualizerNode{}).first;
  }
  VisualizerNode& n = it->second;
  // The count stays at its maximum instead of wrapping to zero.
  if (n.message_count != UINT64_MAX) ++n.message_count;
  n.last_seen_ms = now_ms;
}

}  // namespace

void record_visualizer_event(VisualizerState& state, const ProtocolEvent& event, uint64_t now_ms) {
  if (auto sent = event.get_if<event::MessageSent>()) {
    // A repeated send of an id still in the log is ignored, so the first send time stands.
    if (!sent->requires_ack || state.delivery_records.find(sent->message_id)) return;
    if (state.delivery_records.size() >= kMaxDeliveryRecords) state.delivery_records.pop_front();
    DeliveryRecord r;
    r.message_id = sent->message_id;
    r.sender = sent->sender;
    r.recipient = sent->recipient;
    r.sent_at_ms = now_ms;
    state.delivery_records.push_back(std::move(r));
    return;
  }
  if (auto delivered = event.get_if<event::MessageDelivered>()) {
    DeliveryRecord* r = state.delivery_records.find(delivered->message_id);
    // An id no longer in the log, or one already settled, changes neither the record nor the
    // peer's count.
    if (!r || r->delivered()) return;
    r->delivered_at_ms = now_ms;
    r->latency_ms = delivered->latency_ms;
    r->hop_count = delivered->hop_count;
    saw_peer(state, r->recipient, now_ms);
    return;
  }
  if (auto received = event.get_if<event::MessageReceived>())
    saw_peer(state, received->sender, now_ms);
}

}  // namespace brenvik
