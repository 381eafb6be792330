#include "kesu/diff/rope_convert.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "kesu/common/internal_error.h"
#include "kesu/richtext/richtext_state.h"
#include "kesu/richtext/text_chunk.h"
#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/text_raw_diff.h"
#include "kesu/state/text_state.h"

namespace kesu {

namespace {

// The root text's entities [from, from + len) as runs, in order.
void push_base_text(TextRawDiff& out, const TextState& base, size_t from, size_t len) {
  size_t at = 0;
  const size_t to = from + len;
  for (const RichtextStateChunk& c : base.inner().chunks()) {
    const size_t n = c.entity_len();
    const size_t lo = std::max(at, from), hi = std::min(at + n, to);
    if (lo < hi) {
      if (c.is_text())
        out.items.push_back(
            TextRawItem{0, RichtextStateChunk::text(c.as_text().slice(lo - at, hi - at)), 0});
      else
        out.items.push_back(TextRawItem{0, c, 0});
    }
    at += n;
    if (at >= to) return;
  }
  throw InternalError("a text diff names more of the shallow root than it holds");
}

// The bytes of Unicode positions [start, end) when they lie inside the
// known ops' texts (whose bytes view the arena's buffer at exactly those
// positions): one op's, or those of ops whose texts follow each other in one
// buffer (a run typed over several changes); none otherwise.
std::optional<BytesSlice> known_slice(const std::vector<KnownText>& known, ID id, uint32_t start,
                                      uint32_t end) {
  for (size_t i = 0; i < known.size(); ++i) {
    const KnownText& k = known[i];
    if (k.id.peer != id.peer || id.counter < k.id.counter) continue;
    const uint32_t off = uint32_t(id.counter - k.id.counter);
    if (off >= k.unicode_len || k.unicode_start + off != start) continue;
    BytesSlice whole = k.bytes;
    uint32_t whole_end = k.unicode_start + k.unicode_len;
    for (size_t j = i + 1; whole_end < end && j < known.size(); ++j) {
      const KnownText& n = known[j];
      if (n.unicode_start != whole_end || !whole.can_merge(n.bytes)) break;
      whole.merge(n.bytes);
      whole_end += n.unicode_len;
    }
    if (whole_end < end) return std::nullopt;
    const brenvik::ByteView b = whole.bytes();
    size_t at = 0;
    auto skip = [&](uint32_t n) {
      for (uint32_t i = 0; i < n; ++i) {
        if (at >= b.size()) return false;
        at += utf8_char_len(b[at]);
      }
      return at <= b.size();
    };
    if (!skip(off)) return std::nullopt;
    const size_t from = at;
    if (!skip(end - start)) return std::nullopt;
    return whole.slice(from, at);
  }
  return std::nullopt;
}

std::atomic<bool> g_use_known_text{true};

}  // namespace

void TEST_set_known_import_text(bool on) {
  g_use_known_text.store(on, std::memory_order_relaxed);
}

std::shared_ptr<const TextRawDiff> text_raw_diff_from_rope(
    const std::vector<CrdtRopeDelta>& d, const SharedArena& arena, const TextState* base,
    const std::vector<std::shared_ptr<const StyleOp>>* styles,
    const std::vector<KnownText>* known) {
  if (known && (known->empty() || !g_use_known_text.load(std::memory_order_relaxed)))
    known = nullptr;
  auto out = std::make_shared<TextRawDiff>();
  // Mostly one item per rope item (root text coming back may add more).
  out->items.reserve(d.size());
  for (const auto& item : d) {
    if (const auto* r = std::get_if<RopeRetain>(&item)) {
      out->items.push_back(TextRawItem{r->len, std::nullopt, 0});
    } else if (const auto* del = std::get_if<RopeDelete>(&item)) {
      out->items.push_back(TextRawItem{0, std::nullopt, del->len});
    } else {
      const auto& ins = std::get<RopeInsert>(item);
      if (base && ins.placeholder_offset && ins.chunk.is_unknown()) {
        // Text the shallow root held, back again (a checkout undoing a delete).
        push_base_text(*out, *base, *ins.placeholder_offset, ins.chunk.end);
        continue;
      }
      if (ins.chunk.is_anchor() && ins.chunk.start != RichtextChunk::kMoveAnchor) {
        const bool start = ins.chunk.start == RichtextChunk::kStyleStart;
        if (!styles || ins.chunk.end >= styles->size())
          throw InternalError("a text diff names a style the calculator does not hold");
        out->items.push_back(
            TextRawItem{0,
                        RichtextStateChunk::anchor((*styles)[ins.chunk.end],
                                                   start ? AnchorType::Start : AnchorType::End),
                        0});
        continue;
      }
      if (!ins.chunk.is_text() || !ins.lamport)
        throw InternalError("a text diff met content the history did not insert");
      // The tracker joins runs whose arena ranges touch; the text of two
      // runs imported apart lies in two arena chunks, so the run is cut at
      // the chunk borders (the longest piece that one chunk holds, each time).
      uint32_t at = ins.chunk.start;
      const uint32_t end = ins.chunk.end;
      if (known && at < end) {
        if (auto bytes = known_slice(*known, ins.id, at, end)) {
          out->items.push_back(
              TextRawItem{0,
                          RichtextStateChunk::text(TextChunk::make_trusted(
                              *bytes, IdFull{ins.id.peer, *ins.lamport, ins.id.counter})),
                          0});
          continue;
        }
      }
      while (at < end) {
        auto bytes = arena.slice_str_by_unicode(at, end);
        uint32_t piece_end = end;
        if (!bytes) {
          uint32_t lo = at, hi = end;  // slice(at, lo) holds; slice(at, hi) does not
          while (hi - lo > 1) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (arena.slice_str_by_unicode(at, mid))
              lo = mid;
            else
              hi = mid;
          }
          if (lo == at) throw InternalError("a text diff names text the arena lacks");
          piece_end = lo;
          bytes = arena.slice_str_by_unicode(at, lo);
        }
        const uint32_t off = at - ins.chunk.start;
        IdFull id{ins.id.peer, Lamport(*ins.lamport + off), Counter(ins.id.counter + int32_t(off))};
        out->items.push_back(
            TextRawItem{0, RichtextStateChunk::text(TextChunk::make_trusted(*bytes, id)), 0});
        at = piece_end;
      }
    }
  }
  return out;
}

}  // namespace kesu
