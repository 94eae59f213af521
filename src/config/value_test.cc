#include "config/value.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vorrel::config {
namespace {

// A chain of `depth` containers, tables and lists in turn, with a text at the bottom.
Value deepChain(int depth) {
  Value v("bottom");
  for (int i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      Table t;
      t.emplace("k", std::move(v));
      t.emplace("leaf", Value(true));
      v = Value(std::move(t));
    } else {
      List l;
      l.push_back(Value(Integer{1}));
      l.push_back(std::move(v));
      v = Value(std::move(l));
    }
  }
  return v;
}

// Far deeper than any reader lets a file go: tearing it down recursively would overflow the
// stack.
TEST(Value, DestroysAVeryDeepTreeWithoutRecursion) {
  { Value v = deepChain(1'000'000); }
  {
    Value v = deepChain(1'000'000);
    v = Value("replaced");
    EXPECT_EQ(std::get<std::string>(v.v), "replaced");
  }
}

TEST(Value, CopiesAndMovesKeepTheWholeTree) {
  Value original = deepChain(5);
  Value copy = original;
  Value moved = std::move(original);
  for (const Value* v : {&copy, &moved}) {
    const Value* at = v;
    for (int i = 4; i >= 0; --i) {
      if (i % 2 == 0) {
        ASSERT_NE(at->table(), nullptr);
        EXPECT_EQ(std::get<bool>(at->table()->at("leaf").v), true);
        at = &at->table()->at("k");
      } else {
        const List& l = std::get<List>(at->v);
        ASSERT_EQ(l.size(), 2u);
        at = &l[1];
      }
    }
    EXPECT_EQ(std::get<std::string>(at->v), "bottom");
  }
}

}  // namespace
}  // namespace vorrel::config
