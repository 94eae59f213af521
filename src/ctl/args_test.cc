#include "ctl/args.h"

#include <gtest/gtest.h>

namespace vorrel::ctl {
namespace {

Args makeArgs() {
  Args a;
  a.Add({"host", 'H', "HOST", "target"});
  a.Add({"parallel", 'p', "N", "parallel"});
  a.Add({"json", 0, "", "json"});
  a.Add({"fold", 'b', "", "fold"});
  return a;
}

TEST(Args, RepeatedFlagsKeepEveryValueInOrder) {
  Args a = makeArgs();
  ASSERT_TRUE(a.Parse({"-H", "a", "--host", "b", "--host=c", "-Hd"}, false).ok());
  EXPECT_EQ(a.Values("host"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(a.Value("host"), "d");
}

TEST(Args, StopsAtFirstPositionalWhenAsked) {
  Args a = makeArgs();
  ASSERT_TRUE(a.Parse({"-H", "x", "ls", "-l", "--json", "-p", "3"}, true).ok());
  EXPECT_EQ(a.positional(), (std::vector<std::string>{"ls", "-l", "--json", "-p", "3"}));
  EXPECT_FALSE(a.Has("json"));
  EXPECT_FALSE(a.Has("parallel"));
}

TEST(Args, MixesFlagsAndPositionalsOtherwise) {
  Args a = makeArgs();
  ASSERT_TRUE(a.Parse({"status", "-bp8", "nginx", "--json"}, false).ok());
  EXPECT_EQ(a.positional(), (std::vector<std::string>{"status", "nginx"}));
  EXPECT_TRUE(a.Switch("fold"));
  EXPECT_TRUE(a.Switch("json"));
  EXPECT_EQ(a.Value("parallel"), "8");
}

TEST(Args, DoubleDashEndsFlags) {
  Args a = makeArgs();
  ASSERT_TRUE(a.Parse({"--json", "--", "-H", "--json"}, false).ok());
  EXPECT_EQ(a.positional(), (std::vector<std::string>{"-H", "--json"}));
  EXPECT_FALSE(a.Has("host"));
}

TEST(Args, SwitchReadsExplicitValues) {
  Args a = makeArgs();
  ASSERT_TRUE(a.Parse({"--json=false"}, false).ok());
  EXPECT_TRUE(a.Has("json"));
  EXPECT_FALSE(a.Switch("json"));
}

TEST(Args, ReportsBadFlags) {
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  const Row rows[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-bx"}, "unknown shorthand flag: 'x' in -bx"},
      {{"--host"}, "flag needs an argument: --host"},
      {{"-H"}, "flag needs an argument: 'H' in -H"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    Args a = makeArgs();
    Status st = a.Parse(row.args, false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), row.error);
  }
}

}  // namespace
}  // namespace vorrel::ctl
