/*
 * Merges the notes a transaction leaves and later pairs them with the ops of its change to build
 * events. Unstyled text edits may wait as plain records, which settle_plain pushes into
 * per-container lists, where a note is folded into the list's last one if it continues it.
 * build_event_diffs groups the ops by container and walks each group in step with that container's
 * notes, note_len telling how many atoms each note uses up. Nothing but order and length ties a
 * note to its ops, so within a container notes must be pushed in op order.
 */
#include "kesu/doc/edit_note.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "kesu/common/internal_error.h"
#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/container_state.h"
#include "kesu/state/list_state.h"
#include "kesu/state/text_state.h"

namespace kesu {

namespace {

// Pulls every lambda's call operator into one overload set, so std::visit picks the exact match
// and a generic lambda serves only as the fallback.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

uint64_t abs_len(int64_t signed_len) {
  return signed_len < 0 ? uint64_t(-signed_len) : uint64_t(signed_len);
}

// Where a span's first covered position is.
int64_t span_start(const DeleteSpan& s) {
  // A backward span includes pos itself, hence the + 1: pos 5 with signed_len -2 covers 4 and 5,
  // so it starts at 5 - 2 + 1 = 4.
  return s.signed_len > 0 ? s.pos : s.pos + s.signed_len + 1;
}

constexpr const char* kMissingHint =
    "internal error: entered unreachable code: Missing hint for op";
constexpr const char* kLengthMismatch = "Op/hint length mismatch";
constexpr const char* kUnreachable = "internal error: entered unreachable code";

}  // namespace

// Counts in the unit of Op::atom_len, not in event units, because build_event_diffs uses the
// result to consume ops. Kinds without their own case count as 1, so a new kind whose ops can
// cover more atoms needs a case here.
uint64_t note_len(const EditNote& n) {
  return std::visit(Overload{
                        [](const note::TextInsert& t) -> uint64_t { return t.unicode_len; },
                        [](const note::TextDelete& t) -> uint64_t { return t.unicode_len; },
                        [](const note::ListInsert& l) -> uint64_t { return l.len; },
                        [](const note::ListDelete& l) { return abs_len(l.span.signed_len); },
                        [](const auto&) -> uint64_t { return 1; },
                    },
                    n);
}

// Positions in next are read after last has been applied. Deleting forward leaves the position
// unchanged, as the following content moves up, while deleting backward lowers it by the length
// removed. The result keeps last.pos in every case.
std::optional<DeleteSpan> combine_delete_spans(const DeleteSpan& last, const DeleteSpan& next) {
  const int64_t p = last.pos, s = last.signed_len, q = next.pos, t = next.signed_len;
  const bool s_one = s == 1 || s == -1, t_one = t == 1 || t == -1;
  // A single deletion fits either direction, so its sign is ignored and the second position
  // decides: 5 then 5 gives {5, 2}, 5 then 4 gives {5, -2}.
  if (s_one && t_one) {
    if (p == q) return DeleteSpan{p, 2};
    if (p == q + 1) return DeleteSpan{p, -2};
    return std::nullopt;
  }
  // Here next already has a direction and last adopts it: {5, 1} followed by {4, -2} becomes {5,
  // -3}, covering 3 to 5.
  if (s_one) {
    if (t > 0 && p == q) return DeleteSpan{p, t + 1};
    if (t <= 0 && p == q + 1) return DeleteSpan{p, t - 1};
    return std::nullopt;
  }
  if (t_one) {
    // min(s, 0) moves the expected position only for a backward run: after {5, -2} the next single
    // must be at 3, after {5, 2} still at 5.
    if (p + std::min<int64_t>(s, 0) != q) return std::nullopt;
    return DeleteSpan{p, s > 0 ? s + 1 : s - 1};
  }
  // Two longer runs join only in the same direction: {5, -2} then {3, -2} gives {5, -4}.
  if (s > 0 ? (p == q && t > 0) : (p + s == q && t <= 0)) return DeleteSpan{p, s + t};
  return std::nullopt;
}

bool try_merge_note(EditNote& last, const EditNote& next) {
  // Equal indexes guarantee that the std::get below finds the same kind and cannot throw.
  if (last.index() != next.index()) return false;
  return std::visit(
      [&](auto& a) {
        using T = std::decay_t<decltype(a)>;
        return merge_note_into(a, std::get<T>(next));
      },
      last);
}

// Expects both records to be of the same container and kind, which push_plain checks first. No
// styles are compared, since only unstyled inserts become plain records.
bool EditNotes::merge_plain(Plain& last, const Plain& next) {
  if (!last.is_delete) {
    if (last.pos + last.len != next.pos) return false;
    last.len += next.len;
    last.unicode_len += next.unicode_len;
    return true;
  }
  auto span = combine_delete_spans(DeleteSpan{last.pos, last.len}, DeleteSpan{next.pos, next.len});
  if (!span) return false;
  last.pos = span->pos;
  last.len = span->signed_len;
  last.unicode_len += next.unicode_len;
  return true;
}

void EditNotes::settle_plain() {
  // Counted out first: pushing them as notes would otherwise settle again.
  const size_t n = std::exchange(plain_count_, 0);
  for (size_t i = 0; i < n; ++i) {
    const Plain& p = i < kInlinePlain ? plain_inline_[i] : plain_more_[i - kInlinePlain];
    if (p.is_delete)
      push_note(p.idx, note::TextDelete{DeleteSpan{p.pos, p.len}, p.unicode_len});
    else
      push_note(p.idx,
                note::TextInsert{{}, uint32_t(p.pos), uint32_t(p.len), uint32_t(p.unicode_len)});
  }
  // Cleared only after the loop, because p refers into this vector while the notes are being
  // pushed.
  plain_more_.clear();
}

// Empties the note vectors but keeps the lists and their capacity for the next transaction. It
// reads used_, so clear() must reset that afterwards; an index left filled would send later
// lookups to lists no longer in use.
void EditNotes::clear_all() {
  for (size_t i = 0; i < used_; ++i) lists_[i].notes.clear();
  if (!index_.empty()) index_.clear();
}

std::optional<size_t> EditNotes::find_list(ContainerIdx idx) const {
  // A non-empty index holds every list in use, so a miss here is final and needs no scan.
  if (!index_.empty()) {
    auto it = index_.find(idx);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  for (size_t i = 0; i < used_; ++i)
    if (lists_[i].idx == idx) return i;
  return std::nullopt;
}

void EditNotes::push_slow(ContainerIdx idx, EditNote&& n) {
  // A scan stays cheap for the few containers a transaction mostly edits;
  // past them an index keeps a transaction over many containers linear.
  constexpr size_t kScan = 16;
  std::optional<size_t> at = find_list(idx);
  if (!at) {
    // A list kept from an earlier transaction is taken over by renaming it; the vector grows only
    // when none is left.
    if (used_ == lists_.size()) lists_.push_back(List{idx, {}});
    lists_[used_].idx = idx;
    at = used_++;
    // The 17th container builds the index over all 17 lists at once; each later one adds just its
    // own entry.
    if (used_ > kScan) {
      if (index_.empty())
        for (size_t i = 0; i < used_; ++i) index_.emplace(lists_[i].idx, i);
      else
        index_.emplace(idx, *at);
    }
  }
  // Remembered so that push_note can append to the same container again without a lookup.
  last_ = *at;
  std::vector<EditNote>& l = lists_[*at].notes;
  if (l.empty() || !try_merge_note(l.back(), n)) l.push_back(std::move(n));
}

namespace {

// One container's ops, handed to its notes in order; an op that reaches
// past a note is cut there and its rest goes to the next one.
class OpCursor {
 public:
  // Keeps references only, so the change and the index vector must outlive the cursor.
  OpCursor(const Change& c, const std::vector<uint32_t>& ops) : c_(c), ops_(ops) {}

  // Calls f(slice of an op) for the ops that cover the next `len` atoms.
  template <typename F>
  void take(uint64_t len, F&& f) {
    // With one op of 5 atoms and notes of 2 and 3, the first call gets slice(0, 2) and leaves off_
    // at 2; the second gets slice(2, 5) and moves on to the next op.
    while (len > 0) {
      // The notes claim more atoms than the container's ops have.
      if (k_ >= ops_.size()) throw InternalError(kLengthMismatch);
      const Op& op = c_.ops[ops_[k_]];
      const uint32_t n = op.atom_len();
      const uint64_t avail = n - off_;
      if (off_ == 0 && avail <= len) {
        f(op);
      } else {
        const uint32_t to = uint32_t(off_ + std::min<uint64_t>(avail, len));
        f(op.slice(off_, to));
      }
      const uint64_t used = std::min<uint64_t>(avail, len);
      len -= used;
      off_ += uint32_t(used);
      if (off_ == n) {
        ++k_;
        off_ = 0;
      }
    }
  }
  bool done() const { return k_ >= ops_.size(); }

 private:
  const Change& c_;
  const std::vector<uint32_t>& ops_;
  size_t k_ = 0;
  uint32_t off_ = 0;
};

std::string text_of(const Op& op) {
  const auto* t = std::get_if<TextInsertOp>(&op.content);
  if (!t) throw InternalError(kUnreachable);
  const auto b = t->slice.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

StateEventDiff text_diff(std::vector<TextEventItem> items) {
  return StateEventDiff(text_events_to_delta(items));
}

StateEventDiff list_delete_diff(const DeleteSpan& span) {
  ListDelta ev;
  if (int64_t s = span_start(span); s > 0) ev.push_retain(size_t(s));
  ev.push_delete(size_t(abs_len(span.signed_len)));
  return StateEventDiff(std::move(ev));
}

}  // namespace

std::vector<ContainerDiffEntry> build_event_diffs(const Change& c, EditNotes& notes,
                                                  const SharedArena& arena) {
  // Each container's ops, in change order.
  std::vector<std::vector<uint32_t>> ops_of(notes.containers());
  // Ops of different containers may alternate within a change, while notes are kept per container,
  // so the ops are sorted into the same list numbering first.
  for (uint32_t i = 0; i < c.ops.size(); ++i) {
    auto at = notes.find(c.ops[i].container);
    if (!at) throw InternalError(kMissingHint);
    ops_of[*at].push_back(i);
  }
  std::vector<ContainerDiffEntry> out;
  auto push = [&](ContainerIdx idx, StateEventDiff ev) {
    ContainerDiffEntry e;
    e.idx = idx;
    e.diff_mode = DiffMode::Linear;
    e.event = std::move(ev);
    out.push_back(std::move(e));
  };
  // Events come out container by container in first-edited order, not in the order of the ops
  // across containers.
  for (size_t ci = 0; ci < notes.containers(); ++ci) {
    const ContainerIdx idx = notes.container(ci);
    OpCursor cursor(c, ops_of[ci]);
    for (const EditNote& n : notes.notes(ci)) {
      const uint64_t len = note_len(n);
      std::visit(
          Overload{
              [&](const note::StyleRange& s) {
                cursor.take(len, [](const Op&) {});
                std::vector<TextEventItem> items;
                if (s.start) items.push_back({TextEventItem::Kind::Retain, s.start, {}, {}});
                items.push_back(
                    {TextEventItem::Kind::Retain, s.end - s.start, {}, {{s.key, s.value}}});
                push(idx, text_diff(std::move(items)));
              },
              [&](const note::TextInsert& t) {
                // One merged note can span several ops; their text is joined into a single insert
                // event.
                std::string text;
                cursor.take(len, [&](const Op& op) { text += text_of(op); });
                std::vector<TextEventItem> items;
                if (t.pos) items.push_back({TextEventItem::Kind::Retain, t.pos, {}, {}});
                items.push_back({TextEventItem::Kind::Insert, 0, std::move(text), t.styles});
                push(idx, text_diff(std::move(items)));
              },
              [&](const note::TextDelete& t) {
                // The ops are consumed even when no event follows, otherwise the next note would
                // be paired with the wrong ones.
                cursor.take(len, [](const Op&) {});
                // Style anchors alone: nothing the reader sees goes.
                if (t.span.signed_len == 0) return;
                std::vector<TextEventItem> items;
                if (int64_t s = span_start(t.span); s > 0)
                  items.push_back({TextEventItem::Kind::Retain, size_t(s), {}, {}});
                items.push_back(
                    {TextEventItem::Kind::Delete, size_t(abs_len(t.span.signed_len)), {}, {}});
                push(idx, text_diff(std::move(items)));
              },
              [&](const note::ListInsert& l) {
                // Each op or slice gets its own event, and p moves past the values already
                // inserted: at pos 3 with two ops of 2 values, the retains are 3 and 5.
                uint64_t p = l.pos;
                cursor.take(len, [&](const Op& op) {
                  const auto* li = std::get_if<ListInsertOp>(&op.content);
                  if (!li) throw InternalError(kUnreachable);
                  ListDelta ev;
                  if (p) ev.push_retain(size_t(p));
                  push_list_values(ev, arena.get_values(li->start, li->end));
                  p += li->end - li->start;
                  push(idx, StateEventDiff(std::move(ev)));
                });
              },
              [&](const note::ListSet& s) {
                cursor.take(len, [](const Op&) {});
                ListDelta ev;
                if (s.index) ev.push_retain(size_t(s.index));
                ev.push_delete(1);
                push_list_values(ev, {s.value});
                push(idx, StateEventDiff(std::move(ev)));
              },
              [&](const note::ListMove& m) {
                cursor.take(len, [](const Op&) {});
                ListDelta ev;
                if (m.from) ev.push_retain(m.from);
                // The insertion is composed onto the removal, so m.to counts in the list without
                // the moved element: moving 1 to 3 in [a, b, c, d] gives [a, c, d, b].
                ev.push_delete(1);
                ListDelta ins;
                if (m.to) ins.push_retain(m.to);
                push_list_values(ins, {m.value}, true);
                ev.compose(ins);
                push(idx, StateEventDiff(std::move(ev)));
              },
              [&](const note::ListDelete& l) {
                cursor.take(len, [](const Op&) {});
                push(idx, list_delete_diff(l.span));
              },
              [&](const note::MapSet& m) {
                // Stamped as the op itself is: a replica resolving the key
                // sees this Lamport timestamp.
                Lamport at = 0;
                cursor.take(len, [&](const Op& op) {
                  // Timestamps advance with the counter inside a change: with lamport 100 and
                  // first counter 40, the op at counter 43 gets 103.
                  at = Lamport(c.lamport + uint32_t(op.counter - c.id.counter));
                });
                MapDelta ev;
                ev.updated.emplace(m.key, MapValue{m.value, at, c.id.peer});
                push(idx, StateEventDiff(StateEventDiff::Variant(std::move(ev))));
              },
              [&](const note::TreeOps& t) {
                cursor.take(len, [](const Op&) {});
                push(idx, StateEventDiff(StateEventDiff::Variant(TreeDiff<TreeDiffItem>{t.items})));
              },
              [&](const note::StyleEnd&) { cursor.take(len, [](const Op&) {}); },
              [&](const note::CounterAdd& a) {
                cursor.take(len, [](const Op&) {});
                push(idx, StateEventDiff::counter(a.delta));
              },
          },
          n);
    }
    // Catches ops left over once the container's notes run out, the opposite of the shortage
    // take() reports.
    if (!cursor.done()) throw InternalError(kMissingHint);
  }
  return out;
}

}  // namespace kesu
