// Detached handlers: values of their own, edited without a document, and
// placed into a document as a new child container filled with that value.
#include <algorithm>
#include <deque>

#include "kesu/doc/detached_value.h"
#include "kesu/doc/position_error.h"
#include "kesu/doc/text_ops.h"
#include "kesu/encoding/value_checks.h"
#include "kesu/state/tree_state.h"

namespace kesu {

namespace detached {

// The error for passing an attached handler where a detached one is required; both insert_detached
// methods return it when the argument carries no local value.
KesuError misuse() {
  return KesuError::with_text(KesuErrorKind::MisuseDetachedContainer, "inner_state");
}

// Builds an empty value whose variant alternative follows from the kind: 0 text, 1 list, 2 map, 3
// counter, 4 tree. The functions below reach the content with std::get and that number, which
// throws on a mismatch, so a new kind needs a case here before it can be used with them.
std::shared_ptr<DetachedValue> make(ContainerType::Kind kind) {
  auto d = std::make_shared<DetachedValue>(kind);
  brenvik::MutexLock g(d->mu);  // not shared yet; taken for the analysis
  switch (kind) {
    case ContainerType::Kind::Text:
      d->v.emplace<DetachedText>();
      break;
    // Both list kinds share one alternative, so only d.kind tells them apart; fill reads it to
    // choose the document container.
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList:
      d->v.emplace<std::vector<KesuValue>>();
      break;
    case ContainerType::Kind::Map:
    case ContainerType::Kind::Unknown:
      d->v.emplace<std::map<std::string, KesuValue>>();
      break;
    case ContainerType::Kind::Counter:
      d->v.emplace<double>(0.0);
      break;
    case ContainerType::Kind::Tree:
      d->v.emplace<DetachedTree>();
      break;
  }
  return d;
}

KesuResult<void> map_insert(DetachedValue& d, std::string_view key, KesuValue value) {
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  brenvik::MutexLock g(d.mu);
  std::get<2>(d.v).insert_or_assign(std::string(key), std::move(value));
  return {};
}

void map_erase(DetachedValue& d, std::string_view key) {
  brenvik::MutexLock g(d.mu);
  std::get<2>(d.v).erase(std::string(key));
}

std::optional<KesuValue> map_get(DetachedValue& d, std::string_view key) {
  brenvik::MutexLock g(d.mu);
  const auto& m = std::get<2>(d.v);
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

size_t map_len(DetachedValue& d) {
  brenvik::MutexLock g(d.mu);
  return std::get<2>(d.v).size();
}

// Position len is allowed and appends: on a list of 3, pos 3 adds at the end and pos 4 is an
// error. The bound is checked under the same lock as the insert, so the length cannot change in
// between.
KesuResult<void> list_insert(DetachedValue& d, size_t pos, KesuValue value) {
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  brenvik::MutexLock g(d.mu);
  auto& l = std::get<1>(d.v);
  if (pos > l.size()) return Err(out_of_bound_at(pos, l.size()));
  l.insert(l.begin() + ptrdiff_t(pos), std::move(value));
  return {};
}

KesuResult<void> list_erase(DetachedValue& d, size_t pos, size_t n) {
  brenvik::MutexLock g(d.mu);
  auto& l = std::get<1>(d.v);
  // A sum that wraps around becomes SIZE_MAX, so an oversized n fails the bound check instead of
  // turning into a small valid end. With 4 items, pos 2 and n 3 give end 5, which is refused, and
  // nothing is erased.
  const size_t end = pos + n < pos ? SIZE_MAX : pos + n;
  if (end > l.size()) return Err(out_of_bound_at(end, l.size()));
  l.erase(l.begin() + ptrdiff_t(pos), l.begin() + ptrdiff_t(end));
  return {};
}

std::optional<KesuValue> list_get(DetachedValue& d, size_t pos) {
  brenvik::MutexLock g(d.mu);
  const auto& l = std::get<1>(d.v);
  if (pos >= l.size()) return std::nullopt;
  return l[pos];
}

size_t list_len(DetachedValue& d) {
  brenvik::MutexLock g(d.mu);
  return std::get<1>(d.v).size();
}

// `to` is the index the element has after the move, counted with the element already taken out.
// Moving 0 to 2 in [a, b, c] leaves [b, c] and then gives [b, c, a]. Both indexes must be below
// the length, so `to` is at most the shortened length and the insert stays in range.
KesuResult<void> list_move(DetachedValue& d, size_t from, size_t to) {
  brenvik::MutexLock g(d.mu);
  auto& l = std::get<1>(d.v);
  if (from >= l.size()) return Err(KesuError::out_of_bound(from, l.size(), "movable list move"));
  if (to >= l.size()) return Err(KesuError::out_of_bound(to, l.size(), "movable list move"));
  KesuValue v = std::move(l[from]);
  l.erase(l.begin() + ptrdiff_t(from));
  l.insert(l.begin() + ptrdiff_t(to), std::move(v));
  return {};
}

// Replaces an existing element, so unlike list_insert the position len is refused.
KesuResult<void> list_set(DetachedValue& d, size_t pos, KesuValue value) {
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  brenvik::MutexLock g(d.mu);
  auto& l = std::get<1>(d.v);
  if (pos >= l.size()) return Err(KesuError::out_of_bound(pos, l.size(), "movable list set"));
  l[pos] = std::move(value);
  return {};
}

// The text functions hold the lock for the whole call and leave position checks and unit
// conversion to DetachedText.
KesuResult<void> text_insert(DetachedValue& d, size_t pos, std::string_view text, TextUnit unit) {
  brenvik::MutexLock g(d.mu);
  return std::get<0>(d.v).insert(pos, text, unit);
}

KesuResult<void> text_erase(DetachedValue& d, size_t pos, size_t n, TextUnit unit) {
  brenvik::MutexLock g(d.mu);
  return std::get<0>(d.v).erase(pos, n, unit);
}

KesuResult<void> text_mark(DetachedValue& d, size_t start, size_t end, std::string_view key,
                           const KesuValue& value, TextUnit unit) {
  brenvik::MutexLock g(d.mu);
  return std::get<0>(d.v).mark(start, end, key, value, unit);
}

std::string text_string(DetachedValue& d) {
  brenvik::MutexLock g(d.mu);
  return std::get<0>(d.v).to_string();
}

std::vector<TextSpan> text_richtext(DetachedValue& d) {
  brenvik::MutexLock g(d.mu);
  return std::get<0>(d.v).richtext();
}

size_t text_len(DetachedValue& d, TextUnit unit) {
  brenvik::MutexLock g(d.mu);
  return std::get<0>(d.v).len(unit);
}

std::optional<size_t> text_translate_pos(DetachedValue& d, size_t index, TextUnit from,
                                         TextUnit to) {
  brenvik::MutexLock g(d.mu);
  // The kesu:: qualifier names the function that works on a text state, not the wrapper of the
  // same name being defined here.
  return kesu::text_translate_pos(std::get<0>(d.v).state(), index, from, to);
}

KesuResult<void> text_check_char_boundary(DetachedValue& d, size_t pos, TextUnit unit) {
  brenvik::MutexLock g(d.mu);
  return kesu::text_check_char_boundary(std::get<0>(d.v).state(), pos, unit);
}

void counter_add(DetachedValue& d, double delta) {
  brenvik::MutexLock g(d.mu);
  std::get<3>(d.v) += delta;
}

double counter_value(DetachedValue& d) {
  brenvik::MutexLock g(d.mu);
  return std::get<3>(d.v);
}

namespace {

// n is the number of siblings the node would join. No index means append and passes; index n also
// means append, and n + 1 is the first one refused.
KesuResult<void> check_index(size_t n, std::optional<size_t> index) {
  if (index && *index > n)
    return Err(KesuError::tree(KesuTreeError::index_out_of_bound(n, *index)));
  return {};
}

}  // namespace

// No parent means a top-level node. Both checks come before the id is drawn, so a refused create
// uses up no id and adds no node.
KesuResult<TreeID> tree_create(DetachedValue& d, std::optional<TreeID> parent,
                               std::optional<size_t> index) {
  brenvik::MutexLock g(d.mu);
  DetachedTree& t = std::get<4>(d.v);
  if (parent && !t.live.contains(*parent))
    return Err(KesuError::tree(KesuTreeError::parent_not_found(*parent)));
  auto& kids = t.kids[parent];
  if (auto r = check_index(kids.size(), index); !r.ok()) return Err(std::move(r).error());
  // Ids share the all-ones peer and differ by a counter that only goes up, so the id of an erased
  // node is not given out again within this tree.
  const TreeID id{UINT64_MAX, t.next++};
  // Each node owns a detached map for its metadata from the start. The node is entered in live and
  // in its parent's child list under one lock, and the other tree functions rely on the two
  // agreeing.
  t.live.emplace(id, DetachedTree::Node{parent, make(ContainerType::Kind::Map)});
  kids.insert(kids.begin() + ptrdiff_t(index.value_or(kids.size())), id);
  return id;
}

// Checks run in the order target, parent, cycle, index, and the node is relinked only after they
// have all passed, so a refused move leaves each node where it was.
KesuResult<void> tree_move(DetachedValue& d, TreeID target, std::optional<TreeID> parent,
                           std::optional<size_t> index) {
  brenvik::MutexLock g(d.mu);
  DetachedTree& t = std::get<4>(d.v);
  auto node = t.live.find(target);
  if (node == t.live.end())
    return Err(KesuError::tree(KesuTreeError::deleted_or_not_exist(target)));
  if (parent && !t.live.contains(*parent))
    return Err(KesuError::tree(KesuTreeError::parent_not_found(*parent)));
  // Under itself or under one of its descendants.
  for (std::optional<TreeID> up = parent; up; up = t.live.at(*up).parent)
    if (*up == target) return Err(KesuError::tree(KesuTreeError::cyclic_move()));
  auto& old_kids = t.kids[node->second.parent];
  auto& new_kids = t.kids[parent];
  // The target leaves its old place before it is inserted, so under the same parent it does not
  // count as a sibling. With children [a, b, c], moving a under the same parent allows index 0 to
  // 2: index 2 gives [b, c, a], and index 3 is refused.
  const size_t others = new_kids.size() - (node->second.parent == parent ? 1 : 0);
  if (auto r = check_index(others, index); !r.ok()) return r;
  // The find must succeed: a live node is listed exactly once under its recorded parent. Removing
  // it before the insert also makes the index mean the final position when both lists are the same
  // one.
  old_kids.erase(std::find(old_kids.begin(), old_kids.end(), target));
  new_kids.insert(new_kids.begin() + ptrdiff_t(index.value_or(new_kids.size())), target);
  node->second.parent = parent;
  return {};
}

// Removes the whole subtree, so the parent of a live node is itself live. The cycle walk in
// tree_move depends on this when it looks up each ancestor with at().
KesuResult<void> tree_erase(DetachedValue& d, TreeID target) {
  brenvik::MutexLock g(d.mu);
  DetachedTree& t = std::get<4>(d.v);
  auto node = t.live.find(target);
  if (node == t.live.end())
    return Err(KesuError::tree(KesuTreeError::deleted_or_not_exist(target)));
  auto& siblings = t.kids[node->second.parent];
  siblings.erase(std::find(siblings.begin(), siblings.end(), target));
  // The node and everything below it, without recursion.
  std::vector<TreeID> gone{target};
  // The child list is copied onto the stack before its entry is erased, so ids still to visit do
  // not depend on the map. A leaf may have no entry in kids, hence the find.
  while (!gone.empty()) {
    const TreeID id = gone.back();
    gone.pop_back();
    if (auto k = t.kids.find(id); k != t.kids.end()) {
      gone.insert(gone.end(), k->second.begin(), k->second.end());
      t.kids.erase(k);
    }
    t.live.erase(id);
  }
  return {};
}

// Hands out the node's own map, not a copy, so edits through the result change the node's
// metadata. The map has its own lock and, being shared, outlives the node if a caller still holds
// it.
KesuResult<std::shared_ptr<DetachedValue>> tree_meta(DetachedValue& d, TreeID node) {
  brenvik::MutexLock g(d.mu);
  DetachedTree& t = std::get<4>(d.v);
  auto it = t.live.find(node);
  if (it == t.live.end()) return Err(KesuError::tree(KesuTreeError::deleted_or_not_exist(node)));
  return it->second.meta;
}

// Returns a copy in sibling order. An unknown or erased parent gives an empty list, the same
// answer as a node without children; use tree_contains to tell them apart.
std::vector<TreeID> tree_children(DetachedValue& d, std::optional<TreeID> parent) {
  brenvik::MutexLock g(d.mu);
  const DetachedTree& t = std::get<4>(d.v);
  auto it = t.kids.find(parent);
  if (it == t.kids.end() || (parent && !t.live.contains(*parent))) return {};
  return it->second;
}

// The two optionals answer different questions: an empty outer one means the node is not in the
// tree, an empty inner one means it is at the top level.
std::optional<std::optional<TreeID>> tree_parent(DetachedValue& d, TreeID node) {
  brenvik::MutexLock g(d.mu);
  const DetachedTree& t = std::get<4>(d.v);
  auto it = t.live.find(node);
  if (it == t.live.end()) return std::nullopt;
  return it->second.parent;
}

bool tree_contains(DetachedValue& d, TreeID node) {
  brenvik::MutexLock g(d.mu);
  return std::get<4>(d.v).live.contains(node);
}

namespace {

// A detached tree's value, shaped as an attached tree's: the top-level
// nodes in order, each a map of its id, parent, metadata (the map's value:
// a detached tree has no metadata containers yet), index and children.
// Built bottom-up without recursion.
KesuValue tree_value(const DetachedTree& t) {
  // The list grows while it is being read, so the loop goes by index: push_back may move the
  // storage and would invalidate iterators. The empty first entry stands for the top level.
  std::vector<std::optional<TreeID>> order{std::nullopt};  // parents, breadth first
  for (size_t i = 0; i < order.size(); ++i)
    if (auto k = t.kids.find(order[i]); k != t.kids.end())
      for (const TreeID& id : k->second) order.push_back(id);
  std::map<std::optional<TreeID>, KesuValue> lists;
  // Walking backwards meets children before their parents, so a node's finished child list is
  // ready when its own map is built. For a top-level A with child B the order is [none, A, B]:
  // first B's empty list, then A's list holding B, then the top level holding A.
  for (size_t i = order.size(); i-- > 0;) {
    const std::optional<TreeID>& parent = order[i];
    KesuValue list = KesuValue::list({});
    if (auto k = t.kids.find(parent); k != t.kids.end())
      for (size_t index = 0; index < k->second.size(); ++index) {
        const TreeID& id = k->second[index];
        std::vector<std::pair<std::string, KesuValue>> m;
        m.emplace_back("id", KesuValue::string(tree_id_text(id)));
        m.emplace_back("parent", parent ? KesuValue::string(tree_id_text(*parent)) : KesuValue());
        // This takes the metadata map's lock while value() still holds the tree's lock, so the
        // order is tree first, then metadata.
        m.emplace_back("meta", value(*t.live.at(id).meta));
        m.emplace_back("index", KesuValue(int64_t(index)));
        auto kids = lists.find(id);
        // A node has one parent, so its child list is used once and can be moved out.
        m.emplace_back("children",
                       kids == lists.end() ? KesuValue::list({}) : std::move(kids->second));
        list.list_mut().push_back(KesuValue::map_from_pairs(std::move(m)));
      }
    lists[parent] = std::move(list);
  }
  return std::move(lists[std::nullopt]);
}

}  // namespace

// Resolves a container value to the detached child it names, or null for a plain value or an id
// not registered in this container. It takes d's lock itself, which is why deep() and fill() call
// it with that lock released.
std::shared_ptr<DetachedValue> child_of(DetachedValue& d, const KesuValue& v) {
  if (v.type() != ValueType::Container) return nullptr;
  brenvik::MutexLock g(d.mu);
  for (const auto& [id, child] : d.children)
    if (id == v.as_container()) return child;
  return nullptr;
}

namespace {

// The detached containers directly inside `d` (its children, and for a tree
// its nodes' maps), read under its lock.
std::vector<std::shared_ptr<DetachedValue>> inner_values(DetachedValue& d) {
  std::vector<std::shared_ptr<DetachedValue>> out;
  brenvik::MutexLock g(d.mu);
  for (const auto& c : d.children) out.push_back(c.second);
  if (const auto* t = std::get_if<DetachedTree>(&d.v))
    for (const auto& [id, node] : t->live) out.push_back(node.meta);
  return out;
}

// Whether `target` is `d` or lies inside it. The values form no cycle (an
// insert that would close one is refused), so the walk ends; it holds one
// lock at a time.
bool holds(DetachedValue& d, const DetachedValue* target) {
  if (&d == target) return true;
  for (const auto& c : inner_values(d))
    if (holds(*c, target)) return true;
  return false;
}

// Registers the child under a fresh placeholder id without storing any element. The id is unique
// only within d, since each container counts its own children, so it must be resolved against the
// same container that adopted it.
KesuResult<ContainerID> adopt(DetachedValue& d, const std::shared_ptr<DetachedValue>& child) {
  // Runs before d's lock is taken because the walk locks each value it visits, and d may be among
  // them. Placing a value into itself is refused as well, since holds() is true for the same
  // object.
  if (holds(*child, &d))
    return Err(KesuError::with_text(KesuErrorKind::ArgErr,
                                    "a detached container cannot be placed inside itself"));
  brenvik::MutexLock g(d.mu);
  ContainerID id = ContainerID::normal(UINT64_MAX, d.next_child++, child->kind);
  d.children.emplace_back(id, child);
  return id;
}

// A copy of a detached list's or map's element, a child container's as
// the child's deep value.
KesuValue deep(DetachedValue& d, const KesuValue& v) {
  // A child is expanded through value(), which calls back here for its own children, so nesting is
  // resolved to any depth.
  if (auto child = child_of(d, v)) return value(*child);
  return v;
}

}  // namespace

// The child is registered before the element naming it is stored, so a reader that finds the
// container value can already resolve it. The child is shared, not copied: later edits through its
// own handler show up inside this map.
KesuResult<ContainerID> map_insert_child(DetachedValue& d, std::string_view key,
                                         std::shared_ptr<DetachedValue> child) {
  auto id = adopt(d, child);
  if (!id.ok()) return id;
  brenvik::MutexLock g(d.mu);
  std::get<2>(d.v).insert_or_assign(std::string(key), KesuValue(*id));
  return id;
}

// The position is checked first so that a bad one registers no child. That lock must be released
// before adopt(), which takes it again.
KesuResult<ContainerID> list_insert_child(DetachedValue& d, size_t pos,
                                          std::shared_ptr<DetachedValue> child) {
  {
    brenvik::MutexLock g(d.mu);
    const size_t len = std::get<1>(d.v).size();
    if (pos > len) return Err(out_of_bound_at(pos, len));
  }
  auto id = adopt(d, child);
  if (!id.ok()) return id;
  brenvik::MutexLock g(d.mu);
  auto& l = std::get<1>(d.v);
  // Another thread may have shortened the list meanwhile.
  l.insert(l.begin() + ptrdiff_t(std::min(pos, l.size())), KesuValue(*id));
  return id;
}

// The plain value of the container, with nested children replaced by their own values. Content
// that needs no child lookup is built directly under the lock; a list or map with children is
// copied first and expanded after the lock is released.
KesuValue value(DetachedValue& d) {
  std::variant<std::monostate, std::vector<KesuValue>, std::map<std::string, KesuValue>> items;
  {
    brenvik::MutexLock g(d.mu);
    // Children are registered only for maps and lists. A tree reaches its metadata maps through
    // its nodes, so it is always handled in this branch.
    if (d.children.empty() || (d.v.index() != 1 && d.v.index() != 2)) {
      switch (d.v.index()) {
        case 0:
          return KesuValue::string(std::get<0>(d.v).to_string());
        case 1: {
          const auto& list = std::get<1>(d.v);
          KesuValue out = KesuValue::list_with_room(list.size());
          for (const auto& x : list) out.list_mut().push_back(x);
          return out;
        }
        case 2: {
          std::vector<std::pair<std::string, KesuValue>> kv(std::get<2>(d.v).begin(),
                                                            std::get<2>(d.v).end());
          return KesuValue::map_from_pairs(std::move(kv));
        }
        case 3:
          return KesuValue(std::get<3>(d.v));
        default:
          return tree_value(std::get<4>(d.v));
      }
    }
    // With children the elements are copied out first: a child's value is
    // read under the child's lock alone.
    if (d.v.index() == 1)
      items = std::get<1>(d.v);
    else
      items = std::get<2>(d.v);
  }
  if (auto* list = std::get_if<1>(&items)) {
    KesuValue out = KesuValue::list_with_room(list->size());
    // deep() locks d again to look up the child, so this loop has to run outside the block above.
    for (const auto& x : *list) out.list_mut().push_back(deep(d, x));
    return out;
  }
  std::vector<std::pair<std::string, KesuValue>> kv;
  for (const auto& [k, x] : std::get<2>(items)) kv.emplace_back(k, deep(d, x));
  return KesuValue::map_from_pairs(std::move(kv));
}

}  // namespace detached

namespace detached_fill {

// A detached tree as the creations that rebuild it: parents before
// children, siblings in order, each node with its metadata.
struct TreeNodeCopy {
  TreeID id;
  std::optional<TreeID> parent;
  std::map<std::string, KesuValue> meta;
  std::shared_ptr<DetachedValue> meta_value;  // names its nested children
};

// The two passes keep the locks apart: nodes and metadata pointers are gathered under the tree's
// lock, then each metadata map is copied under its own.
std::vector<TreeNodeCopy> tree_copy(DetachedValue& d) {
  std::vector<std::pair<TreeID, std::optional<TreeID>>> order;
  std::vector<std::shared_ptr<DetachedValue>> metas;
  {
    brenvik::MutexLock g(d.mu);
    const DetachedTree& t = std::get<4>(d.v);
    // A first-in, first-out queue gives parents before children and keeps siblings in order. For
    // top-level A and B with C under A, the result is A, B, C.
    std::deque<std::optional<TreeID>> parents{std::nullopt};
    while (!parents.empty()) {
      const std::optional<TreeID> p = parents.front();
      parents.pop_front();
      if (auto k = t.kids.find(p); k != t.kids.end())
        for (const TreeID& id : k->second) {
          order.emplace_back(id, p);
          // Kept in step with order: entry i of both vectors belongs to the same node.
          metas.push_back(t.live.at(id).meta);
          parents.push_back(id);
        }
    }
  }
  std::vector<TreeNodeCopy> out;
  for (size_t i = 0; i < order.size(); ++i) {
    brenvik::MutexLock g(metas[i]->mu);
    out.push_back({order[i].first, order[i].second, std::get<2>(metas[i]->v), metas[i]});
  }
  return out;
}

// Writes a detached value into the new, empty container `child` of its
// kind. The local lock is released before the document is edited.
KesuResult<void> fill(KesuDoc& doc, const ContainerID& child, DetachedValue& d) {
  switch (d.kind) {
    case ContainerType::Kind::Text: {
      std::string text;
      std::vector<DetachedText::Mark> marks;
      {
        brenvik::MutexLock g(d.mu);
        text = std::get<0>(d.v).to_string();
        marks = std::get<0>(d.v).marks();
      }
      auto t = doc.text_of(child);
      // The whole text goes in before the marks, because mark positions are counted in the
      // finished text.
      if (auto r = t.insert(0, text); !r.ok()) return r;
      for (const auto& m : marks)
        if (auto r = t.mark(m.start, m.end, m.key, m.value); !r.ok()) return r;
      return {};
    }
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList: {
      std::vector<KesuValue> items;
      {
        brenvik::MutexLock g(d.mu);
        items = std::get<1>(d.v);
      }
      if (d.kind == ContainerType::Kind::List) {
        auto list = doc.list_of(child);
        // The container starts empty and i rises by one, so each insert lands at the current end.
        // Plain and nested items both take up one place, which keeps i equal to the length so far.
        for (size_t i = 0; i < items.size(); ++i) {
          // A nested detached container is placed with its content.
          if (auto inner = detached::child_of(d, items[i])) {
            // The list is attached, so this creates a container in the document and calls fill()
            // for the inner value; nested levels are written by that recursion.
            auto r = list.insert_detached(i, DetachedAccess::handler(std::move(inner)));
            if (!r.ok()) return Err(std::move(r).error());
          } else if (auto r = list.insert(i, std::move(items[i])); !r.ok()) {
            return r;
          }
        }
        return {};
      }
      auto list = doc.movable_list_of(child);
      for (size_t i = 0; i < items.size(); ++i)
        if (auto r = list.insert(i, std::move(items[i])); !r.ok()) return r;
      return {};
    }
    case ContainerType::Kind::Map:
    case ContainerType::Kind::Unknown: {
      std::map<std::string, KesuValue> entries;
      {
        brenvik::MutexLock g(d.mu);
        entries = std::get<2>(d.v);
      }
      auto m = doc.map_of(child);
      // The snapshot is an ordered map, so entries are written in key order, whatever order they
      // were set in.
      for (auto& [k, v] : entries) {
        if (auto inner = detached::child_of(d, v)) {
          auto r = m.insert_detached(k, DetachedAccess::handler(std::move(inner)));
          if (!r.ok()) return Err(std::move(r).error());
        } else if (auto r = m.insert(k, std::move(v)); !r.ok()) {
          return r;
        }
      }
      return {};
    }
    case ContainerType::Kind::Counter: {
      double n = 0;
      {
        brenvik::MutexLock g(d.mu);
        n = std::get<3>(d.v);
      }
      // A zero total needs no edit, since the new counter has had no increments yet.
      if (n == 0) return {};
      return doc.counter_of(child).increment(n);
    }
    case ContainerType::Kind::Tree: {
      auto tree = doc.tree_of(child);
      // Detached node ids are placeholders, so each parent has to be translated to the id the
      // document gave it.
      std::map<TreeID, TreeID> placed;  // detached id -> id in the document
      for (auto& node : tree_copy(d)) {
        std::optional<TreeID> parent;
        // tree_copy() lists parents before children, so the parent has already been placed and
        // at() finds it.
        if (node.parent) parent = placed.at(*node.parent);
        auto id = tree.create(parent);
        if (!id.ok()) return Err(std::move(id).error());
        placed.emplace(node.id, *id);
        if (node.meta.empty()) continue;
        auto meta = tree.meta(*id);
        if (!meta.ok()) return Err(std::move(meta).error());
        for (auto& [k, v] : node.meta) {
          // The lookup uses the node's metadata map, not the tree, because the child was
          // registered there and its id means nothing elsewhere.
          if (auto inner = detached::child_of(*node.meta_value, v)) {
            auto r = meta->insert_detached(k, DetachedAccess::handler(std::move(inner)));
            if (!r.ok()) return Err(std::move(r).error());
          } else if (auto r = meta->insert(k, std::move(v)); !r.ok()) {
            return r;
          }
        }
      }
      return {};
    }
  }
  return {};
}

}  // namespace detached_fill

// Nothing names a detached container yet: its id is the placeholder that
// no document assigns (peer all ones).
Handler::Handler(std::shared_ptr<DetachedValue> local)
    : id_(ContainerID::normal(UINT64_MAX, 0, local->kind)), local_(std::move(local)) {}

// Each call makes a separate empty value that belongs to no document; it is copied into one by
// passing the handler to an attached container's insert_detached.
MapHandler MapHandler::new_detached() {
  return MapHandler(detached::make(ContainerType::Kind::Map));
}
ListHandler ListHandler::new_detached() {
  return ListHandler(detached::make(ContainerType::Kind::List));
}
TextHandler TextHandler::new_detached() {
  return TextHandler(detached::make(ContainerType::Kind::Text));
}
CounterHandler CounterHandler::new_detached() {
  return CounterHandler(detached::make(ContainerType::Kind::Counter));
}
MovableListHandler MovableListHandler::new_detached() {
  return MovableListHandler(detached::make(ContainerType::Kind::MovableList));
}
TreeHandler TreeHandler::new_detached() {
  return TreeHandler(detached::make(ContainerType::Kind::Tree));
}

// The result depends on this map. If it is detached, the child is linked and stays shared with its
// handler. If it is attached, an empty container of the same kind is created and filled with a
// copy, so later edits to the detached handler do not reach the document. The returned id names
// the child in either case.
KesuResult<ContainerID> MapHandler::insert_detached(std::string_view key, const Handler& detached) {
  const auto& local = DetachedAccess::local(detached);
  if (!local) return Err(detached::misuse());
  // Inside a detached map the child stays detached, shared with its handler.
  if (!doc_) return detached::map_insert_child(*local_, key, local);
  auto child = insert_container(key, local->kind);
  if (!child.ok()) return child;
  KesuDoc doc = KesuDoc::from_inner(doc_);
  // Filling goes through the public document handlers, so it needs a KesuDoc built from this
  // handler's inner document.
  if (auto r = detached_fill::fill(doc, *child, *local); !r.ok()) return Err(std::move(r).error());
  return child;
}

// Works as the map version does, with a position for the key: a detached list links the child, an
// attached one creates a container at pos and copies the content in.
KesuResult<ContainerID> ListHandler::insert_detached(size_t pos, const Handler& detached) {
  const auto& local = DetachedAccess::local(detached);
  if (!local) return Err(detached::misuse());
  if (!doc_) return detached::list_insert_child(*local_, pos, local);
  auto child = insert_container(pos, local->kind);
  if (!child.ok()) return child;
  KesuDoc doc = KesuDoc::from_inner(doc_);
  if (auto r = detached_fill::fill(doc, *child, *local); !r.ok()) return Err(std::move(r).error());
  return child;
}

// No result means the key is absent. In a detached map a nested child comes back as a handler on
// the same shared value, so editing it edits the map's content.
std::optional<ValueOrHandler> MapHandler::get_value_or_container(std::string_view key) const {
  auto v = get(key);
  if (!v) return std::nullopt;
  // A detached map's container values name its nested detached children.
  if (!doc_) {
    if (auto child = detached::child_of(*local_, *v))
      return ValueOrHandler::of_handler(DetachedAccess::handler(std::move(child)));
    return ValueOrHandler::plain(std::move(*v));
  }
  return ValueOrHandler::from_value(std::move(*v), KesuDoc::from_inner(doc_));
}

namespace {

std::string_view handler_name(ContainerType::Kind kind) {
  switch (kind) {
    case ContainerType::Kind::Text:
      return "TextHandler";
    case ContainerType::Kind::Map:
      return "MapHandler";
    case ContainerType::Kind::List:
      return "ListHandler";
    case ContainerType::Kind::MovableList:
      return "MovableListHandler";
    case ContainerType::Kind::Tree:
      return "TreeHandler";
    case ContainerType::Kind::Counter:
      return "CounterHandler";
    case ContainerType::Kind::Unknown:
      break;
  }
  return "UnknownHandler";
}

}  // namespace

// Text uses parentheses and the other kinds a space: a detached text prints
// TextHandler(Unattached), a detached map MapHandler Detached, and an attached map MapHandler
// followed by its id. Unknown kinds print only the name.
std::string Handler::debug() const {
  const ContainerType::Kind k = kind().kind();
  const std::string name(handler_name(k));
  if (k == ContainerType::Kind::Unknown) return name;
  if (k == ContainerType::Kind::Text)
    return name + (is_attached() ? "(" + id_.to_string() + ")" : "(Unattached)");
  // A detached movable list shows its placeholder id, the others say so.
  if (is_attached() || k == ContainerType::Kind::MovableList) return name + " " + id_.to_string();
  switch (k) {
    case ContainerType::Kind::Map:
      return "MapHandler Detached";
    case ContainerType::Kind::List:
      return "ListHandler Detached";
    case ContainerType::Kind::Tree:
      return "TreeHandler Detached";
    case ContainerType::Kind::Counter:
      return "CounterHandler Detached";
    case ContainerType::Kind::Text:
    case ContainerType::Kind::MovableList:
    case ContainerType::Kind::Unknown:
      break;
  }
  return name + " Detached";
}

}  // namespace kesu
