#include "kesu/state/linear_text.h"

#include <algorithm>
#include <optional>
#include <type_traits>

namespace kesu {

namespace {

// Work units one edit may spend on average (a run the cursor passes is one
// unit), and the units any run of edits may spend. Typing a long text passes
// a few dozen runs per edit, counting the jumps between paragraphs; the
// bound keeps a run that jumps across a text of many runs at every edit
// within a small multiple of what the state's tree would cost.
constexpr size_t kWorkPerEdit = 128;
constexpr size_t kWorkFloor = size_t(1) << 16;

// Runs per block: a cursor move steps over the runs of at most two blocks
// and over whole blocks between them; an edit shifts at most this many runs.
// A full block splits in two halves.
constexpr size_t kBlockRuns = 64;

}  // namespace

LinearTextBuilder::LinearTextBuilder(size_t edits)
    : blocks_(1), budget_(kWorkFloor + kWorkPerEdit * edits) {
  static_assert(std::is_trivially_copyable_v<Run>);
  // Each edit adds at most two runs.
  blocks_[0].runs.reserve(std::min(2 * edits + 1, kBlockRuns));
}

void LinearTextBuilder::allow_edits(size_t edits) {
  budget_ += kWorkPerEdit * edits;
}

bool LinearTextBuilder::spend(size_t work) {
  if (work > budget_) return false;
  budget_ -= work;
  return true;
}

void LinearTextBuilder::insert_run(const Run& r) {
  if (blocks_[block_].runs.size() >= kBlockRuns) {
    // Split the full block; the cursor goes with the half it lies in.
    const size_t half = blocks_[block_].runs.size() / 2;
    Block right;
    right.runs.reserve(kBlockRuns);
    Block& left = blocks_[block_];
    right.runs.assign(left.runs.begin() + half, left.runs.end());
    left.runs.resize(half);
    for (const Run& x : right.runs) right.len += x.unicode_len;
    left.len -= right.len;
    blocks_.insert(blocks_.begin() + block_ + 1, std::move(right));
    if (at_ > half) {
      ++block_;
      at_ -= half;
    }
  }
  Block& blk = blocks_[block_];
  blk.runs.insert(blk.runs.begin() + at_, r);
  blk.len += r.unicode_len;
  ++at_;
}

LinearTextBuilder::Run* LinearTextBuilder::run_before_cursor(Block*& block) {
  if (at_ > 0) {
    block = &blocks_[block_];
    return &block->runs[at_ - 1];
  }
  if (block_ == 0) return nullptr;
  block = &blocks_[block_ - 1];
  return &block->runs.back();
}

LinearTextBuilder::Run LinearTextBuilder::cut_front(Run& r, size_t k) {
  size_t bytes = k;
  if (r.end - r.start != r.unicode_len) {
    const BytesSlice& s = sources_[r.src];
    const uint8_t* p = s.bytes().data() + (r.start - s.start());
    bytes = 0;
    for (size_t c = 0; c < k; ++c) bytes += utf8_char_len(p[bytes]);
  }
  Run front = r;
  front.end = uint32_t(r.start + bytes);
  front.unicode_len = uint32_t(k);
  r.start = front.end;
  r.unicode_len -= uint32_t(k);
  r.counter = Counter(int64_t(r.counter) + int64_t(k));
  r.lamport = Lamport(r.lamport + k);
  return front;
}

namespace {

// The work of cutting a run k characters in: the bytes before the cut are
// walked unless the run is ASCII.
template <typename R>
size_t cut_work(const R& r, size_t k) {
  return 1 + (r.end - r.start == r.unicode_len ? 0 : k / 4);
}

template <typename R>
bool continues(const R& a, const R& b) {
  return a.src == b.src && a.end == b.start && a.peer == b.peer &&
         int64_t(a.counter) + a.unicode_len == int64_t(b.counter) &&
         uint64_t(a.lamport) + a.unicode_len == uint64_t(b.lamport);
}

}  // namespace

bool LinearTextBuilder::move_to(size_t pos) {
  // Typing: the next edit starts where the last one ended. The cursor may
  // then sit at the end of its block rather than before the next block's
  // first run; every walk from it, and insert_run, take either form, and
  // nothing is passed either way.
  if (pos == cursor_) return true;
  // The work counts every run passed, those of skipped blocks included, so
  // that the bound stays what the edits would cost one run at a time.
  size_t b = block_, i = at_, c = cursor_, passed = 0;
  while (c > pos) {
    if (i == 0) {
      --b;  // c > 0: a block before holds the entities before the cursor
      i = blocks_[b].runs.size();
      if (c - blocks_[b].len >= pos) {
        c -= blocks_[b].len;
        passed += i;
        i = 0;
        continue;
      }
    }
    c -= blocks_[b].runs[--i].unicode_len;
    ++passed;
  }
  for (;;) {
    const Block& blk = blocks_[b];
    if (i == 0 && b + 1 < blocks_.size() && c + blk.len <= pos) {
      c += blk.len;
      passed += blk.runs.size();
      ++b;
      continue;
    }
    while (i < blk.runs.size() && c + blk.runs[i].unicode_len <= pos) {
      c += blk.runs[i].unicode_len;
      ++i;
      ++passed;
    }
    if (i < blk.runs.size() || b + 1 == blocks_.size()) break;
    ++b;
    i = 0;
  }
  if (!spend(passed)) return false;
  block_ = b;
  at_ = i;
  cursor_ = c;
  if (c < pos) {
    Run& r = blocks_[block_].runs[at_];
    if (!spend(cut_work(r, pos - c))) return false;
    const Run front = cut_front(r, pos - c);
    // The block holds the front part again once insert_run puts it back.
    blocks_[block_].len -= front.unicode_len;
    insert_run(front);
    cursor_ = pos;
  }
  return true;
}

bool LinearTextBuilder::insert(size_t pos, const BytesSlice& bytes, IdFull id) {
  if (pos > len_) return false;
  // The checks and counts the state makes of inserted text.
  auto chunk = TextChunk::make(bytes, id);
  if (!chunk.ok() || chunk->unicode_len == 0) return false;
  if (!move_to(pos)) return false;
  if (sources_.empty() || !sources_.back().can_merge(bytes)) {
    sources_.push_back(bytes);
  } else {
    sources_.back().merge(bytes);
  }
  const Run r{id.peer,       id.lamport,  id.counter,        uint32_t(sources_.size() - 1),
              bytes.start(), bytes.end(), chunk->unicode_len};
  Block* blk = nullptr;
  if (Run* last = run_before_cursor(blk); last && continues(*last, r)) {
    last->end = r.end;
    last->unicode_len += r.unicode_len;
    blk->len += r.unicode_len;
  } else {
    insert_run(r);
  }
  cursor_ += r.unicode_len;
  len_ += r.unicode_len;
  return true;
}

bool LinearTextBuilder::erase(int64_t pos, int64_t signed_len) {
  const int64_t start = signed_len > 0 ? pos : pos + signed_len + 1;
  const uint64_t n = uint64_t(signed_len > 0 ? signed_len : -signed_len);
  if (n == 0) return true;
  if (start < 0 || uint64_t(start) + n > len_) return false;
  if (!move_to(size_t(start))) return false;
  // The runs the deletion covers are dropped, and the one it ends inside is
  // cut. Where it ends is found first, so that a refused cut changes nothing.
  {
    size_t b = block_, i = at_, left = size_t(n);
    for (;;) {
      const Block& blk = blocks_[b];
      if (i == 0 && left >= blk.len && b + 1 < blocks_.size()) {
        left -= blk.len;
        ++b;
        continue;
      }
      while (i < blk.runs.size() && left >= blk.runs[i].unicode_len)
        left -= blk.runs[i++].unicode_len;
      if (i < blk.runs.size() || b + 1 == blocks_.size()) break;
      ++b;
      i = 0;
    }
    if (left > 0 && !spend(cut_work(blocks_[b].runs[i], left))) return false;
  }
  size_t left = size_t(n);
  while (left > 0) {
    Block& blk = blocks_[block_];
    size_t j = at_, dropped = 0;
    while (j < blk.runs.size() && left - dropped >= blk.runs[j].unicode_len)
      dropped += blk.runs[j++].unicode_len;
    blk.runs.erase(blk.runs.begin() + at_, blk.runs.begin() + j);
    blk.len -= dropped;
    left -= dropped;
    if (left > 0 && at_ < blk.runs.size()) {
      cut_front(blk.runs[at_], left);
      blk.len -= left;
      left = 0;
    } else if (left > 0) {
      // The deletion goes on in the next block (start + n <= len).
      if (blk.runs.empty()) {
        blocks_.erase(blocks_.begin() + block_);
      } else {
        ++block_;
      }
      at_ = 0;
    }
  }
  if (blocks_[block_].runs.empty() && blocks_.size() > 1) {
    blocks_.erase(blocks_.begin() + block_);
    if (block_ == blocks_.size()) {
      --block_;
      at_ = blocks_[block_].runs.size();
    } else {
      at_ = 0;
    }
  }
  len_ -= size_t(n);
  return true;
}

std::vector<RichtextStateChunk> LinearTextBuilder::finish() && {
  std::vector<RichtextStateChunk> out;
  size_t runs = 0;
  for (const Block& blk : blocks_) runs += blk.runs.size();
  out.reserve(runs);
  // A run cut by a cursor move that no edit followed is joined again.
  std::optional<Run> pending;
  auto flush = [&] {
    if (!pending) return;
    const BytesSlice& s = sources_[pending->src];
    TextChunk t;
    t.text = s.slice(pending->start - s.start(), pending->end - s.start());
    t.id = IdFull{pending->peer, pending->lamport, pending->counter};
    t.unicode_len = pending->unicode_len;
    // UTF-16 units: one per character, two for a four-byte one.
    t.utf16_len = pending->unicode_len;
    if (pending->end - pending->start != pending->unicode_len)
      for (uint8_t b : t.text.bytes()) t.utf16_len += b >= 0xF0;
    out.push_back(RichtextStateChunk::text(std::move(t)));
  };
  auto take = [&](const Run& r) {
    if (pending && continues(*pending, r)) {
      pending->end = r.end;
      pending->unicode_len += r.unicode_len;
      return;
    }
    flush();
    pending = r;
  };
  for (const Block& blk : blocks_)
    for (const Run& r : blk.runs) take(r);
  flush();
  return out;
}

}  // namespace kesu
