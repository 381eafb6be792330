#include "kesu/change_store/block_meta_encode.h"

#include <cstring>

#include "kesu/change_store/small_block_columns.h"
#include "kesu/columnar/column_set.h"
#include "kesu/common/small_vector.h"
#include "util/log.h"

namespace kesu {

namespace {

constexpr std::string_view kBlockEncodeTarget = "kesu_internal::oplog::change_store::block_encode";

KesuError block_error(const char* text) {
  return KesuError::decode(text);
}

// The messages of the LEB128 reader the header's plain numbers use.
KesuError leb_error(const SerdeError& e) {
  if (e.kind == SerdeErrorKind::UnexpectedEnd)
    return block_error("Decode block error failed to fill whole buffer");
  return block_error("Decode block error The number being read is larger than can be represented");
}

}  // namespace

void BlockMetaWriter::write(const ChangeRun& changes, PeerTable& peers, Bytes& header,
                            Bytes& meta) {
  const PeerID own = changes[0].id.peer;
  lengths_.clear();
  messages_.clear();
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    if (i + 1 < changes.size()) {
      write_uvarint(lengths_, changes.atom_len(i));
      (void)lamports_.append(changes.lamport(i));
    }
    (void)timestamps_.append(c.timestamp);
    size_t mlen = c.message ? c.message->size() : 0;
    msg_lens_.append(uint32_t(mlen));
    if (mlen) messages_.insert(messages_.end(), c.message->begin(), c.message->end());
    bool self_dep = false;
    uint64_t n = 0;
    for_each_block_dep(changes, i, [&](const ID& d) {
      if (d.peer == own) {
        self_dep = true;
        return;
      }
      dep_peers_.append(peers.register_peer(d.peer));
      (void)dep_counters_.append(d.counter);
      ++n;
    });
    own_flags_.append(self_dep);
    dep_counts_.append(n);
  }
  write_uvarint(header, peers.size());
  const size_t at = header.size();
  header.resize(at + 8 * peers.size());
  uint8_t* q = header.data() + at;
  for (PeerID p : peers.peers())
    for (int s = 0; s < 64; s += 8) *q++ = uint8_t(p >> s);
  header.insert(header.end(), lengths_.begin(), lengths_.end());
  own_flags_.finish_into(header);
  dep_counts_.finish_into(header);
  dep_peers_.finish_into(header);
  dep_counters_.finish_into(header);
  lamports_.finish_into(header);
  timestamps_.finish_into(meta);
  msg_lens_.finish_into(meta);
  meta.insert(meta.end(), messages_.begin(), messages_.end());
}

bool SmallBlockMeta::read(const ChangeRun& changes) {
  n_ = changes.size();
  if (n_ > kChanges) return false;
  message_bytes_ = 0;
  for (size_t i = 0; i < n_; ++i) {
    const Change& c = changes[i];
    lengths_[i] = changes.atom_len(i);
    lamports_[i] = changes.lamport(i);
    timestamps_[i] = c.timestamp;
    messages_[i] = c.message && !c.message->empty() ? c.message.get() : nullptr;
    if (messages_[i]) message_bytes_ += messages_[i]->size();
  }
  return true;
}

bool SmallBlockMeta::gather_deps(const ChangeRun& changes, PeerTable& peers) {
  const PeerID own = changes[0].id.peer;
  deps_ = 0;
  for (size_t i = 0; i < n_; ++i) {
    bool self_dep = false, fits = true;
    uint64_t others = 0;
    for_each_block_dep(changes, i, [&](const ID& d) {
      if (d.peer == own) {
        self_dep = true;
        return;
      }
      if (deps_ == kDeps) {
        fits = false;
        return;
      }
      dep_peers_[deps_] = peers.register_peer(d.peer);
      dep_counters_[deps_] = d.counter;
      ++deps_;
      ++others;
    });
    if (!fits) return false;
    own_flags_[i] = self_dep;
    dep_counts_[i] = others;
  }
  return true;
}

