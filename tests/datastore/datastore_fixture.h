// A data layer over an in-memory storage that can be damaged and made to
// fail, with an environment that records what the layer raises.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "datastore/data_env.h"
#include "datastore/data_layer.h"
#include "datastore/data_storage.h"

namespace datastore_fixture {

using brenvik::Bytes;
using brenvik::ByteView;
using brenvik::Err;
using brenvik::Result;
namespace ds = brenvik::datastore;

// Gives tests a storage and an environment whose failures they switch on and whose calls they read
// back afterwards. Env hands out its MemStorage through protocol_storage as a shared pointer, so a
// test changes records and switches through `storage` while the code under test works on the same
// object. Calls on the storage leave counters and a list of writes; calls on the environment leave
// text lines and counters. Switches are read at each call, so flipping one in mid-test affects the
// next call.
struct MemStorage : ds::DataStorage {
  std::map<std::pair<std::string, std::string>, Bytes> records;
  // Loads of these keys answer the given kind instead of the record.
  std::map<std::pair<std::string, std::string>, ds::DataLoad::Kind> load_as;
  std::set<std::string> fail_store_categories;  // store refuses
  std::set<std::string> fail_list_categories;
  bool fail_deletes = false;
  std::vector<std::pair<std::string, std::string>> stores;  // every store call
  std::map<std::string, size_t> list_calls;                 // per category
  std::map<std::string, size_t> load_calls;                 // per category
  uint64_t gen = 0;                                         // what generation() answers

  Result<void, std::string> store(std::string_view c, std::string_view k, ByteView v) override {
    if (fail_store_categories.contains(std::string(c))) return Err(std::string("disk full"));
    // The limit itself passes: 4194304 bytes are stored, 4194305 are refused. A category set to
    // fail answers "disk full" first, whatever the size.
    if (v.size() > 4'194'304) return Err(std::string("value too large"));
    // Both refusals return above, so `stores` lists accepted writes in call order, and a refused
    // write leaves the earlier record as it was.
    stores.emplace_back(c, k);
    records[{std::string(c), std::string(k)}] = Bytes(v.begin(), v.end());
    return {};
  }
  Result<ds::DataLoad, std::string> load(std::string_view c, std::string_view k) override {
    // Counted before the lookup, so loads of missing or overridden keys count too.
    ++load_calls[std::string(c)];
    ds::DataLoad out;
    auto key = std::pair{std::string(c), std::string(k)};
    if (auto it = load_as.find(key); it != load_as.end()) {
      out.kind = it->second;
      // An Unreadable answer also drops the record, so list_keys and count no longer see it. The
      // load_as entry stays, and later loads answer Unreadable again, even after a new store.
      if (it->second == ds::DataLoad::Kind::Unreadable) records.erase(key);
      return out;
    }
    auto it = records.find(key);
    // A missing record is no error: the caller gets a default DataLoad with no bytes.
    if (it == records.end()) return out;
    out.kind = ds::DataLoad::Kind::Found;
    out.bytes = it->second;
    return out;
  }
  Result<std::vector<std::string>, std::string> list_keys(std::string_view c) override {
    ++list_calls[std::string(c)];
    if (fail_list_categories.contains(std::string(c))) return Err(std::string("cannot list"));
    std::vector<std::string> out;
    // The map is ordered by category, then key, so the keys come out sorted whatever the order of
    // the stores.
    for (const auto& [k, v] : records)
      if (k.first == c) out.push_back(k.second);
    return out;
  }
  Result<void, std::string> remove(std::string_view c, std::string_view k) override {
    if (fail_deletes) return Err(std::string("delete refused"));
    // Removing a key that has no record succeeds as well.
    records.erase({std::string(c), std::string(k)});
    return {};
  }
  uint64_t generation() const override { return gen; }
  size_t count(std::string_view category) const {
    size_t n = 0;
    for (const auto& [k, v] : records) n += k.first == category;
    return n;
  }
};

struct Env : ds::DataEnv {
  std::shared_ptr<MemStorage> storage = std::make_shared<MemStorage>();
  // When false, protocol_storage answers null, but `storage` and its records stay within the
  // test's reach.
  bool has_storage = true;
  bool running = false;
  std::vector<std::string> events;  // "changed space/doc bytes", "warning ...", "removed ..."
  std::vector<std::string> announcements;
  size_t pushes = 0;
  std::optional<std::string> custody_failure;
  size_t custody_erasures = 0;

  std::shared_ptr<ds::DataStorage> protocol_storage() override {
    return has_storage ? storage : nullptr;
  }
  void data_changed(const std::string& s, const std::string& d, uint64_t n) override {
    events.push_back("changed " + s + "/" + d + " " + std::to_string(n));
  }
  void doc_size_warning(const std::string& s, const std::string& d, uint64_t size,
                        uint64_t cap) override {
    events.push_back("warning " + s + "/" + d + " " + std::to_string(size) + " " +
                     std::to_string(cap));
  }
  void doc_removed_locally(const std::string& s, const std::string& d) override {
    events.push_back("removed " + s + "/" + d);
  }
  void push_local_delta(const std::string&, const std::string&, ByteView,
                        const std::optional<std::string>&) override {
    ++pushes;
  }
  void announce_space_change(const std::string& s, const std::optional<std::string>&,
                             std::string_view cause) override {
    announcements.push_back(s + " " + std::string(cause));
  }
  bool protocol_running() override { return running; }
  Result<void, std::string> erase_custody() override {
    // Counted before the failure check, so failed attempts are included.
    ++custody_erasures;
    if (custody_failure) return Err(*custody_failure);
    return {};
  }
  // The prefix is plain text: "changed a/x" also counts "changed a/x2 10". End it with a blank,
  // "changed a/x ", to count a single document.
  size_t count_events(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& e : events) n += e.starts_with(prefix);
    return n;
  }
};

inline std::string message_of(const ds::DataOpError& e) {
  return e.message();
}

}  // namespace datastore_fixture
