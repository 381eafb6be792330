#include "kesu/state/text_state.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "kesu/block_columns/op_value.h"
#include "kesu/richtext/loader.h"
#include "kesu/richtext/richtext_state.h"
#include "kesu/slot_arena/invariant.h"
#include "kesu/state/snapshot_codec.h"
#include "kesu/state/text_raw_diff.h"
#include "kesu/state/text_rebuild.h"

namespace kesu {

namespace {

const char* const kTextDecodeError = "Decode richtext state failed";

std::map<std::string, KesuValue> attrs_of(const Styles& st) {
  std::map<std::string, KesuValue> out;
  for (const auto& [key, set] : st.entries()) {
    if (set.empty()) continue;
    const StyleOp& last = *set.back();
    out.emplace(std::string(key.as_str()), last.is_removal() ? KesuValue() : last.value);
  }
  return out;
}

void push_event(std::vector<TextEventItem>& ev, TextEventItem item) {
  if (item.kind != TextEventItem::Kind::Insert && item.len == 0) return;
  if (!ev.empty() && ev.back().kind == item.kind && ev.back().attrs == item.attrs) {
    if (item.kind == TextEventItem::Kind::Insert) {
      ev.back().text += item.text;
    } else {
      ev.back().len += item.len;
    }
    return;
  }
  ev.push_back(std::move(item));
}

// The byte offset of code point `k` of UTF-8 `t` (its size past the end).
size_t utf8_offset(const std::string& t, size_t k) {
  for (size_t i = 0; i < t.size(); ++i)
    if ((uint8_t(t[i]) & 0xC0) != 0x80 && k-- == 0) return i;
  return t.size();
}

size_t utf8_code_points(const std::string& t) {
  size_t n = 0;
  for (char ch : t) n += (uint8_t(ch) & 0xC0) != 0x80;
  return n;
}

// A stretch of text whose styles an end anchor changed, in event positions.
struct Restyle {
  size_t from, to;
  std::map<std::string, KesuValue> attrs;
};

// Gives the event positions [r.from, r.to) of `ev` (a delta, positions
// counted after it) the attributes of `r`: what composing a delta that
// retains up to r.from and then retains the stretch with them does.
void give_attrs(std::vector<TextEventItem>& ev, const Restyle& r) {
  std::vector<TextEventItem> out;
  out.reserve(ev.size() + 2);
  size_t pos = 0;
  auto with = [&](std::map<std::string, KesuValue> a) {
    for (const auto& [k, v] : r.attrs) a.insert_or_assign(k, v);
    return a;
  };
  for (TextEventItem& it : ev) {
    if (it.kind == TextEventItem::Kind::Delete) {
      push_event(out, std::move(it));
      continue;
    }
    const bool ins = it.kind == TextEventItem::Kind::Insert;
    const size_t n = ins ? utf8_code_points(it.text) : it.len;
    const size_t a = std::clamp(r.from, pos, pos + n) - pos;
    const size_t b = std::clamp(r.to, pos, pos + n) - pos;
    // [0, a) as it is, [a, b) with the attributes, [b, n) as it is.
    for (auto [lo, hi, styled] :
         {std::tuple(size_t(0), a, false), std::tuple(a, b, true), std::tuple(b, n, false)}) {
      if (lo >= hi) continue;
      TextEventItem part{it.kind, hi - lo, {}, styled ? with(it.attrs) : it.attrs};
      if (ins) {
        const size_t x = utf8_offset(it.text, lo), y = utf8_offset(it.text, hi);
        part.len = 0;
        part.text = it.text.substr(x, y - x);
      }
      push_event(out, std::move(part));
    }
    pos += n;
  }
  // Past the delta's end: text the delta left as it was.
  if (pos < r.from) push_event(out, {TextEventItem::Kind::Retain, r.from - pos, {}, {}});
  if (std::max(pos, r.from) < r.to)
    push_event(out, {TextEventItem::Kind::Retain, r.to - std::max(pos, r.from), {}, r.attrs});
  ev = std::move(out);
}

// Text whose styles a removed anchor changed: a removed end anchor takes its
// style off the text before the removed range, a removed start anchor off the
// text after it. Kept as an entity range that the diff's later items move,
// and told once the diff is applied.
struct Unstyled {
  size_t start, end;
  // The keys of the removed anchors' styles.
  std::set<std::string> gone;

