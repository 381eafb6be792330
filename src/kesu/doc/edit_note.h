// Edit notes: what each local operation looked like to the user (positions
// in event units, the value set, the styles typed with), recorded while a
// transaction runs and turned into the events of its change at commit. An
// edit costs a note, not an event: runs of keystrokes merge into one note,
// and a document nobody listens to never builds an event at all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/common/internal_string.h"
#include "kesu/common/value.h"
#include "kesu/shared_arena/container_idx.h"
#include "kesu/state/doc_state.h"
#include "kesu/state/state_diff.h"

namespace kesu {

class SharedArena;

// A deletion in event units: forward from `pos` when `signed_len` is
// positive, backward ending at `pos` when it is negative.
struct DeleteSpan {
  int64_t pos = 0;
  int64_t signed_len = 0;
  bool operator==(const DeleteSpan&) const = default;
};

namespace note {

// A style set over [start, end) (code points); its op has length 1.
struct StyleRange {
  uint32_t start = 0;
  uint32_t end = 0;
  std::string key;
  KesuValue value;
};
// Text typed at event position `pos` with the styles in force there.
// `unicode_len`: the atoms its ops cover.
struct TextInsert {
  std::map<std::string, KesuValue> styles;
  uint32_t pos = 0;
  uint32_t event_len = 0;
  uint32_t unicode_len = 0;
};
// `span` in event units; `unicode_len`: the atoms its ops cover (the
// entities deleted, style anchors included).
struct TextDelete {
  DeleteSpan span;
  uint64_t unicode_len = 0;
};
struct ListInsert {
  uint64_t pos = 0;
  uint32_t len = 0;
};
struct ListSet {
  uint64_t index = 0;
  KesuValue value;
};
struct ListMove {
  uint32_t from = 0;
  uint32_t to = 0;
  KesuValue value;
};
struct ListDelete {
  DeleteSpan span;
};
struct MapSet {
  InternalString key;
  std::optional<KesuValue> value;  // none: deleted
};
struct TreeOps {
  std::vector<TreeDiffItem> items;
};
struct StyleEnd {};
struct CounterAdd {
  double delta = 0;
};

// A TextInsert as the text handler has it at hand: its styles are moved
// into a note only when there are any (EditNotes::push).
struct TextInsertAt {
  std::map<std::string, KesuValue>* styles = nullptr;
  uint32_t pos = 0;
  uint32_t event_len = 0;
  uint32_t unicode_len = 0;
};

}  // namespace note

using EditNote = std::variant<note::StyleRange, note::TextInsert, note::TextDelete,
                              note::ListInsert, note::ListSet, note::ListMove, note::ListDelete,
                              note::MapSet, note::TreeOps, note::StyleEnd, note::CounterAdd>;

// The atoms of operation a note covers.
uint64_t note_len(const EditNote& n);

// Folds `next` into `last` when they continue each other (text and list
// inserts at adjacent positions with equal styles, deletes whose spans
// continue); true when folded.
bool try_merge_note(EditNote& last, const EditNote& next);

// Two delete spans that continue each other, as one; none when they do not.
std::optional<DeleteSpan> combine_delete_spans(const DeleteSpan& last, const DeleteSpan& next);

// try_merge_note for notes of one known kind; kinds that never merge
// answer false.
inline bool merge_note_into(note::TextInsert& last, const note::TextInsert& next) {
  if (last.pos + last.event_len != next.pos || last.styles != next.styles) return false;
  last.event_len += next.event_len;
  last.unicode_len += next.unicode_len;
  return true;
}
inline bool merge_note_into(note::ListInsert& last, const note::ListInsert& next) {
  if (last.pos + last.len != next.pos) return false;
  last.len += next.len;
  return true;
}
inline bool merge_note_into(note::TextDelete& last, const note::TextDelete& next) {
  auto span = combine_delete_spans(last.span, next.span);
  if (!span) return false;
  last.span = *span;
  last.unicode_len += next.unicode_len;
  return true;
}
inline bool merge_note_into(note::ListDelete& last, const note::ListDelete& next) {
  auto span = combine_delete_spans(last.span, next.span);
  if (!span) return false;
  last.span = *span;
  return true;
}
template <typename N>
bool merge_note_into(N&, const N&) {
  return false;
}

// The notes of one transaction, per container in the order containers were
// first edited. Cleared between transactions without giving back memory: a
// transaction per keystroke allocates nothing here.
//
// Plain text notes (typing with no styles, deleting) that open a
// transaction are kept as plain data first, and become notes only when the
// notes are read (every reader below sees them): a transaction per
// keystroke that nobody listens to builds and destroys no note. They go
// into the lists in the order they were pushed, so what a read sees is what
// pushing them as notes would have built.
class EditNotes {
 public:
  EditNotes() = default;
  EditNotes(const EditNotes&) = delete;
  EditNotes& operator=(const EditNotes&) = delete;

