// Detached movable lists and trees, placed into a document; reading a map
// entry as a value or a container; the diagnostic forms of handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kesu/doc/kesu_doc.h"

namespace kesu {
namespace doc_detached_handlers_test {

KesuValue num(int64_t n) {
  return KesuValue(n);
}

// Reads through len() and get(), which attached and detached lists both offer, so the two can be
// compared item by item. Each get() is dereferenced unchecked, which holds only because i stays
// below len().
std::vector<KesuValue> items(const MovableListHandler& l) {
  std::vector<KesuValue> out;
  for (size_t i = 0; i < l.len(); ++i) out.push_back(*l.get(i));
  return out;
}

TEST(KesuDetachedMovableList, EditsItsOwnValueAndIsPlacedIntoADocument) {
  auto ml = MovableListHandler::new_detached();
  EXPECT_FALSE(ml.is_attached());
  EXPECT_EQ(ml.kind(), ContainerType(ContainerType::Kind::MovableList));
  // Each index equals the current length, so every insert appends and the list starts as 0 1 2 3.
  for (int64_t i = 0; i < 4; ++i) ASSERT_TRUE(ml.insert(size_t(i), num(i)).ok());
  ASSERT_TRUE(ml.move(0, 3).ok());                      // 1 2 3 0
  ASSERT_TRUE(ml.set(1, KesuValue::string("x")).ok());  // 1 x 3 0
  ASSERT_TRUE(ml.erase(2, 1).ok());                     // 1 x 0
  EXPECT_EQ(items(ml), (std::vector<KesuValue>{num(1), KesuValue::string("x"), num(0)}));
  // Three items remain, so the last index is 2. A move needs an existing target, which is why the
  // same move(0, 3) worked while there were four items. Index 3 is one past the end for set, and
  // erase(2, 2) would run to 4.
  EXPECT_EQ(ml.move(0, 3).error().kind(), KesuErrorKind::OutOfBound);
  EXPECT_EQ(ml.set(3, num(9)).error().kind(), KesuErrorKind::OutOfBound);
  EXPECT_EQ(ml.erase(2, 2).error().kind(), KesuErrorKind::OutOfBound);
  // Index 0 is in range, so the refusal comes from the list being detached. Detached children are
  // placed with insert_detached instead.
  EXPECT_EQ(ml.insert_container(0, ContainerType::Kind::Map).error().kind(),
            KesuErrorKind::MisuseDetachedContainer);
  // The four refused calls above must have left the content untouched.
  EXPECT_EQ(*ml.get_deep_value(), KesuValue::list({num(1), KesuValue::string("x"), num(0)}));

  KesuDoc doc(DocOptions{PeerID(5)});
  auto id = doc.get_map("root").insert_detached("ml", ml);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->container_type(), ContainerType(ContainerType::Kind::MovableList));
  doc.commit();
  // Placing does not attach ml itself; the returned id is what leads to the document's list.
  auto placed = doc.movable_list_of(*id);
  EXPECT_EQ(items(placed), items(ml));
  // The placed list is a movable list of the document: moves are recorded.
  ASSERT_TRUE(placed.move(2, 0).ok());
  doc.commit();
  KesuDoc other(DocOptions{PeerID(6)});
  ASSERT_TRUE(other.import(*doc.export_updates()).ok());
  // Moving the last of 1 x 0 to the front gives 0 1 x. Reading it from a second replica shows that
  // the move travels in the exported updates, not just in the local state.
  EXPECT_EQ(items(other.movable_list_of(*id)),
            (std::vector<KesuValue>{num(0), num(1), KesuValue::string("x")}));
  // The detached value stays the handler's own.
  ASSERT_TRUE(ml.erase(0, 3).ok());
  // Emptying ml leaves the three placed items alone, so placing copied the content rather than
  // sharing it.
  EXPECT_EQ(placed.len(), 3u);
}

TEST(KesuDetachedTree, EditsItsOwnNodesAndIsRebuiltInADocument) {
  auto tree = TreeHandler::new_detached();
  auto a = tree.create(std::nullopt);
  auto b = tree.create(std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  // Without an index a new node goes after its siblings, so c comes first and d is then put in
  // front of it.
  auto c = tree.create(*a);
  auto d = tree.create(*a, 0);  // before c
  ASSERT_TRUE(c.ok() && d.ok());
  EXPECT_EQ(tree.children(*a), (std::vector<TreeID>{*d, *c}));
  ASSERT_TRUE(tree.meta(*c)->insert("name", KesuValue::string("c")).ok());
  ASSERT_TRUE(tree.move(*b, *a, 1).ok());  // a: d b c
  EXPECT_EQ(tree.children(*a), (std::vector<TreeID>{*d, *b, *c}));
  // The two optional layers keep a root, which has no parent, distinct from there being no answer
  // at all.
  EXPECT_EQ(tree.parent(*b), std::optional<std::optional<TreeID>>(*a));
  // Refused: under itself or a descendant, a missing parent, an index past
  // the siblings, a deleted node.
  EXPECT_EQ(tree.move(*a, *c).error().kind(), KesuErrorKind::TreeError);
  EXPECT_EQ(tree.move(*a, *a).error().kind(), KesuErrorKind::TreeError);
  EXPECT_EQ(tree.create(TreeID{1, 1}).error().kind(), KesuErrorKind::TreeError);
  // The node a has three children here, d b c, so 4 lies beyond even the place after the last one.
  EXPECT_EQ(tree.create(*a, 4).error().kind(), KesuErrorKind::TreeError);
  // The moved node b is already under a and does not count among its own siblings. That leaves d
  // and c, so 2 is the last place and 3 is refused.
  EXPECT_EQ(tree.move(*b, *a, 3).error().kind(), KesuErrorKind::TreeError);
  // Gives d a child, so that the erase below has to remove a subtree and not just a leaf.
  ASSERT_TRUE(tree.create(*d).ok());
  ASSERT_TRUE(tree.erase(*d).ok());  // and its child
  EXPECT_FALSE(tree.contains(*d));
  // Erasing a deleted node is an error, not a silent no-op.
  EXPECT_EQ(tree.erase(*d).error().kind(), KesuErrorKind::TreeError);
  EXPECT_EQ(tree.meta(*d).error().kind(), KesuErrorKind::TreeError);
  EXPECT_EQ(tree.children(std::nullopt), (std::vector<TreeID>{*a}));
  EXPECT_EQ(tree.children(*a), (std::vector<TreeID>{*b, *c}));
  // Its value nests the nodes as an attached tree's does, metadata inline.
  auto value = tree.get_deep_value();
  ASSERT_TRUE(value.ok());
  ASSERT_EQ(value->as_list().size(), 1u);
  const KesuMap& top = value->as_list()[0].as_map();
  EXPECT_EQ(top.at("parent"), KesuValue());
  const KesuList& kids = top.at("children").as_list();
  ASSERT_EQ(kids.size(), 2u);
  // The index is the current position among the siblings: c was at 2 in d b c and moved to 1 when
  // d was erased.
  EXPECT_EQ(kids[1].as_map().at("index"), num(1));
  EXPECT_EQ(kids[1].as_map().at("meta"),
            KesuValue::map_from_pairs({{"name", KesuValue::string("c")}}));

  KesuDoc doc(DocOptions{PeerID(7)});
  auto list = doc.get_list("l");
  auto id = list.insert_detached(0, tree);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->container_type(), ContainerType(ContainerType::Kind::Tree));
  doc.commit();
  KesuDoc other(DocOptions{PeerID(8)});
  ASSERT_TRUE(other.import(*doc.export_updates()).ok());
  // The author and the importing replica must show the same shape. Nodes are found by position,
  // since the ids they had in the detached tree do not carry over.
  for (KesuDoc* replica : {&doc, &other}) {
    auto placed = replica->tree_of(*id);
    auto top = placed.children(std::nullopt);
    ASSERT_EQ(top.size(), 1u);
    auto kids = placed.children(top[0]);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_TRUE(placed.children(kids[0]).empty());
    // The first child is the former b, which never had metadata, so its map is there but empty.
    EXPECT_EQ(placed.meta(kids[0])->get("name"), std::nullopt);
    EXPECT_EQ(placed.meta(kids[1])->get("name"), KesuValue::string("c"));
    // The nodes are the document's own now.
    EXPECT_NE(kids[1].peer, UINT64_MAX);
  }
  EXPECT_EQ(doc.export_state_bytes(), other.export_state_bytes());
}

// Detached containers nest inside detached maps and lists, shared with
// their handlers, and go into a document with their content, every level
// and the text's marks included. A container placed inside itself, at any
// depth, is refused.
TEST(KesuDetachedNesting, NestedContainersAreAttachedWithTheirContent) {
  auto outer = MapHandler::new_detached();
  auto list = ListHandler::new_detached();
  auto text = TextHandler::new_detached();
  auto counter = CounterHandler::new_detached();
  ASSERT_TRUE(outer.insert("n", num(1)).ok());
  // The list is still empty when placed; everything it holds later arrives through its own
  // handler.
  ASSERT_TRUE(outer.insert_detached("l", list).ok());
  ASSERT_TRUE(list.insert(0, num(2)).ok());
  ASSERT_TRUE(list.insert_detached(0, text).ok());
  // Text went in before the 2, so the list holds two items and index 2 appends the counter: text,
  // 2, counter.
  ASSERT_TRUE(list.insert_detached(2, counter).ok());
  // Edits after the placement reach the nested value: it is shared.
  ASSERT_TRUE(text.insert(0, "hi").ok());
  ASSERT_TRUE(text.mark(0, 1, "bold", KesuValue(true)).ok());
  ASSERT_TRUE(counter.increment(1.5).ok());
  // The list has three items, so index 9 fails as a plain range error.
  EXPECT_EQ(list.insert_detached(9, text).error().kind(), KesuErrorKind::OutOfBound);
  // The map outer already holds this list, so accepting it would close a cycle two levels deep.
  // The next call tries the direct case.
  EXPECT_EQ(list.insert_detached(0, outer).error().kind(), KesuErrorKind::ArgErr);
  EXPECT_EQ(outer.insert_detached("o", outer).error().kind(), KesuErrorKind::ArgErr);

  // In a deep value the text becomes a plain string and the counter a number. The bold mark does
  // not show here, so it is checked separately through the rich text runs.
  const KesuValue want = KesuValue::map_from_pairs(
      {{"n", num(1)},
       {"l", KesuValue::list(KesuList{KesuValue::string("hi"), num(2), KesuValue(1.5)})}});
  EXPECT_EQ(*outer.get_deep_value(), want);
  auto l = outer.get_value_or_container("l");
  ASSERT_TRUE(l && l->is_handler());
  EXPECT_FALSE(l->handler()->is_attached());
  EXPECT_EQ(l->handler()->kind().kind(), ContainerType::Kind::List);
  ASSERT_TRUE(outer.get("l"));
  // A plain get() reports the child only as a container value, while get_value_or_container()
  // above hands out a usable handler.
  EXPECT_EQ(outer.get("l")->type(), ValueType::Container);

  KesuDoc doc(DocOptions{PeerID(1)});
  auto placed = doc.get_map("root").insert_detached("o", outer);
  ASSERT_TRUE(placed.ok());
  doc.commit();
  EXPECT_EQ(*doc.map_of(*placed).get_deep_value(), want);
  auto placed_list = doc.map_of(*placed).get_value_or_container("l");
  ASSERT_TRUE(placed_list && placed_list->is_handler() && placed_list->handler()->is_attached());
  // Walks down level by level using the ids the document gave the nested containers.
  auto placed_text = doc.list_of(placed_list->handler()->id()).get(0);
  ASSERT_TRUE(placed_text && placed_text->type() == ValueType::Container);
  auto runs = doc.text_of(placed_text->as_container()).get_richtext();
  // Only the range 0 to 1 of "hi" was marked, so the text splits into a bold "h" and an unstyled
  // "i".
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].attributes.at("bold"), KesuValue(true));
  // A detached container inside a detached tree node's map comes along too.
  auto tree = TreeHandler::new_detached();
  auto node = tree.create(std::nullopt);
  ASSERT_TRUE(node.ok());
  auto node_meta = tree.meta(*node);
  ASSERT_TRUE(node_meta.ok());
  auto inner_counter = CounterHandler::new_detached();
  ASSERT_TRUE(inner_counter.increment(2).ok());
  // The meta handler shares the node's map, so a counter inserted through it becomes part of the
  // tree placed next.
  ASSERT_TRUE(node_meta->insert_detached("c", inner_counter).ok());
  auto placed_tree = doc.get_list("trees").insert_detached(0, tree);
  ASSERT_TRUE(placed_tree.ok());
  auto placed_nodes = doc.tree_of(*placed_tree).children(std::nullopt);
  ASSERT_EQ(placed_nodes.size(), 1u);
  auto placed_meta = doc.tree_of(*placed_tree).meta(placed_nodes[0]);
  ASSERT_TRUE(placed_meta.ok());
  auto c = placed_meta->get("c");
  ASSERT_TRUE(c && c->type() == ValueType::Container);
  EXPECT_EQ(doc.counter_of(c->as_container()).value(), 2.0);
  // A replica built from the history reads the same.
  KesuDoc copy(DocOptions{PeerID(2)});
  ASSERT_TRUE(copy.import(*doc.export_updates()).ok());
  EXPECT_EQ(copy.get_deep_value(), doc.get_deep_value());
}

