#include "ctl/output.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vorrel::ctl {
namespace {

TEST(CompactNames, FoldsRunsOfNumberedNames) {
  struct Row {
    std::vector<std::string> names;
    std::string compact;
  };
  const Row rows[] = {
      {{"web01", "web02", "web03", "web04", "web05"}, "web[01-05]"},
      {{"web03", "web01", "web02"}, "web[01-03]"},
      {{"db1", "db2", "db3", "db7"}, "db[1-3,7]"},
      {{"web01.example.net", "web02.example.net"}, "web[01-02].example.net"},
      {{"web1", "db1", "web2"}, "web[1-2], db1"},
      {{"alpha", "web1"}, "alpha, web1"},
      {{"web9", "web10"}, "web[9-10]"},
      {{"web09", "web10"}, "web09, web10"},
      {{"127.0.0.1:40001", "127.0.0.1:40002", "127.0.0.1:40004"}, "127.0.0.1:[40001-40002,40004]"},
      {{"solo"}, "solo"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.compact);
    EXPECT_EQ(CompactNames(row.names), row.compact);
  }
}

TEST(ParseThreshold, CountsAndPercentages) {
  auto t = ParseThreshold("10%");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Of(200), 20);
  EXPECT_EQ(t->Of(5), 1);  // rounds up
  auto n = ParseThreshold("3");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Of(200), 3);
  for (const char* bad : {"", "%", "-1", "101%", "x", "+3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseThreshold(bad).has_value());
  }
}

TEST(SummaryLine, ListsOnlyClassesThatOccur) {
  FanoutCounts c;
  c.total = 100;
  c.by_class[static_cast<int>(HostClass::kOk)] = 97;
  c.by_class[static_cast<int>(HostClass::kFailed)] = 2;
  c.by_class[static_cast<int>(HostClass::kUnreachable)] = 1;
  EXPECT_EQ(SummaryLine(c, std::chrono::milliseconds(1400)),
            "100 hosts: 97 ok, 2 failed, 1 unreachable in 1.4 s");
}

TEST(SummaryLine, ChangeCountsFollowTheOkCount) {
  FanoutCounts c;
  c.total = 51;
  c.by_class[static_cast<int>(HostClass::kOk)] = 50;
  c.by_class[static_cast<int>(HostClass::kError)] = 1;
  const ChangeCounts changes{3, 47};
  EXPECT_EQ(SummaryLine(c, std::chrono::milliseconds(400), &changes),
            "51 hosts: 50 ok (3 changed, 47 unchanged), 1 error in 0.4 s");
}

TEST(Printer, FoldsHostsWithTheSameAnswer) {
  std::vector<Target> targets;
  for (int i = 1; i <= 4; ++i) targets.push_back({"web0" + std::to_string(i), "h", 1337});
  std::ostringstream out, err;
  OutputOptions options;
  options.mode = OutputMode::kFold;
  Printer p(out, err, options, targets);
  for (int i = 0; i < 4; ++i) {
    HostResult r;
    r.target = targets[i];
    r.cls = i == 2 ? HostClass::kFailed : HostClass::kOk;
    r.output = i == 2 ? "" : "same";
    r.error = i == 2 ? "exit status 1" : "";
    p.Host(r);
  }
  FanoutCounts c;
  c.total = 4;
  p.Finish(c, std::chrono::milliseconds(10), false, 0);
  EXPECT_EQ(out.str(),
            "=== web[01-02,04] (3 hosts) [ok]\nsame\n"
            "=== web03 [failed] 0 ms\nexit status 1\n");
}

TEST(Printer, LabelsAddThePortWhereNamesRepeat) {
  std::vector<Target> targets = {{"a", "10.0.0.1", 1}, {"a", "10.0.0.1", 2}, {"b", "10.0.0.2", 1}};
  std::ostringstream out, err;
  Printer p(out, err, OutputOptions{}, targets);
  EXPECT_EQ(p.Label(targets[0]), "a:1");
  EXPECT_EQ(p.Label(targets[1]), "a:2");
  EXPECT_EQ(p.Label(targets[2]), "b");
}

}  // namespace
}  // namespace vorrel::ctl
