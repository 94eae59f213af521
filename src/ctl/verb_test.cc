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
}

}  // namespace
}  // namespace vorrel::ctl
