// A differential check of the document's events: three replicas edit every
// container kind at random (text with marks, maps with nested containers
// left empty or filled, lists, counters, movable lists, trees with node
// metadata), exchange their commits out of order (changes wait for their
// dependencies and come free later), check out past versions, edit while
// checked out and come back. Each replica keeps a copy of itself built from
// nothing but the events it is told (a deep subscriber: map entries, list
// and text deltas with their styles, tree moves, counter steps, and the
// whole value of a child a diff brings into view). After every step the
// copy must read as the document does, and every event must end at the
// version the state shows when it is delivered.
//
// The choices come from a Chooser (replica_differential.h): a seeded
// generator (the unit test) or the bytes of a fuzz input (the fuzz target).
// The check returns the first property that failed, or none.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kesu/state/doc_state.h"
#include "kesu/state/tree_state.h"
#include "replica_differential.h"
#include "util/hex.h"

namespace kesu::event_differential {

using replica_differential::Chooser;
using replica_differential::Failure;

// One code point of a text with the styles it carries. A style whose value
// is null or false is no style: such a value in an event removes the key.
struct Styled {
  std::string cp;
  std::map<std::string, KesuValue> attrs;
  bool operator==(const Styled&) const = default;
};

inline bool removes(const KesuValue& v) {
  return v.is_null() || (v.type() == ValueType::Bool && !v.as_bool());
}

inline std::map<std::string, KesuValue> set_only(const std::map<std::string, KesuValue>& attrs) {
  std::map<std::string, KesuValue> out;
  for (const auto& [k, v] : attrs)
    if (!removes(v)) out.emplace(k, v);
  return out;
}

inline std::vector<std::string> code_points(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// A node of a tree copy: its parent (none: the top level) and children.
struct TreeCopy {
  std::map<std::optional<TreeID>, std::vector<TreeID>> children;
  std::map<TreeID, std::optional<TreeID>> parent;
};

using Shallow = std::variant<std::map<std::string, KesuValue>,  // Map
                             std::vector<KesuValue>,            // List, MovableList
                             std::vector<Styled>,               // Text
                             double,                            // Counter
                             TreeCopy>;                         // Tree

inline Shallow empty_of(ContainerType::Kind k) {
  switch (k) {
    case ContainerType::Kind::Map:
      return std::map<std::string, KesuValue>{};
    case ContainerType::Kind::Text:
      return std::vector<Styled>{};
    case ContainerType::Kind::Counter:
      return 0.0;
    case ContainerType::Kind::Tree:
      return TreeCopy{};
    default:
      return std::vector<KesuValue>{};
  }
}

// The copy of one document, built from its events.
class Mirror {
 public:
  // Applies one event; a failure names what the event asked that the copy
  // could not do.
  Failure apply(const DocEvent& ev) {
    last_to_ = ev.to;
    for (const ContainerEvent& ce : ev.events) {
      if (ce.is_unknown) continue;
      if (auto f = apply_one(ce.id, ce.diff)) return *f + " (event of " + ce.id.to_string() + ")";
    }
    return std::nullopt;
  }

  const std::optional<Frontiers>& last_to() const { return last_to_; }

  // Root name -> deep value, roots the copy holds.
  std::map<std::string, std::pair<ContainerID, KesuValue>> roots() {
    std::map<std::string, std::pair<ContainerID, KesuValue>> out;
    for (const auto& [id, s] : nodes_)
      if (id.is_root() && !id.is_mergeable_child())
        out.insert_or_assign(std::string(id.as_root()->name.as_str()), std::pair{id, deep(id, 0)});
    return out;
  }

  std::vector<Styled> text_of(const ContainerID& id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return {};
    return std::get<std::vector<Styled>>(it->second);
  }

 private:
  Shallow& node(const ContainerID& id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) it = nodes_.emplace(id, empty_of(id.container_type().kind())).first;
    return it->second;
  }
  // A child a diff brings into view: its own event (if it holds anything)
  // tells its whole value.
  void comes_into_view(const KesuValue& v) {
    if (v.type() != ValueType::Container) return;
    nodes_.erase(v.as_container());
  }

  Failure apply_one(const ContainerID& id, const StateEventDiff& diff) {
    Shallow& s = node(id);
    switch (diff.kind()) {
      case StateEventDiff::Kind::Map: {
        auto* m = std::get_if<std::map<std::string, KesuValue>>(&s);
        if (!m) return "a map diff for a container of another kind";
        for (const auto& [k, v] : std::get<MapDelta>(diff.get()).updated) {
          if (v.value) {
            comes_into_view(*v.value);
            m->insert_or_assign(std::string(k.as_str()), *v.value);
          } else {
            m->erase(std::string(k.as_str()));
          }
        }
        return std::nullopt;
      }
      case StateEventDiff::Kind::List: {
        auto* l = std::get_if<std::vector<KesuValue>>(&s);
        if (!l) return "a list diff for a container of another kind";
        size_t pos = 0;
        for (const auto& item : std::get<ListDelta>(diff.get())) {
          if (item.is_retain()) {
            pos += item.as_retain().len;
            if (pos > l->size()) return "a list retain past the end";
            continue;
          }
          const auto& rep = item.as_replace();
          if (pos + rep.del > l->size()) return "a list delete past the end";
          l->erase(l->begin() + long(pos), l->begin() + long(pos + rep.del));
          for (const KesuValue& v : rep.value) {
            if (!rep.attr.from_move) comes_into_view(v);
            l->insert(l->begin() + long(pos++), v);
          }
        }
        return std::nullopt;
      }
      case StateEventDiff::Kind::Text: {
        auto* t = std::get_if<std::vector<Styled>>(&s);
        if (!t) return "a text diff for a container of another kind";
        size_t pos = 0;
        for (const auto& item : std::get<TextDelta>(diff.get())) {
          if (item.is_retain()) {
            const auto& r = item.as_retain();
            if (pos + r.len > t->size()) return "a text retain past the end";
            for (size_t i = pos; i < pos + r.len; ++i)
              for (const auto& [k, v] : r.attr.map.get()) {
                if (removes(v))
                  (*t)[i].attrs.erase(k);
                else
                  (*t)[i].attrs.insert_or_assign(k, v);
              }
            pos += r.len;
            continue;
          }
          const auto& rep = item.as_replace();
          if (pos + rep.del > t->size()) return "a text delete past the end";
          t->erase(t->begin() + long(pos), t->begin() + long(pos + rep.del));
          const auto attrs = set_only(rep.attr.map.get());
          for (auto& cp : code_points(rep.value.text()))
            t->insert(t->begin() + long(pos++), Styled{std::move(cp), attrs});
        }
        return std::nullopt;
      }
      case StateEventDiff::Kind::Counter: {
        auto* c = std::get_if<double>(&s);
        if (!c) return "a counter diff for a container of another kind";
        *c += std::get<double>(diff.get());
        return std::nullopt;
      }
      case StateEventDiff::Kind::Tree: {
        auto* tr = std::get_if<TreeCopy>(&s);
        if (!tr) return "a tree diff for a container of another kind";
        for (const TreeDiffItem& it : std::get<TreeDiff<TreeDiffItem>>(diff.get()).items) {
          if (it.action != TreeDiffItem::Action::Create) {
            auto p = tr->parent.find(it.target);
            if (p == tr->parent.end()) return "a tree move or delete of a node the copy lacks";
            auto& sibs = tr->children[p->second];
            auto at = std::find(sibs.begin(), sibs.end(), it.target);
            if (at == sibs.end()) return "a tree node missing among its siblings";
            if (size_t(at - sibs.begin()) != it.old_index)
              return "a tree move or delete names old index " + std::to_string(it.old_index) +
                     ", the copy has " + std::to_string(at - sibs.begin());
            sibs.erase(at);
            tr->parent.erase(p);
            // A deleted node takes its subtree out of view with it; were
            // the node brought back, each node of it comes back by a
            // create of its own.
            if (it.action == TreeDiffItem::Action::Delete ||
                it.parent.kind == TreeParentId::Kind::Deleted)
              drop_subtree(*tr, it.target);
          }
          if (it.action == TreeDiffItem::Action::Delete) continue;
          if (it.parent.kind == TreeParentId::Kind::Deleted) continue;
          if (it.action == TreeDiffItem::Action::Create)
            nodes_.erase(ContainerID::tree_meta(it.target));
          std::optional<TreeID> parent;
          if (it.parent.is_node()) parent = it.parent.node;
          auto& sibs = tr->children[parent];
          if (it.index > sibs.size()) return "a tree node placed past the end of its siblings";
          sibs.insert(sibs.begin() + long(it.index), it.target);
          tr->parent.insert_or_assign(it.target, parent);
        }
        return std::nullopt;
      }
      case StateEventDiff::Kind::Unknown:
        return std::nullopt;
    }
    return std::nullopt;
  }

  static void drop_subtree(TreeCopy& tr, TreeID root) {
    std::vector<TreeID> todo{root};
    while (!todo.empty()) {
      const TreeID n = todo.back();
      todo.pop_back();
      auto kids = tr.children.find(n);
      if (kids == tr.children.end()) continue;
      for (TreeID k : kids->second) {
        tr.parent.erase(k);
        todo.push_back(k);
      }
      tr.children.erase(kids);
    }
  }

  KesuValue deep(const ContainerID& id, int depth) {
    if (depth > 64) return KesuValue::string("<too deep>");
    auto it = nodes_.find(id);
    Shallow s = it == nodes_.end() ? empty_of(id.container_type().kind()) : it->second;
    auto resolve = [&](const KesuValue& v) {
      return v.type() == ValueType::Container ? deep(v.as_container(), depth + 1) : v;
    };
    if (auto* m = std::get_if<std::map<std::string, KesuValue>>(&s)) {
      std::vector<std::pair<std::string, KesuValue>> pairs;
      for (const auto& [k, v] : *m) pairs.emplace_back(k, resolve(v));
      return KesuValue::map_from_pairs(std::move(pairs));
    }
    if (auto* l = std::get_if<std::vector<KesuValue>>(&s)) {
      KesuList items;
      for (const auto& v : *l) items.push_back(resolve(v));
      return KesuValue::list(std::move(items));
    }
    if (auto* t = std::get_if<std::vector<Styled>>(&s)) {
      std::string out;
      for (const auto& c : *t) out += c.cp;
      return KesuValue::string(out);
    }
    if (auto* c = std::get_if<double>(&s)) return KesuValue(*c);
    const TreeCopy& tr = std::get<TreeCopy>(s);
    // Nodes as a reader of the tree sees them, cut down to what the check
    // compares (see normal_tree).
    std::function<KesuValue(const std::optional<TreeID>&)> level =
        [&](const std::optional<TreeID>& p) {
          KesuList nodes;
          auto kids = tr.children.find(p);
          if (kids == tr.children.end()) return KesuValue::list(std::move(nodes));
          for (TreeID n : kids->second)
            nodes.push_back(KesuValue::map_from_pairs(
                {{"id", KesuValue::string(tree_id_text(n))},
                 {"parent", p ? KesuValue::string(tree_id_text(*p)) : KesuValue()},
                 {"meta", deep(ContainerID::tree_meta(n), depth + 1)},
                 {"children", level(n)}}));
          return KesuValue::list(std::move(nodes));
        };
    return level(std::nullopt);
  }

  std::unordered_map<ContainerID, Shallow> nodes_;
  std::optional<Frontiers> last_to_;
};

// A tree's value cut down to id, parent, metadata and children in order
// (the index and fractional index follow from the order).
inline KesuValue normal_tree(const KesuValue& v) {
  if (v.type() != ValueType::List) return v;
  KesuList nodes;
  for (const auto& n : v.as_list()) {
    if (n.type() != ValueType::Map) return v;
    const auto& m = n.as_map();
    auto get = [&](const char* k) {
      auto it = m.find(k);
      return it == m.end() ? KesuValue() : it->second;
    };
    nodes.push_back(KesuValue::map_from_pairs({{"id", get("id")},
                                               {"parent", get("parent")},
                                               {"meta", get("meta")},
                                               {"children", normal_tree(get("children"))}}));
  }
  return KesuValue::list(std::move(nodes));
}

inline bool is_empty_value(const KesuValue& v) {
  switch (v.type()) {
    case ValueType::Map:
      return v.as_map().empty();
    case ValueType::List:
      return v.as_list().empty();
    case ValueType::String:
      return v.as_string().empty();
    case ValueType::Double:
      return v.as_double() == 0.0;
    default:
      return false;
  }
}

// Text "t" in runs of uniform style, from the document and from the copy.
inline std::vector<Styled> styled_text(const TextHandler& t) {
  std::vector<Styled> out;
  for (const TextSpan& s : t.get_richtext())
    for (auto& cp : code_points(s.text)) out.push_back({std::move(cp), set_only(s.attributes)});
  return out;
}

inline std::string show(const std::vector<Styled>& t) {
  std::string out;
  for (const auto& s : t) {
    out += s.cp;
    for (const auto& [k, v] : s.attrs) out += "[" + k + "=" + v.debug() + "]";
  }
  return out;
}

// A replica with its copy.
struct Watched {
  KesuDoc doc;
  std::vector<Bytes> sent;
  Mirror mirror;
  Failure broken;  // the first event the copy could not take
  std::vector<Frontiers> seen;

