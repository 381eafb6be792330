// A data-layer storage for benchmarks: records sealed under a record key into
// an in-memory provider, as the protocol stores them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datastore/data_storage.h"
#include "store/memory_state_store.h"
#include "store/sealed_record.h"

namespace brenvik::bench_support {

namespace ds = brenvik::datastore;

// The road a flush takes in the protocol: ChaCha20-Poly1305 with the
// category and key bound into the seal.
struct SealedMemoryStorage : ds::DataStorage {
  store::MemoryStateStore provider;
  Bytes record_key = Bytes(32, 7);

  Result<void, std::string> store(std::string_view c, std::string_view k, ByteView v) override {
    if (v.size() > 4'194'304) return Err(std::string("value too large"));
    auto sealed = store::seal_state_record(record_key, c, k, v);
    if (!sealed.ok()) return Err(std::string("seal failed"));
    auto r = provider.store(c, k, *sealed);
    if (!r.ok()) return Err(r.error().message());
    return {};
  }
  Result<ds::DataLoad, std::string> load(std::string_view c, std::string_view k) override {
    auto r = provider.load(c, k);
    if (!r.ok()) return Err(r.error().message());
    ds::DataLoad out;
    if (!r->has_value()) return out;
    auto plain = store::open_state_record(record_key, c, k, **r);
    if (!plain) {
      out.kind = ds::DataLoad::Kind::Unreadable;
      return out;
    }
    out.kind = ds::DataLoad::Kind::Found;
    const ByteView v = plain->view();
    out.bytes.assign(v.begin(), v.end());
    return out;
  }
  Result<std::vector<std::string>, std::string> list_keys(std::string_view c) override {
    auto r = provider.list_keys(c);
    if (!r.ok()) return Err(r.error().message());
    return std::move(r).value();
  }
  Result<void, std::string> remove(std::string_view c, std::string_view k) override {
    auto r = provider.delete_(c, k);
    if (!r.ok()) return Err(r.error().message());
    return {};
  }
};

}  // namespace brenvik::bench_support
