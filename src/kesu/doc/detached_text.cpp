/*
 * Edits rich text that belongs to no document, working directly on a richtext state. Positions
 * arrive in the caller's unit, are checked, and become code points and then entity positions,
 * which count style anchors as well as text. Inserts and marks draw ids from one running counter
 * and Lamport clock under a placeholder peer. marks() later uses those ids to pair anchors and
 * return the styles as ranges that can be replayed. The class takes no lock itself; its callers
 * do.
 */
#include "kesu/doc/detached_text.h"

#include <algorithm>
#include <map>

#include "kesu/doc/position_error.h"
#include "kesu/doc/text_ops.h"
#include "kesu/encoding/value_checks.h"
#include "util/utf8.h"

namespace kesu {

namespace {

// The same all-ones peer that detached containers and tree nodes use for their placeholder ids.
constexpr PeerID kDetachedPeer = UINT64_MAX;

// The code-point position of `pos` in `unit` (checked against the text's
// length and character boundaries first).
KesuResult<size_t> detached_code_point(const RichtextState* s, size_t pos, TextUnit unit) {
  if (auto r = text_check_char_boundary(s, pos, unit); !r.ok()) return Err(std::move(r).error());
  if (unit == TextUnit::Entity) {
    if (!s) return size_t(0);
    return s->convert_pos(pos, PosType::Entity, PosType::Unicode).value_or(0);
  }
  auto u = text_translate_pos(s, pos, unit, TextUnit::Unicode);
  if (!u) return Err(out_of_bound_at(pos, richtext_len(s, unit)));
  return *u;
}

}  // namespace

size_t DetachedText::len(TextUnit unit) const {
  return richtext_len(state(), unit);
}

std::vector<TextSpan> DetachedText::richtext() const {
  return richtext_spans(state_);
}

// Anchors take no room in the text, so a running count of code points gives their positions. For
// "hello" marked from 1 to 3 the chunks are "h", start, "el", end, "lo", which yields start 1 and
// end 3.
std::vector<DetachedText::Mark> DetachedText::marks() const {
  // Ids of detached marks count up in the order they were made.
  std::map<Counter, Mark> by_id;
  size_t at = 0;
  for (const RichtextStateChunk& c : state_.chunks()) {
    if (c.is_text()) {
      at += c.as_text().unicode_len;
      continue;
    }
    const StyleAnchor& a = c.as_anchor();
    // Both anchors of a mark carry the same style operation, so its counter brings them together.
    // The ordered map then returns marks oldest first, so a replay applies them in their original
    // order.
    Mark& m = by_id[a.style->cnt];
    if (a.anchor_type == AnchorType::Start) {
      m.start = at;
      m.key = std::string(a.style->key.as_str());
      m.value = a.style->value;
    } else {
      m.end = at;
    }
  }
  std::vector<Mark> out;
  for (auto& [id, m] : by_id)
    if (m.end > m.start) out.push_back(std::move(m));  // a mark whose text is all gone: nothing
  return out;
}

// The position is checked before the empty-text return, so inserting nothing at a bad position is
// still an error.
KesuResult<void> DetachedText::insert(size_t pos, std::string_view text, TextUnit unit) {
  const size_t len = this->len(unit);
  if (pos > len) return Err(out_of_bound_at(pos, len));
  auto upos = detached_code_point(state(), pos, unit);
  if (!upos.ok()) return Err(std::move(upos).error());
  if (text.empty()) return {};
  if (!brenvik::is_valid_utf8(text))
    return Err(KesuError::with_text(KesuErrorKind::ArgErr, "text is not UTF-8"));
  // Several entity positions can share one text position when anchors sit there, so the state
  // chooses among them. A caller using entity units has already chosen, and pos is taken as it is.
  const size_t entity = unit == TextUnit::Entity
                            ? pos
                            : state_.entity_index_for_text_insert(*upos, PosType::Unicode).first;
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  auto r = state_.insert_text_at_entity(entity, BytesSlice::from_bytes({b, text.size()}),
                                        IdFull{kDetachedPeer, next_lamport_, next_counter_});
  if (!r.ok()) return Err(std::move(r).error());
  // Counts the bytes that are not UTF-8 continuation bytes, which gives code points: "aé" has
  // three bytes and counts as 2. The ids advance by that number so the next insert or mark starts
  // past this run.
  const auto n =
      std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; });
  next_counter_ += Counter(n);
  next_lamport_ += Lamport(n);
  return {};
}

KesuResult<void> DetachedText::erase(size_t pos, size_t n, TextUnit unit) {
  // Erasing nothing succeeds whatever pos is, as this comes before the bound check.
  if (n == 0) return {};
  const size_t len = this->len(unit);
  const size_t end = pos + n < pos ? SIZE_MAX : pos + n;
  if (end > len) return Err(out_of_bound_at(end, len));
  auto ustart = detached_code_point(state(), pos, unit);
  if (!ustart.ok()) return Err(std::move(ustart).error());
  auto uend = detached_code_point(state(), end, unit);
  if (!uend.ok()) return Err(std::move(uend).error());
  // A range in entity units can cover anchors alone; it then holds no code points and there is
  // nothing to erase.
  if (*uend <= *ustart) return {};
  // Last range first: earlier entity positions stay valid.
  auto ranges = state_.entity_ranges_for_delete(*ustart, *uend - *ustart, PosType::Unicode);
  for (size_t k = ranges.size(); k-- > 0;)
    state_.drain_by_entity_index(ranges[k].entity_start,
                                 ranges[k].entity_end - ranges[k].entity_start);
  return {};
}

KesuResult<void> DetachedText::mark(size_t start, size_t end, std::string_view key,
                                    const KesuValue& value, TextUnit unit) {
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  if (end < start) return Err(KesuError::end_less_than_start(start, end));
  auto info = mark_style_info(nullptr, key, value);
  if (!info.ok()) return Err(std::move(info).error());
  const size_t len = this->len(unit);
  if (end > len) return Err(out_of_bound_at(end, len));
  // An empty range adds no anchors, but only after the value, key and bounds have been checked, so
  // bad arguments are reported even then.
  if (start == end) return {};
  auto ustart = detached_code_point(state(), start, unit);
  if (!ustart.ok()) return Err(std::move(ustart).error());
  auto uend = detached_code_point(state(), end, unit);
  if (!uend.ok()) return Err(std::move(uend).error());
  // After the anchors already there, as an attached mark places them.
  auto estart = state_.convert_pos(*ustart, PosType::Unicode, PosType::Entity);
  auto eend = state_.convert_pos(*uend, PosType::Unicode, PosType::Entity);
  if (!estart || !eend) return Err(out_of_bound_at(end, len));
  // One shared operation serves both anchors, and its counter is what marks() pairs them by.
  auto op = std::make_shared<const StyleOp>(
      StyleOp{next_lamport_, kDetachedPeer, next_counter_, InternalString(key), value, *info});
  state_.mark_with_entity_index(*estart, *eend, op);
  // A start and an end, as a document records a mark.
  next_counter_ += 2;
  next_lamport_ += 2;
  return {};
}

}  // namespace kesu
