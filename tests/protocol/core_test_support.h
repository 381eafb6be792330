// Test doubles for the protocol core: a transport that accepts or refuses
// on command and records what it was given, and a core fixture on a manual
// clock with an observer that collects every delivered event.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "config_test_support.h"
#include "protocol/core/protocol_core.h"
#include "transport/ble_transport.h"
#include "transport/transport.h"
#include "util/clock.h"

namespace brenvik::testing {

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(TransportType type, TransportStatus status = TransportStatus::Available)
      : type_(type), status_(status) {}

  TransportType transport_type() const override { return type_; }
  TransportStatus status() const override { return status_; }
  TransportMetrics metrics() const override { return metrics_; }
  Result<void, TransportError> send(const Message& m) override {
    ++send_calls;
    if (refuse) return Err(*refuse);
    sent.push_back(m);
    return {};
  }
  Result<void, TransportError> send_to_peer(const std::string& peer, const Message& m) override {
    if (refuse_peer) return Err(*refuse_peer);
    peer_sends.emplace_back(peer, m);
    return {};
  }
  std::vector<ConnectedPeer> connected_peers() const override { return peers; }
  Result<std::optional<Message>, TransportError> receive() override {
    if (inbound.empty()) return std::optional<Message>();
    Message m = inbound.front();
    inbound.pop_front();
    return std::optional<Message>(std::move(m));
  }
  Result<void, TransportError> start() override {
    ++start_calls;
    if (fail_start) return Err(TransportError::configuration("radio off"));
    return {};
  }
  Result<void, TransportError> stop() override {
    ++stop_calls;
    return {};
  }
  void set_status(TransportStatus s) override { status_ = s; }

  std::optional<TransportError> refuse;
  std::optional<TransportError> refuse_peer;
  bool fail_start = false;
  std::vector<Message> sent;
  std::vector<std::pair<std::string, Message>> peer_sends;
  std::vector<ConnectedPeer> peers;
  std::deque<Message> inbound;
  TransportMetrics metrics_;
  int send_calls = 0;
  int start_calls = 0;
  int stop_calls = 0;

 private:
  TransportType type_;
  TransportStatus status_;
};

// A plaintext configuration: encryption off and not required.
inline ProtocolConfig plaintext_config() {
  ProtocolConfig c = valid_protocol_config();
  c.encryption.enabled = false;
  c.encryption.require_encryption = false;
  return c;
}

// A configuration in which every 1:1 text is sealed: encryption on and
// required, key packages offered and sessions made without being asked.
inline ProtocolConfig sealed_config() {
  ProtocolConfig c = valid_protocol_config();
  c.encryption.enabled = true;
  c.encryption.require_encryption = true;
  c.encryption.auto_key_exchange = true;
  c.encryption.auto_establish_sessions = true;
  return c;
}

// The events of kind T among `events` (a sequence of ProtocolEvent), in
// order.
template <typename T, typename Events>
std::vector<T> events_of(const Events& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto p = e.template get_if<T>()) out.push_back(*p);
  return out;
}

// A core over `config` whose host takes every event through `take`, with
// its state restored from the two stores (none: no MLS) and a BLE
// transport of its own, started. Null on a failure, which the test hears.
inline std::unique_ptr<ProtocolCore> start_on_ble(
    ProtocolConfig config, const Clock& clock, std::function<void(ProtocolEvent)> take,
    std::shared_ptr<BleTransport>& ble, std::shared_ptr<mls::MlsStorage> secure = nullptr,
    std::shared_ptr<ProtocolStateStorage> state = nullptr) {
  auto r = ProtocolCore::create(std::move(config), clock);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    return nullptr;
  }
  std::unique_ptr<ProtocolCore> core = std::move(r).value();
  core->add_observer(std::move(take));
  if (secure) {
    if (auto restored = core->restore_protocol_state(std::move(secure), std::move(state));
        !restored.ok()) {
      ADD_FAILURE() << restored.error().message();
      return nullptr;
    }
  }
  ble = std::make_shared<BleTransport>(clock);
  core->register_transport(TransportType::Ble, ble);
  if (auto started = core->start(); !started.ok()) {
    ADD_FAILURE() << started.error().message();
    return nullptr;
  }
  return core;
}

// The final and interim delivery reports raised about `id`, in order:
// "sent", "deferred", "delivered", "failed: " and the reason.
inline std::vector<std::string> delivery_reports(const std::vector<ProtocolEvent>& events,
                                                 const MessageId& id) {
  const std::string text = display_message_id(id);
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto x = e.get_if<event::MessageSent>(); x && x->message_id == text) out.push_back("sent");
    if (auto x = e.get_if<event::MessageDeferred>(); x && x->message_id == text)
      out.push_back("deferred");
    if (auto x = e.get_if<event::MessageDelivered>(); x && x->message_id == text)
      out.push_back("delivered");
    if (auto x = e.get_if<event::MessageFailed>(); x && x->message_id == text)
      out.push_back("failed: " + x->reason);
  }
  return out;
}

class CoreFixture : public ::testing::Test {
 protected:
  void make_core(ProtocolConfig config = plaintext_config()) {
    auto r = ProtocolCore::create(std::move(config), clock);
    ASSERT_TRUE(r.ok()) << r.error().message();
    core = std::move(r).value();
    core->add_observer([this](ProtocolEvent e) { events.push_back(std::move(e)); });
  }
  std::shared_ptr<FakeTransport> add_transport(TransportType t,
                                               TransportStatus s = TransportStatus::Available) {
    auto f = std::make_shared<FakeTransport>(t, s);
    core->register_transport(t, f);
    return f;
  }
  void start() { ASSERT_TRUE(core->start().ok()); }

  template <typename T>
  std::vector<T> events_of() const {
    return testing::events_of<T>(events);
  }
  void advance_ms(int64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }

  ManualClock clock;
  std::unique_ptr<ProtocolCore> core;
  std::vector<ProtocolEvent> events;
};

}  // namespace brenvik::testing
