#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/readers.h"
#include "config/tree_for_test.h"

namespace vorrel::config {
namespace {

TEST(ParseYaml, ResolvesPlainScalarsByTheCoreSchema) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;  // of the key "v"
  } rows[] = {
      {"integer reads true when not zero", "v: 1", "int! 1"},
      {"leading zero is decimal, not octal", "v: 017", "int! 17"},
      {"octal", "v: 0o17", "int! 15"},
      {"hexadecimal", "v: 0x1F90", "int! 8080"},
      {"hexadecimal upper-case digits", "v: 0xff", "int! 255"},
      {"signed", "v: +12", "int! 12"},
      {"negative", "v: -12", "int! -12"},
      {"minimum", "v: -9223372036854775808", "int! -9223372036854775808"},
      {"beyond int64 is a float", "v: 9223372036854775808", "float 9223372036854776000"},
      {"hexadecimal beyond int64 is text", "v: 0x10000000000000000", "text 0x10000000000000000"},
      {"signed hexadecimal is text", "v: -0x10", "text -0x10"},
      {"upper-case prefix is text", "v: 0X10", "text 0X10"},
      {"binary is text", "v: 0b11", "text 0b11"},
      {"underscores are text", "v: 1_000", "text 1_000"},
      {"sexagesimal is text", "v: 1:30", "text 1:30"},
      {"true", "v: true", "bool true"},
      {"True", "v: True", "bool true"},
      {"TRUE", "v: TRUE", "bool true"},
      {"FALSE", "v: FALSE", "bool false"},
      {"mixed case is text", "v: tRUE", "text tRUE"},
      {"yes is text", "v: yes", "text yes"},
      {"on is text", "v: on", "text on"},
      {"n is text", "v: n", "text n"},
      {"float", "v: 1.5", "float 1.5"},
      {"float without integer part", "v: .5", "float 0.5"},
      {"float without fraction", "v: 1.", "float 1"},
      {"float exponent only", "v: 1e3", "float 1000"},
      {"float signed exponent", "v: -2.5E-1", "float -0.25"},
      {"infinity", "v: .inf", "float inf"},
      {"negative infinity", "v: -.Inf", "float -inf"},
      {"positive infinity", "v: +.INF", "float inf"},
      {"not a number", "v: .NaN", "float nan"},
      {"wrong-case infinity is text", "v: .iNf", "text .iNf"},
      {"float beyond double stays text", "v: 1e400", "text 1e400"},
      {"lone dot is text", "v: .", "text ."},
      {"exponent without digits is text", "v: 1e", "text 1e"},
      {"date is text", "v: 2001-12-14", "text 2001-12-14"},
      {"word", "v: hello world", "text hello world"},
      {"null word", "v: null", "absent"},
      {"Null", "v: Null", "absent"},
      {"tilde", "v: ~", "absent"},
      {"empty", "v:", "absent"},
      {"double-quoted number is text", "v: \"8080\"", "text 8080"},
      {"single-quoted boolean is text", "v: 'true'", "text true"},
      {"quoted null is text", "v: \"null\"", "text null"},
      {"double-quoted escapes", "v: \"a\\tb\"", "text a\tb"},
      {"literal block", "v: |\n  x\n  y\n", "text x\ny\n"},
      {"folded block", "v: >\n  x\n  y\n", "text x y\n"},
      {"!!str tag", "v: !!str 12", "text 12"},
      {"!!int tag", "v: !!int 017", "int! 17"},
      {"!!float tag on an integer", "v: !!float 1", "float 1"},
      {"!!bool tag", "v: !!bool TRUE", "bool true"},
      {"!!null tag", "v: !!null ~", "absent"},
      {"local tag keeps text", "v: !thing 12", "text 12"},
      {"sequence", "v: [1, a, ~]", "list 2"},
      {"block sequence", "v:\n  - 1\n  - 2\n", "list 2"},
      {"mapping", "v: {a: 1, b: 2}", "table 2"},
      {"duplicate key, later wins", "v: 1\nv: 2", "int! 2"},
      {"case variants, later wins", "V: 1\nv: 2\nV: 3", "int! 3"},
      {"alias", "base: &b 8080\nv: *b", "int! 8080"},
      {"comment after value", "v: 1 # port", "int! 1"},
      {"only the first document", "v: 1\n---\nv: 2\n", "int! 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = ParseYaml(row.text);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(DescribeAt(*t, {"v"}), row.expected);
  }
}

TEST(ParseYaml, BuildsTables) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string_view> path;
    std::string expected;
  } rows[] = {
      {"nested mapping", "tls:\n  insecure: 1\n", {"tls", "insecure"}, "int! 1"},
      {"keys are lowercased", "TLS:\n  CA: x\n", {"tls", "ca"}, "text x"},
      {"PORT at the top", "PORT: 9000", {"port"}, "int! 9000"},
      {"dotted name stays one name", "tls.ca: x", {"tls.ca"}, "text x"},
      {"case-variant mappings merge", "TLS:\n  ca: a\ntls:\n  cert: b\n", {"tls", "ca"},
       "text a"},
      {"numeric key becomes its text", "8080: x", {"8080"}, "text x"},
      {"quoted key", "\"a b\": x", {"a b"}, "text x"},
      {"aliased mapping", "base: &b {ca: x}\ntls: *b", {"tls", "ca"}, "text x"},
      {"null mapping value leaves the key out", "tls:\nport: 1", {"tls"}, "absent"},
      {"empty document", "", {"port"}, "absent"},
      {"comments only", "# port: 1\n", {"port"}, "absent"},
      {"explicit null document", "~", {"port"}, "absent"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = ParseYaml(row.text);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(DescribeAt(*t, row.path), row.expected);
  }
}

std::string billionLaughs() {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string name(1, c);
    text += name + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", *" : "*") + prev;
    text += "]\n";
    prev = name;
  }
  return text;
}

TEST(ParseYaml, RejectsTheWholeFile) {
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"syntax error at the end", "port: 1\naddress: x\ntls: [1\n"},
      {"mapping in a plain scalar", "port: a: b"},
      {"tab indentation", "tls:\n\tca: x\n"},
      {"top-level sequence", "- 1\n- 2\n"},
      {"top-level scalar", "8080"},
      {"non-scalar key", "? [a, b]\n: 1\n"},
      {"!!int tag on a word", "port: !!int eighty"},
      {"!!bool tag on yes", "v: !!bool yes"},
      {"unknown alias", "v: *nope"},
      {"alias cycle", "v: &x [1, *x]"},
      {"mapping alias cycle", "v: &x {a: *x}"},
      {"aliases that multiply the document", billionLaughs()},
      {"nesting too deep", "v: " + std::string(300, '[') + std::string(300, ']')},
      {"very deep nesting", "v: " + std::string(100000, '[')},
      {"NUL byte before a fault", std::string("v: 1\0\nw: [", 11)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = ParseYaml(row.text);
    EXPECT_FALSE(t.ok());
  }
}

}  // namespace
}  // namespace vorrel::config
