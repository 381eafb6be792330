// In-process devices for group scenarios: each a protocol core with its own
// MLS identity in memory and one internet transport whose frames a hub
// carries to the addressed device, as a host carries them between phones.
// Members join a group through the MLS layer directly (the creator adds each
// one; earlier members apply the commit; the new member joins from the
// Welcome). No test framework here: the group benchmarks use it too.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core_test_support.h"
#include "mls/mls_manager.h"
#include "mls/mls_storage.h"
#include "protocol/core/protocol_core.h"
#include "protocol/groups/group_mesh.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"
#include "transport/transport.h"
#include "util/clock.h"

namespace brenvik::testing {

// A transport that keeps what the core sends for the hub to carry.
class HubTransport final : public Transport {
 public:
  TransportType transport_type() const override { return TransportType::Internet; }
  TransportStatus status() const override { return status_override; }
  TransportMetrics metrics() const override { return {}; }
  Result<void, TransportError> send(const Message& m) override {
    outbound.push_back(m);
    return {};
  }
  Result<void, TransportError> send_to_peer(const std::string&, const Message& m) override {
    outbound.push_back(m);
    return {};
  }
  std::vector<ConnectedPeer> connected_peers() const override { return {}; }
  Result<std::optional<Message>, TransportError> receive() override {
    if (inbound.empty()) return std::optional<Message>();
    Message m = std::move(inbound.front());
    inbound.pop_front();
    return std::optional<Message>(std::move(m));
  }
  Result<void, TransportError> start() override { return {}; }
  Result<void, TransportError> stop() override { return {}; }
  void set_status(TransportStatus) override {}

  std::vector<Message> outbound;
  std::deque<Message> inbound;
  TransportStatus status_override = TransportStatus::Available;
};

struct GroupDevice {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<HubTransport> link;
  // Every event its host was given, in order (a deque: a long run records
  // tens of thousands, and a growing vector would move them all again and
  // again).
  std::deque<ProtocolEvent> events;
  // What a restart keeps: the configuration and the stores (no protocol
  // state store unless the devices were built with one).
  ProtocolConfig config;
  std::shared_ptr<mls::MlsStorage> mls_store;
  std::shared_ptr<store::MemoryStateStore> state_store;
  // Asked before each event is recorded (false: its host never has it);
  // a test dies there.
  std::function<bool(const ProtocolEvent&)> at_event;

  std::shared_ptr<mls::MlsManager> manager() const {
    return *ProtocolCoreTestAccess::mls_state(*core).manager_handle()->read();
  }
  const std::string& id() const { return core->local_user_id(); }
  template <typename T>
  std::vector<T> events_of() const {
    return testing::events_of<T>(events);
  }
  // How many times its host was given each group text, by content, in one
  // pass over its events: a test that asks about a thousand texts asks this
  // once rather than copying every event out per text.
  std::map<std::string, int> group_texts_read() const {
    std::map<std::string, int> read;
    for (const auto& e : events)
      if (auto r = e.get_if<event::GroupMessageReceived>()) ++read[r->content];
    return read;
  }
  // How many times its host was given the group text `content`.
  int group_text_read(const std::string& content) const {
    int n = 0;
    for (const auto& e : events)
      if (auto r = e.get_if<event::GroupMessageReceived>(); r && r->content == content) ++n;
    return n;
  }
};

class GroupDevices {
 public:
  // `count` running devices with MLS installed, each configured as `base`
  // (a valid configuration) under its own user id; `record_events` keeps
  // every delivered event per device.
  // With `state_stores`, each device also keeps its protocol state (the
  // outbox among it) in a store of its own, so that restart() finds it.
  GroupDevices(size_t count, const Clock& clock, const ProtocolConfig& base,
               bool record_events = true, bool state_stores = false)
      : clock_(clock), record_events_(record_events) {
    devices_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      GroupDevice& d = devices_[i];
      d.config = base;
      d.config.local_user_id = "device" + std::to_string(i);
      d.mls_store = std::make_shared<mls::MemoryMlsStorage>();
      if (state_stores) d.state_store = std::make_shared<store::MemoryStateStore>();
      build(d);
      index_[d.id()] = i;
    }
  }

  // Device `i`'s app restarts over its stores: stopped first when `clean`,
  // else simply gone (a killed process), with what its link still held.
  // Without `link_up` it starts with its link down, so nothing leaves at
  // its start.
  void restart(size_t i, bool clean, bool link_up = true) {
    GroupDevice& d = devices_[i];
    if (clean) (void)d.core->stop();
    d.core.reset();
    build(d, link_up);
  }

  // Device `i`'s app stops cleanly and starts again over `mls` and the
  // records of its protocol-state store copied into `state` (stores that a
  // test watches or fails on purpose).
  void restart_over(size_t i, std::shared_ptr<mls::MlsStorage> mls,
                    std::shared_ptr<store::MemoryStateStore> state) {
    GroupDevice& d = devices_[i];
    (void)d.core->stop();
    d.core.reset();
    if (d.state_store)
      for (const auto& [where, value] : d.state_store->records())
        (void)state->store(where.first, where.second, value);
    d.mls_store = std::move(mls);
    d.state_store = std::move(state);
    build(d);
  }

