// TextState: the state of a text container, over the rich-text state of the
// engine (text runs and style anchors in one B-tree). Positions of operations
// and raw diffs count entities (code points plus one per style anchor);
// events count code points.
//
// This header names the rich-text types only by declaration, so that the
// document state can hold a text state beside the delta types.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kesu/state/raw_op.h"

namespace kesu {

class RichtextState;
class RichtextStateLoader;
struct RichtextStateChunk;
struct TextRawDiff;
enum class TextDiffMethod : uint8_t;

// One item of a text event: a retain or insert (with the style attributes
// in force) or a delete, counted in code points.
struct TextEventItem {
  enum class Kind : uint8_t { Retain, Insert, Delete };
  Kind kind = Kind::Retain;
  size_t len = 0;    // Retain, Delete
  std::string text;  // Insert
  std::map<std::string, KesuValue> attrs;
};

class TextState {
 public:
  explicit TextState(ContainerIdx idx);
  ~TextState();
  TextState(TextState&&) noexcept;
  TextState& operator=(TextState&&) noexcept;

  ContainerIdx idx() const { return idx_; }
  bool is_empty() const;
  // Lengths: UTF-8 bytes, code points, UTF-16 units, entities.
  size_t len_utf8() const;
  size_t len_unicode() const;
  size_t len_utf16() const;
  size_t len_entity() const;
  // Neither reading the text nor is_empty builds the tree of a state
  // decoded from bytes.
  std::string to_string() const;
  KesuValue get_value() const;
  // False while a decoded state still keeps its elements as a flat list;
  // everything that needs positions or styles builds the tree first.
  bool is_loaded() const { return loader_ == nullptr; }
  RichtextState& inner() { return loaded(); }
  const RichtextState& inner() const { return loaded(); }

  // Text insert, delete and style start change the text; style end and other
  // list contents are refused as unreachable. Invalid UTF-8 in an insert is
  // an error and changes nothing.
  KesuResult<void> apply_local_op(const RawOp& op) { return apply_local_op(op.id, op.content); }
  KesuResult<void> apply_local_op(IdFull id, const OpContent& content);
  // apply_local_op of a text insert and of a delete, for a caller that
  // holds the op's own type.
  KesuResult<void> apply_local_insert(IdFull id, const TextInsertOp& op);
  KesuResult<void> apply_local_delete(const DeleteOp& op);
  // The keystroke of apply_local_op: an insert of checked UTF-8 (`utf16_len`
  // UTF-16 units) that continues the run typed last, at its end, joins it in
  // place. False, with nothing changed, for any other insert (apply_local_op
  // takes those and their errors).
  bool type_on(IdFull id, const TextInsertOp& op, uint32_t utf16_len);
  // Text appended at the end of an unstyled state that is not loaded joins
  // its flat list without building the tree. Otherwise the diff is applied
  // item by item, or, when it is large and dense on unstyled text, by one
  // rebuild of the element list (diff_method); item by item, a tree grown
  // loose is repacked (RichtextState::repack_if_loose). A retain or delete past the
  // end is an error: item by item the items before it keep their effect, a
  // rebuild changes nothing.
  KesuResult<void> apply_diff(const TextRawDiff& d);
  // The method apply_diff takes for `d` once past the unloaded append (loads
  // the state).
  TextDiffMethod diff_method(const TextRawDiff& d) const;
  // The method of the last apply_diff that went past the unloaded append.
  TextDiffMethod TEST_last_diff_method() const { return last_diff_method_; }
  KesuResult<std::vector<TextEventItem>> apply_diff_and_convert(const TextRawDiff& d);
  // Takes `runs` (text runs in order, no style anchor) as the whole text,
  // kept as a flat list until something needs the tree, as a decoded state
  // is. REQUIRES: the state holds no entity.
  void adopt_runs(std::vector<RichtextStateChunk> runs);
  // The whole text from empty, in runs of uniform style.
  std::vector<TextEventItem> to_diff() const;
  // The style attributes text inserted at entity index `entity` takes, in
  // the form an import's event gives them (a key whose newest style is a
  // removal carries a null value).
  std::map<std::string, KesuValue> insert_attrs_at(size_t entity) const;

  // The entry sections: value (the text) then state (ids, style keys and
  // marks). `text` is the decoded value section.
  void encode_value(Bytes& out) const;
  void encode_state(Bytes& out) const;
  // Calls f for every element (text runs and style anchors) in document
  // order, without building the tree of a state decoded from bytes.
  void for_each_element(const std::function<void(const RichtextStateChunk&)>& f) const;
  static KesuResult<TextState> decode(ContainerIdx idx, std::string_view text, ByteView state);

 private:
  KesuResult<void> apply_diff_into(const TextRawDiff& d, std::vector<TextEventItem>* ev);
  // The fast append of apply_diff; false (nothing changed) when the diff is
  // not plain text appended at the end of an unstyled, unloaded state.
  bool try_append_unloaded(const TextRawDiff& d);
  // A text that holds nothing takes a diff of plain text runs as its
  // elements, its tree built when something reads it. False (nothing done)
  // for any other text or diff.
  bool try_fill_empty(const TextRawDiff& d);
  // The tree, built from the flat list first when the state is not loaded.
  RichtextState& loaded() const {
    if (loader_) load_tree();
    return *s_;
  }
  void load_tree() const;

  ContainerIdx idx_;
  std::unique_ptr<RichtextState> s_;
  // The flat list of a decoded state until something needs the tree; the
  // tree is built once and the list dropped. Loading changes no answer, so
  // const readers may do it.
  mutable std::unique_ptr<RichtextStateLoader> loader_;
  TextDiffMethod last_diff_method_{};
};

}  // namespace kesu
