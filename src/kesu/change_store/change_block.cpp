#include "kesu/change_store/change_block.h"

#include <algorithm>

#include "kesu/change_store/block_encode.h"
#include "kesu/change_store/encoded_block.h"
#include "kesu/columnar/varint.h"
#include "kesu/common/internal_error.h"

namespace kesu {

ChangeBlockBytes::ChangeBlockBytes(SharedBytes b, std::shared_ptr<const ChangeBlockHeader> h)
    : bytes(std::move(b)), cell_(std::make_shared<Cell>()) {
  cell_->header = std::move(h);
  cell_->ready.store(true, std::memory_order_release);
}

KesuResult<std::shared_ptr<const ChangeBlockHeader>> ChangeBlockBytes::ensure_header() const {
  if (!cell_) throw InternalError("change block bytes without a header cell");
  // The header never changes once set, so after `ready` it is read without
  // the mutex.
  if (cell_->ready.load(std::memory_order_acquire)) return cell_->header;
  brenvik::MutexLock g(cell_->mu);
  if (!cell_->ready.load(std::memory_order_relaxed)) {
    auto h = read_block_header(bytes.view());
    if (!h.ok()) return brenvik::Err(std::move(h).error());
    cell_->header = std::move(h).value();
    cell_->ready.store(true, std::memory_order_release);
  }
  return cell_->header;
}

std::shared_ptr<const ChangeBlockHeader> ChangeBlockBytes::decoded_header() const {
  if (!cell_ || !cell_->ready.load(std::memory_order_acquire)) return nullptr;
  return cell_->header;
}

KesuResult<ChangeBlockPtr> ChangeBlock::from_bytes(SharedBytes bytes) {
  // The header is decoded at once: a block whose header is damaged is
  // refused when it is loaded, not by whichever reader first needs it.
  ChangeBlockBytes cb(bytes);
  auto header = cb.ensure_header();
  if (!header.ok()) return brenvik::Err(std::move(header).error());
  auto bounds = bounds_of(**header);
  if (!bounds.ok()) return brenvik::Err(std::move(bounds).error());
  auto b = std::make_shared<ChangeBlock>();
  b->peer_ = bounds->peer;
  b->counter_range_ = bounds->counters;
  b->lamport_range_ = bounds->lamports;
  b->estimated_size_ = bytes.size();
  b->flushed_ = true;
  b->bytes_ = std::move(cb);
  return b;
}

KesuResult<ChangeBlock::Bounds> ChangeBlock::bounds_of(const ChangeBlockHeader& h) {
  using brenvik::Err;
  if (h.counters.size() < 2) return Err(KesuError::decode("Decode block error: missing counters"));
  if (h.lamports.empty()) return Err(KesuError::decode("Decode block error: missing lamports"));
  const size_t n = h.counters.size();
  const uint32_t last_len = uint32_t(h.counters[n - 1]) - uint32_t(h.counters[n - 2]);
  const Lamport last = h.lamports.back();
  const Lamport end = last + last_len;
  if (end < last) return Err(KesuError::decode("Decode block error: lamport overflow"));
  return Bounds{h.peer, {h.counter, h.counters.back()}, {h.lamports.front(), end}};
}

KesuResult<ChangeBlock::Bounds> ChangeBlock::read_bounds(ByteView bytes) {
  auto h = read_block_header(bytes);
  if (!h.ok()) return brenvik::Err(std::move(h).error());
  return bounds_of(**h);
}

ChangeBlockPtr ChangeBlock::new_block(Change change, size_t estimated_size) {
  auto b = std::make_shared<ChangeBlock>();
  uint32_t len = change.atom_len();
  b->peer_ = change.id.peer;
  b->counter_range_ = {change.id.counter, Counter(change.id.counter + int32_t(len))};
  b->lamport_range_ = {change.lamport, change.lamport + len};
  b->estimated_size_ = estimated_size;
  b->flushed_ = false;
  b->lamports_ = {change.lamport};
  // Not a braced list: its elements are const, so the change would be copied.
  std::vector<Change> one;
  one.push_back(std::move(change));
  b->changes_ = std::make_shared<const std::vector<Change>>(std::move(one));
  return b;
}

ChangeBlock& ChangeBlock::make_mut(ChangeBlockPtr& handle) {
  if (handle.use_count() > 1) handle = std::make_shared<ChangeBlock>(*handle);
  return *handle;
}

void ChangeBlock::release_spare(ChangeBlockPtr& handle) {
  if (handle.use_count() != 1 || !handle->changes_ || handle->changes_.use_count() != 1) return;
  // Held by this handle alone, so the list can be changed in place.
  // A long list goes to a new allocation only for room worth the copy: one
  // filled by doubling is often nearly full when its block closes (a block
  // of one-character edits holds one change of some four thousand ops), and
  // copying a few hundred kilobytes into fresh pages to give back a few
  // entries costs far more than the entries. Short lists are made exact.
  auto spare = [](const auto& v) {
    const size_t used = v.size() * sizeof(v[0]);
    return v.capacity() > v.size() && (used < 4096 || v.capacity() - v.size() > v.size() / 8);
  };
  auto& changes = const_cast<std::vector<Change>&>(*handle->changes_);
  for (Change& c : changes)
    if (spare(c.ops)) c.ops.shrink_to_fit();
  if (spare(changes)) changes.shrink_to_fit();
  if (spare(handle->lamports_)) handle->lamports_.shrink_to_fit();
}

ChangeBlockPtr ChangeBlock::restore(const ChangeBlock& now, const Saved& saved) {
  auto b = std::make_shared<ChangeBlock>();
  b->peer_ = now.peer_;
  b->counter_range_ = saved.counter_range;
  b->lamport_range_ = saved.lamport_range;
  b->estimated_size_ = saved.estimated_size;
  b->flushed_ = saved.flushed;
  b->bytes_ = saved.bytes;
  b->repack_on_export_ = saved.repack_on_export;
  if (saved.bytes || !now.changes_) return b;
  const Counter end = saved.counter_range.second;
  std::vector<Change> kept;
  for (const Change& c : *now.changes_) {
    if (c.id.counter >= end) break;
    if (c.ctr_end() <= end)
      kept.push_back(c);
    else
      kept.push_back(c.slice(0, uint32_t(end - c.id.counter)));
  }
  b->changes_ = std::make_shared<const std::vector<Change>>(std::move(kept));
  b->sync_lamports();
  return b;
}

KesuResult<void> ChangeBlock::parse(ChangeBlockPtr& handle, SharedArena& arena) {
  if (handle->changes_) return {};
  if (!handle->bytes_) throw InternalError("change block holds neither changes nor bytes");
  auto header = handle->bytes_->ensure_header();
  if (!header.ok()) return brenvik::Err(std::move(header).error());
  auto changes = decode_change_block(handle->bytes_->bytes.view(), *header, arena);
  if (!changes.ok()) return brenvik::Err(std::move(changes).error());
  ChangeBlock& b = make_mut(handle);
  b.changes_ = std::make_shared<const std::vector<Change>>(std::move(changes).value());
  b.lamports_.clear();
  b.sync_lamports();
  return {};
}

ChangeBlockBytes ChangeBlock::to_bytes(ChangeBlockPtr& handle, const SharedArena& arena) {
  if (handle->bytes_) {
    ChangeBlockBytes out = *handle->bytes_;
    if (handle->changes_ || handle->repack_on_export_) {
      ChangeBlock& b = make_mut(handle);
      b.changes_.reset();
      b.lamports_ = {};
      b.repack_on_export_ = false;
    }
    return out;
  }
  Bytes encoded = encode_change_block(*handle->changes_, arena);
  ChangeBlockBytes cb(SharedBytes::from_vector(std::move(encoded)));
  // The block leaves the parsed form holding what a loaded block holds: its
  // header, decoded at once. Bytes encoded a moment ago that do not decode
  // are a fault of the encoder.
  if (auto h = cb.ensure_header(); !h.ok())
    throw InternalError("a block encoded just now does not decode: " + h.error().text());
  ChangeBlock& b = make_mut(handle);
  b.bytes_ = std::move(cb);
  b.changes_.reset();
  b.lamports_ = {};
  return *b.bytes_;
}

void ChangeBlock::encode_keeping_changes(ChangeBlockPtr& handle, const SharedArena& arena) {
  if (handle->bytes_ || !handle->changes_) return;
  Bytes encoded = encode_change_block(*handle->changes_, arena);
  make_mut(handle).bytes_ = ChangeBlockBytes(SharedBytes::from_vector(std::move(encoded)));
}

void ChangeBlock::seal_for_memory(ChangeBlockPtr& handle, const SharedArena& arena) {
  if (handle->bytes_ || !handle->changes_) return;
  encode_keeping_changes(handle, arena);
  handle->repack_on_export_ = true;  // exclusive after encode_keeping_changes
}

bool ChangeBlock::drop_parsed(ChangeBlockPtr& handle) {
  if (!handle->bytes_ || !handle->changes_) return false;
  ChangeBlock& b = make_mut(handle);
  b.changes_.reset();
  b.lamports_ = {};
  return true;
}

KesuResult<Lamport> ChangeBlock::lamport_start_of(ByteView bytes) {
  // The record starts with counter start, counter span, Lamport start and
  // Lamport span.
  ByteReader r(bytes);
  auto field = [&](const char* prefix) -> KesuResult<uint64_t> {
    auto v = r.read_uvarint();
    if (!v.ok()) {
      std::string what = v.error().kind == SerdeErrorKind::UnexpectedEnd
                             ? "failed to fill whole buffer"
                             : "The number being read is larger than can be represented";
      return brenvik::Err(KesuError::decode(std::string(prefix) + what));
    }
    return *v;
  };
  auto cs = field("Failed to read counter start: ");
  if (!cs.ok()) return brenvik::Err(std::move(cs).error());
  auto cl = field("Failed to read counter length: ");
  if (!cl.ok()) return brenvik::Err(std::move(cl).error());
  auto ls = field("Failed to read lamport start: ");
  if (!ls.ok()) return brenvik::Err(std::move(ls).error());
  // The Lamport length closes the range prefix: a record cut inside it is
  // not a block, even though the start alone answers the question.
  auto ll = field("Failed to read lamport length: ");
  if (!ll.ok()) return brenvik::Err(std::move(ll).error());
  return Lamport(uint32_t(*ls));
}

const std::vector<Change>& ChangeBlock::changes() const {
  if (!changes_) throw InternalError("change block is not parsed");
  return *changes_;
}

std::vector<Change>& ChangeBlock::changes_mut_slow() {
  if (!changes_) throw InternalError("change block is not parsed");
  bytes_.reset();
  repack_on_export_ = false;
  if (changes_.use_count() > 1) changes_ = std::make_shared<const std::vector<Change>>(*changes_);
  return const_cast<std::vector<Change>&>(*changes_);
}

std::pair<bool, size_t> ChangeBlock::change_index_by_counter(Counter c) const {
  const auto& v = changes();
  if (v.empty() || c < v.front().id.counter) return {false, 0};
  size_t lo = 0, hi = v.size();
  // An exchange mostly starts a few changes before the end of the peer's
  // last block: those are tried first, then the rest is halved.
  for (int tries = 0; tries < 4 && hi - lo > 1; ++tries) {
    if (v[hi - 1].id.counter <= c) {
      lo = hi - 1;
      break;
    }
    --hi;
  }
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (v[mid].id.counter <= c)
      lo = mid;
    else
      hi = mid;
  }
  if (int64_t(c) < int64_t(v[lo].id.counter) + v[lo].atom_len()) return {true, lo};
  return {false, lo + 1};
}