size_t SmallBlockMeta::max_size(size_t peers) const {
  using small_column::kMaxRleCellBytes;
  // header: peer count and table, lengths, flags, dependency counts, peers
  // and counters, Lamports; change_meta: timestamps, message lengths and
  // messages (see small_block_columns.h for the columns' bounds).
  return 10 + 8 * peers + 5 * n_ + (10 + 10 * n_) + kMaxRleCellBytes * n_ +
         kMaxRleCellBytes * deps_ + (12 + 10 * deps_) + (12 + 10 * n_) + (12 + 10 * n_) +
         kMaxRleCellBytes * n_ + message_bytes_;
}

uint8_t* SmallBlockMeta::put_header(uint8_t* p, const PeerTable& peers) const {
  using namespace small_column;
  p = leb128_store_unsigned(p, peers.size());
  for (PeerID peer : peers.peers())
    for (int s = 0; s < 64; s += 8) *p++ = uint8_t(peer >> s);
  for (size_t i = 0; i + 1 < n_; ++i) p = leb128_store_unsigned(p, lengths_[i]);
  p = put_bool_rle(p, n_, [this](size_t i) { return own_flags_[i]; });
  p = put_any_rle<uint64_t>(p, n_, [this](size_t i) { return dep_counts_[i]; });
  p = put_any_rle<uint64_t>(p, deps_, [this](size_t i) { return dep_peers_[i]; });
  p = put_delta_of_delta(p, deps_, [this](size_t i) { return int64_t(dep_counters_[i]); });
  // Every Lamport but the last.
  return put_delta_of_delta(p, n_ - 1, [this](size_t i) { return int64_t(lamports_[i]); });
}

uint8_t* SmallBlockMeta::put_change_meta(uint8_t* p) const {
  using namespace small_column;
  p = put_delta_of_delta(p, n_, [this](size_t i) { return timestamps_[i]; });
  p = put_any_rle<uint32_t>(
      p, n_, [this](size_t i) { return messages_[i] ? uint32_t(messages_[i]->size()) : 0u; });
  for (size_t i = 0; i < n_; ++i)
    if (messages_[i]) {
      std::memcpy(p, messages_[i]->data(), messages_[i]->size());
      p += messages_[i]->size();
    }
  return p;
}

namespace {

// take(n) of a run-length column, run by run into `put(value, count)`
// without a vector: any failure (a malformed count, fewer than n values)
// is false, as the callers refuse every one with the same text.
template <typename V, typename D, typename F>
bool take_runs(D& dec, uint64_t n, F&& put) {
  uint64_t got = 0;
  while (got < n) {
    V v{};
    uint64_t k = 0;
    auto st = dec.next_run(v, k, n - got, /*for_take=*/true);
    if (!st.ok() || k == 0) return false;
    put(v, k);
    got += k;
  }
  return true;
}

// Columns of a header are short (a few changes per block): their values
// stay on the stack unless a block holds many.
template <typename T>
using HeaderColumn = SmallVector<T, 16>;

}  // namespace

