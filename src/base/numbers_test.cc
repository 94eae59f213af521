#include "base/numbers.h"

#include <gtest/gtest.h>

namespace vorrel {
namespace {

TEST(ParseInt, AutomaticBase) {
  struct Row {
    const char* in;
    int64_t want;
  } rows[] = {
      {"1337", 1337}, {"0x1F90", 8080}, {"0X1f90", 8080}, {"010", 8}, {"0o17", 15},
      {"0b101", 5}, {"-42", -42}, {"+7", 7}, {"1_000", 1000}, {"0x_1F", 31}, {"0", 0},
      {"-0", 0}, {"0_7", 7}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto r = ParseInt(row.in);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, row.want);
  }
}

TEST(ParseInt, Rejects) {
  for (const char* in : {"", "abc", "eighty", " 1", "1 ", "1__0", "_1", "1_", "0x", "08",
                         "0b2", "--1", "+", "1e3", "0x_", "0o", "0O", "-0o", "0b", "0o_"}) {
    SCOPED_TRACE(in);
    auto r = ParseInt(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("parsing \"") + in + "\": invalid syntax");
  }
  auto r = ParseInt("9223372036854775808");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "parsing \"9223372036854775808\": value out of range");
}

TEST(ParseBool, SixWordsEachWay) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true);
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false);
  for (const char* x : {"yes", "tRUE", "", " true"}) EXPECT_EQ(ParseBool(x), std::nullopt);
}

}  // namespace
}  // namespace vorrel