TEST(KesuHandlerForms, MapEntriesReadAsValuesOrContainers) {
  KesuDoc doc(DocOptions{PeerID(1)});
  auto m = doc.get_map("m");
  ASSERT_TRUE(m.insert("n", num(3)).ok());
  auto child = m.insert_container("t", ContainerType::Kind::Text);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(doc.text_of(*child).insert(0, "hi").ok());

  // The lookup has three outcomes, each tried here: a plain value, a handler for a child
  // container, or nothing for an absent key.
  auto n = m.get_value_or_container("n");
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->is_handler());
  EXPECT_EQ(*n->value(), num(3));
  auto t = m.get_value_or_container("t");
  ASSERT_TRUE(t.has_value() && t->is_handler());
  EXPECT_TRUE(t->handler()->is_attached());
  // The handler refers to the same container that insert_container created, so it also sees the
  // text typed through doc.text_of.
  EXPECT_EQ(t->handler()->id(), *child);
  EXPECT_EQ(*t->handler()->get_deep_value(), KesuValue::string("hi"));
  EXPECT_FALSE(m.get_value_or_container("missing").has_value());

  auto detached = MapHandler::new_detached();
  ASSERT_TRUE(detached.insert("k", KesuValue::string("v")).ok());
  auto v = detached.get_value_or_container("k");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->to_value(), KesuValue::string("v"));
  EXPECT_FALSE(detached.get_value_or_container("x").has_value());
}