template <typename Header>
KesuResult<void> decode_block_meta_into(const EncodedBlock& b, Header& h) {
  using brenvik::Err;
  const uint64_t n = b.change_count;
  if (n == 0) return Err(block_error("Decode block error: empty change block"));
  ByteReader r(b.header);
  auto pc = r.read_uvarint();
  if (!pc.ok()) return Err(leb_error(pc.error()));
  const uint64_t p = *pc;
  if (p >= (uint64_t(1) << 61)) return Err(block_error("Decode block error: peer length overflow"));
  if (p == 0 || r.remaining() < 8 * p)
    return Err(block_error("Decode block error: invalid peer table"));
  h.peers.reserve(size_t(p));  // backed by 8 * p bytes of input
  const uint8_t* table = r.read_raw(size_t(8 * p))->data();
  for (size_t i = 0; i < size_t(p); ++i) h.peers.push_back(brenvik::load_u64_le(table + 8 * i));
  // Change lengths: one LEB128 each, so n - 1 of them need n - 1 bytes.
  // They wait in `counters`, which the loop below turns into the starts.
  auto& lengths = h.counters;
  // Reserved only once the bytes can back them; the loop below reports
  // input that ends early with the reader's own error.
  if (n - 1 <= r.remaining()) lengths.reserve(size_t(n) + 1);
  int32_t sum = 0;
  for (uint64_t i = 0; i + 1 < n; ++i) {
    auto v = r.read_uvarint();
    if (!v.ok()) return Err(leb_error(v.error()));
    int32_t len = int32_t(uint32_t(*v));
    if (__builtin_add_overflow(sum, len, &sum))
      return Err(block_error("Decode block error: counter length overflow"));
    if (len < 0) return Err(block_error("Decode block error: invalid counter length"));
    lengths.push_back(len);
  }
  int32_t last;
  if (__builtin_sub_overflow(int32_t(b.counter_span), sum, &last) || last < 0)
    return Err(block_error("Decode block error: invalid counter length"));
  lengths.push_back(last);

  // Dependency columns. n is backed by the lengths just read (n - 1 bytes).
  auto invalid_deps = [] { return Err(block_error("Decode block error: invalid deps")); };
  BoolRleDecoder flags_dec(r.rest());
  HeaderColumn<uint8_t> flags;
  if (!take_runs<bool>(flags_dec, n, [&](bool v, uint64_t k) {
        for (uint64_t i = 0; i < k; ++i) flags.push_back(v);
      }))
    return invalid_deps();
  AnyRleDecoder<uint64_t> counts_dec(flags_dec.rest());
  HeaderColumn<uint64_t> counts;
  uint64_t d = 0;
  bool sum_overflow = false;
  if (!take_runs<uint64_t>(counts_dec, n, [&](uint64_t v, uint64_t k) {
        for (uint64_t i = 0; i < k; ++i) {
          counts.push_back(v);
          sum_overflow |= __builtin_add_overflow(d, v, &d);
        }
      }))
    return invalid_deps();
  if (sum_overflow) return invalid_deps();
  // Every dependency also takes one value of the counter column that follows,
  // at least one bit each: a count the rest of the header cannot back is
  // refused before anything is reserved for it.
  ByteView after_counts = counts_dec.rest();
  if (d > 8 * uint64_t(after_counts.size()) + 8) return invalid_deps();
  AnyRleDecoder<uint64_t> dpeers_dec(after_counts);
  HeaderColumn<uint64_t> dep_peers;
  if (!take_runs<uint64_t>(dpeers_dec, d, [&](uint64_t v, uint64_t k) {
        for (uint64_t i = 0; i < k; ++i) dep_peers.push_back(v);
      }))
    return invalid_deps();
  auto dctr_dec = DeltaOfDeltaDecoder::open(dpeers_dec.rest());
  if (!dctr_dec.ok()) return invalid_deps();
  HeaderColumn<uint32_t> dep_counters;
  if (!dctr_dec->take_each<uint32_t>(size_t(d), [&](uint32_t v) { dep_counters.push_back(v); })
           .ok())
    return invalid_deps();
  auto lam_dec = DeltaOfDeltaDecoder::open(dctr_dec->rest());
  if (!lam_dec.ok()) return Err(block_error("Decode block error: invalid lamport"));
  h.lamports.reserve(size_t(n));
  if (!lam_dec->take_each<uint32_t>(size_t(n - 1), [&](uint32_t v) { h.lamports.push_back(v); })
           .ok())
    return Err(block_error("Decode block error: invalid lamport"));

  // Dependencies and counters, change by change. Most changes depend only
  // on their own previous op: that Frontiers is built in place.
  h.peer = h.peers[0];
  h.counter = Counter(b.counter_start);
  h.change_count = size_t(n);
  h.deps.reserve(size_t(n));
  const PeerID own = h.peers[0];
  int32_t c = Counter(b.counter_start);
  size_t di = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t len = lengths[i];
    h.counters[i] = c;
    // Built where it is kept.
    Frontiers& f = h.deps.emplace_back();
    const uint64_t others = counts[i];
    if (flags[i]) {
      if (c == INT32_MIN) return Err(block_error("Decode block error: invalid self dependency"));
      f.set_single(ID{own, c - 1});
    }
    for (uint64_t k = 0; k < others; ++k) {
      if (di >= dep_peers.size()) return invalid_deps();
      uint64_t pi = dep_peers[di];
      if (pi >= p) return Err(block_error("Decode block error: invalid peer index"));
      f.push(ID{h.peers[size_t(pi)], Counter(dep_counters[di])});
      ++di;
    }
    if (__builtin_add_overflow(c, len, &c))
      return Err(block_error("Decode block error: counter overflow"));
  }
  int32_t end;
  if (__builtin_add_overflow(int32_t(b.counter_start), int32_t(b.counter_span), &end))
    return Err(block_error("Decode block error: counter overflow"));
  h.counters.push_back(end);

  uint32_t lam_end;
  if (__builtin_add_overflow(b.lamport_start, b.lamport_span, &lam_end) || uint32_t(last) > lam_end)
    return Err(block_error("Decode block error: invalid lamport"));
  h.lamports.push_back(lam_end - uint32_t(last));
  // A block is loaded on its leading integers alone and searched by Lamport
  // before its header is read: the header must agree with them and keep its
  // Lamports in order, or those searches would answer wrongly.
  if (h.lamports.front() != b.lamport_start)
    return Err(block_error("Decode block error: invalid lamport"));
  for (size_t i = 1; i < h.lamports.size(); ++i)
    if (h.lamports[i] < h.lamports[i - 1])
      return Err(block_error("Decode block error: invalid lamport"));
  return {};
}

