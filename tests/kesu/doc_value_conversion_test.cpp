// Conversions between values and handlers: attached handlers made from ids,
// the placeholder id of detached handlers, container values turned into
// handlers and back, and the map form of a tree node.
#include <gtest/gtest.h>

#include "kesu/doc/kesu_doc.h"
#include "kesu/state/tree_state.h"

namespace kesu::testing {
namespace doc_value_conversion_test {

TEST(HandlerConversion, AttachedHandlersShareTheIndexOfTheirId) {
  KesuDoc doc(DocOptions{.peer = 3});
  // This id names a container created by an operation, and it gets content so that the last check
  // has something to read.
  const ContainerID child = *doc.get_map("m").insert_container("c", ContainerType::Kind::List);
  ASSERT_TRUE(doc.list_of(child).insert(0, KesuValue(5)).ok());
  // One id belongs to a container that already exists, the other is a root that nothing in this
  // test has opened before, so an index must be available in both cases.
  for (const ContainerID& id : {child, ContainerID::root("fresh", ContainerType::Kind::Text)}) {
    Handler a = Handler::new_attached(id, doc);
    Handler b = Handler::new_attached(id, doc);
    EXPECT_TRUE(a.is_attached());
    EXPECT_EQ(a.id(), id);
    EXPECT_EQ(a.kind(), id.container_type());
    EXPECT_EQ(a.idx(), b.idx()) << id.to_string();
    // The list child also goes through text_of here. Only the index is compared, so it has to
    // depend on the id and not on the type of handler asked for.
    EXPECT_EQ(a.idx(), doc.text_of(id).idx()) << "the document's own handlers agree";
  }
  // The 5 was written through list_of, so a handler built from the bare id must read the
  // document's state and not start out empty.
  EXPECT_EQ(*Handler::new_attached(child, doc).get_deep_value(), KesuValue::list({KesuValue(5)}));
}

TEST(HandlerConversion, DetachedHandlersHaveThePlaceholderId) {
  struct Case {
    Handler h;
    ContainerType::Kind kind;
  };
  const Case cases[] = {{TextHandler::new_detached(), ContainerType::Kind::Text},
                        {MapHandler::new_detached(), ContainerType::Kind::Map},
                        {ListHandler::new_detached(), ContainerType::Kind::List},
                        {CounterHandler::new_detached(), ContainerType::Kind::Counter}};
  for (const auto& c : cases) {
    EXPECT_FALSE(c.h.is_attached());
    // Peer UINT64_MAX with counter 0 is the same for every case and only the kind varies, so two
    // detached handlers of one kind cannot be told apart by id.
    EXPECT_EQ(c.h.id(), ContainerID::normal(UINT64_MAX, 0, c.kind));
    EXPECT_EQ(c.h.kind(), ContainerType(c.kind));
  }
}

TEST(HandlerConversion, ValuesAndHandlersRoundTrip) {
  KesuDoc doc(DocOptions{.peer = 4});
  MapHandler m = doc.get_map("m");
  const ContainerID text = *m.insert_container("t", ContainerType::Kind::Text);
  ASSERT_TRUE(doc.text_of(text).insert(0, "hey").ok());
  ASSERT_TRUE(m.insert("n", KesuValue(7)).ok());

  // The map stores the child as a container id value; the document is passed so that this id can
  // become a handler that reads its content.
  ValueOrHandler h = ValueOrHandler::from_value(*m.get("t"), doc);
  ASSERT_TRUE(h.is_handler());
  // Exactly one of value() and handler() is non-null; the loop below checks the opposite case.
  EXPECT_EQ(h.value(), nullptr);
  EXPECT_EQ(h.handler()->id(), text);
  EXPECT_EQ(*h.handler()->get_deep_value(), KesuValue::string("hey"));
  // Converting back yields the container id, not the deep value "hey".
  EXPECT_EQ(h.to_value(), KesuValue(text));

  for (const KesuValue& plain :
       {KesuValue(7), KesuValue(), KesuValue::string("x"), KesuValue::list({KesuValue(text)})}) {
    ValueOrHandler v = ValueOrHandler::from_value(plain, doc);
    EXPECT_FALSE(v.is_handler());
    EXPECT_EQ(v.handler(), nullptr);
    EXPECT_EQ(v.to_value(), plain);  // a container inside a list stays a value
  }
}

// A missing key gives a marker string instead of null, because null is a legitimate value here: a
// top-level node has a null "parent".
KesuValue field(const KesuValue& map, const char* key) {
  auto it = map.as_map().find(key);
  return it == map.as_map().end() ? KesuValue::string("<absent>") : it->second;
}

TEST(TreeNodeValue, KeysParentsAndChildren) {
  // The braces hold peer, then counter, while the string form puts the counter first: {2, 5} is
  // written "5@2".
  const TreeID top{1, 0}, kid{1, 1}, leaf{2, 5};
  TreeNode n{top, TreeParentId::root(), 2, Bytes{0x80}, {}};
  n.children.push_back({kid, TreeParentId::of(top), 0, Bytes{0x40, 0x01}, {}});
  n.children[0].children.push_back({leaf, TreeParentId::of(kid), 0, Bytes{0x80}, {}});
  n.children.push_back({TreeID{1, 2}, TreeParentId::of(top), 1, Bytes{0x90}, {}});
  KesuValue v = n.to_value();
  // The six keys are the ones read below, so an additional key in the map would fail here.
  EXPECT_EQ(v.as_map().size(), 6u);
  EXPECT_EQ(field(v, "id"), KesuValue::string("0@1"));
  EXPECT_EQ(field(v, "parent"), KesuValue());  // the top level
  EXPECT_EQ(field(v, "meta"), KesuValue(ContainerID::tree_meta(top)));
  EXPECT_EQ(field(v, "index"), KesuValue(int64_t(2)));
  EXPECT_EQ(field(v, "fractional_index"), KesuValue::string("80"));
  const KesuList& kids = field(v, "children").as_list();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(field(kids[0], "parent"), KesuValue::string("0@1"));
  // Each byte becomes two hex digits, so 0x40, 0x01 gives "4001" with the zero of the second byte
  // kept.
  EXPECT_EQ(field(kids[0], "fractional_index"), KesuValue::string("4001"));
  EXPECT_EQ(field(kids[1], "id"), KesuValue::string("2@1"));
  const KesuList& grand = field(kids[0], "children").as_list();
  ASSERT_EQ(grand.size(), 1u);
  EXPECT_EQ(field(grand[0], "id"), KesuValue::string("5@2"));
  EXPECT_EQ(field(grand[0], "children"), KesuValue::list({}));  // a leaf

  // A deleted parent is written as an id with counter INT32_MAX and peer UINT64_MAX, which keeps
  // it distinct from the null of a top-level node.
  TreeNode gone{kid, TreeParentId::deleted(), 0, Bytes{0x80}, {}};
  EXPECT_EQ(field(gone.to_value(), "parent"), KesuValue::string("2147483647@18446744073709551615"));
}

// The tree state's value is the node maps of its top-level nodes.
TEST(TreeNodeValue, AgreesWithTheTreeStateValue) {
  SharedArena arena;
  TreeState s(arena.register_container(ContainerID::root("t", ContainerType::Kind::Tree)));
  struct Place {
    TreeID node;
    TreeParentId parent;
    Bytes pos;
  };
  const TreeID a{1, 0}, b{1, 1}, c{1, 2}, d{1, 3};
  // In both sibling pairs the node moved first has the larger position, so a value listed in order
  // of creation would fail: b (0x40) sorts before a (0x80), and d (0x70) before c (0x80).
  const Place places[] = {{a, TreeParentId::root(), {0x80}},
                          {b, TreeParentId::root(), {0x40}},
                          {c, TreeParentId::of(a), {0x80}},
                          {d, TreeParentId::of(a), {0x70}}};
  Lamport lamport = 0;
  for (const auto& p : places) {
    // Lamport and counter advance together from 0, so each move's counter equals that of the node
    // it places, and a exists before c and d go under it.
    ASSERT_TRUE(s.mov(p.node, p.parent, IdFull{1, lamport, Counter(lamport)}, p.pos, true).ok());
    ++lamport;
  }
  // The indices are worked out by hand from the positions: a is 1 because b precedes it. Children
  // are pushed in sorted order, d then c, since to_value keeps the order of the vector.
  TreeNode na{a, TreeParentId::root(), 1, {0x80}, {}};
  na.children.push_back({d, TreeParentId::of(a), 0, {0x70}, {}});
  na.children.push_back({c, TreeParentId::of(a), 1, {0x80}, {}});
  TreeNode nb{b, TreeParentId::root(), 0, {0x40}, {}};
  EXPECT_EQ(s.get_value(), KesuValue::list({nb.to_value(), na.to_value()}));
}

}  // namespace doc_value_conversion_test
}  // namespace kesu::testing
