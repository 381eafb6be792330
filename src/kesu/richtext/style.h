// Style operations of rich text and the sets of them that cover a position.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kesu/common/id.h"
#include "kesu/common/internal_string.h"
#include "kesu/common/value.h"

namespace kesu {

// One byte of flags carried by every style operation. Bits other than the two
// expand flags are carried unchanged.
struct TextStyleInfo {
  uint8_t data = 0;
  static constexpr uint8_t kExpandBefore = 0x02;
  static constexpr uint8_t kExpandAfter = 0x04;

  // Text typed right before the style's start anchor joins the style.
  bool expand_before() const { return data & kExpandBefore; }
  // Text typed right after the style's end anchor joins the style.
  bool expand_after() const { return data & kExpandAfter; }
  // TextStyleInfo { data: 0b110, expand_before: true, expand_after: true }
  std::string debug() const;
  bool operator==(const TextStyleInfo&) const = default;
};

// A style value that removes the style instead of setting it: null or false.
inline bool removes_style(const KesuValue& value) {
  return value.is_null() || (value.type() == ValueType::Bool && !value.as_bool());
}

// One style operation, shared by the two anchors, the style range map and the
// operation log.
struct StyleOp {
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter cnt = 0;
  InternalString key;
  KesuValue value;
  TextStyleInfo info;

  ID id() const { return {peer, cnt}; }
  // A start anchor of such a style removes a style instead of setting one.
  bool is_removal() const { return removes_style(value); }
  bool operator==(const StyleOp& o) const {
    return lamport == o.lamport && peer == o.peer && cnt == o.cnt && key == o.key &&
           value == o.value && info == o.info;
  }
  std::string debug() const;
};

using StyleOpHandle = std::shared_ptr<const StyleOp>;

// Equal when the same shared object or all six fields are equal.
inline bool style_op_eq(const StyleOpHandle& a, const StyleOpHandle& b) {
  return a == b || (a && b && *a == *b);
}

// Order inside a style set: Lamport, then peer. Two operations equal in both
// take one place in a set.
inline bool style_op_less(const StyleOp& a, const StyleOp& b) {
  return a.lamport != b.lamport ? a.lamport < b.lamport : a.peer < b.peer;
}

// Style key -> ordered set of operations. A key is present only while its set
// is non-empty. Kept as a small vector sorted by key: a position rarely
// carries more than a handful of keys, and copies share the operations.
class Styles {
 public:
  using Set = std::vector<StyleOpHandle>;  // sorted by style_op_less, no duplicates
  using Entry = std::pair<InternalString, Set>;

  bool empty() const { return entries_.empty(); }
  // Number of keys.
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  // The set of a key, or nullptr.
  const Set* get(const InternalString& key) const;

  // Adds the operation under its key; an equal-ordered operation already
  // there stays. Returns whether it was added.
  bool insert(const StyleOpHandle& op);
  // Removes the operation found by (Lamport, peer) under its key; drops the
  // key when its set empties. Returns whether something was removed.
  bool remove(const StyleOp& op);
  // Holds an operation of that key with the same (Lamport, peer).
  bool contains(const StyleOp& op) const;
  // Keys and operations present in both.
  Styles intersect(const Styles& other) const;

  bool operator==(const Styles& o) const;
  std::string debug() const;

 private:
  std::vector<Entry>::iterator find(const InternalString& key);
  std::vector<Entry>::const_iterator find(const InternalString& key) const;
  std::vector<Entry> entries_;
};

// The shared empty set, built once.
const Styles& empty_styles();

// How a style grows when text is typed right at one of its edges. The codes
// are those of the style configuration.
enum class ExpandType : uint8_t {
  Before = 0,  // text typed right before the start joins the style
  After = 1,   // text typed right after the end joins the style
  Both = 2,
  None = 3,  // the style never grows by typing at its edges
};

// The flags a style operation of that expand behaviour carries.
TextStyleInfo style_info_of(ExpandType expand);
// The behaviour of a style's removal. At an edge of an unmarked stretch the
// style stands on the other side, so text typed there should join the style
// only when the style grows towards it: the removal grows after its end
// unless the style grows before its start, and before its start unless the
// style grows after its end (Before and After stay, Both and None swap).
ExpandType for_removal(ExpandType expand);

// The document's text style configuration: style key -> expand code.
class StyleConfigMap {
 public:
  // "bold", "italic", "underline" grow after their end; "link",
  // "highlight", "comment", "code" never grow.
  static StyleConfigMap default_rich_text();
  void insert(InternalString key, uint8_t expand) { map_[std::move(key)] = expand; }
  void insert(InternalString key, ExpandType expand) { insert(std::move(key), uint8_t(expand)); }
  const uint8_t* get(const InternalString& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  // The expand behaviour of a key; none when the key is not configured. A
  // code beyond the four known ones grows neither way.
  std::optional<ExpandType> expand_of(const InternalString& key) const;
  // The flags of a style operation that sets the key (`removal` false) or
  // removes it (a null or false value); none when the key is not configured.
  std::optional<TextStyleInfo> info_for(const InternalString& key, bool removal) const;
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<InternalString, uint8_t> map_;
};

// A style configuration shared by every holder (a document and whoever
// configured it): a change is seen by the next mark at once. Thread-safe.
class TextStyleConfig {
 public:
  // The built-in table.
  TextStyleConfig() : map_(StyleConfigMap::default_rich_text()) {}
  explicit TextStyleConfig(StyleConfigMap map) : map_(std::move(map)) {}
  TextStyleConfig(const TextStyleConfig&) = delete;
  TextStyleConfig& operator=(const TextStyleConfig&) = delete;

  void set(StyleConfigMap map) {
    std::unique_lock g(mu_);
    map_ = std::move(map);
  }
  std::optional<TextStyleInfo> info_for(const InternalString& key, bool removal) const {
    std::shared_lock g(mu_);
    return map_.info_for(key, removal);
  }
  // The built-in table, for texts that belong to no document.
  static const TextStyleConfig& builtin();

 private:
  mutable std::shared_mutex mu_;
  StyleConfigMap map_;
};

}  // namespace kesu
