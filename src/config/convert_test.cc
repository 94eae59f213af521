#include "config/convert.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vorrel::config {
namespace {

TEST(FormatFloat, ShortestFormWithoutExponent) {
  struct Row {
    double value;
    const char* text;
  } rows[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {8080.0, "8080"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},  // 17 digits only where 17 are needed
      {123456.789, "123456.789"},
      {1e21, "1000000000000000000000"},  // where printf's %g and to_chars switch to e+21
      {1e22, "10000000000000000000000"},
      {1e-7, "0.0000001"},
      {1.25e-5, "0.0000125"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is not a double
      {123e18, "123000000000000000000"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatFloat(row.value), row.text);
  }
}

TEST(FormatFloat, ExtremesReadBackExactly) {
  const double values[] = {
      std::numeric_limits<double>::max(),        std::numeric_limits<double>::min(),
      std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
      2.2250738585072009e-308,                   1.7976931348623157e308 / 3,
      0.000123456789012345678,                   4.35e-100,
  };
  for (double d : values) {
    std::string text = FormatFloat(d);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d);
  }
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::max()).size(), 309u);
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::denorm_min()),
            "0." + std::string(323, '0') + "5");
}

TEST(Getters, ConvertEveryKindOfValue) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    const char* name;
    std::optional<Value> value;
    std::string text;
    bool boolean;
    int64_t integer;
  } rows[] = {
      {"no value", std::nullopt, "", false, 0},
      {"text decimal", Value("8080"), "8080", false, 8080},
      {"text hex", Value("0x1F90"), "0x1F90", false, 8080},
      {"text lone zero is octal", Value("010"), "010", false, 8},
      {"text binary with underscore", Value("0b1_0"), "0b1_0", false, 2},
      {"text signed", Value("-12"), "-12", false, -12},
      {"text with a space", Value(" 8080"), " 8080", false, 0},
      {"text word", Value("eighty"), "eighty", false, 0},
      {"text out of range", Value("9223372036854775808"), "9223372036854775808", false, 0},
      {"text T", Value("T"), "T", true, 0},
      {"text 1", Value("1"), "1", true, 1},
      {"text yes", Value("yes"), "yes", false, 0},
      {"text tRUE", Value("tRUE"), "tRUE", false, 0},
      {"text False", Value("False"), "False", false, 0},
      {"empty text", Value(""), "", false, 0},
      {"true", Value(true), "true", true, 1},
      {"false", Value(false), "false", false, 0},
      {"TOML integer 1", Value(Integer{1, false}), "1", false, 1},
      {"YAML integer 1", Value(Integer{1, true}), "1", true, 1},
      {"YAML integer -3", Value(Integer{-3, true}), "-3", true, -3},
      {"YAML integer 0", Value(Integer{0, true}), "0", false, 0},
      {"integer minimum", Value(Integer{kMin, true}), "-9223372036854775808", true, kMin},
      {"float", Value(1.9), "1.9", false, 1},
      {"negative float truncates toward zero", Value(-1.9), "-1.9", false, -1},
      {"float one", Value(1.0), "1", false, 1},
      {"float huge saturates", Value(1e300), "1" + std::string(300, '0'), false, kMax},
      {"float very negative saturates", Value(-1e19), "-10000000000000000000", false, kMin},
      {"NaN", Value(kNan), "nan", false, 0},
      {"date-time", Value(DateTime{"1979-05-27T07:32:00Z"}), "1979-05-27T07:32:00Z", false, 0},
      {"list", Value(List{Value("1")}), "", false, 0},
      {"table", Value(Table{{"a", Value("1")}}), "", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ValueToString(row.value), row.text);
    EXPECT_EQ(ValueToBool(row.value), row.boolean);
    EXPECT_EQ(ValueToInt(row.value), row.integer);
  }
}

TEST(PutLowercased, LaterEntryWinsAndTablesMerge) {
  Table t;
  PutLowercased(t, "PORT", Value("1"));
  PutLowercased(t, "Port", Value("2"));
  PutLowercased(t, "TLS", Value(Table{{"ca", Value("a")}, {"key", Value("k")}}));
  PutLowercased(t, "tls", Value(Table{{"cert", Value("c")}, {"ca", Value("b")}}));
  PutLowercased(t, "Logging", Value(Table{{"json", Value(true)}}));
  PutLowercased(t, "LOGGING", Value("off"));  // a plain value replaces a table
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(ValueToString(t["port"]), "2");
  const Table* tls = t["tls"].table();
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(ValueToString(tls->at("ca")), "b");
  EXPECT_EQ(ValueToString(tls->at("cert")), "c");
  EXPECT_EQ(ValueToString(tls->at("key")), "k");
  EXPECT_EQ(ValueToString(t["logging"]), "off");
  EXPECT_EQ(AsciiLower("TLS.CA-\xC3\x84"), "tls.ca-\xC3\x84");  // only ASCII letters fold
}

}  // namespace
}  // namespace vorrel::config
