// The text handler: inserts, deletes and marks through the open transaction,
// positions in any text unit; reads in runs of uniform style.

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "kesu/change_store/block_encode.h"
#include "kesu/common/internal_error.h"
#include "kesu/common/small_vector.h"
#include "kesu/dag/version_ops.h"
#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_inner.h"
#include "kesu/doc/position_error.h"
#include "kesu/doc/subscriber_queue.h"
#include "kesu/doc/text_ops.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/encoding/value_checks.h"
#include "kesu/kv_store/mem_store.h"
#include "kesu/oplog/history_cache.h"
#include "kesu/oplog/oplog.h"
#include "kesu/richtext/richtext_state.h"
#include "kesu/slot_arena/invariant.h"
#include "kesu/state/container_state.h"
#include "kesu/state/container_wrapper.h"
#include "kesu/state/doc_state.h"
#include "util/thread_annotations.h"
#include "util/utf8.h"

namespace kesu {

namespace {

// The text's state as an edit finds it. Read without marking it changed
// (a refused edit leaves it as it was stored). The edit then opens its
// transaction, which reads the text's parents (whether it is deleted) and
// may turn recorded events into a document event: either can load other
// containers into the store and so move every loaded entry, the text's
// too. `for_edit` gives the state where it stands after that.
class EditedText {
 public:
  EditedText(DocInner& d, ContainerIdx idx) REQUIRES(d.mu) : idx_(idx) {
    ContainerStore& store = d.state->store();
    if (ContainerWrapper* w = store.loaded_entry(idx); w && w->is_decoded()) {
      entry_ = w;
      entries_layout_ = store.entries_layout();
      read_ = std::get_if<TextState>(&w->state());
    } else {
      read_ = state_of<TextState>(d, idx);
    }
  }
  const TextState* read() const { return read_; }
  // After the transaction is open: the decoded state, marked changed (as
  // DocState::apply_local_op would send a keystroke to it), or null.
  [[gnu::always_inline]] TextState* for_edit(DocInner& d) REQUIRES(d.mu) {
    ContainerStore& store = d.state->store();
    if (!entry_ || store.entries_layout() != entries_layout_) {
      ContainerState* known = store.decoded_state_mut(idx_);
      return known ? std::get_if<TextState>(known) : nullptr;
    }
    entry_->touch();
    return std::get_if<TextState>(&entry_->state());
  }

