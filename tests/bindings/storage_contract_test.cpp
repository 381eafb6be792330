// The one contract of every key/value storage the library reads and writes:
// a key that holds nothing loads as success with nothing, deleting a key
// that holds nothing succeeds, and a listing names the keys of one type
// only, each once, in ascending byte order. It runs over every
// implementation: the memory, file and host-backed stores of the
// protocol-state and MLS interfaces, and the data layer's sealed storage
// over a memory and a file store. Each interface has its own error type; a
// thin adapter below turns each into the error's display text so that one
// typed test covers them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/storage_adapters.h"
#include "brenvik_ffi.h"
#include "datastore/data_storage.h"
#include "ffi_test_util.h"
#include "mls/mls_storage.h"
#include "protocol/data/data_component.h"
#include "protocol/mls_state/file_mls_storage.h"
#include "protocol/persist/record_store.h"
#include "scratch_dir.h"
#include "store/fs_ops.h"
#include "store/memory_state_store.h"
#include "store/state_categories.h"
#include "store/store_pair.h"

namespace brenvik::storage_contract_test {

using ffi::testing::be32;
using ffi::testing::cat;
using ffi::testing::host_buffer;
using ffi::testing::str_field;
using ffi::testing::take;
using ffi::testing::take_text;

// ---- One shape for every interface: an error is its display text.

struct Loaded {
  std::optional<std::string> error;
  std::optional<Bytes> value;
};
struct Listed {
  std::optional<std::string> error;
  std::vector<std::string> keys;
};
using Done = std::optional<std::string>;

template <typename E>
std::string text_of(const E& e) {
  if constexpr (std::is_same_v<E, std::string>)
    return e;
  else
    return e.message();
}

template <typename E>
Done done(const Result<void, E>& r) {
  if (!r.ok()) return text_of(r.error());
  return std::nullopt;
}

template <typename E>
Loaded loaded(const Result<std::optional<Bytes>, E>& r) {
  if (!r.ok()) return {text_of(r.error()), std::nullopt};
  return {std::nullopt, *r};
}

template <typename E>
Listed listed(const Result<std::vector<std::string>, E>& r) {
  if (!r.ok()) return {text_of(r.error()), {}};
  return {std::nullopt, *r};
}

// The protocol-state interface (memory, file and host stores).
class StateKv {
 public:
  explicit StateKv(store::StateStorageProvider& p) : p_(p) {}
  Done store(std::string_view t, std::string_view k, ByteView v) { return done(p_.store(t, k, v)); }
  Loaded load(std::string_view t, std::string_view k) { return loaded(p_.load(t, k)); }
  Done remove(std::string_view t, std::string_view k) { return done(p_.delete_(t, k)); }
  Listed list(std::string_view t) { return listed(p_.list_keys(t)); }

 private:
  store::StateStorageProvider& p_;
};

// The MLS layer's interface (memory, sealed file and host stores).
class MlsKv {
 public:
  explicit MlsKv(mls::MlsStorage& s) : s_(s) {}
  Done store(std::string_view t, std::string_view k, ByteView v) { return done(s_.store(t, k, v)); }
  Loaded load(std::string_view t, std::string_view k) { return loaded(s_.load(t, k)); }
  Done remove(std::string_view t, std::string_view k) { return done(s_.delete_(t, k)); }
  Listed list(std::string_view t) { return listed(s_.list_keys(t)); }

 private:
  mls::MlsStorage& s_;
};

// The data layer's interface: a load that is neither found nor absent is a
// failure as far as the contract goes.
class DataKv {
 public:
  explicit DataKv(datastore::DataStorage& s) : s_(s) {}
  Done store(std::string_view t, std::string_view k, ByteView v) { return done(s_.store(t, k, v)); }
  Loaded load(std::string_view t, std::string_view k) {
    auto r = s_.load(t, k);
    if (!r.ok()) return {r.error(), std::nullopt};
    switch (r->kind) {
      case datastore::DataLoad::Kind::Found:
        return {std::nullopt, r->bytes};
      case datastore::DataLoad::Kind::Absent:
        return {std::nullopt, std::nullopt};
      case datastore::DataLoad::Kind::Unreadable:
        return {std::string("unreadable"), std::nullopt};
      case datastore::DataLoad::Kind::Unavailable:
        return {std::string("unavailable"), std::nullopt};
    }
    return {std::string("unknown load kind"), std::nullopt};
  }
  Done remove(std::string_view t, std::string_view k) { return done(s_.remove(t, k)); }
  Listed list(std::string_view t) { return listed(s_.list_keys(t)); }

