/*
 * Gives a container's state one set of free functions whatever its kind, by visiting the
 * ContainerState variant. Lists, movable lists, maps, texts and trees bring their own classes, to
 * which the branches forward; counters and unknown containers are plain structs, so their
 * behaviour is written out here. Changes come in as a local operation or as an internal diff, and
 * the diff path answers with an event diff. Two further functions collect child container ids, one
 * from a state and one from a diff before it is applied. Nothing is kept between calls: each works
 * on what it is passed.
 */
#include "kesu/state/container_state.h"
#include "util/overload.h"

#include "kesu/slot_arena/invariant.h"

namespace kesu {

namespace {

using brenvik::Overload;

}  // namespace

// The index alone decides the kind. For an unknown kind the code is taken from the index too, so
// just its low four bits survive here; ContainerStore::new_wrapper puts the full code back when
// the id has it. The switch has no default label, and the line after it stops the engine on a kind
// value outside the enum.
ContainerState create_state(ContainerIdx idx) {
  switch (idx.type().kind()) {
    case ContainerType::Kind::List:
      return ListState(idx);
    case ContainerType::Kind::MovableList:
      return MovableListState(idx);
    case ContainerType::Kind::Map:
      return MapState(idx);
    case ContainerType::Kind::Text:
      return TextState(idx);
    case ContainerType::Kind::Tree:
      return TreeState(idx);
    case ContainerType::Kind::Counter:
      return CounterState{idx, 0};
    case ContainerType::Kind::Unknown:
      return UnknownState{idx, idx.type().unknown_code()};
  }
  invariant_failed(kMsgUnreachable);
}

// The two structs have an idx field and the classes an idx() method, hence the separate lambdas.
// Overload resolution prefers an exact non-template lambda to the generic one, so an alternative
// added to the variant lands in the generic branch and has to offer idx().
ContainerIdx state_idx(const ContainerState& s) {
  return std::visit(
      Overload{[](const CounterState& c) { return c.idx; },
               [](const UnknownState& u) { return u.idx; }, [](const auto& x) { return x.idx(); }},
      s);
}

// An unknown container gives a default-constructed value, as it has no content to show; a counter
// gives its running total.
KesuValue state_value(const ContainerState& s) {
  return std::visit(Overload{[](const CounterState& c) { return KesuValue(c.value); },
                             [](const UnknownState&) { return KesuValue(); },
                             [](const auto& x) { return x.get_value(); }},
                    s);
}

// A counter at 0 still answers false here; is_hidden_value_empty in the store is where 0.0 counts
// as empty.
bool state_is_empty(const ContainerState& s) {
  return std::visit(
      Overload{[](const CounterState&) { return false; }, [](const UnknownState&) { return false; },
               [](const auto& x) { return x.is_empty(); }},
      s);
}

// Pushes one delta step per item, in the order given. Attributes are rebuilt into a StyleAttrMap
// for retains and inserts, while a delete carries its length alone.
TextDelta text_events_to_delta(const std::vector<TextEventItem>& items) {
  TextDelta d;
  for (const auto& it : items) {
    switch (it.kind) {
      case TextEventItem::Kind::Retain:
        d.push_retain(it.len,
                      TextMeta{StyleAttrMap(StyleAttrMap::Map(it.attrs.begin(), it.attrs.end()))});
        break;
      case TextEventItem::Kind::Insert:
        d.push_insert(StringSlice::owned(it.text),
                      TextMeta{StyleAttrMap(StyleAttrMap::Map(it.attrs.begin(), it.attrs.end()))});
        break;
      case TextEventItem::Kind::Delete:
        d.push_delete(it.len);
        break;
    }
  }
  return d;
}

// Tells the whole state as a change from nothing, so a counter at 7 reports an increment of 7.
// state_apply_diff reports just the step it applied.
StateEventDiff state_to_diff(const ContainerState& s) {
  return std::visit(
      Overload{
          [](const ListState& x) { return StateEventDiff(x.to_diff()); },
          [](const MovableListState& x) { return StateEventDiff(x.to_diff()); },
          [](const MapState& x) { return StateEventDiff(StateEventDiff::Variant(x.to_diff())); },
          [](const TextState& x) { return StateEventDiff(text_events_to_delta(x.to_diff())); },
          [](const TreeState& x) {
            return StateEventDiff(StateEventDiff::Variant(TreeDiff<TreeDiffItem>{x.to_diff()}));
          },
          [](const CounterState& c) { return StateEventDiff::counter(c.value); },
          [](const UnknownState&) {
            return StateEventDiff(StateEventDiff::Variant(UnknownDiff{}));
          }},
      s);
}

KesuResult<std::vector<ContainerID>> state_apply_local_op(ContainerState& s, const RawOp& op) {
  using R = KesuResult<std::vector<ContainerID>>;
  return std::visit(Overload{[&](ListState& x) -> R { return x.apply_local_op(op); },
                             [&](MovableListState& x) -> R { return x.apply_local_op(op); },
                             [&](MapState& x) -> R { return x.apply_local_op(op); },
                             [&](TextState& x) -> R {
                               // The text state's success value is dropped: this branch passes on
                               // errors and otherwise reports no deleted children.
                               auto r = x.apply_local_op(op);
                               if (!r.ok()) return Err(std::move(r).error());
                               return std::vector<ContainerID>{};
                             },
                             [&](TreeState& x) -> R { return x.apply_local_op(op); },
                             [&](CounterState& c) -> R {
                               // The delta is added to the running total: a counter at 2.5 given a
                               // delta of -1 ends at 1.5. A counter holds no child containers, so
                               // the list returned is empty.
                               const auto* inc = std::get_if<CounterOp>(&op.content);
                               if (!inc) invariant_failed(kMsgUnreachable);
                               c.value += inc->delta;
                               return std::vector<ContainerID>{};
                             },
                             [&](UnknownState&) -> R { invariant_failed(kMsgUnreachable); }},
                    s);
}

KesuResult<StateEventDiff> state_apply_diff(ContainerState& s, InternalDiff d, DiffMode mode,
                                            const SharedArena& arena, bool convert) {
  using R = KesuResult<StateEventDiff>;
  // Shared end for a diff whose kind does not fit the state, and for a null text diff. The
  // declared return type lets every branch write it as a return value.
  auto wrong = []() -> R { invariant_failed(kMsgUnreachable); };
  // An unconverted text diff builds no events and gives back an empty diff
  // of no kind: nobody reads it, and an empty text delta would cost a tree.
  if (auto* x = std::get_if<TextState>(&s); x && !convert) {
    // The text diff sits behind a shared pointer, so both the held kind and the pointer itself are
    // tested before it is dereferenced.
    auto* t = std::get_if<std::shared_ptr<const TextRawDiff>>(&d);
    if (!t || !*t) return wrong();
    if (auto r = x->apply_diff(**t); !r.ok()) return Err(std::move(r).error());
    // The 5 is a position in StateEventDiff::Variant, counted from 0. Reordering or inserting
    // alternatives there changes what an unconverted text diff returns, without an error at this
    // line unless the new type cannot be default-constructed.
    return StateEventDiff(StateEventDiff::Variant(std::in_place_index<5>));
  }
  return std::visit(
      Overload{[&](ListState& x) -> R {
                 auto* l = std::get_if<ListRawDiff>(&d);
                 if (!l) return wrong();
                 // Must come before both ways of applying: neither of them has its outcome tested
                 // for an error below, so a bad list diff is turned away here, before the state is
                 // touched.
                 if (auto c = x.check_diff(*l); !c.ok()) return Err(std::move(c).error());
                 if (convert) return StateEventDiff(x.apply_diff_and_convert(*l, arena));
                 x.apply_diff(*l, arena);
                 return StateEventDiff(ListDelta());
               },
               [&](MovableListState& x) -> R {
                 auto* l = std::get_if<MovableListInnerDelta>(&d);
                 if (!l) return wrong();
                 // The diff was taken by value, so its content can be moved out here and in the
                 // map branch.
                 return StateEventDiff(x.apply_diff_and_convert(std::move(*l), mode));
               },
               [&](MapState& x) -> R {
                 auto* m = std::get_if<InternalMapDelta>(&d);
                 if (!m) return wrong();
                 return StateEventDiff(
                     StateEventDiff::Variant(x.apply_diff_and_convert(std::move(*m), mode)));
               },
               [&](TextState& x) -> R {
                 // Reached only with convert set, since the branch before the visit has already
                 // returned for the other case.
                 auto* t = std::get_if<std::shared_ptr<const TextRawDiff>>(&d);
                 if (!t || !*t) return wrong();
                 auto r = x.apply_diff_and_convert(**t);
                 if (!r.ok()) return Err(std::move(r).error());
                 return StateEventDiff(convert ? text_events_to_delta(*r) : TextDelta());
               },
               [&](TreeState& x) -> R {
                 auto* t = std::get_if<TreeDelta>(&d);
                 if (!t) return wrong();
                 return StateEventDiff(StateEventDiff::Variant(
                     TreeDiff<TreeDiffItem>{x.apply_diff_and_convert(*t, mode)}));
               },
               [&](CounterState& c) -> R {
                 auto* inc = std::get_if<double>(&d);
                 if (!inc) return wrong();
                 // The event carries the increment, not the new total: a counter at 5 given 2
                 // holds 7 and reports 2.
                 c.value += *inc;
                 return StateEventDiff::counter(*inc);
               },
               [&](UnknownState&) -> R {
                 // The diff is not looked at, whatever its kind, and the state stays as it was.
                 return StateEventDiff(StateEventDiff::Variant(UnknownDiff{}));
               }},
      s);
}

// Ids follow the order in which the state walks its content, and an id held twice is listed twice.
// Text, counter and unknown states fall to the empty generic branch and give no children.
std::vector<ContainerID> state_children(const ContainerState& s) {
  std::vector<ContainerID> out;
  auto add = [&](const KesuValue& v) {
    if (v.type() == ValueType::Container) out.push_back(v.as_container());
  };
  std::visit(Overload{[&](const ListState& x) {
                        x.for_each([&](const KesuValue& v, const IdFull&) { add(v); });
                      },
                      [&](const MovableListState& x) {
                        auto v = x.get_value();
                        for (const auto& e : v.as_list()) add(e);
                      },
                      [&](const MapState& x) {
                        // An entry may have no value; it is skipped, as there is nothing to test
                        // for a container.
                        for (const auto& [k, v] : x.sorted_entries())
                          if (v.value) add(*v.value);
                      },
                      [&](const TreeState& x) {
                        // A tree's children are not stored as values: each node's metadata map has
                        // an id derived from the node id. Nodes whose own parent record says
                        // Deleted are left out.
                        for (const auto& [id, rec] : x.nodes())
                          if (rec.parent.kind != TreeParentId::Kind::Deleted)
                            out.push_back(ContainerID::tree_meta(id));
                      },
                      [](const auto&) {}},
             s);
  return out;
}

// Reads the diff without changing it or the arena and removes no duplicates. Diff kinds without a
// branch of their own, such as a counter's double, give an empty result.
std::vector<ContainerID> diff_new_children(const InternalDiff& d, const SharedArena& arena) {
  std::vector<ContainerID> out;
  auto add = [&](const KesuValue& v) {
    if (v.type() == ValueType::Container) out.push_back(v.as_container());
  };
  std::visit(
      Overload{[&](const ListRawDiff& l) {
                 for (const auto& it : l.items) {
                   if (it.kind != ListRawItem::Kind::Insert) continue;
                   // An insert brings either a range into the arena or its own values. A range
                   // that does not end past its start, such as (4, 4), is not looked up.
                   if (it.range) {
                     if (it.range->second > it.range->first)
                       for (const auto& v : arena.get_values(it.range->first, it.range->second))
                         add(v);
                   } else {
                     for (const auto& v : it.values) add(v);
                   }
                 }
               },
               [&](const InternalMapDelta& m) {
                 // Two things can be absent: the updated entry itself, and the value inside it.
                 // Neither case names a child.
                 for (const auto& [k, v] : m.updated)
                   if (v && v->value) add(*v->value);
               },
               [&](const MovableListInnerDelta& m) {
                 for (const auto& [k, e] : m.elements) add(e.value);
               },
               [&](const TreeDelta& t) {
                 // Only Create brings a node id whose metadata map may be new; the other actions
                 // are passed over.
                 for (const auto& it : t.items)
                   if (it.action == TreeDeltaItem::Action::Create)
                     out.push_back(ContainerID::tree_meta(it.target));
               },
               [](const auto&) {}},
      d);
  return out;
}

}  // namespace kesu