std::optional<size_t> ChangeBlock::change_index_by_lamport_lte(Lamport l) const {
  if (!changes_) throw InternalError("change block is not parsed");
  auto it = std::upper_bound(lamports_.begin(), lamports_.end(), l);
  if (it == lamports_.begin()) return std::nullopt;
  return size_t(it - lamports_.begin()) - 1;
}

void ChangeBlock::sync_lamports() {
  if (!changes_) return;
  for (size_t i = lamports_.size(); i < changes_->size(); ++i)
    lamports_.push_back((*changes_)[i].lamport);
}

KesuResult<std::vector<DagNodeInfo>> ChangeBlock::to_dag_nodes() const {
  std::vector<DagNodeInfo> out;
  if (changes_) {
    out.reserve(changes_->size());
    for (const Change& c : *changes_)
      out.push_back({c.id.peer, c.id.counter, c.lamport, c.deps, c.atom_len()});
    return out;
  }
  auto hr = bytes_->ensure_header();
  if (!hr.ok()) return brenvik::Err(std::move(hr).error());
  const ChangeBlockHeader& h = **hr;
  out.reserve(h.change_count);
  for (size_t i = 0; i < h.change_count; ++i)
    out.push_back({h.peer, h.counters[i], h.lamports[i], h.deps[i],
                   uint32_t(h.counters[i + 1] - h.counters[i])});
  return out;
}

KesuResult<std::optional<ChangeBlock::ChangeSpanInfo>> ChangeBlock::change_by_lamport_lte(
    Lamport l) const {
  if (changes_) {
    auto i = change_index_by_lamport_lte(l);
    if (!i) return std::optional<ChangeSpanInfo>();
    const Change& c = (*changes_)[*i];
    return std::optional<ChangeSpanInfo>(ChangeSpanInfo{c.id, c.lamport, c.atom_len()});
  }
  auto hr = bytes_->ensure_header();
  if (!hr.ok()) return brenvik::Err(std::move(hr).error());
  const ChangeBlockHeader& h = **hr;
  auto it = std::upper_bound(h.lamports.begin(), h.lamports.end(), l);
  if (it == h.lamports.begin()) return std::optional<ChangeSpanInfo>();
  size_t i = size_t(it - h.lamports.begin()) - 1;
  return std::optional<ChangeSpanInfo>(ChangeSpanInfo{ID{h.peer, h.counters[i]}, h.lamports[i],
                                                      uint32_t(h.counters[i + 1] - h.counters[i])});
}

}  // namespace kesu
