#include "kesu/state/linear_text.h"

#include <algorithm>
#include <cstring>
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

// Each edit adds at most two runs: an insert its own and one from cutting the
// run it lands in, a deletion one from cutting the run it starts in. Beyond
// kFirstCapacity the buffer grows as runs come.
constexpr size_t kFirstCapacity = size_t(1) << 16;

}  // namespace

LinearTextBuilder::LinearTextBuilder(size_t edits)
    : cap_(std::min(2 * edits + 1, kFirstCapacity)),
      after_(cap_),
      budget_(kWorkFloor + kWorkPerEdit * edits) {
  buf_ = std::make_unique_for_overwrite<Run[]>(cap_);
  static_assert(std::is_trivially_copyable_v<Run>);
}

void LinearTextBuilder::allow_edits(size_t edits) {
  budget_ += kWorkPerEdit * edits;
}

bool LinearTextBuilder::spend(size_t work) {
  if (work > budget_) return false;
  budget_ -= work;
  return true;
}

void LinearTextBuilder::make_room() {
  if (gap_ < after_) return;
  // More edits than the builder was sized for.
  const size_t tail = cap_ - after_;
  const size_t cap = std::max<size_t>(16, cap_ * 2);
  auto grown = std::make_unique_for_overwrite<Run[]>(cap);
  std::copy_n(buf_.get(), gap_, grown.get());
  std::copy_n(buf_.get() + after_, tail, grown.get() + (cap - tail));
  after_ = cap - tail;
  cap_ = cap;
  buf_ = std::move(grown);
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
  if (pos < cursor_) {
    size_t i = gap_, c = cursor_;
    while (c > pos) c -= buf_[--i].unicode_len;
    const size_t k = gap_ - i;
    if (!spend(k)) return false;
    std::memmove(&buf_[after_ - k], &buf_[i], k * sizeof(Run));
    gap_ = i;
    after_ -= k;
    cursor_ = c;
  }
  if (pos > cursor_) {
    size_t j = after_, c = cursor_;
    while (c + buf_[j].unicode_len <= pos) {
      c += buf_[j].unicode_len;
      if (++j == cap_) break;
    }
    const size_t k = j - after_;
    if (!spend(k)) return false;
    std::memmove(&buf_[gap_], &buf_[after_], k * sizeof(Run));
    gap_ += k;
    after_ = j;
    cursor_ = c;
    if (c < pos) {
      if (!spend(cut_work(buf_[after_], pos - c))) return false;
      make_room();
      buf_[gap_++] = cut_front(buf_[after_], pos - c);
      cursor_ = pos;
    }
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
  if (gap_ > 0 && continues(buf_[gap_ - 1], r)) {
    Run& last = buf_[gap_ - 1];
    last.end = r.end;
    last.unicode_len += r.unicode_len;
  } else {
    make_room();
    buf_[gap_++] = r;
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
  // The runs the deletion covers are dropped, and the one it ends inside is cut.
  size_t j = after_, left = size_t(n);
  while (left >= buf_[j].unicode_len) {
    left -= buf_[j].unicode_len;
    if (++j == cap_) break;
  }
  if (left > 0) {
    if (!spend(cut_work(buf_[j], left))) return false;
    cut_front(buf_[j], left);
  }
  after_ = j;
  len_ -= size_t(n);
  return true;
}

std::vector<RichtextStateChunk> LinearTextBuilder::finish() && {
  std::vector<RichtextStateChunk> out;
  out.reserve(gap_ + cap_ - after_);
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
  for (size_t i = 0; i < gap_; ++i) take(buf_[i]);
  for (size_t i = after_; i < cap_; ++i) take(buf_[i]);
  flush();
  return out;
}

}  // namespace kesu
