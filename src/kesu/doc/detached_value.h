// The value a detached handler holds, and the edits and reads of it. Only
// the document's handlers use this header.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kesu/doc/detached_text.h"
#include "kesu/doc/kesu_doc.h"
#include "util/thread_annotations.h"

namespace kesu {

struct DetachedValue;

// The nodes of a detached tree. Ids are the placeholder peer's, counted in
// creation order; a deleted node (and everything below it) is forgotten.
struct DetachedTree {
  struct Node {
    std::optional<TreeID> parent;
    std::shared_ptr<DetachedValue> meta;  // a detached map
  };
  std::map<TreeID, Node> live;
  // The children of the top level (none) and of every live node, in order.
  std::map<std::optional<TreeID>, std::vector<TreeID>> kids;
  Counter next = 0;
};

struct DetachedValue {
  explicit DetachedValue(ContainerType::Kind k) : kind(k) {}
  mutable brenvik::AnnotatedMutex mu;
  // The kind of container the value becomes; never changes.
  const ContainerType::Kind kind;
  // Text; list or movable list; map; counter; tree.
  std::variant<DetachedText, std::vector<KesuValue>, std::map<std::string, KesuValue>, double,
               DetachedTree>
      v GUARDED_BY(mu);
  // Detached containers placed into this list or map: their element or
  // entry is a container value naming the child by a placeholder id of its
  // own (peer all ones, a counter unique within this parent). An id whose
  // element was removed stays here unused.
  std::vector<std::pair<ContainerID, std::shared_ptr<DetachedValue>>> children GUARDED_BY(mu);
  Counter next_child GUARDED_BY(mu) = 1;
};

struct DetachedAccess {
  static const std::shared_ptr<DetachedValue>& local(const Handler& h) { return h.local_; }
  // A handler of a value that already exists (a detached tree node's map).
  // A handler of a detached value of any kind.
  static Handler handler(std::shared_ptr<DetachedValue> value) { return Handler(std::move(value)); }
  template <typename H>
  static H handler_of(std::shared_ptr<DetachedValue> value) {
    H h = H::new_detached();
    static_cast<Handler&>(h).local_ = std::move(value);
    return h;
  }
};

namespace detached {

// MisuseDetachedContainer: the operation needs a document.
KesuError misuse();

std::shared_ptr<DetachedValue> make(ContainerType::Kind kind);

KesuResult<void> map_insert(DetachedValue& d, std::string_view key, KesuValue value);
void map_erase(DetachedValue& d, std::string_view key);
std::optional<KesuValue> map_get(DetachedValue& d, std::string_view key);
size_t map_len(DetachedValue& d);

KesuResult<void> list_insert(DetachedValue& d, size_t pos, KesuValue value);
KesuResult<void> list_erase(DetachedValue& d, size_t pos, size_t n);
std::optional<KesuValue> list_get(DetachedValue& d, size_t pos);
size_t list_len(DetachedValue& d);
// Movable lists only.
KesuResult<void> list_move(DetachedValue& d, size_t from, size_t to);
KesuResult<void> list_set(DetachedValue& d, size_t pos, KesuValue value);

KesuResult<void> text_insert(DetachedValue& d, size_t pos, std::string_view text, TextUnit unit);
KesuResult<void> text_erase(DetachedValue& d, size_t pos, size_t n, TextUnit unit);
KesuResult<void> text_mark(DetachedValue& d, size_t start, size_t end, std::string_view key,
                           const KesuValue& value, TextUnit unit);
std::string text_string(DetachedValue& d);
std::vector<TextSpan> text_richtext(DetachedValue& d);
size_t text_len(DetachedValue& d, TextUnit unit);
std::optional<size_t> text_translate_pos(DetachedValue& d, size_t index, TextUnit from,
                                         TextUnit to);
KesuResult<void> text_check_char_boundary(DetachedValue& d, size_t pos, TextUnit unit);

void counter_add(DetachedValue& d, double delta);
double counter_value(DetachedValue& d);

KesuResult<TreeID> tree_create(DetachedValue& d, std::optional<TreeID> parent,
                               std::optional<size_t> index);
KesuResult<void> tree_move(DetachedValue& d, TreeID target, std::optional<TreeID> parent,
                           std::optional<size_t> index);
KesuResult<void> tree_erase(DetachedValue& d, TreeID target);
// The node's map (shared with the tree: edits of it are the node's).
KesuResult<std::shared_ptr<DetachedValue>> tree_meta(DetachedValue& d, TreeID node);
std::vector<TreeID> tree_children(DetachedValue& d, std::optional<TreeID> parent);
std::optional<std::optional<TreeID>> tree_parent(DetachedValue& d, TreeID node);
bool tree_contains(DetachedValue& d, TreeID node);

// The deep value: a child container's element or entry as the child's own
// deep value.
KesuValue value(DetachedValue& d);

// Places the detached container `child` into the list or map `d` (as
// MapHandler/ListHandler::insert_detached of a detached handler). A child
// that holds `d`, or is `d`, is refused (ArgErr): the value would contain
// itself.
KesuResult<ContainerID> map_insert_child(DetachedValue& d, std::string_view key,
                                         std::shared_ptr<DetachedValue> child);
KesuResult<ContainerID> list_insert_child(DetachedValue& d, size_t pos,
                                          std::shared_ptr<DetachedValue> child);
// The child a container value of `d`'s elements or entries names; null for
// any other value.
std::shared_ptr<DetachedValue> child_of(DetachedValue& d, const KesuValue& v);

}  // namespace detached
}  // namespace kesu