 private:
  const ContainerIdx idx_;
  // The decoded entry found first, and the store's entry layout then.
  ContainerWrapper* entry_ = nullptr;
  uint64_t entries_layout_ = 0;
  const TextState* read_ = nullptr;
};

// Units whose positions are code-point positions already: no conversion,
// and no position inside a character.
bool counts_code_points(TextUnit u) {
  return u == TextUnit::Unicode || u == TextUnit::Event;
}

}  // namespace
KesuResult<void> TextHandler::insert(size_t pos, std::string_view text, TextUnit unit) {
  if (local_) return detached::text_insert(*local_, pos, text, unit);
  return insert_attached(pos, text, unit, nullptr);
}

KesuResult<void> TextHandler::insert_attached(size_t pos, std::string_view text, TextUnit unit,
                                              std::map<std::string, KesuValue>* styles) {
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  EditedText edited(d, idx_);
  const TextState* s = edited.read();
  size_t upos = pos;
  // Code points of the text, read once: the length in code-point units, and
  // (against the entity count) whether style anchors sit in the text.
  size_t ulen = 0;
  if (s) {
    ulen = s->len_unicode();
    size_t len = counts_code_points(unit) ? ulen : text_state_len(*s, unit);
    if (pos > len) return Err(out_of_bound_at(pos, len));
    auto u = counts_code_points(unit) ? std::optional<size_t>(pos)
                                      : text_state_to_unicode(*s, pos, unit);
    if (!u)
      return Err(KesuError::in_code_point(unit == TextUnit::Bytes
                                              ? KesuErrorKind::UTF8InUnicodeCodePoint
                                              : KesuErrorKind::UTF16InUnicodeCodePoint,
                                          pos));
    upos = *u;
  } else if (pos > 0) {
    return Err(out_of_bound_at(pos, 0));
  }
  if (text.empty()) return {};
  // A typed character is mostly one ASCII byte.
  const bool valid = text.size() == 1 ? uint8_t(text[0]) < 0x80 : brenvik::is_valid_utf8(text);
  if (!valid) return Err(KesuError::with_text(KesuErrorKind::ArgErr, "text is not UTF-8"));
  // Operations count entities: with style anchors in the text the place
  // among them follows the styles' expand rules.
  size_t epos = upos;
  // The styles the typed text takes there: the event tells them as an
  // import of the same op would.
  std::map<std::string, KesuValue> attrs;
  if (s && s->len_entity() != ulen) {
    auto m = d.state->store().get_state_mut(idx_);
    if (m.ok() && *m)
      if (auto* ts = std::get_if<TextState>(*m)) {
        epos = unit == TextUnit::Entity ? pos : text_state_entity_for_insert(*ts, upos);
        attrs = ts->insert_attrs_at(epos);
      }
  }
  if (styles) *styles = attrs;
  if (auto r = d.begin_local(idx_); !r.ok()) return r;
  TextState* typed = edited.for_edit(d);
  ArenaText at = d.arena.alloc_str(text);
  // Checked UTF-8: a code point past U+FFFF (a four-byte sequence) takes two
  // UTF-16 units, every other one takes one.
  uint32_t utf16_len = at.unicode_len;
  if (text.size() > 1)
    for (char c : text) utf16_len += (uint8_t(c) & 0xF8) == 0xF0;
  DocState& state = *d.state;
  return d.record_local(
      idx_, TextInsertOp{std::move(at.bytes), at.unicode_start, at.unicode_len, uint32_t(epos)},
      [&](IdFull id, TextInsertOp& c) -> KesuResult<void> {
        if (!typed) {
          OpContent op = c;
          return state.apply_local_op(id, idx_, op, {});
        }
        if (typed->type_on(id, c, utf16_len)) return {};
        return typed->apply_local_insert(id, c);
      },
      [&] {
        return note::TextInsertAt{&attrs, uint32_t(upos), at.unicode_len, at.unicode_len};
      });
}

KesuResult<void> TextHandler::erase(size_t pos, size_t n, TextUnit unit) {
  if (local_) return detached::text_erase(*local_, pos, n, unit);
  if (n == 0) return {};
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  EditedText edited(d, idx_);
  const TextState* s = edited.read();
  const bool code_points = counts_code_points(unit);
  size_t len = !s ? 0 : code_points ? s->len_unicode() : text_state_len(*s, unit);
  size_t end = pos + n < pos ? SIZE_MAX : pos + n;
  if (end > len) return Err(out_of_bound_at(end, len));
  auto ustart = code_points ? std::optional<size_t>(pos) : text_state_to_unicode(*s, pos, unit);
  auto uend = code_points ? std::optional<size_t>(end) : text_state_to_unicode(*s, end, unit);
  if (!ustart || !uend)
    return Err(KesuError::in_code_point(unit == TextUnit::Bytes
                                            ? KesuErrorKind::UTF8InUnicodeCodePoint
                                            : KesuErrorKind::UTF16InUnicodeCodePoint,
                                        ustart ? end : pos));
  // The runs the deleted code points lie in: each names its first id and its
  // entity range, and counts its code points (`len`).
  RichtextState::EntityRanges ranges;
  s->inner().entity_ranges_for_delete_into(*ustart, *uend - *ustart, PosType::Unicode, ranges);
  // Last range first: earlier positions stay valid. Events count code
  // points: a range's event position is where the ranges before it end.
  size_t event_end = *ustart;
  for (const auto& range : ranges) event_end += range.len;
  if (ranges.empty()) return {};
  if (auto r = d.begin_local(idx_); !r.ok()) return r;
  TextState* typed = edited.for_edit(d);
  DocState& state = *d.state;
  for (size_t k = ranges.size(); k-- > 0;) {
    const EntityRangeInfo* it = &ranges[k];
    event_end -= it->len;
    const size_t event_pos = event_end;
    auto r = d.record_local(
        idx_,
        DeleteOp{it->id_start, int64_t(it->entity_start),
                 int64_t(it->entity_end - it->entity_start)},
        [&](IdFull id, DeleteOp& c) -> KesuResult<void> {
          if (typed) return typed->apply_local_delete(c);
          OpContent op = c;
          return state.apply_local_op(id, idx_, op, {});
        },
        [&] {
          return note::TextDelete{DeleteSpan{int64_t(event_pos), int64_t(it->len)},
                                  uint64_t(it->entity_end - it->entity_start)};
        });
    if (!r.ok()) return r;
  }
  return {};
}

KesuResult<void> TextHandler::mark(size_t start, size_t end, std::string_view key, KesuValue value,
                                   TextUnit unit) {
  if (local_) return detached::text_mark(*local_, start, end, key, value, unit);
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  if (end < start) return Err(KesuError::end_less_than_start(start, end));
  DocInner& d = *doc_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  const auto info = mark_style_info(d.opts.text_style_config.get(), key, value);
  if (!info.ok()) return Err(std::move(info).error());
  const auto* s = state_of<TextState>(d, idx_);
  const size_t len = s ? text_state_len(*s, unit) : 0;
  if (end > len) return Err(out_of_bound_at(end, len));
  if (start == end) return {};
  auto ustart = text_state_to_unicode(*s, start, unit);
  auto uend = text_state_to_unicode(*s, end, unit);
  if (!ustart || !uend)
    return Err(KesuError::in_code_point(unit == TextUnit::Bytes
                                            ? KesuErrorKind::UTF8InUnicodeCodePoint
                                            : KesuErrorKind::UTF16InUnicodeCodePoint,
                                        ustart ? end : start));
  auto estart = text_state_entity_of(*s, *ustart);
  auto eend = text_state_entity_of(*s, *uend);
  if (!estart || !eend) return Err(out_of_bound_at(end, len));
  auto r = d.apply_local(
      idx_,
      StyleStartOp{uint32_t(*estart), uint32_t(*eend), InternalString(key), value, info->data}, {},
      [&] {
        return note::StyleRange{uint32_t(*ustart), uint32_t(*uend), std::string(key), value};
      });
  if (!r.ok()) return r;
  return d.apply_local(idx_, StyleEndOp{}, {}, [] { return note::StyleEnd{}; });
}

KesuResult<void> TextHandler::unmark(size_t start, size_t end, std::string_view key,
                                     TextUnit unit) {
  return mark(start, end, key, KesuValue(), unit);
}

std::vector<TextSpan> TextHandler::get_richtext() const {
  if (local_) return detached::text_richtext(*local_);
  DocLock g(*doc_);
  const auto* s = state_of<TextState>(*doc_, idx_);
  return s ? text_state_richtext(*s) : std::vector<TextSpan>{};
}

std::string TextHandler::to_string() const {
  if (local_) return detached::text_string(*local_);
  DocLock g(*doc_);
  const auto* s = state_of<TextState>(*doc_, idx_);
  return s ? s->to_string() : std::string();
}

size_t TextHandler::len(TextUnit unit) const {
  if (local_) return detached::text_len(*local_, unit);
  DocLock g(*doc_);
  if (unit == TextUnit::Entity) {
    const auto* s = state_of<TextState>(*doc_, idx_);
    return s ? s->len_entity() : 0;
  }
  // Answered from the entry: a text still encoded is not built for this.
  const TextLenUnit u = unit == TextUnit::Bytes   ? TextLenUnit::Utf8
                        : unit == TextUnit::Utf16 ? TextLenUnit::Utf16
                                                  : TextLenUnit::Unicode;
  auto n = u == TextLenUnit::Unicode ? doc_->state->text_len_unicode(idx_)
                                     : doc_->state->text_len(idx_, u);
  return n.ok() ? size_t(*n) : 0;
}

}  // namespace kesu