 private:
  datastore::DataStorage& s_;
};

// ---- A host that keeps its storage in a map, as a conforming host does:
// types are separate namespaces, an absent key loads as nothing, deleting
// one succeeds, and listings come back in key order.

class MapHost {
 public:
  MapHost() {
    current() = this;
    static const BrenvikFfiVTableMlsStorageProvider mls{&free_fn, &clone_fn,  &store_fn,
                                                        &load_fn, &delete_fn, &list_fn};
    static const BrenvikFfiVTableProtocolStateStorageProvider state{&free_fn, &clone_fn,  &store_fn,
                                                                    &load_fn, &delete_fn, &list_fn};
    brenvik_ffi_fn_init_callback_vtable_mlsstorageprovider(&mls);
    brenvik_ffi_fn_init_callback_vtable_protocolstatestorageprovider(&state);
  }
  ~MapHost() { current() = nullptr; }
  MapHost(const MapHost&) = delete;
  MapHost& operator=(const MapHost&) = delete;

 private:
  static MapHost*& current() {
    static MapHost* h = nullptr;
    return h;
  }
  static void free_fn(uint64_t) {}
  static uint64_t clone_fn(uint64_t h) { return h; }
  static void store_fn(uint64_t, BrenvikFfiByteBuffer t, BrenvikFfiByteBuffer k,
                       BrenvikFfiByteBuffer v, uint8_t*, BrenvikFfiCallStatus*) {
    std::string type = take_text(t);
    std::string key = take_text(k);
    Bytes value = take(v);
    // The value arrives as an i32 length and the bytes.
    current()->data_[{type, key}] = Bytes(value.begin() + 4, value.end());
  }
  static void load_fn(uint64_t, BrenvikFfiByteBuffer t, BrenvikFfiByteBuffer k,
                      BrenvikFfiByteBuffer* out, BrenvikFfiCallStatus*) {
    auto it = current()->data_.find({take_text(t), take_text(k)});
    Bytes reply = {0};
    if (it != current()->data_.end())
      reply = cat({{1}, be32(int32_t(it->second.size())), it->second});
    *out = host_buffer(reply);
  }
  static void delete_fn(uint64_t, BrenvikFfiByteBuffer t, BrenvikFfiByteBuffer k, uint8_t*,
                        BrenvikFfiCallStatus*) {
    current()->data_.erase({take_text(t), take_text(k)});
  }
  static void list_fn(uint64_t, BrenvikFfiByteBuffer t, BrenvikFfiByteBuffer* out,
                      BrenvikFfiCallStatus*) {
    const std::string type = take_text(t);
    std::vector<std::string> keys;
    for (const auto& [tk, v] : current()->data_)
      if (tk.first == type) keys.push_back(tk.second);
    Bytes reply = be32(int32_t(keys.size()));
    for (const auto& k : keys) append(reply, str_field(k));
    *out = host_buffer(reply);
  }

