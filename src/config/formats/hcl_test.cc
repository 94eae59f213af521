#include <gtest/gtest.h>

#include <string>

#include "config/formats/formats.h"
#include "config/formats/formats_test_util.h"

namespace vorrel::config {
namespace {

using testing::Case;
using testing::Dump;
using testing::ErrorCase;
using testing::RunCases;

Result<Table> parse(const std::string& text) { return ParseHcl(text); }

TEST(ParseHcl, ReadsAttributesAndBlocks) {
  static const Case kCases[] = {
      {"attributes", "port = 8080\naddress = \"0.0.0.0\"\n",
       R"({address: "0.0.0.0", port: 8080})"},
      {"block", "tls {\n  ca = \"x\"\n  insecure = true\n}\n",
       R"({tls: {ca: "x", insecure: true}})"},
      {"block on one line", "tls { ca = \"x\" }\nport = 1\n", R"({port: 1, tls: {ca: "x"}})"},
      {"empty block", "tls {}\n", "{tls: {}}"},
      {"nested blocks", "logging {\n  tls {\n    json = false\n  }\n}\n",
       "{logging: {tls: {json: false}}}"},
      {"labelled blocks", "server \"a\" \"b\" { x = 1 }\nserver c { y = 2 }\n",
       "{server: {a: {b: {x: 1}}, c: {y: 2}}}"},
      {"repeated blocks merge", "tls {\n  ca = \"x\"\n}\ntls {\n  cert = \"y\"\n}\n",
       R"({tls: {ca: "x", cert: "y"}})"},
      {"repeated labelled blocks merge", "s \"a\" { x = 1 }\ns \"a\" { y = 2 }\ns \"b\" {}\n",
       "{s: {a: {x: 1, y: 2}, b: {}}}"},
      {"object values", "tls = { ca = \"x\", insecure: true }\n",
       R"({tls: {ca: "x", insecure: true}})"},
      {"object over lines", "tls = {\n  ca = \"x\"\n  \"cert\" = \"y\",\n}\n",
       R"({tls: {ca: "x", cert: "y"}})"},
      {"quoted names", "\"tls.ca\" = \"x\"\n", R"({tls.ca: "x"})"},
      {"names keep case and dashes", "TLS-x_1 = 1\n", "{TLS-x_1: 1}"},
      {"comments", "# one\n// two\n/* three\n four */ port = 1 // five\ntls { # six\n"
                   "  ca = /* seven */ \"x\" # eight\n}\n",
       R"({port: 1, tls: {ca: "x"}})"},
      {"# and // inside strings", "s = \"a # b // c /* d */\" # e\n",
       R"({s: "a # b // c /* d */"})"},
      {"string escapes", "s = \"a\\n\\r\\t\\\"\\\\\\u00e9\\U0001F600\"\n",
       "{s: \"a\\n\\r\\t\\\"\\\\\xC3\xA9\xF0\x9F\x98\x80\"}"},
      {"template escapes", "s = \"$${x} %%{y} $$ %% $x\"\n", R"({s: "${x} %{y} $$ %% $x"})"},
      {"numbers", "i = -5\nf = 1.5\ne = 1e3\ng = -2.5E-1\nz = 007\nbig = 9223372036854775807\n",
       "{big: 9223372036854775807, e: 1000d, f: 1.5d, g: -0.25d, i: -5, z: 7}"},
      {"booleans", "t = true\nf = false\n", "{f: false, t: true}"},
      {"lists", "l = [1, \"a\", true, [2], { k = 1 }, 1.5]\n",
       R"({l: [1, "a", true, [2], {k: 1}, 1.5d]})"},
      {"list over lines with a trailing comma", "l = [\n  1, # c\n  2,\n]\nm = []\n",
       "{l: [1, 2], m: []}"},
      {"heredoc", "h = <<EOF\nline1\n  line2\nEOF\nx = 1\n",
       "{h: \"line1\\n  line2\\n\", x: 1}"},
      {"indented heredoc", "h = <<-EOT\n    a\n\n      b\n    EOT\n", "{h: \"a\\n\\n  b\\n\"}"},
      {"heredoc keeps quotes and escapes", "h = <<X\n\"a\\n\" $${b}\nX\n",
       "{h: \"\\\"a\\\\n\\\" ${b}\\n\"}"},
      {"null leaves an entry out", "a = null\nb = { c = null, d = 1 }\n", "{b: {d: 1}}"},
      {"CRLF line ends", "port = 1\r\ntls {\r\n  ca = \"x\"\r\n}\r\n",
       R"({port: 1, tls: {ca: "x"}})"},
      {"byte-order mark", "\xEF\xBB\xBFport = 1", "{port: 1}"},
      {"empty text", "", "{}"},
      {"comment at the end without a line break", "port = 1 # c", "{port: 1}"},
  };
  RunCases(kCases, parse);
}

TEST(ParseHcl, NonZeroIntegersReadAsTrue) {
  Result<Table> got = ParseHcl("tls { insecure = 1 }\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  const Value& v = got->at("tls").table()->at("insecure");
  const Integer* i = std::get_if<Integer>(&v.v);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->value, 1);
  EXPECT_TRUE(i->nonzero_is_true);
}

// `n` block labels "l".
std::string labels(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "l ";
  return text;
}

// The block's name and its labels each open a table; the body may lie 256 tables deep.
TEST(ParseHcl, BlockLabelsUpToTheNestingBound) {
  Result<Table> got = parse("a " + labels(255) + "{\n  x = 1\n}\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  const Value* v = &got->at("a");
  for (int i = 0; i < 255; ++i) v = &v->table()->at("l");
  EXPECT_EQ(Dump(*v), "{x: 1}");
}

TEST(ParseHcl, RejectsWhatItCannotRead) {
  static const ErrorCase kCases[] = {
      {"missing value", "port = \n", "hcl: line 1: expected a value"},
      {"missing =", "port 8080\n", "hcl: line 1: expected \"=\" or \"{\" after \"port\""},
      {"unclosed block", "tls {\n  ca = \"x\"\n", "hcl: line 1: block without its closing \"}\""},
      {"stray }", "port = 1\n}\n", "hcl: line 2: unexpected \"}\""},
      {"two attributes on a line", "a = 1 b = 2\n",
       "hcl: line 1: expected a line break after \"a\", found 'b'"},
      {"attribute defined twice", "a = 1\na = 2\n", "hcl: line 2: attribute \"a\" is defined twice"},
      {"attribute and block", "tls = \"off\"\ntls { ca = \"x\" }\n",
       "hcl: line 2: \"tls\" is both an attribute and a block"},
      {"block and attribute", "tls { ca = \"x\" }\ntls = \"off\"\n",
       "hcl: line 2: attribute \"tls\" is defined twice"},
      {"same attribute in merged blocks", "tls { ca = \"x\" }\ntls { ca = \"y\" }\n",
       "hcl: line 2: \"ca\" is given a value twice"},
      {"unterminated string", "s = \"abc\n", "hcl: line 1: unterminated string"},
      {"string at the end", "s = \"abc\\", "hcl: line 1: unterminated string"},
      {"invalid escape", "s = \"\\q\"\n", "hcl: line 1: invalid escape \"\\\\q\" in a string"},
      {"short \\u", "s = \"\\u12\"\n", "hcl: line 1: malformed \\u escape"},
      {"surrogate \\u", "s = \"\\uD800\"\n", "hcl: line 1: escape names no Unicode character"},
      {"too large \\U", "s = \"\\U00110000\"\n", "hcl: line 1: escape names no Unicode character"},
      {"interpolation", "s = \"${var.x}\"\n",
       "hcl: line 1: template sequence \"${\" is not supported (write \"$${\" for the text)"},
      {"directive", "s = \"%{ if x }\"\n",
       "hcl: line 1: template sequence \"%{\" is not supported (write \"%%{\" for the text)"},
      {"interpolation in a heredoc", "h = <<E\n${x}\nE\n",
       "hcl: line 1: template sequence \"${\" is not supported (write \"$${\" for the text)"},
      {"reference", "x = var.y\n", "hcl: line 1: unsupported expression starting with \"var\""},
      {"function call", "x = max(1, 2)\n", "hcl: line 1: unsupported expression starting with \"max\""},
      {"list without comma", "x = [1 2]\n", "hcl: line 1: expected \",\" or \"]\" in a list"},
      {"unclosed list", "x = [1,\n", "hcl: line 2: list without its closing \"]\""},
      {"null in a list", "x = [null]\n", "hcl: line 1: null inside a list is not supported"},
      {"object without separator", "x = { a = 1 b = 2 }\n",
       "hcl: line 1: expected \",\", a line break or \"}\" in an object"},
      {"object key twice", "x = { a = 1, a = 2 }\n", "hcl: line 1: object key \"a\" is given twice"},
      {"object key without =", "x = { a 1 }\n", "hcl: line 1: expected \"=\" or \":\" after \"a\""},
      {"integer out of range", "x = 9223372036854775808\n",
       "hcl: line 1: number 9223372036854775808 is out of range"},
      {"float out of range", "x = 1e999\n", "hcl: line 1: number 1e999 is out of range"},
      {"minus alone", "x = -\n", "hcl: line 1: expected a digit after \"-\""},
      {"digits then letters", "x = 12ab\n", "hcl: line 1: expected a line break after \"x\", found 'a'"},
      {"unclosed comment", "a = 1\n/* x\n", "hcl: line 2: comment without its closing \"*/\""},
      {"heredoc without its end", "h = <<EOF\nabc\n", "hcl: line 1: heredoc without its closing \"EOF\""},
      {"heredoc without marker", "h = <<\nabc\n", "hcl: line 1: expected a heredoc marker after \"<<\""},
      {"invalid UTF-8", "a = 1\ns = \"\xC3\x28\"\n", "hcl: line 2: invalid UTF-8"},
      {"bad name", "= 1\n", "hcl: line 1: expected an attribute or block name, found '='"},
      {"deep nesting", "x = " + std::string(500, '['), "hcl: line 1: blocks and values nested too deeply"},
      {"deep blocks", [] {
         std::string text;
         for (int i = 0; i < 500; ++i) text += "a {\n";
         return text;
       }(),
       "hcl: line 101: blocks and values nested too deeply"},
      {"labels nesting too deeply", "a " + labels(256) + "{\n}\n",
       "hcl: line 1: block labels nested too deeply"},
      {"a huge number of labels", "x = 1\na " + labels(200000) + "{\n}\n",
       "hcl: line 2: block labels nested too deeply"},
      {"a fault at the end rejects everything", "port = 1\ntls { ca = \"x\" }\nbroken\n",
       "hcl: line 3: expected \"=\" or \"{\" after \"broken\""},
  };
  RunCases(kCases, parse);
}

}  // namespace
}  // namespace vorrel::config
