#include "kesu/state/text_rebuild.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "kesu/slot_arena/invariant.h"

namespace kesu {

namespace {

// Below this many changed items the descents are cheap enough whatever the
// tree's size.
constexpr uint64_t kMinChangedItems = 255;
// A diff that spends more entities than this per changed item is sparse: the
// rebuild would copy long untouched stretches for few changes.
constexpr uint64_t kMaxCoveredPerItem = 32;
// A descent costs several times a copied node: k x log2(n) must reach this
// many times (n + k) before one pass over everything pays.
constexpr uint64_t kDescentToCopyRatio = 4;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

bool is_changed_text(const RichtextStateChunk& c) {
  return c.is_text() && c.entity_len() > 0;
}

// Appends an element, joining it onto the last one when it continues it.
void push_joined(std::vector<RichtextStateChunk>& out, RichtextStateChunk c) {
  if (!out.empty() && can_join(out.back(), c)) {
    out.back().as_text().append(c.as_text());
    return;
  }
  out.push_back(std::move(c));
}

}  // namespace

TextDiffMethod text_diff_method(uint64_t changed, uint64_t covered, uint64_t nodes) {
  if (changed <= kMinChangedItems) return TextDiffMethod::ItemByItem;
  nodes = std::max<uint64_t>(nodes, 1);
  covered = std::max<uint64_t>(covered, 1);
  if (covered / changed > kMaxCoveredPerItem) return TextDiffMethod::ItemByItem;
  const uint64_t bits = uint64_t(std::bit_width(nodes));
  const uint64_t descents = saturating_mul(changed, bits);
  const uint64_t copies = saturating_mul(kDescentToCopyRatio, saturating_add(nodes, changed));
  return descents >= copies ? TextDiffMethod::Rebuild : TextDiffMethod::ItemByItem;
}

TextDiffShape text_diff_shape(const TextRawDiff& d) {
  TextDiffShape s;
  for (const auto& it : d.items) {
    if (!it.value && it.del == 0) {
      s.covered = saturating_add(s.covered, it.retain);
      continue;
    }
    if (it.del > 0) {
      ++s.changed;
      s.covered = saturating_add(s.covered, it.del);
    }
    if (!it.value) continue;
    if (!it.value->is_text()) {
      s.inserts_anchor = true;
      s.covered = saturating_add(s.covered, 1);
    } else if (is_changed_text(*it.value)) {
      ++s.changed;
      s.covered = saturating_add(s.covered, it.value->entity_len());
    }
  }
  return s;
}

KesuResult<std::vector<RichtextStateChunk>> rebuild_text_elements(const RichtextTree& tree,
                                                                  const TextRawDiff& d) {
  std::vector<RichtextStateChunk> out;
  out.reserve(tree.size() + d.items.size());
  auto cur = tree.begin();
  size_t off = 0;  // entities of *cur already consumed
  // Consumes n entities from the old elements; copies them when `keep`.
  auto consume = [&](size_t n, bool keep) -> bool {
    while (n > 0) {
      if (!(cur != nullptr)) return false;
      const RichtextStateChunk& e = *cur;
      const size_t len = e.entity_len();
      const size_t take = std::min(n, len - off);
      if (keep) {
        if (off == 0 && take == len) {
          push_joined(out, e);
        } else {
          // An anchor is one entity, so only a text run can be cut.
          if (!e.is_text()) invariant_failed(kMsgUnreachable);
          push_joined(out, RichtextStateChunk::text(e.as_text().slice(off, off + take)));
        }
      }
      off += take;
      n -= take;
      if (off == len) {
        ++cur;
        off = 0;
      }
    }
    return true;
  };
  for (const auto& it : d.items) {
    if (!it.value && it.del == 0) {
      if (!consume(it.retain, true))
        return Err(KesuError::unknown("Delta retain exceeds source length"));
      continue;
    }
    if (it.del > 0 && !consume(it.del, false))
      return Err(KesuError::unknown("Delta delete exceeds source length"));
    if (it.value && (!it.value->is_text() || is_changed_text(*it.value)))
      push_joined(out, *it.value);
  }
  if (off > 0) {
    const RichtextStateChunk& e = *cur;
    push_joined(out, RichtextStateChunk::text(e.as_text().slice(off, e.entity_len())));
    ++cur;
  }
  for (; cur != nullptr; ++cur) push_joined(out, *cur);
  return out;
}

}  // namespace kesu