TEST(KesuHandlerForms, HandlersPrintTheirKindAndContainer) {
  KesuDoc doc(DocOptions{PeerID(1)});
  // A container of a kind this code does not know still gets a handler; its printed form leaves
  // out the id.
  const ContainerID unknown = ContainerID::normal(2, 3, ContainerType::unknown(9));
  struct Case {
    std::string printed;
    std::string want;
  };
  // Attached handlers print their container id, and most detached ones just say so. Text has its
  // own wording for both, and a detached movable list prints a placeholder id whose peer is
  // UINT64_MAX, the peer value that the tree test requires placed nodes not to have.
  const Case cases[] = {
      {doc.get_map("m").debug(), "MapHandler cid:root-m:Map"},
      {doc.get_list("l").debug(), "ListHandler cid:root-l:List"},
      {doc.get_movable_list("v").debug(), "MovableListHandler cid:root-v:MovableList"},
      {doc.get_tree("r").debug(), "TreeHandler cid:root-r:Tree"},
      {doc.get_counter("c").debug(), "CounterHandler cid:root-c:Counter"},
      {doc.get_text("t").debug(), "TextHandler(cid:root-t:Text)"},
      {Handler::new_attached(unknown, doc).debug(), "UnknownHandler"},
      {MapHandler::new_detached().debug(), "MapHandler Detached"},
      {ListHandler::new_detached().debug(), "ListHandler Detached"},
      {TreeHandler::new_detached().debug(), "TreeHandler Detached"},
      {CounterHandler::new_detached().debug(), "CounterHandler Detached"},
      {TextHandler::new_detached().debug(), "TextHandler(Unattached)"},
      {MovableListHandler::new_detached().debug(),
       "MovableListHandler cid:0@18446744073709551615:MovableList"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.printed, c.want);
}

}  // namespace doc_detached_handlers_test
}  // namespace kesu