  explicit Watched(PeerID p) : doc(DocOptions{p}) {
    doc.config().set_detached_editing(true);
    doc.subscribe_local_update([this](const Bytes& b) {
      sent.push_back(b);
      return true;
    });
    doc.subscribe_root([this](const SubscriberEvent& e) {
      // Delivered before the call that moved the state returns: the state
      // still stands where the event ends. (A batch that changes nothing
      // visible is no event, so a later step may move the state silently.)
      if (!broken && !(e.batch->to == doc.state_frontiers()))
        broken = "an event ends at " + frontiers_debug(e.batch->to) + ", the state is at " +
                 frontiers_debug(doc.state_frontiers());
      if (!broken)
        if (auto f = mirror.apply(*e.batch)) broken = f;
      return true;
    });
  }

  // The copy against the document after a step.
  Failure check(const std::string& step) {
    if (broken) return step + ": " + *broken;
    const KesuValue value = doc.get_deep_value();
    auto copy = mirror.roots();
    std::string diff;
    auto norm = [](const ContainerID& id, const KesuValue& v) {
      return id.container_type().kind() == ContainerType::Kind::Tree ? normal_tree(v) : v;
    };
    for (const auto& [name, v] : value.as_map()) {
      auto it = copy.find(name);
      if (it == copy.end()) {
        if (!is_empty_value(v)) diff += " \"" + name + "\" reads " + v.debug() + ", no copy;";
        continue;
      }
      const KesuValue want = norm(it->second.first, v);
      if (!(want == it->second.second))
        diff += " \"" + name + "\" reads " + want.debug() + ", the copy " +
                it->second.second.debug() + ";";
    }
    for (const auto& [name, v] : copy)
      if (!value.as_map().contains(name) && !is_empty_value(v.second))
        diff +=
            " \"" + name + "\" is not in the document, the copy reads " + v.second.debug() + ";";
    if (!diff.empty()) return step + ":" + diff;
    const auto tid = ContainerID::root("t", ContainerType::Kind::Text);
    auto styled = styled_text(doc.text_of(tid));
    auto copied = mirror.text_of(tid);
    if (!(styled == copied))
      return step + ": text \"t\" reads " + show(styled) + ", the copy " + show(copied);
    return std::nullopt;
  }
};

// An edit that leaves a nested container empty, or fills one, in the root
// map or the root list.
inline void nested_edit(KesuDoc& d, Chooser& ch) {
  static const ContainerType::Kind kKinds[] = {
      ContainerType::Kind::Map,         ContainerType::Kind::List, ContainerType::Kind::Text,
      ContainerType::Kind::MovableList, ContainerType::Kind::Tree, ContainerType::Kind::Counter};
  const auto kind = kKinds[ch.below(6)];
  if (ch.one_in(2)) {
    auto m = d.get_map("m");
    const char* key = ch.one_in(2) ? "e1" : "e2";
    if (ch.one_in(3)) {
      auto v = m.get(key);
      if (v && v->type() == ValueType::Container &&
          v->as_container().container_type().kind() == ContainerType::Kind::Map)
        (void)d.map_of(v->as_container()).insert("x", replica_differential::small_value(ch));
      else if (v && v->type() == ValueType::Container &&
               v->as_container().container_type().kind() == ContainerType::Kind::List)
        (void)d.list_of(v->as_container()).insert(0, replica_differential::small_value(ch));
      return;
    }
    (void)m.insert_container(key, kind);
  } else {
    auto l = d.get_list("l");
    (void)l.insert_container(ch.below(uint32_t(l.len() + 1)), kind);
  }
}

inline void some_edits(Watched& w, Chooser& ch) {
  for (int k = 0, n = 1 + int(ch.below(3)); k < n; ++k) {
    if (ch.one_in(5))
      nested_edit(w.doc, ch);
    else
      replica_differential::random_edit(w.doc, ch);
  }
}

// Some of `from`'s commits, shuffled: those whose dependencies are missing
// wait, and come free when they arrive.
inline Failure deliver(Watched& to, const Watched& from, Chooser& ch, bool all) {
  std::vector<const Bytes*> blobs;
  for (const Bytes& b : from.sent)
    if (all || ch.one_in(2)) blobs.push_back(&b);
  for (size_t i = blobs.size(); i > 1; --i) std::swap(blobs[i - 1], blobs[ch.below(uint32_t(i))]);
  for (const Bytes* b : blobs) {
    auto r = to.doc.import(*b);
    if (!r.ok()) return "an import: " + r.error().message();
  }
  return std::nullopt;
}

inline Failure run(Chooser& ch, int rounds) {
  std::vector<std::unique_ptr<Watched>> reps;
  for (PeerID p : {PeerID(11), PeerID(5), PeerID(1) << 40})
    reps.push_back(std::make_unique<Watched>(p));
  // An empty document: its copy is empty, and an empty export changes
  // nothing.
  if (auto f = reps[0]->check("an empty document")) return f;
  {
    auto empty = reps[1]->doc.export_updates();
    if (!empty.ok()) return "an empty export: " + empty.error().message();
    if (auto r = reps[0]->doc.import(*empty); !r.ok()) return "an empty import refused";
    if (auto f = reps[0]->check("an empty import")) return f;
  }
  for (int round = 0; round < rounds && ch.more(); ++round) {
    Watched& w = *reps[ch.below(3)];
    std::string step;
    switch (ch.below(8)) {
      case 0:
      case 1:
      case 2:
        step = w.doc.is_detached() ? "a detached edit" : "an edit";
        some_edits(w, ch);
        w.doc.commit();
        break;
      case 3:
      case 4: {
        step = "an out-of-order delivery";
        const Watched& from = *reps[ch.below(3)];
        if (&from != &w)
          if (auto f = deliver(w, from, ch, false)) return step + ": " + *f;
        break;
      }
      case 5:
      case 6: {
        step = "a checkout";
        if (w.seen.empty()) break;
        const Frontiers at = w.seen[ch.below(uint32_t(w.seen.size()))];
        if (auto r = w.doc.checkout(at); !r.ok()) return step + ": " + r.error().message();
        break;
      }
      default:
        step = "back to the latest version";
        if (auto r = w.doc.checkout_to_latest(); !r.ok()) return step + ": " + r.error().message();
        break;
    }
    if (auto f = w.check(step)) return f;
    if (!w.doc.oplog_frontiers().empty()) w.seen.push_back(w.doc.oplog_frontiers());
  }
  // Everyone back at the latest version and given everything.
  for (auto& w : reps) {
    if (auto r = w->doc.checkout_to_latest(); !r.ok()) return "the end: " + r.error().message();
    if (auto f = w->check("back to the latest version at the end")) return f;
  }
  for (int pass = 0; pass < 2; ++pass)
    for (auto& to : reps)
      for (auto& from : reps)
        if (to != from) {
          if (auto f = deliver(*to, *from, ch, true)) return "the last exchange: " + *f;
          if (auto f = to->check("the last exchange")) return f;
        }
  return std::nullopt;
}

}  // namespace kesu::event_differential
