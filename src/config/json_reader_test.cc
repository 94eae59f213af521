#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/readers.h"
#include "config/tree_for_test.h"

namespace vorrel::config {
namespace {

TEST(ParseJson, DecodesValues) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string_view> path;
    std::string expected;
  } rows[] = {
      {"integers are floating point", R"({"port": 8080})", {"port"}, "float 8080"},
      {"one is a float, not a true boolean", R"({"tls": {"insecure": 1}})",
       {"tls", "insecure"}, "float 1"},
      {"negative integer", R"({"n": -5})", {"n"}, "float -5"},
      {"beyond int64", R"({"n": 18446744073709551615})", {"n"}, "float 18446744073709552000"},
      {"exponent", R"({"n": 1.5e3})", {"n"}, "float 1500"},
      {"boolean", R"({"logging": {"json": true}})", {"logging", "json"}, "bool true"},
      {"string escapes", R"({"s": "a\"b\\c\u00e9\n"})", {"s"}, "text a\"b\\c\xC3\xA9\n"},
      {"surrogate pair", R"({"s": "\ud83d\ude00"})", {"s"}, "text \xF0\x9F\x98\x80"},
      {"array", R"({"a": [1, "x", null, {}]})", {"a"}, "list 3"},
      {"null leaves the key out", R"({"port": null})", {"port"}, "absent"},
      {"keys are lowercased", R"({"TLS": {"CA": "x"}})", {"tls", "ca"}, "text x"},
      {"dotted name stays one name", R"({"tls.ca": "x"})", {"tls.ca"}, "text x"},
      {"later case variant wins", R"({"Port": 1, "PORT": 2})", {"port"}, "float 2"},
      {"later case variant wins in file order", R"({"PORT": 1, "Port": 2})", {"port"},
       "float 2"},
      {"duplicate key, later wins", R"({"port": 1, "PORT": 2, "port": 3})", {"port"},
       "float 3"},
      {"case-variant objects merge", R"({"TLS": {"ca": "a"}, "tls": {"cert": "b"}})",
       {"tls", "ca"}, "text a"},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\": \"x\"}", {"a"}, "text x"},
      {"empty object", "{}", {"a"}, "absent"},
      {"surrounding white space", " \n{\"a\": true}\n\t", {"a"}, "bool true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = ParseJson(row.text);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(DescribeAt(*t, row.path), row.expected);
  }
}

TEST(ParseJson, RejectsTheWholeFile) {
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"top-level array", "[1]"},
      {"top-level number", "5"},
      {"top-level null", "null"},
      {"number beyond double", R"({"a": 1, "b": 1e400})"},
      {"syntax error at the end", R"({"port": 1, "address": "x",)"},
      {"trailing comma", R"({"port": 1,})"},
      {"text after the document", R"({"port": 1} x)"},
      {"second document", R"({"port": 1}{"port": 2})"},
      {"comment", "{\"port\": 1 // no\n}"},
      {"single quotes", "{'port': 1}"},
      {"invalid UTF-8", "{\"s\": \"\xFF\"}"},
      {"lone surrogate", R"({"s": "\ud800"})"},
      {"control character in string", "{\"s\": \"a\x01\"}"},
      {"NUL byte after the document", std::string("{\"a\": 1}\0{", 10)},
      {"NUL byte inside", std::string("{\"a\": \0 1}", 10)},
      {"nesting too deep", "{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}"},
      {"very deep nesting", "{\"a\": " + std::string(100000, '[')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(ParseJson(row.text).ok());
  }
}

}  // namespace
}  // namespace vorrel::config
