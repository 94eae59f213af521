#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/readers.h"
#include "config/tree_for_test.h"

namespace vorrel::config {
namespace {

struct Row {
  const char* name;
  std::string text;
  std::vector<std::string_view> path;
  std::string expected;
};

TEST(ParseToml, DecodesValues) {
  const Row rows[] = {
      {"integer reads false as boolean", "[tls]\ninsecure = 1\n", {"tls", "insecure"}, "int 1"},
      {"hex integer", "port = 0x1F90", {"port"}, "int 8080"},
      {"integer with underscores", "port = 8_080", {"port"}, "int 8080"},
      {"boolean", "[logging]\njson = true", {"logging", "json"}, "bool true"},
      {"float", "f = 1.5", {"f"}, "float 1.5"},
      {"float with exponent", "f = 1e21", {"f"}, "float 1000000000000000000000"},
      {"float infinity", "f = -inf", {"f"}, "float -inf"},
      {"basic string escapes", "s = \"a\\tb\\u00E9\"", {"s"}, "text a\tb\xC3\xA9"},
      {"literal string keeps backslashes", "s = 'C:\\dir'", {"s"}, "text C:\\dir"},
      {"multi-line string trims the first newline", "s = \"\"\"\nx\ny\"\"\"", {"s"},
       "text x\ny"},
      {"offset date-time", "d = 1979-05-27T07:32:00Z", {"d"}, "date 1979-05-27T07:32:00Z"},
      {"fraction and negative offset", "d = 1979-05-27T00:32:00.999999-07:00", {"d"},
       "date 1979-05-27T00:32:00.999999-07:00"},
      {"space instead of T", "d = 1979-05-27 07:32:00+05:30", {"d"},
       "date 1979-05-27T07:32:00+05:30"},
      {"local date-time", "d = 1979-05-27T07:32:00", {"d"}, "date 1979-05-27T07:32:00"},
      {"local date", "d = 1979-05-27", {"d"}, "date 1979-05-27"},
      {"local time", "d = 07:32:00.5", {"d"}, "date 07:32:00.5"},
      {"array", "a = [1, \"two\", [3]]", {"a"}, "list 3"},
      {"keys are lowercased", "PORT = 9000", {"port"}, "int 9000"},
      {"table names are lowercased", "[TLS]\nCA = \"x\"", {"tls", "ca"}, "text x"},
      {"quoted dotted key is one name", "\"tls.ca\" = \"x\"", {"tls.ca"}, "text x"},
      {"quoted dotted key makes no table", "\"tls.ca\" = \"x\"", {"tls"}, "absent"},
      {"dotted key makes tables", "tls.ca = \"x\"", {"tls", "ca"}, "text x"},
      {"inline table", "tls = { CA = \"x\" }", {"tls", "ca"}, "text x"},
      {"plain value where a table could be", "tls = \"off\"", {"tls"}, "text off"},
      {"later case variant wins", "Port = 1\nPORT = 2", {"port"}, "int 2"},
      // Byte order would put "PORT" first; file order decides.
      {"later case variant wins in file order", "PORT = 1\nPort = 2", {"port"}, "int 2"},
      {"case-variant tables merge", "[TLS]\nca = \"a\"\n[tls]\ncert = \"b\"", {"tls", "ca"},
       "text a"},
      {"case-variant tables merge, second", "[TLS]\nca = \"a\"\n[tls]\ncert = \"b\"",
       {"tls", "cert"}, "text b"},
      {"array of tables", "[[srv]]\na = 1\n[[srv]]\na = 2", {"srv"}, "list 2"},
      {"empty file", "", {"port"}, "absent"},
      {"comments only", "# port = 1\n", {"port"}, "absent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = ParseToml(row.text);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(DescribeAt(*t, row.path), row.expected);
  }
}

std::string dottedKey(int parts, std::string part = "a.") {
  std::string key;
  for (int i = 1; i < parts; ++i) key += part;
  return key + "a";
}

TEST(ParseToml, DotsOutsideKeysDoNotCountAsNesting) {
  std::string floats = "a = [";
  for (int i = 0; i < 400; ++i) floats += "1.5, ";
  floats += "2.5]\n";
  const std::string texts[] = {
      floats,
      "s = \"" + std::string(1000, '.') + "\"\n",
      "s = '" + std::string(1000, '.') + "'\n",
      "s = \"\"\"\n" + std::string(1000, '.') + "\\\"\"\"\n" + std::string(1000, '.') +
          "\"\"\"\n",
      "s = \'\'\'" + std::string(1000, '.') + "\'\'\'\n",
      "# " + std::string(1000, '.') + "\ns = 1\n",
      dottedKey(200) + " = 1\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    auto t = ParseToml(text);
    EXPECT_TRUE(t.ok()) << t.error().text();
  }
}

TEST(ParseToml, RejectsTheWholeFile) {
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"syntax error in the last line", "port = 9000\naddress = \"x\"\n[tls\n"},
      {"unterminated string at the end", "port = 9000\nkey = \"abc"},
      {"duplicate key", "port = 1\nport = 2"},
      {"table defined twice", "[tls]\nca = \"a\"\n[tls]\ncert = \"b\""},
      {"integer out of range", "port = 9223372036854775808"},
      {"leading zero", "port = 010"},
      {"invalid UTF-8", "s = \"\xFF\""},
      {"NUL byte", std::string("s = 1\0", 6)},
      {"nesting too deep", "a = " + std::string(300, '[') + std::string(300, ']')},
      {"bare word value", "tls = off"},
      {"dotted key too long", dottedKey(300) + " = 1"},
      // Far beyond what the library's recursive key parsing survives.
      {"dotted key of 100000 parts", dottedKey(100000) + " = 1"},
      {"table header of 100000 parts", "[" + dottedKey(100000) + "]"},
      {"quoted parts with blanks", dottedKey(100000, "'a' . ") + "a = 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(ParseToml(row.text).ok());
  }
}

}  // namespace
}  // namespace vorrel::config
