#include "ctl/verb.h"

#include <gtest/gtest.h>

namespace vorrel::ctl {
namespace {

TEST(VorrelPath, NamesTheMethodsOfTheVorrelService) {
  EXPECT_EQ(VorrelPath("RunCommand"), "/vorrel.Vorrel/RunCommand");
  EXPECT_EQ(VorrelPath("CPUusage"), "/vorrel.Vorrel/CPUusage");
  EXPECT_EQ(VorrelPath("ServiceStatus"), "/vorrel.Vorrel/ServiceStatus");
  // Only whole method names match.
  EXPECT_EQ(VorrelPath("Command"), "");
  EXPECT_EQ(VorrelPath("Nope"), "");
  EXPECT_EQ(AgentPath("PutFile"), "/vorrel.Agent/PutFile");
  EXPECT_EQ(AgentPath("GetFile"), "/vorrel.Agent/GetFile");
  EXPECT_EQ(AgentPath("RunCommand"), "");
}

TEST(FormatBytes, PicksTheLargestUnitBelowTheCount) {
  const struct {
    uint64_t bytes;
    const char* text;
  } kRows[] = {
      {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KiB"},
      {3355443, "3.2 MiB"}, {uint64_t{1} << 30, "1.0 GiB"}, {uint64_t{5} << 40, "5.0 TiB"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(FormatBytes(row.bytes), row.text);
  }
}

}  // namespace
}  // namespace vorrel::ctl
