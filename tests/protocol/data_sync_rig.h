// Devices that each run a data layer and its DataSync, joined by a
// sync-frame link: frames queue in one network and are delivered in order,
// shuffled, dropped or duplicated as a test asks. A 1:1 space is named by
// the other device's id; a group space by the group's id.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../datastore/datastore_fixture.h"
#include "data_sync_fakes.h"
#include "datastore/data_layer.h"
#include "protocol/data/capability_probes.h"
#include "protocol/data/data_capabilities.h"
#include "protocol/data/data_events.h"
#include "protocol/data/data_media_path.h"
#include "protocol/data/data_sync.h"
#include "protocol/data/replication_frames.h"
#include "protocol/data/sealed_peer_frames.h"
#include "protocol/records/data_purpose_json.h"
#include "protocol/reserved_markers.h"
#include "util/clock.h"

namespace data_sync_rig {

using namespace brenvik;
namespace ds = brenvik::datastore;
using datastore_fixture::MemStorage;

// Device keeps a reference to its network and Net owns the devices, so the Device methods that use
// Net's members are defined after Net.
struct Net;

// One queued delivery: a frame, or a snapshot's bytes when media_doc is set. In a 1:1 space the
// receiver's name for the space is the sender's id, so A sending to B queues space "A"; a group
// keeps the same id on both sides.
struct Link {
  std::string from, to, space;  // space as the receiver names it
  SyncRoute route;              // as the receiver sees it
  std::string frame;            // with the marker
  // A snapshot carried over the media path instead of a frame.
  std::optional<std::string> media_doc;
  Bytes media;
};

// Plays every outside role the data layer and DataSync need, so start hands *this to both.
// Whatever they send ends up in the queue of net, and what they report lands in events and probes
// for the test to read.
struct Device final : DataCapabilities,
                      MapGroupRosters,
                      DataMediaPath,
                      DataEvents,
                      SealedPeerFrames,
                      ReplicationFrames,
                      CapabilityProbes,
                      ds::DataEnv {
  Device(Net& n, std::string name, std::shared_ptr<ds::DataStorage> st)
      : net(n), id(std::move(name)), storage(std::move(st)) {
    // Called in the body, once all members exist, because start passes this object on and fills
    // layer and sync.
    start();
  }
  // A new data layer (on or off) and data sync over the storage.
  void start(bool data_layer_on = true);
  // Everything in memory goes; the storage stays.
  void restart() {
    // sync was built on *layer, so it goes first. Only these two are rebuilt: data_peers, events,
    // crossing and links already queued in net outlive the restart.
    sync.reset();
    layer.reset();
    start(enabled);
  }

  Net& net;
  std::string id;
  std::shared_ptr<ds::DataStorage> storage;
  bool enabled = true;
  std::unique_ptr<ds::DataLayer> layer;
  // Declared after layer so that it is destroyed before it.
  std::unique_ptr<DataSync> sync;
  std::set<std::string> data_peers;   // advertised versions 1..6
  std::set<std::string> no_carriage;  // data peers without version 3
  std::vector<std::string> events;
  std::vector<std::string> probes;
  std::set<std::pair<std::string, std::string>> crossing;  // (peer, doc) media in flight

  // ---- DataEnv
  std::shared_ptr<ds::DataStorage> protocol_storage() override { return storage; }
  void data_changed(const std::string& s, const std::string& d, uint64_t) override {
    events.push_back("changed " + s + "/" + d);
  }
  void doc_size_warning(const std::string&, const std::string&, uint64_t, uint64_t) override {}
  void doc_removed_locally(const std::string& s, const std::string& d) override {
    events.push_back("removed_local " + s + "/" + d);
  }
  void push_local_delta(const std::string& s, const std::string& d, ByteView delta,
                        const std::optional<std::string>& origin) override {
    // sync is null while a new or restarted device builds its layer, so the layer must not call
    // this or announce_space_change from its constructor.
    sync->push_local_delta(s, d, delta, origin);
  }
  void announce_space_change(const std::string& s, const std::optional<std::string>& origin,
                             std::string_view cause) override {
    sync->announce_space_change(s, origin, cause);
  }
  bool protocol_running() override { return true; }
  Result<void, std::string> erase_custody() override { return {}; }

  // ---- DataCapabilities
  bool data_enabled() const override { return enabled; }
  bool peer_supports_data_layer(const std::string& p) const override {
    return data_peers.contains(p);
  }
  bool peer_advertised_data_version(const std::string& p, uint8_t v) const override {
    // Only version 3 can be withheld. A peer in both sets answers false for 3 but true for 2 and
    // 4; version 7 is false for everyone.
    if (v == 3 && no_carriage.contains(p)) return false;
    return data_peers.contains(p) && v >= 1 && v <= 6;
  }
  bool peer_data_capable(const std::string& p) const override { return data_peers.contains(p); }
  bool attachment_carriage(const std::string& p) const override {
    return peer_advertised_data_version(p, 3);
  }
  bool lacks_group_carriage(const std::string&) const override { return false; }
  bool key_package_pushed(const std::string&) const override { return false; }

  // ---- DataMediaPath: only snapshots cross it here.
  Result<std::string, ProtocolError> send_data_media(const std::string& peer, ByteView bytes,
                                                     const std::string& name,
                                                     const DataPurpose& purpose) override;
  bool data_transfer_in_flight(const std::string& peer, const DataPurpose& p) const override {
    // A purpose other than a snapshot gives null here and counts as not in flight.
    const auto* snapshot = std::get_if<DataPurpose::Snapshot>(&p.v);
    return snapshot && crossing.contains({peer, snapshot->doc});
  }

  // ---- DataEvents
  void raise(ProtocolEvent e) override {
    // The two expected kinds are logged with their details; any other kind leaves a line that a
    // test can look for with count_events.
    if (const auto* r = std::get_if<event::DataDocRemoved>(&e.variant()))
      events.push_back("removed_by_peer " + r->space_id + "/" + r->doc_id);
    else if (const auto* u = std::get_if<event::DataDocUnsyncable>(&e.variant()))
      events.push_back("unsyncable " + u->space_id + "/" + u->doc_id + " " +
                       std::to_string(u->bytes) + " " + u->reason);
    else
      events.push_back("unexpected event");
  }

  // ---- the senders
  SealedFrameEnd send_sealed_frame(const std::string& peer, const std::string& frame) override;
  Result<void, ProtocolError> send_directed_replication_frame(
      const std::string& group_id, const std::optional<std::string>& member,
      const std::string& frame) override;
  Result<void, ProtocolError> send_key_package(const std::string& p) override {
    // Only noted; no link is queued, so the peer receives nothing.
    probes.push_back(p);
    return {};
  }

  size_t count_events(std::string_view prefix) const {
    // Matches by prefix: "changed G/d1" also counts "changed G/d10".
    return size_t(std::count_if(events.begin(), events.end(),
                                [&](const std::string& e) { return e.starts_with(prefix); }));
  }
  // doc name -> doc_json of every document the space lists.
  std::map<std::string, std::string> contents(const std::string& space) {
    std::map<std::string, std::string> out;
    auto docs = layer->list_docs(space);
    // A space that can't be listed looks the same as one with no documents, while a document that
    // can't be read keeps its name with the error in angle brackets, so comparing two devices
    // still shows it.
    if (!docs.ok()) return out;
    for (const auto& d : *docs) {
      auto j = layer->doc_json(space, d);
      out[d] = j.ok() ? *j : "<" + j.error().message() + ">";
    }
    return out;
  }
};

// Owns the clock, the devices and the one queue between them. Sending only appends to the queue
// and receiving happens only inside run, so a device that answers a frame does not re-enter
// another device on the spot.
struct Net {
  ManualClock clock;
  // Held by pointer so that a Device& returned by add stays valid when later devices make the
  // vector grow.
  std::vector<std::unique_ptr<Device>> devices;
  std::deque<Link> queue;
  // Drives shuffling, drops and duplicates. The fixed default seed makes a run repeatable even if
  // the test sets none.
  std::mt19937_64 rng{1};
  double drop = 0, duplicate = 0;
  bool shuffle = false;
  size_t delivered = 0;