  // Device `i`'s app is killed: nothing it would write on its way out
  // reaches its protocol-state store, and what its link still held is
  // lost; it starts again over its stores.
  void kill(size_t i) {
    GroupDevice& d = devices_[i];
    std::unique_ptr<ProtocolCore> dying = std::move(d.core);
    if (d.state_store) {
      auto at_kill = std::make_shared<store::MemoryStateStore>();
      for (const auto& [where, value] : d.state_store->records())
        (void)at_kill->store(where.first, where.second, value);
      d.state_store = std::move(at_kill);
    }
    d.link->outbound.clear();
    dying.reset();  // its release writes into the store it had, now gone
    build(d);
  }

  GroupDevice& operator[](size_t i) { return devices_[i]; }
  size_t size() const { return devices_.size(); }

  // Device `creator` (0 unless given) creates the group and adds every
  // other device below `members` through the MLS layer; every member then
  // reads its proven roster. Returns the group id (empty on a failure, with
  // `error` set).
  std::string form_group(const std::string& name, std::string* error = nullptr,
                         size_t creator = 0, size_t members = SIZE_MAX) {
    members = std::min(members, devices_.size());
    auto created = ProtocolCoreTestAccess::groups(*devices_[creator].core).create_group(name);
    if (!created.ok()) return fail(error, created.error().message());
    const std::string gid = created->group_id;
    auto maker = devices_[creator].manager();
    std::vector<size_t> joined_before;
    for (size_t i = 0; i < members; ++i) {
      if (i == creator) continue;
      auto kp = devices_[i].manager()->generate_key_package(false);
      if (!kp.ok()) return fail(error, kp.error().message());
      auto added = maker->add_member(gid, devices_[i].id(), kp->key_package_data);
      if (!added.ok()) return fail(error, added.error().message());
      for (size_t j : joined_before) {
        auto applied =
            devices_[j].manager()->process_group_message(added->commit, devices_[creator].id());
        if (!applied.ok()) return fail(error, applied.error().message());
      }
      auto joined = devices_[i].manager()->join_group(added->welcome);
      if (!joined.ok()) return fail(error, joined.error().message());
      joined_before.push_back(i);
    }
    for (size_t i = 0; i < members; ++i) {
      GroupDevice& d = devices_[i];
      auto roster = ProtocolCoreTestAccess::groups(*d.core).check_group_leaf_identities(gid);
      if (!roster.ok()) return fail(error, roster.error().message());
    }
    return gid;
  }

  // While set, frames from one device to another that it separates are
  // held back (a partitioned network) until heal().
  std::function<bool(size_t from, size_t to)> split;
  // While set, frames from one device to another that it cuts are lost.
  std::function<bool(size_t from, size_t to)> cut;
  // Ends the partition: the held frames reach their recipients' inboxes in
  // the order they were sent (pump() lets them drain).
  void heal() {
    split = nullptr;
    for (auto& [to, m] : held_) devices_[to].link->inbound.push_back(std::move(m));
    held_.clear();
  }

  // Carries every frame to its recipient and lets it drain, until no
  // device has anything left to send. Returns the frames carried.
  size_t pump(int max_rounds = 32) {
    size_t total = 0;
    for (int round = 0; round < max_rounds; ++round) {
      size_t moved = 0;
      for (size_t from = 0; from < devices_.size(); ++from) {
        std::vector<Message> out;
        out.swap(devices_[from].link->outbound);
        for (Message& m : out) {
          auto it = index_.find(m.recipient);
          if (it == index_.end()) continue;
          if (cut && cut(from, it->second)) continue;
          if (split && split(from, it->second)) {
            held_.emplace_back(it->second, std::move(m));
            continue;
          }
          devices_[it->second].link->inbound.push_back(std::move(m));
          ++moved;
        }
      }
      for (GroupDevice& d : devices_) d.core->drain_received();
      total += moved;
      if (moved == 0) break;
    }
    return total;
  }

 private:
  void build(GroupDevice& d, bool link_up = true) {
    d.core = ProtocolCore::create(d.config, clock_).value();
    if (record_events_) {
      GroupDevice* dp = &d;
      d.core->add_observer([dp](ProtocolEvent e) {
        if (dp->at_event && !dp->at_event(e)) return;
        dp->events.push_back(std::move(e));
      });
    }
    (void)d.core->restore_protocol_state(d.mls_store, d.state_store);
    d.link = std::make_shared<HubTransport>();
    if (!link_up) d.link->status_override = TransportStatus::Unavailable;
    d.core->register_transport(TransportType::Internet, d.link);
    (void)d.core->start();
  }

  static std::string fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return {};
  }

  const Clock& clock_;
  bool record_events_;
  std::vector<GroupDevice> devices_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::pair<size_t, Message>> held_;
};

}  // namespace brenvik::testing
