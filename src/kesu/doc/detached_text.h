// The text a detached text handler holds: a rich-text state of its own, so
// that marks made before the text is placed into a document stay with it.
// Not thread-safe: the handler's local lock guards it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesu/doc/kesu_doc.h"
#include "kesu/richtext/richtext_state.h"

namespace kesu {

class DetachedText {
 public:
  // One mark as a document replays it: a code-point range, in the order the
  // marks were made (a later mark wins over an earlier one of its key).
  struct Mark {
    size_t start = 0;
    size_t end = 0;
    std::string key;
    KesuValue value;
  };

  // Null when the text is empty (the position helpers read that as empty).
  const RichtextState* state() const { return state_.is_empty() ? nullptr : &state_; }
  size_t len(TextUnit unit) const;
  std::string to_string() const { return state_.to_string(); }
  std::vector<TextSpan> richtext() const;
  std::vector<Mark> marks() const;

  // As the attached forms, with the same errors and checks; marks follow the
  // built-in style table (a detached text belongs to no document).
  KesuResult<void> insert(size_t pos, std::string_view text, TextUnit unit);
  KesuResult<void> erase(size_t pos, size_t n, TextUnit unit);
  KesuResult<void> mark(size_t start, size_t end, std::string_view key, const KesuValue& value,
                        TextUnit unit);

 private:
  RichtextState state_;
  // Ids of the detached edits: the peer no document assigns, counters and
  // Lamport times in edit order (marks are ordered by them).
  Counter next_counter_ = 0;
  Lamport next_lamport_ = 0;
};

}  // namespace kesu