  // Follows the removal of entities [at, at + n).
  void removed(size_t at, size_t n) {
    auto f = [&](size_t x) { return x <= at ? x : x <= at + n ? at : x - n; };
    start = f(start);
    end = f(end);
  }
  // Follows the insertion of n entities at `at`.
  void inserted(size_t at, size_t n) {
    if (start >= at) start += n;
    if (end >= at) end += n;
  }
};

// Each stretch of `u`'s text is told again with the styles it has now, and
// the key of every removed style that no other style of that key covers there
// is told as null, so that a subscriber's copy of the text drops the style as
// the state did.
void restyle_unstyled(const RichtextState& text, const Unstyled& u,
                      std::vector<Restyle>& restyled) {
  if (u.end <= u.start) return;
  if (!(u.end <= text.len(PosType::Entity)))
    invariant_failed("assertion failed: end <= self.len_entity()");
  size_t at = u.start;
  auto tell = [&](const Styles* st, uint64_t n) {
    Restyle r{text.event_index_of(at, PosType::Entity),
              text.event_index_of(at + n, PosType::Entity),
              st ? attrs_of(*st) : std::map<std::string, KesuValue>{}};
    for (const std::string& key : u.gone) r.attrs.try_emplace(key, KesuValue());
    at += n;
    if (r.to <= r.from) return;
    if (!restyled.empty() && restyled.back().to == r.from && restyled.back().attrs == r.attrs)
      restyled.back().to = r.to;
    else
      restyled.push_back(std::move(r));
  };
  if (const StyleRangeMap* map = text.style_ranges())
    map->for_each_in_range(u.start, u.end, [&](const Styles& st, uint64_t n) { tell(&st, n); });
  else
    tell(nullptr, u.end - u.start);
}

}  // namespace

TextState::TextState(ContainerIdx idx) : idx_(idx), s_(std::make_unique<RichtextState>()) {}
TextState::~TextState() = default;
TextState::TextState(TextState&&) noexcept = default;
TextState& TextState::operator=(TextState&&) noexcept = default;

void TextState::load_tree() const {
  *s_ = std::move(*loader_).into_state();
  loader_.reset();
}

bool TextState::is_empty() const {
  if (loader_) return loader_->elements().empty();
  return s_->is_empty();
}
size_t TextState::len_utf8() const {
  return loaded().len(PosType::Bytes);
}
size_t TextState::len_unicode() const {
  return loaded().len(PosType::Unicode);
}
size_t TextState::len_utf16() const {
  return loaded().len(PosType::Utf16);
}
size_t TextState::len_entity() const {
  if (loader_) return size_t(loader_->entity_index());
  return s_->len(PosType::Entity);
}
std::string TextState::to_string() const {
  if (!loader_) return s_->to_string();
  size_t n = 0;
  for (const auto& e : loader_->elements())
    if (e.is_text()) n += e.as_text().text.size();
  std::string out;
  out.reserve(n);
  for (const auto& e : loader_->elements())
    if (e.is_text()) out += e.as_text().as_str();
  return out;
}
KesuValue TextState::get_value() const {
  return KesuValue::string(to_string());
}

bool TextState::type_on(IdFull id, const TextInsertOp& op, uint32_t utf16_len) {
  return !loader_ && s_->type_on(op.pos, op.slice, id, op.unicode_len, utf16_len);
}

KesuResult<void> TextState::apply_local_insert(IdFull id, const TextInsertOp& t) {
  if (t.pos > len_entity()) return Err(KesuError::out_of_bound(t.pos, len_entity(), "text insert"));
  auto r = loaded().insert_text_at_entity(t.pos, t.slice, id);
  if (!r.ok()) return Err(std::move(r).error());
  return {};
}

KesuResult<void> TextState::apply_local_delete(const DeleteOp& d) {
  int64_t start = d.start();
  int64_t n = d.abs_len();
  if (n == 0) return {};
  if (start < 0 || size_t(start + n) > len_entity())
    return Err(KesuError::out_of_bound(size_t(start + n), len_entity(), "text delete"));
  loaded().drain_by_entity_index(size_t(start), size_t(n));
  return {};
}

KesuResult<void> TextState::apply_local_op(IdFull id, const OpContent& content) {
  if (const auto* t = std::get_if<TextInsertOp>(&content)) return apply_local_insert(id, *t);
  if (const auto* d = std::get_if<DeleteOp>(&content)) return apply_local_delete(*d);
  if (const auto* st = std::get_if<StyleStartOp>(&content)) {
    if (st->start > st->end || st->end > len_entity())
      return Err(KesuError::out_of_bound(st->end, len_entity(), "text mark"));
    auto style = std::make_shared<const StyleOp>(
        StyleOp{id.lamport, id.peer, id.counter, st->key, st->value, TextStyleInfo{st->info}});
    loaded().mark_with_entity_index(st->start, st->end, style);
    return {};
  }
  if (std::holds_alternative<StyleEndOp>(content)) return {};
  invariant_failed(kMsgUnreachable);
}

namespace {

// Finds the entity index of a style's start anchor by scanning from the start.
std::optional<size_t> scan_start(const RichtextState& s, const StyleOpHandle& style) {
  size_t pos = 0;
  for (const auto& e : s.tree()) {
    if (!e.is_text() && e.as_anchor().anchor_type == AnchorType::Start &&
        style_op_eq(e.as_anchor().style, style))
      return pos;
    pos += e.entity_len();
  }
  return std::nullopt;
}

}  // namespace

// With `ev` the events of the diff are collected there; without, only the
// state changes (no event positions, no copies of the inserted text).
KesuResult<void> TextState::apply_diff_into(const TextRawDiff& d, std::vector<TextEventItem>* ev) {
  size_t c = 0, p = 0;
  std::unordered_map<const StyleOp*, size_t> starts;
  // The stretches whose styles an end anchor changed, told after the rest.
  std::vector<Restyle> restyled;
  // The text whose styles removed anchors changed, also told after the rest.
  std::vector<Unstyled> unstyled;
  for (const auto& it : d.items) {
    if (!it.value && it.del == 0) {
      c += it.retain;
      if (c > len_entity())
        return Err(KesuError::out_of_bound(c, len_entity(), "text diff retain"));
      continue;
    }
    if (it.del > 0) {
      if (c + it.del > len_entity())
        return Err(KesuError::out_of_bound(c + it.del, len_entity(), "text diff delete"));
      if (!ev) {
        loaded().drain_by_entity_index(c, it.del);
      } else {
        size_t q = loaded().event_index_of(c, PosType::Entity);
        // Only a text with styles can lose one: the removed anchors are
        // looked at then.
        std::vector<RichtextStateChunk> removed;
        auto r =
            loaded().drain_by_entity_index(c, it.del, loaded().style_ranges() ? &removed : nullptr);
        if (q > p) push_event(*ev, {TextEventItem::Kind::Retain, q - p, {}, {}});
        p = q;
        push_event(*ev, {TextEventItem::Kind::Delete, r.event_end - r.event_start, {}, {}});
        for (Unstyled& u : unstyled) u.removed(c, it.del);
        if (r.style_change || r.style_change_after) {
          std::set<std::string> gone;
          for (const RichtextStateChunk& e : removed)
            if (!e.is_text()) gone.insert(std::string(e.as_anchor().style->key.as_str()));
          for (const auto& change : {r.style_change, r.style_change_after})
            if (change) unstyled.push_back({(*change)[0], (*change)[1], gone});
        }
      }
    }
    if (!it.value) continue;
    const RichtextStateChunk& v = *it.value;
    if (v.entity_len() == 0) continue;
    if (c > len_entity()) return Err(KesuError::out_of_bound(c, len_entity(), "text diff insert"));
    if (v.is_text()) {
      auto [q, styles] = loaded().insert_elem_at_entity(c, v);
      if (ev) {
        if (q > p) push_event(*ev, {TextEventItem::Kind::Retain, q - p, {}, {}});
        push_event(*ev, {TextEventItem::Kind::Insert, 0, std::string(v.as_text().as_str()),
                         attrs_of(styles)});
      }
      p = q + v.as_text().unicode_len;
    } else {
      const StyleAnchor& a = v.as_anchor();
      auto [q, styles] = loaded().insert_elem_at_entity(c, v);
      (void)styles;
      if (ev && q > p) push_event(*ev, {TextEventItem::Kind::Retain, q - p, {}, {}});
      p = std::max(p, q);
      if (a.anchor_type == AnchorType::Start) {
        starts[a.style.get()] = c;
      } else {
        auto f = starts.find(a.style.get());
        std::optional<size_t> s =
            f != starts.end() ? std::optional<size_t>(f->second) : scan_start(loaded(), a.style);
        if (s && *s <= c) {
          // The styles over the range before and after, as runs of entities.
          std::vector<std::pair<Styles, uint64_t>> was, is;
          auto runs = [&](std::vector<std::pair<Styles, uint64_t>>& into) {
            const StyleRangeMap* map = loaded().style_ranges();
            if (!map) {
              into.emplace_back(Styles{}, c + 1 - *s);
              return;
            }
            map->for_each_in_range(*s, c + 1,
                                   [&](const Styles& st, uint64_t n) { into.emplace_back(st, n); });
          };
          if (ev) runs(was);
          loaded().clear_cursor_cache();
          loaded().annotate_style_map(*s, c + 1, a.style);
          if (ev) {
            runs(is);
            // Walk both: each stretch whose style set changed is told with
            // the attributes of its new set.
            size_t i = 0, j = 0;
            uint64_t at = *s, left_was = was.empty() ? 0 : was[0].second,
                     left_is = is.empty() ? 0 : is[0].second;
            while (i < was.size() && j < is.size()) {
              const uint64_t n = std::min(left_was, left_is);
              if (n > 0 && !(was[i].first == is[j].first)) {
                Restyle r{loaded().event_index_of(at, PosType::Entity),
                          loaded().event_index_of(at + n, PosType::Entity), attrs_of(is[j].first)};
                if (r.to > r.from) {
                  if (!restyled.empty() && restyled.back().to == r.from &&
                      restyled.back().attrs == r.attrs)
                    restyled.back().to = r.to;
                  else
                    restyled.push_back(std::move(r));
                }
              }
              at += n;
              left_was -= n;
              left_is -= n;
              if (left_was == 0 && ++i < was.size()) left_was = was[i].second;
              if (left_is == 0 && ++j < is.size()) left_is = is[j].second;
            }
          }
        }
      }
    }
    for (Unstyled& u : unstyled) u.inserted(c, v.entity_len());
    c += v.entity_len();
  }
  if (ev) {
    for (const Unstyled& u : unstyled) restyle_unstyled(loaded(), u, restyled);
    for (const Restyle& r : restyled) give_attrs(*ev, r);
  }
  return {};
}

KesuResult<std::vector<TextEventItem>> TextState::apply_diff_and_convert(const TextRawDiff& d) {
  std::vector<TextEventItem> ev;
  if (auto r = apply_diff_into(d, &ev); !r.ok()) return Err(std::move(r).error());
  loaded().repack_if_loose();
  return ev;
}

bool TextState::try_append_unloaded(const TextRawDiff& d) {
  if (!loader_ || !loader_->styles().empty() || loader_->has_open_start()) return false;
  const size_t end = size_t(loader_->entity_index());
  size_t c = 0, e = end;  // the cursor, and where the next insertion must land
  std::vector<const RichtextStateChunk*> added;
  for (const auto& it : d.items) {
    if (!it.value && it.del == 0) {
      c += it.retain;
      if (c > end) return false;
      continue;
    }
    if (it.del > 0 || !it.value->is_text()) return false;
    const size_t n = it.value->entity_len();
    if (n == 0) continue;
    if (c != e) return false;
    added.push_back(&*it.value);
    c += n;
    e += n;
  }
  if (added.empty()) return false;
  for (const auto* a : added) loader_->push(*a);
  return true;
}

TextDiffMethod TextState::diff_method(const TextRawDiff& d) const {
  const RichtextState& s = loaded();
  // Style ranges would have to be carried through the rebuild: styled text
  // is edited in place.
  if (s.style_ranges() && s.style_ranges()->has_style()) return TextDiffMethod::ItemByItem;
  const TextDiffShape shape = text_diff_shape(d);
  if (shape.inserts_anchor || shape.changed == 0) return TextDiffMethod::ItemByItem;
  const uint64_t nodes = uint64_t(s.tree().size()) + uint64_t(s.tree().internal_node_count());
  return text_diff_method(shape.changed, shape.covered, nodes);
}

bool TextState::try_fill_empty(const TextRawDiff& d) {
  if (loader_ || len_entity() != 0 || d.items.empty()) return false;
  for (const auto& it : d.items)
    if (it.retain != 0 || it.del != 0 || !it.value || !it.value->is_text() ||
        it.value->entity_len() == 0)
      return false;
  std::vector<RichtextStateChunk> runs;
  runs.reserve(d.items.size());
  for (const auto& it : d.items) runs.push_back(*it.value);
  adopt_runs(std::move(runs));
  return true;
}

KesuResult<void> TextState::apply_diff(const TextRawDiff& d) {
  if (try_append_unloaded(d) || try_fill_empty(d)) return {};
  last_diff_method_ = diff_method(d);
  if (last_diff_method_ == TextDiffMethod::ItemByItem) {
    auto r = apply_diff_into(d, nullptr);
    // Edits that arrive a diff at a time leave the tree loose.
    if (r.ok()) s_->repack_if_loose();
    return r;
  }
  auto elems = rebuild_text_elements(s_->tree(), d);
  if (!elems.ok()) return Err(std::move(elems).error());
  // The text has no style for a range map to keep.
  s_->replace_elems(std::move(elems).value());
  return {};
}

void TextState::adopt_runs(std::vector<RichtextStateChunk> runs) {
  if (len_entity() != 0) invariant_failed("adopt_runs into a text that holds entities");
  loader_ =
      std::make_unique<RichtextStateLoader>(RichtextStateLoader::from_text_runs(std::move(runs)));
  *s_ = RichtextState();
}

std::vector<TextEventItem> TextState::to_diff() const {
  std::vector<TextEventItem> ev;
  for (const auto& run : loaded().iter_with_styles())
    push_event(
        ev, {TextEventItem::Kind::Insert, 0, std::string(run.text.as_str()), attrs_of(run.styles)});
  return ev;
}

std::map<std::string, KesuValue> TextState::insert_attrs_at(size_t entity) const {
  return attrs_of(StyleRangeMap::styles_at(loaded().style_ranges(), entity));
}

// ---- snapshot sections ---------------------------------------------------------

void TextState::encode_value(Bytes& out) const {
  if (loader_) {
    size_t n = 0;
    for (const auto& e : loader_->elements())
      if (e.is_text()) n += e.as_text().text.size();
    write_uvarint(out, n);
    out.reserve(out.size() + n);
    for (const auto& e : loader_->elements()) {
      if (!e.is_text()) continue;
      std::string_view t = e.as_text().as_str();
      const auto* b = reinterpret_cast<const uint8_t*>(t.data());
      out.insert(out.end(), b, b + t.size());
    }
    return;
  }
  // The text goes straight into the record: it can be large.
  const size_t n = s_->len(PosType::Bytes);
  write_uvarint(out, n);
  const size_t start = out.size();
  s_->append_utf8(out);
  if (out.size() - start != n) invariant_failed("text byte length differs from its cache");
}

void TextState::encode_state(Bytes& out) const {
  PeerIndex peers;
  std::vector<uint64_t> peer_col;
  std::vector<int32_t> counter_col, lamport_col, len_col;
  std::vector<InternalString> keys;
  std::unordered_map<InternalString, uint64_t> key_index;
  Bytes marks;
  uint64_t mark_count = 0;
  // Runs whose ids continue each other are written as one, so that two
  // replicas holding the same text write the same bytes however their
  // trees happen to split it.
  std::optional<IdFull> run_end;  // the id the last written run continues with
  // Starts not yet closed by their end, paired as the reader pairs them.
  std::unordered_set<ID> open;
  auto write_elem = [&](const RichtextStateChunk& e) {
    if (e.is_text()) {
      const TextChunk& t = e.as_text();
      if (t.unicode_len == 0) invariant_failed("assertion failed: t.unicode_len() > 0");
      if (run_end && run_end->peer == t.id.peer && run_end->counter == t.id.counter &&
          run_end->lamport == t.id.lamport) {
        len_col.back() += int32_t(t.unicode_len);
      } else {
        peer_col.push_back(peers.index(t.id.peer));
        counter_col.push_back(t.id.counter);
        lamport_col.push_back(int32_t(t.id.lamport - uint32_t(t.id.counter)));
        len_col.push_back(int32_t(t.unicode_len));
      }
      run_end = IdFull{t.id.peer, Lamport(t.id.lamport + t.unicode_len),
                       Counter(t.id.counter + int32_t(t.unicode_len))};
      return;
    }
    run_end.reset();
    const StyleAnchor& a = e.as_anchor();
    const StyleOp& s = *a.style;
    peer_col.push_back(peers.index(s.peer));
    lamport_col.push_back(int32_t(s.lamport - uint32_t(s.cnt)));
    auto write_mark = [&]() {
      auto [it, added] = key_index.try_emplace(s.key, keys.size());
      if (added) keys.push_back(s.key);
      write_u8(marks, 3);
      write_uvarint(marks, it->second);
      encode_compact_value(s.value, marks);
      write_u8(marks, s.info.data);
      ++mark_count;
    };
    if (a.anchor_type == AnchorType::Start) {
      counter_col.push_back(s.cnt);
      len_col.push_back(0);
      open.insert(s.id());
      write_mark();
    } else {
      counter_col.push_back(s.cnt + 1);
      len_col.push_back(-1);
      // An end whose start is gone (a peer's delete took it) carries its own
      // mark, or the reader could not tell what it ends. With every end
      // matched, as the engine's own edits leave it, no such mark is written.
      if (open.erase(s.id()) == 0) write_mark();
    }
  };
  // A state not loaded writes its flat list: the same elements in order.
  if (loader_) {
    for (const auto& e : loader_->elements()) write_elem(e);
  } else {
    for (const auto& e : s_->tree()) write_elem(e);
  }
  write_peer_table(out, peers.peers());
  write_u8(out, 3);
  write_column_vector(out, {delta_rle_column(peer_col), delta_rle_column(counter_col),
                            delta_rle_column(lamport_col), delta_rle_column(len_col)});
  write_uvarint(out, keys.size());
  for (const auto& k : keys) write_str(out, k.as_str());
  write_uvarint(out, mark_count);
  out.insert(out.end(), marks.begin(), marks.end());
}

void TextState::for_each_element(const std::function<void(const RichtextStateChunk&)>& f) const {
  // A state not loaded holds its flat list: the same elements in order.
  if (loader_) {
    for (const auto& e : loader_->elements()) f(e);
  } else {
    for (const auto& e : s_->tree()) f(e);
  }
}

KesuResult<TextState> TextState::decode(ContainerIdx idx, std::string_view text, ByteView state) {
  ByteReader r(state);
  auto peers = decode_peer_table(r, kTextDecodeError);
  if (!peers.ok()) return Err(std::move(peers).error());
  // Every failure of the record's three fields is one error.
  auto bad = [&](const SerdeError& e) {
    return Err(
        KesuError::decode("Decode richtext state failed: invalid spans: " + serde_display(e)));
  };
  auto nfields = r.read_uvarint();
  if (!nfields.ok()) return bad(nfields.error());
  const bool short_row = *nfields < 3;
  if (*nfields == 0)
    return bad(SerdeError(SerdeErrorKind::CustomDeserialize, "row holds 0 fields, expected 3"));
  std::array<ByteView, 4> cols;
  if (auto st = read_column_set_into(r, cols); !st.ok()) return bad(st.error());
  const size_t max = max_state_rows(state.size()) + text.size();
  auto pc = read_delta_rle<uint64_t>(cols[0], max);
  if (!pc.ok()) return bad(pc.error());
  auto cc = read_delta_rle<int32_t>(cols[1], max);
  if (!cc.ok()) return bad(cc.error());
  auto lc = read_delta_rle<int32_t>(cols[2], max);
  if (!lc.ok()) return bad(lc.error());
  auto nc = read_delta_rle<int32_t>(cols[3], max);
  if (!nc.ok()) return bad(nc.error());
  const size_t rows = std::min({pc->size(), cc->size(), lc->size(), nc->size()});
  std::vector<InternalString> keys;
  struct Mark {
    uint64_t key;
    KesuValue value;
    uint8_t info;
  };
  std::vector<Mark> marks;
  auto read_keys_and_marks = [&]() -> SerdeResult<bool> {
    if (*nfields < 2) return true;
    // Counts are backed by at least one byte per entry before anything is kept.
    auto nkeys = r.read_uvarint();
    if (!nkeys.ok()) return Err(std::move(nkeys).error());
    if (*nkeys > r.remaining()) return Err(SerdeError(SerdeErrorKind::UnexpectedEnd));
    for (uint64_t i = 0; i < *nkeys; ++i) {
      auto k = read_interned_string(r);
      if (!k.ok()) return Err(std::move(k).error());
      keys.push_back(std::move(k).value());
    }
    if (*nfields < 3) return true;
    auto nmarks = r.read_uvarint();
    if (!nmarks.ok()) return Err(std::move(nmarks).error());
    if (*nmarks > r.remaining()) return Err(SerdeError(SerdeErrorKind::UnexpectedEnd));
    for (uint64_t i = 0; i < *nmarks; ++i) {
      auto nf = r.read_uvarint();
      if (!nf.ok()) return Err(std::move(nf).error());
      const uint64_t present = std::min<uint64_t>(*nf, 3);
      Mark m{0, KesuValue(), 0};
      if (present >= 1) {
        auto ki = r.read_uvarint();
        if (!ki.ok()) return Err(std::move(ki).error());
        m.key = *ki;
      }
      if (present >= 2) {
        auto v = decode_compact_value(r);
        if (!v.ok()) return Err(std::move(v).error());
        m.value = std::move(v).value();
      }
      if (present >= 3) {
        auto info = r.read_u8();
        if (!info.ok()) return Err(std::move(info).error());
        m.info = *info;
      }
      if (*nf < 3)
        return Err(SerdeError(SerdeErrorKind::CustomDeserialize,
                              "row holds " + std::to_string(*nf) + " fields, expected 3"));
      marks.push_back(std::move(m));
    }
    return true;
  };
  if (auto st = read_keys_and_marks(); !st.ok()) return bad(st.error());
  if (short_row)
    return bad(SerdeError(SerdeErrorKind::CustomDeserialize,
                          "row holds " + std::to_string(*nfields) + " fields, expected 3"));

  BytesSlice all = BytesSlice::from_bytes(brenvik::as_bytes(text));
  // The end of a style names its start one counter before it (check_id has
  // ruled out a negative counter, so the subtraction cannot leave the range).
  auto start_of_end = [](PeerID peer, Counter cnt) {
    return ID{peer, Counter(cnt == INT32_MIN ? cnt : cnt - 1)};
  };
  // A peer's delete can take one anchor of a style and leave the other: the
  // document then holds a lone anchor, which covers nothing, and its
  // snapshot must load to the same. Which ends are lone follows from the
  // spans alone, pairing each end with the open start of its operation.
  // The writer gives a lone end a mark of its own among the starts' marks;
  // a record written before it did has one mark per start only, and its lone
  // ends get an unnamed style (it covers nothing, so nothing reads it).
  size_t starts = 0, lone_ends = 0;
  std::vector<bool> lone(rows, false);
  {
    std::unordered_set<ID> pending;
    for (size_t i = 0; i < rows; ++i) {
      auto peer = resolve_peer(*peers, (*pc)[i], kTextDecodeError);
      if (!peer.ok()) break;  // the walk below reports it
      if ((*nc)[i] == 0) {
        ++starts;
        pending.insert(ID{*peer, (*cc)[i]});
      } else if ((*nc)[i] == -1 && pending.erase(start_of_end(*peer, (*cc)[i])) == 0) {
        lone[i] = true;
        ++lone_ends;
      }
    }
  }
  const bool lone_ends_marked = lone_ends > 0 && marks.size() == starts + lone_ends;
  size_t byte_at = 0, next_mark = 0;
  std::unordered_map<ID, StyleOpHandle> open;
  RichtextStateLoader loader;
  // The style op of the mark taken next, for the anchor at (peer, cnt, lamport).
  auto take_mark = [&](PeerID peer, Counter cnt, Lamport lamport) -> KesuResult<StyleOpHandle> {
    if (next_mark >= marks.size())
      return Err(KesuError::decode("Decode richtext state failed: missing style mark"));
    Mark& m = marks[next_mark++];
    if (m.key >= keys.size())
      return Err(KesuError::decode("Decode richtext state failed: style key index out of range"));
    return std::make_shared<const StyleOp>(
        StyleOp{lamport, peer, cnt, keys[m.key], m.value, TextStyleInfo{m.info}});
  };
  for (size_t i = 0; i < rows; ++i) {
    auto peer = resolve_peer(*peers, (*pc)[i], kTextDecodeError);
    if (!peer.ok()) return Err(std::move(peer).error());
    const Counter cnt = (*cc)[i];
    auto lamport = check_id(cnt, (*lc)[i], kTextDecodeError);
    if (!lamport.ok()) return Err(std::move(lamport).error());
    const int32_t len = (*nc)[i];
    if (len == -1) {
      if (lone[i]) {
        // The end's operation is one counter and one Lamport before it.
        if (cnt == 0 || *lamport == 0)
          return Err(KesuError::decode("Decode richtext state failed: unmatched style end"));
        StyleOpHandle style;
        if (lone_ends_marked) {
          auto st = take_mark(*peer, cnt - 1, *lamport - 1);
          if (!st.ok()) return Err(std::move(st).error());
          style = std::move(st).value();
        } else {
          style = std::make_shared<const StyleOp>(
              StyleOp{*lamport - 1, *peer, cnt - 1, InternalString(), KesuValue(), {}});
        }
        loader.push(RichtextStateChunk::anchor(std::move(style), AnchorType::End));
        continue;
      }
      auto it = open.find(start_of_end(*peer, cnt));
      if (it == open.end())
        return Err(KesuError::decode("Decode richtext state failed: unmatched style end"));
      loader.push(RichtextStateChunk::anchor(it->second, AnchorType::End));
      open.erase(it);
    } else if (len < -1) {
      return Err(KesuError::decode("Decode richtext state failed: invalid text span length"));
    } else if (len == 0) {
      auto style = take_mark(*peer, cnt, *lamport);
      if (!style.ok()) return Err(std::move(style).error());
      open[(*style)->id()] = *style;
      loader.push(RichtextStateChunk::anchor(std::move(style).value(), AnchorType::Start));
    } else {
      const size_t start = byte_at;
      for (int32_t k = 0; k < len; ++k) {
        if (byte_at >= text.size())
          return Err(
              KesuError::decode("Decode richtext state failed: text span exceeds value length"));
        byte_at += utf8_char_len(uint8_t(text[byte_at]));
      }
      if (byte_at > text.size())
        return Err(
            KesuError::decode("Decode richtext state failed: text span exceeds value length"));
      loader.push(RichtextStateChunk::text(
          TextChunk::make_trusted(all.slice(start, byte_at), IdFull{*peer, *lamport, cnt})));
    }
  }
  if (byte_at != text.size())
    return Err(KesuError::decode("Decode richtext state failed: text value not fully covered"));
  if (next_mark != marks.size())
    return Err(KesuError::decode("Decode richtext state failed: unused style mark"));
  // A start left open is a lone anchor too: it covers nothing, as in the
  // document that wrote it.
  // The tree is built when something first needs it.
  TextState s(idx);
  s.loader_ = std::make_unique<RichtextStateLoader>(std::move(loader));
  return s;
}

}  // namespace kesu
