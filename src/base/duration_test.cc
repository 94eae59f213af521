#include "base/duration.h"

#include <gtest/gtest.h>

namespace vorrel {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(Duration, EachFormReadsAsItsReaderExpects) {
  EXPECT_EQ(FormatDuration(milliseconds(500)), "500 ms");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5 s");
  EXPECT_EQ(FormatDuration(milliseconds(120000)), "2 m");
  EXPECT_EQ(FormatDuration(milliseconds(3600000)), "1 h");
  EXPECT_EQ(FormatSeconds(milliseconds(1400)), "1.4 s");
  EXPECT_EQ(FormatElapsed(milliseconds(850)), "850 ms");
  EXPECT_EQ(FormatElapsed(milliseconds(1234)), "1.23 s");
  EXPECT_EQ(FormatMillis(microseconds(3250)), "3.25 ms");
  EXPECT_EQ(FormatMillis(milliseconds(42)), "42 ms");
  EXPECT_EQ(FormatBudget(milliseconds(5000) - microseconds(300)), "5 s");
  EXPECT_EQ(FormatBudget(milliseconds(1500)), "1500 ms");
  EXPECT_EQ(FormatBudget(milliseconds(500)), "500 ms");
  EXPECT_EQ(FormatCoreutilsDuration(milliseconds(5000)), "5s");
  EXPECT_EQ(FormatCoreutilsDuration(milliseconds(1500)), "1.500s");
}

}  // namespace
}  // namespace vorrel
