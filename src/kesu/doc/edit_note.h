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

// The notes of one transaction, per container in the order containers were
// first edited. Cleared between transactions without giving back memory: a
// transaction per keystroke allocates nothing here.
class EditNotes {
 public:
  EditNotes() = default;
  EditNotes(const EditNotes&) = delete;
  EditNotes& operator=(const EditNotes&) = delete;

  // Appends the note of one op of `idx`, merged into that container's last
  // note when they continue each other.
  void push(ContainerIdx idx, EditNote&& n) {
    if (used_ && lists_[last_].idx == idx) [[likely]] {
      std::vector<EditNote>& l = lists_[last_].notes;
      if (l.empty() || !try_merge_note(l.back(), n)) l.push_back(std::move(n));
      return;
    }
    push_slow(idx, std::move(n));
  }
  void clear();
  bool empty() const { return used_ == 0; }
  size_t containers() const { return used_; }
  ContainerIdx container(size_t i) const { return lists_[i].idx; }
  const std::vector<EditNote>& notes(size_t i) const { return lists_[i].notes; }
  // The list of `idx`; none when it has no note.
  std::optional<size_t> find(ContainerIdx idx) const;
  // REQUIRES: the container has notes. Drops its last note (test hook: a
  // commit that then finds an op without its note).
  void TEST_drop_last(size_t i) { lists_[i].notes.pop_back(); }

 private:
  void push_slow(ContainerIdx idx, EditNote&& n);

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
};

// The events of the committed change `c` (its ops in order) from the notes
// its edits left: a note takes ops until their atoms add up to its length,
// cutting an op that reaches past it. An op left without a note, or a note
// its ops do not fill, is an internal error (thrown). Each map entry is
// stamped with its own op's Lamport timestamp.
std::vector<ContainerDiffEntry> build_event_diffs(const Change& c, const EditNotes& notes,
                                                  const SharedArena& arena);

}  // namespace kesu
