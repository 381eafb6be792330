// Two devices replicating a 1:1 space and a group space through their real
// sync glue, driven by a script of bytes: local edits, flushes, removals,
// offers, clock moves, and frames delivered in order, reordered,
// duplicated, dropped or damaged, with restarts in between. Two properties:
//   - a restart keeps what was listed: every document a device listed
//     before it (after the flush a shutdown makes) is listed after it, at a
//     version that includes the one before;
//   - once frames flow reliably and both sides offer, the two replicas of
//     each space hold the same documents with the same content.
// A damaged blob is refused and mended by later catch-up; a frame damaged
// anywhere else may forge what a peer says (a removal floor beyond every
// version, say), after which the replicas may rightly differ, so such a
// script checks only the restart property and that nothing crashes.
// The fuzz target data_sync_restarts runs scripts from the fuzzer, the
// seeded test in data_sync_restart_test.cpp runs random ones.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "../fuzz/fuzz_input.h"
#include "data_sync_rig.h"
#include "datastore/sync_versions.h"
#include "util/base64.h"

namespace data_sync_chaos {

using namespace data_sync_rig;

inline constexpr const char* kGroup = "G";
inline constexpr size_t kMaxSteps = 256;

// The space the device names by `which` (0: its 1:1 space with the other
// device, 1: the group space).
inline std::string space_of(const Device& d, uint8_t which) {
  if (which & 1) return kGroup;
  return d.id == "A" ? "B" : "A";
}

class Script {
 public:
  explicit Script(brenvik::ByteView input) : in_(input) {
    a_ = &net_.add("A");
    b_ = &net_.add("B");
    net_.befriend_all();
    net_.make_group(kGroup);
  }

  // Runs the script and then lets frames flow; answers the first property
  // violated, or none.
  std::optional<std::string> run() {
    for (size_t step = 0; step < kMaxSteps && !in_.empty() && !failure_; ++step) this->step();
    if (failure_) return failure_;
    if (auto differ = settle(); differ && !forged_) return differ;
    // The settled state survives a restart of both as well.
    for (Device* d : {a_, b_})
      if (auto f = restart_keeps_listing(*d)) return f;
    return std::nullopt;
  }

 private:
  Device& device(uint8_t bit) { return (bit & 1) ? *b_ : *a_; }
  std::string doc_name(uint8_t v) { return "d" + std::to_string(v % 5); }

  void step() {
    const uint8_t op = in_.u8();
    const uint8_t arg = in_.u8();
    Device& d = device(arg);
    const std::string space = space_of(d, arg >> 1);
    const std::string doc = doc_name(arg >> 2);
    auto& layer = *d.layer;
    switch (op % 16) {
      case 0:
        (void)layer.create_doc(space, doc);
        break;
      case 1:
        (void)layer.map_set(space, doc, "m", "k" + std::to_string(arg >> 5),
                            brenvik::DataValue{brenvik::DataValue::Int{int64_t(in_.u8())}});
        break;
      case 2:
        (void)layer.text_insert(space, doc, "t", 0, std::string(1, char('a' + in_.u8() % 26)));
        break;
      case 3:
        (void)layer.flush(space, doc);
        break;
      case 4:
        layer.flush_all();
        break;
      case 5:
        (void)layer.remove_doc(space, doc);
        break;
      case 6:
        deliver(0, false);
        break;
      case 7:
        deliver(pick(in_.u8()), false);
        break;
      case 8:
        deliver_copy(in_.u8());
        break;
      case 9:
        if (!net_.queue.empty()) net_.queue.erase(net_.queue.begin() + ptrdiff_t(pick(in_.u8())));
        break;
      case 10:
        damage(in_.u8(), in_.u8(), true);
        break;
      case 11:
        damage(in_.u8(), in_.u8(), false);
        break;
      case 12:
        if (auto f = restart_keeps_listing(d)) failure_ = f;
        break;
      case 13:
        net_.tick(std::chrono::seconds(1 + arg % 40));
        break;
      case 14:
        offer(d, arg >> 1);
        break;
      case 15:
        (void)layer.delete_doc(space, doc);
        break;
    }
  }

  size_t pick(uint8_t v) const { return net_.queue.empty() ? 0 : v % net_.queue.size(); }

  void deliver(size_t i, bool keep) {
    if (i >= net_.queue.size()) return;
    Link l = net_.queue[i];
    if (!keep) net_.queue.erase(net_.queue.begin() + ptrdiff_t(i));
    net_.deliver(l);
  }
  void deliver_copy(uint8_t v) { deliver(pick(v), true); }

  // Flips one byte of a queued link (or cuts it short) and delivers it.
  // Inside a frame's blob text the damage reaches only the blob; elsewhere
  // it may forge what the peer says.
  void damage(uint8_t which, uint8_t at, bool blob_only) {
    if (net_.queue.empty()) return;
    Link l = net_.queue[pick(which)];
    if (l.media_doc) {
      if (l.media.empty()) return;
      l.media[at % l.media.size()] ^= uint8_t(1u << (at % 8));
    } else {
      size_t from = kDataMarker.size(), to = l.frame.size();
      if (blob_only) {
        const size_t key = l.frame.find("\"blob\":\"");
        if (key == std::string::npos) return;
        from = key + 8;
        to = l.frame.find('"', from);
        if (to == std::string::npos || to == from) return;
      } else {
        forged_ = true;
      }
      if (to <= from) return;
      const size_t pos = from + at % (to - from);
      if (!blob_only && at % 5 == 0)
        l.frame.resize(pos);
      else
        l.frame[pos] = char(l.frame[pos] ^ (1u << (at % 7)));
    }
    net_.deliver(l);
  }