  // Appends the note of one op of `idx` (an EditNote or one of its kinds),
  // merged into that container's last note when they continue each other.
  // Inline: every keystroke passes here, mostly as the first note of its
  // transaction or one that continues the last.
  template <typename N>
  void push(ContainerIdx idx, N&& n) {
    using T = std::decay_t<N>;
    if constexpr (std::is_same_v<T, note::TextInsertAt>) {
      if (used_ == 0 && n.styles->empty()) [[likely]]
        push_plain(idx, Plain{idx, false, n.pos, n.event_len, n.unicode_len});
      else
        push(idx, note::TextInsert{std::move(*n.styles), n.pos, n.event_len, n.unicode_len});
    } else if constexpr (std::is_same_v<T, note::TextDelete>) {
      if (used_ == 0) [[likely]]
        push_plain(idx, Plain{idx, true, n.span.pos, n.span.signed_len, n.unicode_len});
      else
        push_note(idx, std::forward<N>(n));
    } else {
      push_note(idx, std::forward<N>(n));
    }
  }
  void clear() {
    if (plain_count_ > kInlinePlain) [[unlikely]]
      plain_more_.clear();
    plain_count_ = 0;
    if (used_ == 0) [[likely]]
      return;
    if (used_ == 1)
      lists_[0].notes.clear();
    else
      clear_all();
    used_ = 0;
    last_ = 0;
  }
  bool empty() const { return used_ == 0 && plain_count_ == 0; }
  // The reads below see every note pushed (they first move the plain notes
  // into the lists).
  size_t containers() {
    settle();
    return used_;
  }
  ContainerIdx container(size_t i) {
    settle();
    return lists_[i].idx;
  }
  const std::vector<EditNote>& notes(size_t i) {
    settle();
    return lists_[i].notes;
  }
  // The list of `idx`; none when it has no note.
  std::optional<size_t> find(ContainerIdx idx) {
    settle();
    return find_list(idx);
  }
  // REQUIRES: the container has notes. Drops its last note (test hook: a
  // commit that then finds an op without its note).
  void TEST_drop_last(size_t i) {
    settle();
    lists_[i].notes.pop_back();
  }

 private:
  // A plain text note: a TextInsert with no styles (`pos`, `len` its
  // event length) or a TextDelete (`pos`, `len` its span's signed length),
  // and the atoms its ops cover.
  struct Plain {
    ContainerIdx idx;
    bool is_delete = false;
    int64_t pos = 0;
    int64_t len = 0;
    uint64_t unicode_len = 0;
  };
  // Merged into the last plain note when it is of the same container and
  // kind and continues it: the note it stands for would merge the same way
  // (it is that container's last note).
  void push_plain(ContainerIdx idx, const Plain& p) {
    if (plain_count_ == 0) [[likely]] {
      plain_inline_[0] = p;
      plain_count_ = 1;
      return;
    }
    Plain& last = plain_at(plain_count_ - 1);
    if (last.idx == idx && last.is_delete == p.is_delete && merge_plain(last, p)) return;
    if (plain_count_ < kInlinePlain)
      plain_inline_[plain_count_] = p;
    else
      plain_more_.push_back(p);
    ++plain_count_;
  }
  Plain& plain_at(size_t i) {
    return i < kInlinePlain ? plain_inline_[i] : plain_more_[i - kInlinePlain];
  }
  static bool merge_plain(Plain& last, const Plain& next);
  // Moves the plain notes into the lists.
  void settle() {
    if (plain_count_ != 0) [[unlikely]]
      settle_plain();
  }
  void settle_plain();
  std::optional<size_t> find_list(ContainerIdx idx) const;

  template <typename N>
  void push_note(ContainerIdx idx, N&& n) {
    using T = std::decay_t<N>;
    settle();
    if constexpr (std::is_same_v<T, EditNote>) {
      push_slow(idx, std::forward<N>(n));
    } else {
      if (used_ && lists_[last_].idx == idx) [[likely]] {
        std::vector<EditNote>& l = lists_[last_].notes;
        if (!l.empty())
          if (T* last = std::get_if<T>(&l.back()); last && merge_note_into(*last, n)) return;
        l.emplace_back(std::in_place_type<T>, std::forward<N>(n));
        return;
      }
      if (used_ == 0 && !lists_.empty()) [[likely]] {
        // The first note of a transaction, into the list kept from before.
        used_ = 1;
        last_ = 0;
        lists_[0].idx = idx;
        lists_[0].notes.emplace_back(std::in_place_type<T>, std::forward<N>(n));
        return;
      }
      push_slow(idx, EditNote(std::in_place_type<T>, std::forward<N>(n)));
    }
  }
  void push_slow(ContainerIdx idx, EditNote&& n);
  void clear_all();

  struct List {
    ContainerIdx idx;
    std::vector<EditNote> notes;
  };
  // lists_[0, used_) are in use; those past it keep their buffers.
  std::vector<List> lists_;
  size_t used_ = 0;
  size_t last_ = 0;
  // Built once a transaction touches many containers.
  std::unordered_map<ContainerIdx, size_t> index_;
  // Plain text notes pushed while no list was in use, in push order: the
  // first ones in place (a transaction per keystroke has one), the rest in
  // plain_more_.
  static constexpr size_t kInlinePlain = 2;
  Plain plain_inline_[kInlinePlain];
  size_t plain_count_ = 0;
  std::vector<Plain> plain_more_;
};

// The events of the committed change `c` (its ops in order) from the notes
// its edits left: a note takes ops until their atoms add up to its length,
// cutting an op that reaches past it. An op left without a note, or a note
// its ops do not fill, is an internal error (thrown). Each map entry is
// stamped with its own op's Lamport timestamp.
std::vector<ContainerDiffEntry> build_event_diffs(const Change& c, EditNotes& notes,
                                                  const SharedArena& arena);

}  // namespace kesu