  // Passing a storage starts the device on existing data; null gives it an empty one. The others
  // don't know the new device until befriend_all and make_group are called again.
  Device& add(const std::string& id, std::shared_ptr<ds::DataStorage> storage = nullptr) {
    if (!storage) storage = std::make_shared<MemStorage>();
    devices.push_back(std::make_unique<Device>(*this, id, std::move(storage)));
    return *devices.back();
  }
  Device* find(const std::string& id) {
    for (auto& d : devices)
      if (d->id == id) return d.get();
    return nullptr;
  }
  // Every pair of devices sees the other as data-capable.
  void befriend_all() {
    // Inserting into sets makes a repeat call harmless: after a device is added, only the new
    // pairs change anything.
    for (auto& a : devices)
      for (auto& b : devices)
        if (a != b) a->data_peers.insert(b->id);
  }
  void make_group(const std::string& g) {
    std::vector<std::string> members;
    for (auto& d : devices) members.push_back(d->id);
    // Replaces the roster on every device with all current ones, the holder itself included; the
    // group sender skips its own id.
    for (auto& d : devices) d->groups[g] = members;
  }

  void deliver(const Link& l) {
    Device* to = find(l.to);
    if (!to) return;
    ++delivered;
    if (l.media_doc) {
      // The transfer is marked finished at both ends before the blob is applied, so anything the
      // import sets off no longer sees it in flight.
      to->crossing.erase({l.from, *l.media_doc});
      if (Device* from = find(l.from)) from->crossing.erase({l.to, *l.media_doc});
      (void)to->sync->apply_remote_blob(l.space, l.route, *l.media_doc, l.media, true);
      return;
    }
    std::string_view rest(l.frame);
    // remove_prefix checks nothing, so a queued frame must start with the marker, as Link::frame
    // requires.
    rest.remove_prefix(kDataMarker.size());
    if (l.route.kind == SyncRoute::Kind::Member)
      to->sync->receive_sync_frame(l.space, l.from, as_bytes(rest));
    else
      to->sync->dispatch_sync_frame(l.space, l.route, l.from, as_bytes(rest));
  }
  // Delivers until nothing is queued (or the budget runs out); returns the
  // number of links handled.
  size_t run(size_t budget = 1'000'000) {
    size_t n = 0;
    std::uniform_real_distribution<double> u(0, 1);
    while (!queue.empty() && n < budget) {
      size_t pick = 0;
      if (shuffle) pick = std::uniform_int_distribution<size_t>(0, queue.size() - 1)(rng);
      // Moved out and erased before delivery, because handling it may queue replies and so
      // invalidate references into the deque.
      Link l = std::move(queue[pick]);
      queue.erase(queue.begin() + ptrdiff_t(pick));
      ++n;
      // A dropped link still counts towards the budget and the result, but not towards delivered.
      // With drop at 0 no random number is drawn.
      if (drop > 0 && u(rng) < drop) continue;
      // The copy goes to the back and faces the same draws when picked, so one frame may arrive
      // several times.
      if (duplicate > 0 && u(rng) < duplicate) queue.push_back(l);
      deliver(l);
    }
    return n;
  }
  void tick(std::chrono::nanoseconds step) {
    // Time moves first, then each device settles at the same instant. Frames this queues wait for
    // the next run.
    clock.advance(step);
    for (auto& d : devices) d->sync->settle_data_sync(clock.monotonic());
  }
};

inline void Device::start(bool data_layer_on) {
  enabled = data_layer_on;
  // Must come before sync, which is built on *layer. Assigning also destroys the previous layer,
  // which is why restart clears sync beforehand.
  layer = std::make_unique<ds::DataLayer>(enabled, *this);
  sync = std::make_unique<DataSync>(*layer, DataSyncShared{net.clock, id, *this, *this, *this},
                                    *this, DataSyncSenders{*this, *this, *this});
}

inline SealedFrameEnd Device::send_sealed_frame(const std::string& peer, const std::string& frame) {
  // The third field is the sender's own id because that is how the receiver names this 1:1 space.
  // Sent means queued: a later drop is not reported back.
  net.queue.push_back(Link{id, peer, id, SyncRoute::peer(), frame, std::nullopt, {}});
  return SealedFrameEnd::Sent;
}

inline Result<void, ProtocolError> Device::send_directed_replication_frame(
    const std::string& group_id, const std::optional<std::string>& member,
    const std::string& frame) {
  // An unknown group is an error, but a known group in which nobody matches, such as a member who
  // isn't on the roster, queues nothing and still succeeds. Without a member the frame goes to
  // everyone except the sender.
  auto it = groups.find(group_id);
  if (it == groups.end()) return Err(ProtocolError::group_not_found(group_id));
  for (const auto& m : it->second)
    if (m != id && (!member || *member == m))
      net.queue.push_back(Link{id, m, group_id, SyncRoute::to_member(id), frame, std::nullopt, {}});
  return {};
}

inline Result<std::string, ProtocolError> Device::send_data_media(const std::string& peer,
                                                                  ByteView bytes,
                                                                  const std::string& name,
                                                                  const DataPurpose& purpose) {
  const auto* snapshot = std::get_if<DataPurpose::Snapshot>(&purpose.v);
  // The name must equal the document because deliver uses it both as the document to import and as
  // the key that clears crossing.
  if (!snapshot || snapshot->doc != name) {
    // Data sync carries only snapshots, named after their document.
    events.push_back("unexpected media " + name);
    return Err(ProtocolError::invalid_input("not a snapshot"));
  }
  // Recorded on the sender until deliver erases it; data_transfer_in_flight answers from this set.
  crossing.insert({peer, name});
  net.queue.push_back(
      Link{id, peer, id, SyncRoute::peer(), {}, name, Bytes(bytes.begin(), bytes.end())});
  return std::string("transfer-") + name;
}

}  // namespace data_sync_rig
