/*
 * Saves a group's storage records as one byte record per group and epoch, and writes them back
 * when the group must return to that epoch. read_epoch_state collects the records before a commit
 * merges, keep_left_epoch stamps and stores them, and load_kept_epoch with restore_epoch_state
 * brings them back; commit_wins ranks the two digests. The state shared between calls lives in
 * storage under kKeptEpochType, and release_kept_epochs trims it after each store. Undone and sent
 * changes are only encoded and decoded here. The three formats share the put helpers and Reader,
 * and their decoders accept a whole record or nothing.
 */
#include "mls/kept_epochs.h"

#include <algorithm>

#include "crypto/sha256.h"
#include "mls/group_store.h"
#include "util/log.h"

namespace brenvik::mls {

namespace {

// Version 2 adds the time the state was kept, after everything else;
// version 1 records, written before, still read.
constexpr std::array<uint8_t, 4> kMagic = {'B', 'K', 'E', '2'};
// Only the decoder uses this one; encode_kept_epoch writes kMagic, so a version 1 record that is
// read and stored again becomes version 2.
constexpr std::array<uint8_t, 4> kMagicV1 = {'B', 'K', 'E', '1'};

// Big-endian, matching Reader::uint: 258 is written as 00 00 01 02.
void put_u32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
void put_u64(Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
// A presence byte, then a four-byte length and the bytes. An absent value is the single byte 0,
// while a present but empty one is 1 and a zero length, so the two stay distinct after decoding.
void put_blob(Bytes& out, const std::optional<Bytes>& b) {
  out.push_back(b ? 1 : 0);
  if (!b) return;
  put_u32(out, uint32_t(b->size()));
  out.insert(out.end(), b->begin(), b->end());
}

// A bounds-checked reader: every take fails once the input runs short.
struct Reader {
  // Views handed out by take point into this input, so the decoders copy what they keep.
  ByteView in;
  size_t at = 0;
  bool ok = true;
  // `at` never passes in.size(), so the subtraction cannot wrap, and comparing n with the rest
  // avoids overflow in at + n. A failure is sticky: later takes fail too, which lets a decoder
  // read several fields before it checks ok.
  bool take(size_t n, ByteView& out) {
    if (!ok || in.size() - at < n) return ok = false;
    out = in.subspan(at, n);
    at += n;
    return true;
  }
  // Returns 0 on short input, the same as a stored zero, so callers must look at ok before they
  // rely on the value. n is at most 8; beyond that the high bytes would be shifted out.
  uint64_t uint(size_t n) {
    ByteView b;
    if (!take(n, b)) return 0;
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return v;
  }
  // None means either absent or malformed, and only ok tells them apart. A presence byte above 1
  // counts as malformed. If the length itself is cut short, uint gives 0, but the take after it
  // still fails because ok is already false.
  std::optional<Bytes> blob() {
    const uint64_t present = uint(1);
    if (!ok || present > 1) {
      ok = false;
      return std::nullopt;
    }
    if (present == 0) return std::nullopt;
    ByteView b;
    if (!take(size_t(uint(4)), b)) return std::nullopt;
    return Bytes(b.begin(), b.end());
  }
};

bool known_label(std::string_view label) {
  return std::ranges::find(rfc9420::kGroupLoadLabels, label) != rfc9420::kGroupLoadLabels.end();
}

std::array<uint8_t, 32> digest(ByteView commit) { return crypto::sha256(commit); }

}  // namespace

// Fields go out in the exact order decode_kept_epoch reads them, so a change here needs a new
// magic and a matching branch there. The record count and each label length take one byte and must
// stay below 256.
Bytes encode_kept_epoch(const KeptEpoch& kept) {
  Bytes out(kMagic.begin(), kMagic.end());
  put_u64(out, kept.epoch);
  put_u32(out, kept.own_leaf);
  out.insert(out.end(), kept.left_by.begin(), kept.left_by.end());
  out.push_back(uint8_t(kept.records.size()));
  for (const auto& [label, value] : kept.records) {
    out.push_back(uint8_t(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    put_blob(out, value);
  }
  put_blob(out, kept.key_pairs);
  put_u64(out, uint64_t(kept.kept_at_ms));
  out.push_back(uint8_t(kept.own_change));
  // Cut to the decoder's limit, since a longer member would make the whole record unreadable. The
  // length takes two bytes: 1024 becomes 04 00.
  const size_t n = std::min(kept.changed_member.size(), kMaxChangedMemberBytes);
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  out.insert(out.end(), kept.changed_member.begin(), kept.changed_member.begin() + long(n));
  return out;
}

// Refuses the record at the first thing encode_kept_epoch would not have written, because
// restore_epoch_state later writes these values straight into the group's storage.
std::optional<KeptEpoch> decode_kept_epoch(ByteView bytes) {
  Reader r{bytes};
  ByteView magic;
  if (!r.take(kMagic.size(), magic)) return std::nullopt;
  const bool v2 = std::ranges::equal(magic, kMagic);
  if (!v2 && !std::ranges::equal(magic, kMagicV1)) return std::nullopt;
  KeptEpoch kept;
  kept.epoch = r.uint(8);
  kept.own_leaf = uint32_t(r.uint(4));
  ByteView left_by;
  if (!r.take(kept.left_by.size(), left_by)) return std::nullopt;
  std::ranges::copy(left_by, kept.left_by.begin());
  const size_t count = size_t(r.uint(1));
  if (!r.ok || count > rfc9420::kGroupLoadLabels.size()) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    ByteView label;
    if (!r.take(size_t(r.uint(1)), label)) return std::nullopt;
    std::string name(label.begin(), label.end());
    // restore_epoch_state uses the label as a storage type, so an unknown one would write outside
    // the group's own record set.
    if (!known_label(name)) return std::nullopt;
    // With a label listed twice, the later value would silently replace the earlier one on
    // restore.
    for (const auto& [seen, _] : kept.records)
      if (seen == name) return std::nullopt;
    std::optional<Bytes> value = r.blob();
    if (!r.ok) return std::nullopt;
    kept.records.emplace_back(std::move(name), std::move(value));
  }
  kept.key_pairs = r.blob();
  // A version 1 record ends after the key pairs and keeps the defaults: time 0, no own change, no
  // member.
  if (v2) {
    kept.kept_at_ms = int64_t(r.uint(8));
    // A stored value with the top bit set turns negative here. keep_left_epoch clamps the time to
    // 0 or more, so such a value is damage.
    if (kept.kept_at_ms < 0) return std::nullopt;
    const uint64_t change = r.uint(1);
    if (change > uint64_t(KeptEpoch::OwnChange::Removed)) return std::nullopt;
    kept.own_change = KeptEpoch::OwnChange(change);
    const size_t n = size_t(r.uint(2));
    ByteView member;
    if (n > kMaxChangedMemberBytes || !r.take(n, member)) return std::nullopt;
    // A change and its member come together: None needs an empty member, while Added or Removed
    // needs a named one.
    if ((kept.own_change == KeptEpoch::OwnChange::None) != (n == 0)) return std::nullopt;
    kept.changed_member.assign(member.begin(), member.end());
  }
  // Catches a short read not checked above, such as in the key pairs of a version 1 record, and
  // refuses trailing bytes.
  if (!r.ok || r.at != bytes.size()) return std::nullopt;
  return kept;
}

namespace {
// Each kind of record has its own magic, so one kind handed to another's decoder is refused at
// once.
constexpr std::array<uint8_t, 4> kUndoneMagic = {'B', 'K', 'U', '1'};
// More undone changes than a group has members can come only from damage.
constexpr size_t kMaxUndone = 4096;
}  // namespace

// Keeps the list order, and past kMaxUndone entries drops those at the end. Each entry needs Added
// or Removed and a non-empty member, or the decoder refuses the whole list.
Bytes encode_undone_changes(const std::vector<CrossingCommit::Undone>& undone) {
  Bytes out(kUndoneMagic.begin(), kUndoneMagic.end());
  const size_t count = std::min(undone.size(), kMaxUndone);
  out.push_back(uint8_t(count >> 8));
  out.push_back(uint8_t(count));
  for (size_t i = 0; i < count; ++i) {
    const CrossingCommit::Undone& u = undone[i];
    out.push_back(uint8_t(u.change));
    const size_t n = std::min(u.member.size(), kMaxChangedMemberBytes);
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
    out.insert(out.end(), u.member.begin(), u.member.begin() + long(n));
  }
  return out;
}

// One bad entry refuses the list, so a caller never gets part of it.
std::optional<std::vector<CrossingCommit::Undone>> decode_undone_changes(ByteView bytes) {
  Reader r{bytes};
  ByteView magic;
  if (!r.take(kUndoneMagic.size(), magic) || !std::ranges::equal(magic, kUndoneMagic))
    return std::nullopt;
  const size_t count = size_t(r.uint(2));
  if (!r.ok || count > kMaxUndone) return std::nullopt;
  std::vector<CrossingCommit::Undone> out;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t change = r.uint(1);
    if (change != uint64_t(KeptEpoch::OwnChange::Added) &&
        change != uint64_t(KeptEpoch::OwnChange::Removed))
      return std::nullopt;
    const size_t n = size_t(r.uint(2));
    ByteView member;
    if (n == 0 || n > kMaxChangedMemberBytes || !r.take(n, member)) return std::nullopt;
    out.push_back({KeptEpoch::OwnChange(change), std::string(member.begin(), member.end())});
  }
  if (!r.ok || r.at != bytes.size()) return std::nullopt;
  return out;
}

namespace {
constexpr std::array<uint8_t, 4> kSentMagic = {'B', 'K', 'S', '1'};
constexpr size_t kMaxSent = 1024;
// 16 MiB, applied on decoding to the commit and to the Welcome separately.
constexpr size_t kMaxSentBlob = size_t(16) << 20;
}  // namespace

// Unlike the other two encoders this one does not shorten the member, so callers must keep to the
// sizes decode_sent_changes accepts.
Bytes encode_sent_changes(const std::vector<SentChange>& sent) {
  Bytes out(kSentMagic.begin(), kSentMagic.end());
  const size_t count = std::min(sent.size(), kMaxSent);
  put_u32(out, uint32_t(count));
  for (size_t i = 0; i < count; ++i) {
    const SentChange& a = sent[i];
    put_u64(out, a.epoch);
    out.push_back(uint8_t(a.change));
    put_blob(out, Bytes(a.member.begin(), a.member.end()));
    put_blob(out, a.commit);
    // A removal's empty Welcome is still written as present with length 0, and the decoder insists
    // on that presence.
    put_blob(out, a.welcome);
    put_blob(out, a.group_name ? std::optional<Bytes>(Bytes(a.group_name->begin(),
                                                            a.group_name->end()))
                               : std::nullopt);
  }
  return out;
}

// The four blobs of an entry are read before any is checked; the sticky ok makes that work.
std::optional<std::vector<SentChange>> decode_sent_changes(ByteView bytes) {
  Reader r{bytes};
  ByteView magic;
  if (!r.take(kSentMagic.size(), magic) || !std::ranges::equal(magic, kSentMagic))
    return std::nullopt;
  const size_t count = size_t(r.uint(4));
  if (!r.ok || count > kMaxSent) return std::nullopt;
  std::vector<SentChange> out;
  for (size_t i = 0; i < count; ++i) {
    SentChange a;
    a.epoch = r.uint(8);
    const uint64_t change = r.uint(1);
    if (change != uint64_t(KeptEpoch::OwnChange::Added) &&
        change != uint64_t(KeptEpoch::OwnChange::Removed))
      return std::nullopt;
    a.change = KeptEpoch::OwnChange(change);
    std::optional<Bytes> member = r.blob();
    std::optional<Bytes> commit = r.blob();
    std::optional<Bytes> welcome = r.blob();
    std::optional<Bytes> name = r.blob();
    // An addition has its Welcome; a removal has none.
    const bool added = a.change == KeptEpoch::OwnChange::Added;
    // `welcome->empty() == added` refuses both wrong pairings: an addition without a Welcome (true
    // == true) and a removal with one (false == false).
    if (!r.ok || !member || !commit || !welcome || member->empty() ||
        member->size() > kMaxChangedMemberBytes || commit->empty() ||
        welcome->empty() == added || commit->size() > kMaxSentBlob ||
        welcome->size() > kMaxSentBlob)
      return std::nullopt;
    a.member.assign(member->begin(), member->end());
    a.commit = std::move(*commit);
    a.welcome = std::move(*welcome);
    // No name stays none, and an empty name stays an empty string.
    if (name) a.group_name = std::string(name->begin(), name->end());
    out.push_back(std::move(a));
  }
  if (!r.ok || r.at != bytes.size()) return std::nullopt;
  return out;
}

// The epoch is plain decimal without padding, so text order is not epoch order: "g@10" sorts
// before "g@9".
std::string kept_epoch_key(std::string_view group_id, uint64_t epoch) {
  return std::string(group_id) + "@" + std::to_string(epoch);
}

// Compares unsigned bytes from the first on: a challenger starting 3a beats a held digest starting
// 3b. Equal digests give false, so the held commit stays.
bool commit_wins(const std::array<uint8_t, 32>& challenger, const std::array<uint8_t, 32>& held) {
  return std::ranges::lexicographical_compare(challenger, held);
}

// left_by and kept_at_ms are still unset in the result; keep_left_epoch fills them in. Called
// after the merge, it would capture the new state under the old epoch number.
Result<KeptEpoch, MlsError> read_epoch_state(MlsStorage& storage,
                                             std::string_view group_id, uint64_t epoch,
                                             uint32_t own_leaf) {
  const ByteView gid = as_bytes(group_id);
  const std::string key = rfc9420::group_key_digest(gid);
  KeptEpoch kept;
  kept.epoch = epoch;
  kept.own_leaf = own_leaf;
  for (std::string_view label : rfc9420::kGroupLoadLabels) {
    auto value = storage.load(label, key);
    if (!value.ok()) return Err(MlsError::storage(std::move(value).error()));
    // An absent value is recorded too, so that a restore deletes a record the commit created.
    kept.records.emplace_back(std::string(label), std::move(value).value());
  }
  auto pairs = storage.load(rfc9420::store_label::encryption_epoch_key_pairs,
                            rfc9420::epoch_key_digest(gid, epoch, own_leaf));
  if (!pairs.ok()) return Err(MlsError::storage(std::move(pairs).error()));
  kept.key_pairs = std::move(pairs).value();
  return kept;
}

// Stores first and trims second, so a failed store returns before any older state is deleted.
Result<void, MlsError> keep_left_epoch(MlsStorage& storage, std::string_view group_id,
                                       KeptEpoch kept, ByteView commit, int64_t now_ms) {
  kept.left_by = digest(commit);
  kept.kept_at_ms = std::max<int64_t>(now_ms, 0);
  const uint64_t current = kept.epoch + 1;
  if (auto st = storage.store(kKeptEpochType, kept_epoch_key(group_id, kept.epoch),
                              encode_kept_epoch(kept));
      !st.ok())
    return Err(MlsError::storage(std::move(st).error()));
  // With `below` at 0 no epoch is dropped unconditionally; those past the last few go by age
  // alone.
  return release_kept_epochs(storage, group_id, current, 0, now_ms);
}

// Storage lists keys of all groups together, so each key is matched by prefix and its epoch parsed
// back from the text.
Result<std::vector<uint64_t>, MlsError> kept_epoch_numbers(MlsStorage& storage,
                                                           std::string_view group_id) {
  auto keys = storage.list_keys(kKeptEpochType);
  if (!keys.ok()) return Err(MlsError::storage(std::move(keys).error()));
  std::vector<uint64_t> epochs;
  const std::string prefix = std::string(group_id) + "@";
  for (const std::string& key : keys.value()) {
    if (!key.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(key).substr(prefix.size());
    // Another group whose id extends this one's with "@..." is not ours.
    if (digits.empty() || digits.size() > 20 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    uint64_t e = 0;
    bool fits = true;
    for (char c : digits) {
      // Tests before multiplying, as the product would wrap. 18446744073709551615 still fits;
      // ending in 6 instead it does not, since 1844674407370955161 exceeds (UINT64_MAX - 6) / 10.
      if (e > (UINT64_MAX - uint64_t(c - '0')) / 10) fits = false;
      e = e * 10 + uint64_t(c - '0');
    }
    // Building the key again drops spellings kept_epoch_key does not produce: "g@007" parses to 7,
    // which gives "g@7".
    if (fits && kept_epoch_key(group_id, e) == key) epochs.push_back(e);
  }
  // release_kept_epochs stops at the first epoch it must keep, which is right only in ascending
  // order.
  std::ranges::sort(epochs);
  return epochs;
}

Result<void, MlsError> release_kept_epochs(MlsStorage& storage, std::string_view group_id,
                                           uint64_t current_epoch, uint64_t below,
                                           int64_t now_ms) {
  // Also keeps the subtraction below from wrapping.
  if (current_epoch <= kKeptEpochs) return {};
  // At current epoch 10 this is 6, so 6 to 9 stay whatever their age.
  const uint64_t last_kept_first = current_epoch - kKeptEpochs;
  BRENVIK_TRY(std::vector<uint64_t> epochs, kept_epoch_numbers(storage, group_id));
  for (uint64_t e : epochs) {
    if (e >= last_kept_first) break;
    // Epochs under `below` go without being loaded. At current epoch 10 with `below` 5 and 3 to 6
    // kept, 3 and 4 are deleted outright, 5 only if it aged out, and 6 ends the loop.
    if (e >= below) {
      auto loaded = storage.load(kKeptEpochType, kept_epoch_key(group_id, e));
      if (!loaded.ok()) return Err(MlsError::storage(std::move(loaded).error()));
      const std::optional<KeptEpoch> kept =
          loaded.value() ? decode_kept_epoch(*loaded.value()) : std::nullopt;
      // States are kept in time order: the first one still young ends the
      // walk. One that does not read could never settle anything.
      if (kept && now_ms - kept->kept_at_ms < kKeptEpochLifetimeMs) break;
    }
    if (auto st = storage.delete_(kKeptEpochType, kept_epoch_key(group_id, e)); !st.ok())
      return Err(MlsError::storage(std::move(st).error()));
  }
  return {};
}

// Stops at the first failed delete; a later call lists what is left and goes on from there.
Result<void, MlsError> drop_all_kept_epochs(MlsStorage& storage, std::string_view group_id) {
  BRENVIK_TRY(std::vector<uint64_t> epochs, kept_epoch_numbers(storage, group_id));
  for (uint64_t e : epochs)
    if (auto st = storage.delete_(kKeptEpochType, kept_epoch_key(group_id, e)); !st.ok())
      return Err(MlsError::storage(std::move(st).error()));
  return {};
}

// A storage failure is an error, while a missing or unreadable record is a successful none.
Result<std::optional<KeptEpoch>, MlsError> load_kept_epoch(MlsStorage& storage,
                                                           std::string_view group_id,
                                                           uint64_t epoch) {
  auto loaded = storage.load(kKeptEpochType, kept_epoch_key(group_id, epoch));
  if (!loaded.ok()) return Err(MlsError::storage(std::move(loaded).error()));
  if (!loaded.value()) return std::optional<KeptEpoch>();
  std::optional<KeptEpoch> kept = decode_kept_epoch(*loaded.value());
  // The epoch inside must match the one in the key, or a restore would put the group on a
  // different epoch than asked for.
  if (!kept || kept->epoch != epoch) {
    BRENVIK_LOG(LogLevel::Warn, kGroupLogTarget,
                {"message", "A kept epoch state does not read; judging without it"},
                {"group_id", group_id}, {"epoch", epoch});
    return std::optional<KeptEpoch>();
  }
  return kept;
}

Result<void, MlsError> drop_kept_epochs(MlsStorage& storage, std::string_view group_id,
                                        uint64_t from, uint64_t to) {
  // The second test ends the loop when `to` is the largest value and e wraps: from 5, e becomes 0
  // and 0 >= 5 fails. A `from` above `to` deletes nothing.
  for (uint64_t e = from; e <= to && e >= from; ++e)
    if (auto st = storage.delete_(kKeptEpochType, kept_epoch_key(group_id, e)); !st.ok())
      return Err(MlsError::storage(std::move(st).error()));
  return {};
}

// Returns at the first failure without undoing the writes made before it.
Result<void, MlsError> restore_epoch_state(MlsStorage& storage,
                                           std::string_view group_id, const KeptEpoch& kept,
                                           uint64_t current_epoch, uint32_t current_leaf) {
  const ByteView gid = as_bytes(group_id);
  const std::string key = rfc9420::group_key_digest(gid);
  auto failed = [](MlsStorageError e) { return Err(MlsError::storage(std::move(e))); };
  // Must come before the kept pairs are written: if epoch and leaf are the same in both states the
  // keys are equal, and a later delete would remove the restored pairs.
  if (auto st = storage.delete_(rfc9420::store_label::encryption_epoch_key_pairs,
                               rfc9420::epoch_key_digest(gid, current_epoch, current_leaf));
      !st.ok())
    return failed(std::move(st).error());
  for (const auto& [label, value] : kept.records) {
    // Labels absent in the kept state are deleted, so nothing the abandoned branch added stays
    // mixed with the old records.
    auto st = value ? storage.store(label, key, *value) : storage.delete_(label, key);
    if (!st.ok()) return failed(std::move(st).error());
  }
  // Uses the kept epoch and leaf, not the current ones, because this key depends on both.
  const std::string pairs_key = rfc9420::epoch_key_digest(gid, kept.epoch, kept.own_leaf);
  auto st = kept.key_pairs
                ? storage.store(rfc9420::store_label::encryption_epoch_key_pairs, pairs_key,
                                *kept.key_pairs)
                : storage.delete_(rfc9420::store_label::encryption_epoch_key_pairs, pairs_key);
  if (!st.ok()) return failed(std::move(st).error());
  return {};
}

}  // namespace brenvik::mls
