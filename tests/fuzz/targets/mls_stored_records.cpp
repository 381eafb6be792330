// The MLS layer's stored records from a damaged storage. A device holds two
// groups, a key package in its pool and its identity; the input picks one
// of its records (the engine's group-state labels, epoch key pairs, group
// markers and metadata, pool entries and their private records, the
// identity) by index and damages it: replaced by the input, bits flipped at
// given places, cut short, or deleted. A manager restarted over the storage
// then reads it all: the identity, both groups, their metadata, the pool.
// Whatever the damage, nothing crashes, and a group none of whose records
// was touched still loads and sends. The record readers (group metadata,
// key-package bundles, signature keys) also read the input itself; what
// reads writes back to the same value.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_support.h"
#include "fuzz_target.h"
#include "mls/group_metadata.h"
#include "mls/kept_epochs.h"
#include "mls/key_package_bundle.h"
#include "mls/signature_key_pair.h"
#include "rfc9420/storage_provider.h"

namespace mls_stored_records_fuzz {

using namespace brenvik;
using Record = std::pair<std::string, std::string>;  // (type, key)

// Every type a device of this layer stores under.
constexpr std::string_view kTypes[] = {
    rfc9420::store_label::tree,
    rfc9420::store_label::confirmation_tag,
    rfc9420::store_label::group_context,
    rfc9420::store_label::interim_transcript_hash,
    rfc9420::store_label::group_epoch_secrets,
    rfc9420::store_label::own_leaf_index,
    rfc9420::store_label::message_secrets,
    rfc9420::store_label::resumption_psk_store,
    rfc9420::store_label::join_config,
    rfc9420::store_label::group_state,
    rfc9420::store_label::own_leaf_nodes,
    rfc9420::store_label::queued_proposals,
    rfc9420::store_label::encryption_epoch_key_pairs,
    rfc9420::store_label::encryption_key_pair,
    rfc9420::store_label::key_package,
    mls::kGroupMarkerType,
    mls::kGroupMetadataType,
    mls::kKeyPackagePoolType,
    mls::kIdentityRecordType,
    mls::kKeptEpochType,
    mls::kUndoneChangesType,
    mls::kSentChangesType,
};

std::vector<Record> records_of(mls::MemoryMlsStorage& s) {
  std::vector<Record> out;
  for (std::string_view t : kTypes)
    if (auto keys = s.list_keys(t); keys.ok())
      for (auto& k : *keys) out.emplace_back(std::string(t), std::move(k));
  return out;
}

void check_readers(ByteView body) {
  if (auto k = mls::decode_kept_epoch(body)) {
    auto back = mls::decode_kept_epoch(mls::encode_kept_epoch(*k));
    fuzz::fuzz_check(back && *back == *k, "a kept epoch state reads back as written");
  }
  if (auto a = mls::decode_sent_changes(body)) {
    auto back = mls::decode_sent_changes(mls::encode_sent_changes(*a));
    fuzz::fuzz_check(back && *back == *a, "members added with frames to send read back");
  }
  if (auto u = mls::decode_undone_changes(body)) {
    auto back = mls::decode_undone_changes(mls::encode_undone_changes(*u));
    fuzz::fuzz_check(back && *back == *u, "undone membership changes read back as written");
  }
  if (auto m = mls::read_group_metadata(body); m.ok()) {
    auto back = mls::read_group_metadata(as_bytes(mls::write_group_metadata(*m)));
    fuzz::fuzz_check(back.ok() && *back == *m, "group metadata reads back as written");
  }
  if (auto b = mls::read_key_package_bundle(body); b.ok()) {
    auto back = mls::read_key_package_bundle(as_bytes(mls::write_key_package_bundle(*b)));
    fuzz::fuzz_check(back.ok() && *back == *b, "a key-package bundle reads back as written");
  }
  if (auto k = mls::read_signature_key_pair(body); k.ok()) {
    const crypto::SecretBytes again = mls::write_signature_key_pair(*k);
    auto back = mls::read_signature_key_pair(again.view());
    fuzz::fuzz_check(back.ok() && *back == *k, "signature keys read back as written");
  }
}

struct Setup {
  fuzz::MlsDevice device;
  std::string one, two;
  std::vector<Record> records;  // every record, in type order
  std::vector<Record> of_two;   // the records creating group two added
};

Setup build() {
  fuzz::use_deterministic_random(51);
  Setup s;
  s.device = fuzz::make_mls_device();
  const auto& m = s.device.manager;
  fuzz::fuzz_check(m != nullptr, "the device starts");
  auto one = m->create_group("one");
  (void)m->generate_key_package(false);
  const auto before = records_of(*s.device.storage);
  auto two = m->create_group("two");
  fuzz::fuzz_check(one.ok() && two.ok(), "the device creates its groups");
  s.one = one->group_id;
  s.two = two->group_id;
  s.records = records_of(*s.device.storage);
  for (const auto& r : s.records)
    if (std::find(before.begin(), before.end(), r) == before.end()) s.of_two.push_back(r);
  return s;
}

void damage(mls::MemoryMlsStorage& storage, const Record& r, uint8_t mode, fuzz::InputReader& in) {
  Bytes value = storage.peek(r.first, r.second).value_or(Bytes{});
  switch (mode % 4) {
    case 0: {
      const ByteView rest = in.rest();
      value.assign(rest.begin(), rest.end());
      break;
    }
    case 1:
      while (!in.empty() && !value.empty()) {
        const uint16_t at = in.u16();
        value[at % value.size()] ^= in.u8();
      }
      break;
    case 2:
      value.resize(std::min<size_t>(value.size(), in.u16()));
      break;
    case 3:
      (void)storage.delete_(r.first, r.second);
      return;
  }
  storage.poke(r.first, r.second, value);
}

BRENVIK_FUZZ_TARGET(mls_stored_records) {
  fuzz::InputReader in(input);
  check_readers(input);
  Setup s = build();
  const uint8_t pick = in.u8();
  const uint8_t mode = in.u8();
  const Record target = s.records[pick % s.records.size()];
  damage(*s.device.storage, target, mode, in);
  s.device.manager.reset();

  auto restarted = mls::MlsManager::start_up(s.device.storage, true, fuzz::mls_clock());
  if (!restarted.ok()) {
    fuzz::fuzz_check(target.first == mls::kIdentityRecordType,
                     "only a damaged identity stops the manager");
    return;
  }
  const auto& m = *restarted;
  (void)m->list_groups();
  (void)m->list_sessions();
  for (const std::string& g : {s.one, s.two}) {
    (void)m->group_info(g);
    (void)m->group_metadata(g);
  }
  (void)m->pending_key_packages();
  (void)m->get_or_create_key_package();
  (void)m->encrypt_group_message(s.one, as_bytes(std::string_view("after damage")));

  const bool two_touched = target.first == mls::kIdentityRecordType ||
                           std::find(s.of_two.begin(), s.of_two.end(), target) != s.of_two.end();
  if (two_touched) return;
  auto info = m->group_info(s.two);
  fuzz::fuzz_check(info.ok() && info->has_value(), "an untouched group still loads");
  fuzz::fuzz_check(m->encrypt_group_message(s.two, as_bytes(std::string_view("still here"))).ok(),
                   "an untouched group still sends");
}

}  // namespace mls_stored_records_fuzz