  std::map<std::pair<std::string, std::string>, Bytes> data_;
};

// ---- The backends. Each names two types it may write under (the data
// layer's storage only writes its own categories) and gives its adapter.

constexpr std::string_view kFreeTypes[2] = {"contract_probe", "contract_probe_other"};
constexpr std::string_view kDataTypes[2] = {store::state_category::kDataDocs,
                                            store::state_category::kDataDeltaLog};

// The library's two file stores, opened as a host names them.
struct FilePair {
  brenvik::testing::ScratchDir dir{"brenvik-contract"};
  store::FileStorePair pair;
  FilePair() {
    auto p = store::open_file_store_pair(store::real_fs(), dir / "mls", dir / "state", "app",
                                         "user", Bytes(32, 0x5a));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    if (p.ok()) pair = std::move(p).value();
  }
  ~FilePair() {
    if (pair.mls) store::close_file_store_pair(pair);
  }
};

struct MemoryStateBackend {
  static constexpr const auto& kTypes = kFreeTypes;
  store::MemoryStateStore s;
  StateKv kv{s};
};

struct FileStateBackend {
  static constexpr const auto& kTypes = kFreeTypes;
  FilePair files;
  StateKv kv{*files.pair.state};
};

struct HostStateBackend {
  static constexpr const auto& kTypes = kFreeTypes;
  MapHost host;
  ffi::StateStorageAdapter s{ffi::make_proxy<ffi::ProtocolStateStorageProviderProxy>(22)};
  StateKv kv{s};
};

struct MemoryMlsBackend {
  static constexpr const auto& kTypes = kFreeTypes;
  mls::MemoryMlsStorage s;
  MlsKv kv{s};
};

struct FileMlsBackend {
  static constexpr const auto& kTypes = kFreeTypes;
  FilePair files;
  FileMlsStorage s{files.pair.mls};
  MlsKv kv{s};
};

struct HostMlsBackend {
  static constexpr const auto& kTypes = kFreeTypes;
  MapHost host;
  ffi::MlsStorageAdapter s{ffi::make_proxy<ffi::MlsStorageProviderProxy>(11)};
  MlsKv kv{s};
};

// The data layer's storage seals its records with the record key.
struct SealedRecords {
  persist::StateRecordStore records;
  SealedRecords() { records.install_record_key(Bytes(32, 9)); }
};

struct SealedDataOverMemoryBackend {
  static constexpr const auto& kTypes = kDataTypes;
  SealedRecords sealed;
  std::shared_ptr<datastore::DataStorage> s =
      make_sealed_data_storage(sealed.records, std::make_shared<store::MemoryStateStore>());
  DataKv kv{*s};
};

struct SealedDataOverFileBackend {
  static constexpr const auto& kTypes = kDataTypes;
  FilePair files;
  SealedRecords sealed;
  std::shared_ptr<datastore::DataStorage> s =
      make_sealed_data_storage(sealed.records, files.pair.state);
  DataKv kv{*s};
};

// ---- The contract.

template <typename Backend>
class StorageContract : public ::testing::Test {
 protected:
  Backend b;
  decltype(b.kv)& kv = b.kv;
  const std::string a{Backend::kTypes[0]};
  const std::string other{Backend::kTypes[1]};