  void offer(Device& d, uint8_t which) {
    const Device& other = &d == a_ ? *b_ : *a_;
    if (which & 1)
      d.sync->offer_versions_to_member(kGroup, other.id, "peer_rediscovered");
    else
      d.sync->offer_versions_to_peer(other.id, "start");
  }

  // A shutdown flushes every open document; then a fresh data layer and
  // sync glue over the same storage.
  std::optional<std::string> restart_keeps_listing(Device& d) {
    d.layer->flush_all();
    std::map<std::string, std::map<std::string, std::optional<brenvik::Bytes>>> before;
    for (uint8_t which : {0, 1}) {
      const std::string space = space_of(d, which);
      auto docs = d.layer->list_docs(space);
      if (!docs.ok()) continue;
      for (const auto& doc : *docs) before[space][doc] = version_of(d, space, doc);
    }
    d.restart();
    for (const auto& [space, docs] : before) {
      auto listed = d.layer->list_docs(space);
      if (!listed.ok()) return d.id + ": " + space + " cannot be listed after a restart";
      for (const auto& [doc, version] : docs) {
        if (std::find(listed->begin(), listed->end(), doc) == listed->end())
          return d.id + ": " + space + "/" + doc + " was listed before a restart, not after";
        auto now = version_of(d, space, doc);
        if (!version) continue;
        if (!now) return d.id + ": " + space + "/" + doc + " cannot be read after a restart";
        auto includes = ds::version_includes(*now, *version);
        if (!includes.ok() || !*includes)
          return d.id + ": " + space + "/" + doc + " is older after a restart";
      }
    }
    return std::nullopt;
  }

  static std::optional<brenvik::Bytes> version_of(Device& d, const std::string& space,
                                                  const std::string& doc) {
    auto text = d.layer->doc_version(space, doc);
    if (!text.ok()) return std::nullopt;
    auto bytes = brenvik::base64_decode(*text);
    if (!bytes.ok()) return std::nullopt;
    return std::move(bytes).value();
  }

  // The first difference between the replicas of a space, if any. A
  // document one side lists and the other does not is no difference when
  // the other's removal floor covers its version: a peer ignores an offer
  // of content its removal covers (a document created again after its
  // removal and still empty, say), until the document outgrows the floor.
  std::optional<std::string> difference() {
    for (uint8_t which : {0, 1}) {
      auto ca = without_empty_roots(a_->contents(space_of(*a_, which)));
      auto cb = without_empty_roots(b_->contents(space_of(*b_, which)));
      covered_by_removal(*a_, which, ca, *b_, cb);
      covered_by_removal(*b_, which, cb, *a_, ca);
      if (ca != cb) return describe("replicas differ once frames flow", which, ca, cb);
    }
    return std::nullopt;
  }

  // Each document's JSON without its empty root containers. A document
  // lists a root container as soon as anything names it, a parked change
  // included, and a change can stay parked for good: when a peer removes
  // the document, the history the change waits for may go with it. Then
  // this side lists the change's root container, empty, and the remover,
  // which never held the change, does not.
  static std::map<std::string, std::string> without_empty_roots(
      std::map<std::string, std::string> docs) {
    for (auto& [name, text] : docs) {
      auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (!json.is_object()) continue;
      for (auto it = json.begin(); it != json.end();) {
        const bool empty = it->is_string() ? it->get_ref<const std::string&>().empty()
                                           : (it->is_object() || it->is_array()) && it->empty();
        it = empty ? json.erase(it) : std::next(it);
      }
      text = json.dump();
    }
    return docs;
  }

  // Drops from `mine` the documents `other` does not list and whose
  // version its removal floor includes.
  void covered_by_removal(Device& me, uint8_t which, std::map<std::string, std::string>& mine,
                          Device& other, const std::map<std::string, std::string>& theirs) {
    for (auto it = mine.begin(); it != mine.end();) {
      const std::string& doc = it->first;
      bool covered = false;
      if (!theirs.count(doc)) {
        auto floor = other.layer->removal_floor(space_of(other, which), doc);
        auto version = version_of(me, space_of(me, which), doc);
        if (floor && version) {
          auto includes = ds::version_includes(*floor, *version);
          covered = includes.ok() && *includes;
        }
      }
      it = covered ? mine.erase(it) : std::next(it);
    }
  }

  // Reliable delivery and offers both ways, round after round, until the
  // replicas agree and nothing is queued (or the rounds run out).
  std::optional<std::string> settle() {
    std::optional<std::string> differ;
    for (int round = 0; round < 8; ++round) {
      for (Device* d : {a_, b_}) d->layer->flush_all();
      net_.run(20'000);
      net_.tick(std::chrono::seconds(31));
      net_.run(20'000);
      for (Device* d : {a_, b_})
        for (uint8_t which : {0, 1}) offer(*d, which);
      net_.run(20'000);
      differ = difference();
      if (!differ && net_.queue.empty()) break;
    }
    return differ;
  }

  static std::string describe(const std::string& what, uint8_t which,
                              const std::map<std::string, std::string>& a,
                              const std::map<std::string, std::string>& b) {
    std::string out = what + (which ? " (group space)" : " (1:1 space)") + "\nA:";
    for (const auto& [k, v] : a) out += " " + k + "=" + v;
    out += "\nB:";
    for (const auto& [k, v] : b) out += " " + k + "=" + v;
    return out;
  }

  brenvik::fuzz::InputReader in_;
  Net net_;
  Device* a_ = nullptr;
  Device* b_ = nullptr;
  bool forged_ = false;
  std::optional<std::string> failure_;
};

}  // namespace data_sync_chaos
