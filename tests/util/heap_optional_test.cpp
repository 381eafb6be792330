#include "util/heap_optional.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brenvik {
namespace heap_optional_test {

using Box = HeapOptional<std::vector<std::string>>;
using Opt = std::optional<std::vector<std::string>>;

const std::vector<std::string> kValue{"a", std::string(100, 'b')};

// Copies are deep, moves leave the source absent, and every assignment
// from a value, an absent value or a std::optional lands the same state.
TEST(HeapOptional, CopiesMovesAndAssignmentsKeepValueSemantics) {
  Box a = kValue;
  Box b = a;
  ASSERT_TRUE(b.has_value());
  b->push_back("c");
  EXPECT_EQ(*a, kValue) << "a copy shares its value with the original";
  EXPECT_NE(a, b);

  Box c = std::move(b);
  EXPECT_FALSE(b.has_value());  // the moved-from state is defined: absent
  EXPECT_EQ(c->size(), 3u);

  c = a;  // over a held value
  EXPECT_EQ(c, a);
  c = std::nullopt;
  EXPECT_FALSE(c);
  c = a;  // into an absent one
  EXPECT_EQ(*c, kValue);
  const Box& alias = c;
  c = alias;  // self-assignment keeps the value
  EXPECT_EQ(*c, kValue);

  struct Case {
    const char* name;
    Opt from;
  };
  for (const Case& k :
       {Case{"absent", std::nullopt}, Case{"empty", Opt{std::vector<std::string>{}}},
        Case{"held", Opt{kValue}}}) {
    SCOPED_TRACE(k.name);
    Box fresh = k.from;
    Box over = std::vector<std::string>{"old"};
    over = k.from;
    Box moved_over = std::vector<std::string>{"old"};
    Opt source = k.from;
    moved_over = std::move(source);
    for (const Box* x : {&fresh, &over, &moved_over}) {
      EXPECT_EQ(x->has_value(), k.from.has_value());
      Opt back = *x;
      EXPECT_EQ(back, k.from);
    }
  }
}

TEST(HeapOptional, EqualityAndAccess) {
  EXPECT_EQ(Box{}, Box{});
  EXPECT_NE(Box{}, Box{std::vector<std::string>{}}) << "absent differs from an empty value";
  EXPECT_EQ(Box{kValue}, Box{kValue});
  EXPECT_NE(Box{kValue}, Box{std::vector<std::string>{"a"}});

  Box b;
  EXPECT_THROW((void)b.value(), std::bad_optional_access);
  b.emplace(2, "x");
  EXPECT_EQ(b.value(), (std::vector<std::string>{"x", "x"}));
  b.reset();
  EXPECT_FALSE(b.has_value());
}

}  // namespace heap_optional_test
}  // namespace brenvik