  void put(const std::string& type, const std::string& key, const Bytes& value) {
    auto r = kv.store(type, key, value);
    ASSERT_FALSE(r) << "store " << type << "/" << key << ": " << *r;
  }
  std::vector<std::string> keys(const std::string& type) {
    auto r = kv.list(type);
    EXPECT_FALSE(r.error) << "list " << type << ": " << r.error.value_or("");
    return r.keys;
  }
};

using Backends = ::testing::Types<MemoryStateBackend, FileStateBackend, HostStateBackend,
                                  MemoryMlsBackend, FileMlsBackend, HostMlsBackend,
                                  SealedDataOverMemoryBackend, SealedDataOverFileBackend>;
TYPED_TEST_SUITE(StorageContract, Backends);

TYPED_TEST(StorageContract, AbsentKeysLoadAsNothingAndDeleteSucceeds) {
  auto& kv = this->kv;
  const std::string& a = this->a;
  // Nothing ever written under the type, then a key beside a written one,
  // then a key that was written and deleted: each loads as success with
  // nothing, and deleting it (again) succeeds.
  auto check_absent = [&](const std::string& key, const char* when) {
    auto l = kv.load(a, key);
    EXPECT_FALSE(l.error) << when << ": " << l.error.value_or("");
    EXPECT_FALSE(l.value) << when;
    auto d = kv.remove(a, key);
    EXPECT_FALSE(d) << when << ": " << d.value_or("");
  };
  check_absent("never_written", "a type never written");
  this->put(a, "present", Bytes{1, 2, 3});
  check_absent("never_written", "a type that holds another key");
  ASSERT_FALSE(kv.remove(a, "present"));
  check_absent("present", "a key deleted before");
  EXPECT_TRUE(this->keys(a).empty());
}

TYPED_TEST(StorageContract, ValuesRoundTripAndOverwrite) {
  auto& kv = this->kv;
  const std::string& a = this->a;
  Bytes all_bytes(256);
  for (size_t i = 0; i < all_bytes.size(); ++i) all_bytes[i] = uint8_t(i);
  struct Case {
    const char* key;
    Bytes first, second;
  };
  const Case cases[] = {
      {"empty_value", Bytes{}, Bytes{0}},  // an empty value is a value, not an absence
      {"binary", all_bytes, Bytes{}},
      {"overwritten_shorter", Bytes(1000, 7), Bytes{9}},
  };
  for (const auto& c : cases) {
    for (const Bytes* v : {&c.first, &c.second}) {
      this->put(a, c.key, *v);
      auto l = kv.load(a, c.key);
      ASSERT_FALSE(l.error) << c.key << ": " << *l.error;
      ASSERT_TRUE(l.value) << c.key << " loaded as absent";
      EXPECT_EQ(*l.value, *v) << c.key;
    }
  }
}

// A storage may keep what a deleted value occupied for the next one; a new
// value must still load as exactly its own bytes, shorter or empty.
TYPED_TEST(StorageContract, ValuesStoredAfterDeletesHoldOnlyTheirOwnBytes) {
  auto& kv = this->kv;
  const std::string& a = this->a;
  const std::vector<std::pair<std::string, Bytes>> sequence = {
      {"long", Bytes(1000, 7)}, {"short", Bytes{9}}, {"empty", Bytes{}}, {"again", Bytes(3, 5)}};
  for (const auto& [key, value] : sequence) {
    this->put(a, key, value);
    auto l = kv.load(a, key);
    ASSERT_FALSE(l.error) << key << ": " << *l.error;
    ASSERT_TRUE(l.value) << key << " loaded as absent";
    EXPECT_EQ(*l.value, value) << key;
    ASSERT_FALSE(kv.remove(a, key)) << key;
  }
  EXPECT_TRUE(this->keys(a).empty());
}

TYPED_TEST(StorageContract, ListingsAreScopedSortedAndFollowDeletes) {
  auto& kv = this->kv;
  const std::string& a = this->a;
  const std::string& other = this->other;
  // Written out of order, one twice; byte order puts upper case before
  // lower case, a prefix before its extensions and multi-byte UTF-8 last.
  const std::vector<std::string> written = {"b", "\xC3\xA9t\xC3\xA9", "ab", "B", "a", "ab", "a/b",
                                            "z"};
  for (const auto& k : written) this->put(a, k, Bytes{1});
  this->put(other, "only_other", Bytes{2});
  this->put(other, "a", Bytes{3});  // the same key under the other type

  const std::vector<std::string> sorted = {"B", "a", "a/b", "ab", "b", "z", "\xC3\xA9t\xC3\xA9"};
  EXPECT_EQ(this->keys(a), sorted);
  EXPECT_EQ(this->keys(other), (std::vector<std::string>{"a", "only_other"}));
  EXPECT_TRUE(this->keys("contract_never_used").empty());

  // A delete under one type leaves the same key of the other type alone.
  ASSERT_FALSE(kv.remove(a, "a"));
  auto l = kv.load(other, "a");
  ASSERT_FALSE(l.error) << *l.error;
  ASSERT_TRUE(l.value);
  EXPECT_EQ(*l.value, Bytes{3});
  // Every listed key can be deleted, and the listing follows.
  for (const auto& k : this->keys(a)) EXPECT_FALSE(kv.remove(a, k)) << k;
  EXPECT_TRUE(this->keys(a).empty());
  EXPECT_EQ(this->keys(other), (std::vector<std::string>{"a", "only_other"}));
}

}  // namespace brenvik::storage_contract_test