template KesuResult<void> decode_block_meta_into(const EncodedBlock&, ChangeBlockHeader&);
template KesuResult<void> decode_block_meta_into(const EncodedBlock&, BlockMetaScratch&);

KesuResult<std::shared_ptr<const ChangeBlockHeader>> decode_block_meta(const EncodedBlock& b) {
  auto h = std::make_shared<ChangeBlockHeader>();
  if (auto r = decode_block_meta_into(b, *h); !r.ok()) return brenvik::Err(std::move(r).error());
  return std::shared_ptr<const ChangeBlockHeader>(std::move(h));
}

KesuResult<void> decode_change_meta(ByteView meta, std::span<Change> changes) {
  using brenvik::Err;
  const size_t n = changes.size();
  auto ts_dec = DeltaOfDeltaDecoder::open(meta);
  if (!ts_dec.ok()) return Err(KesuError::from_columnar(ts_dec.error()));
  size_t ti = 0;
  auto ts = ts_dec->take_each<int64_t>(n, [&](int64_t t) { changes[ti++].timestamp = t; });
  if (!ts.ok()) return Err(KesuError::from_columnar(ts.error()));
  AnyRleDecoder<uint32_t> len_dec(ts_dec->rest());
  // The lengths are all read before any message: a broken column is
  // reported before a message that runs past the end.
  HeaderColumn<uint32_t> lens;
  while (lens.size() < n) {
    uint32_t v = 0;
    uint64_t k = 0;
    auto st = len_dec.next_run(v, k, n - lens.size(), /*for_take=*/true);
    if (!st.ok()) return Err(KesuError::from_columnar(st.error()));
    if (k == 0) return Err(KesuError::from_columnar(too_few_values(n)));
    for (uint64_t i = 0; i < k; ++i) lens.push_back(v);
  }
  ByteView msgs = len_dec.rest();
  uint32_t off = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t len = lens[i];
    if (len == 0) continue;
    uint32_t end;
    if (__builtin_add_overflow(off, len, &end) || end > msgs.size())
      return Err(KesuError::data_corruption());
    std::string_view text = brenvik::as_chars(msgs.subspan(off, len));
    if (!brenvik::is_valid_utf8(text)) {
      BRENVIK_LOG(brenvik::LogLevel::Error, kBlockEncodeTarget, {"message", "Invalid UTF8 String"});
      return Err(KesuError::data_corruption());
    }
    changes[i].message = std::make_shared<const std::string>(text);
    off = end;
  }
  return {};
}

}  // namespace kesu
