// The data layer's stored records from a hostile or damaged storage. The
// input is a list of records, each a byte naming its category (low three
// bits: data_docs, data_delta_log, data_spaces, data_doc_meta, data_sync)
// and how it loads (bits 3-4: found, absent, unreadable, unavailable),
// then its key and its body (u16 lengths). Every SpaceRecord and DocMeta
// body goes through its reader, and what reads is written back and read
// again to the same value; every delta key suffix through the sequence
// parser. Then a data layer loads the space "s" and opens each document the
// records name: whatever the bytes, nothing crashes, no record that loaded
// is deleted, and an open either fails with its error or leaves the
// document readable and flushable.
#include <map>
#include <set>

#include "datastore/data_layer.h"
#include "datastore/record_keys.h"
#include "datastore/space_record.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace data_records_fuzz {

using namespace brenvik;

namespace {

namespace ds = brenvik::datastore;

constexpr std::string_view kCategories[] = {"data_docs", "data_delta_log", "data_spaces",
                                            "data_doc_meta", "data_sync"};

struct FuzzStorage : ds::DataStorage {
  std::map<std::pair<std::string, std::string>, std::pair<Bytes, ds::DataLoad::Kind>> records;
  std::set<std::pair<std::string, std::string>> dropped;

  Result<void, std::string> store(std::string_view c, std::string_view k, ByteView v) override {
    records[{std::string(c), std::string(k)}] = {Bytes(v.begin(), v.end()),
                                                 ds::DataLoad::Kind::Found};
    return {};
  }
  Result<ds::DataLoad, std::string> load(std::string_view c, std::string_view k) override {
    ds::DataLoad out;
    auto it = records.find({std::string(c), std::string(k)});
    if (it == records.end()) return out;
    out.kind = it->second.second;
    if (out.kind == ds::DataLoad::Kind::Found) out.bytes = it->second.first;
    if (out.kind == ds::DataLoad::Kind::Unreadable) {
      dropped.insert(it->first);
      records.erase(it);
    }
    return out;
  }
  Result<std::vector<std::string>, std::string> list_keys(std::string_view c) override {
    std::vector<std::string> out;
    for (const auto& [k, v] : records)
      if (k.first == c) out.push_back(k.second);
    return out;
  }
  Result<void, std::string> remove(std::string_view c, std::string_view k) override {
    records.erase({std::string(c), std::string(k)});
    return {};
  }
};

void check_readers(ByteView body) {
  if (auto rec = ds::read_space_record(body); rec.ok()) {
    const std::string again = ds::write_space_record(*rec);
    auto back = ds::read_space_record(as_bytes(again));
    fuzz::fuzz_check(back.ok() && *back == *rec, "a SpaceRecord reads back as written");
  }
  if (auto meta = ds::read_doc_meta(body); meta.ok()) {
    const std::string again = ds::write_doc_meta(*meta);
    auto back = ds::read_doc_meta(as_bytes(again));
    fuzz::fuzz_check(back.ok() && *back == *meta, "a DocMeta reads back as written");
  }
}

}  // namespace

BRENVIK_FUZZ_TARGET(data_records) {
  auto storage = std::make_shared<FuzzStorage>();
  ds::DetachedDataEnv env(storage);
  fuzz::InputReader r(input);
  std::set<std::string> docs;
  while (!r.empty()) {
    const uint8_t ctl = r.u8();
    const std::string_view category = kCategories[(ctl & 7) % 5];
    const auto kind = static_cast<ds::DataLoad::Kind>((ctl >> 3) & 3);
    ByteView key_bytes = r.chunk();
    ByteView body = r.chunk();
    std::string key(as_chars(key_bytes));
    check_readers(body);
    if (auto d = ds::doc_of_key(key, "s/")) {
      docs.emplace(*d);
      const std::string prefix = ds::delta_prefix("s", *d);
      if (key.starts_with(prefix)) {
        auto seq = ds::parse_delta_seq(std::string_view(key).substr(prefix.size()));
        if (seq)
          fuzz::fuzz_check(
              ds::parse_delta_seq(ds::delta_key("s", *d, *seq).substr(prefix.size())) == seq,
              "a delta key reads back as its sequence");
      }
    }
    storage->records[{std::string(category), key}] = {Bytes(body.begin(), body.end()), kind};
  }
  const auto before = storage->records;
  ds::DataLayer layer(true, env);
  (void)layer.list_docs("s");
  (void)layer.list_spaces();
  for (const auto& doc : docs) {
    auto json = layer.doc_json("s", doc);
    if (!json.ok()) continue;
    fuzz::fuzz_check(layer.map_get("s", doc, "m", "k").ok(), "an opened document stays readable");
    (void)layer.text_insert("s", doc, "t", 0, "x");
    (void)layer.flush("s", doc);
  }
  // Only records that failed to load, and records of removals an earlier
  // run left half done, may be gone.
  for (const auto& [k, v] : before) {
    if (storage->records.contains(k) || storage->dropped.contains(k)) continue;
    const bool removal_cleanup = k.first == "data_docs" || k.first == "data_delta_log";
    fuzz::fuzz_check(removal_cleanup, "loading deletes no stored record but half-done removals");
  }
}

}  // namespace data_records_fuzz
