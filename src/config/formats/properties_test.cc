#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "config/formats/formats.h"
#include "config/formats/formats_test_util.h"

namespace vorrel::config {
namespace {

using testing::Case;
using testing::Dump;
using testing::ErrorCase;
using testing::MapEnv;
using testing::RunCases;

// The environment the rows see.
const EnvLookup kEnv = MapEnv({
    {"HOME_DIR", "/h"},
    {"REF", "${a}"},
    {"LOOP", "${LOOP}"},
    {"EMPTY", ""},
});

Result<Table> parse(const std::string& text) { return ParseProperties(text, kEnv); }

TEST(ParseProperties, ReadsKeysAndValues) {
  static const Case kCases[] = {
      {"separators", "a=1\nb:2\nc 3\nd = 4\ne\t:\t5\nf\f=\f6\n",
       R"({a: "1", b: "2", c: "3", d: "4", e: "5", f: "6"})"},
      {"only the first separator counts", "k==v\nj = : w\nm:=x\n",
       R"({j: ": w", k: "=v", m: "=x"})"},
      {"comments and leading blanks", "# c\n! c\n   # c\n  f=6\n\n", R"({f: "6"})"},
      {"key alone and empty value", "k\nj=\nm =  \n", R"({j: "", k: "", m: ""})"},
      {"trailing blanks of a value stay", "k=v  \n", R"({k: "v  "})"},
      {"keys split into tables", "tls.ca=x\ntls.cert=y\nport=1\n",
       R"({port: "1", tls: {ca: "x", cert: "y"}})"},
      {"keys keep their case", "TLS.CA=x\n", R"({TLS: {CA: "x"}})"},
      {"later key wins", "k=1\nk=2\n", R"({k: "2"})"},
      {"table wins over a plain value", "a=1\na.b=2\nc.d=3\nc=4\n",
       R"({a: {b: "2"}, c: {d: "3"}})"},
      {"continuation drops leading blanks", "k=one \\\n    two\\\n\tthree\nj=x\n",
       R"({j: "x", k: "one twothree"})"},
      {"even backslashes do not continue", "k=a\\\\\nj=b\n", R"({j: "b", k: "a\\"})"},
      {"three backslashes continue", "k=a\\\\\\\nb\n", R"({k: "a\\b"})"},
      {"continued line that looks like a comment", "k=a\\\n  #b\n", R"({k: "a#b"})"},
      {"comment ending in a backslash does not continue", "# c\\\nk=v\n", R"({k: "v"})"},
      {"continuation into a blank line", "k=a\\\n\nj=b\n", R"({j: "b", k: "a"})"},
      {"continuation at the end of the text", "k=a\\", R"({k: "a"})"},
      {"continuation in the key", "ke\\\n  y=v\n", R"({key: "v"})"},
      {"escapes", "k=\\t\\n\\r\\f\\u0041\\z\\\\\\=\n", R"({k: "\t\n\r\fAz\\="})"},
      {"escaped separators in a key", "a\\=b\\:c\\ d=v\n", R"({a=b:c d: "v"})"},
      {"escaped leading blank of a value", "k=\\  v\n", R"({k: "  v"})"},
      {"surrogate pair", "k=\\uD83D\\uDE00\n", "{k: \"\xF0\x9F\x98\x80\"}"},
      {"lone surrogates", "k=\\uD83Dx\\uDE00\n", "{k: \"\xEF\xBF\xBDx\xEF\xBF\xBD\"}"},
      {"UTF-8 text", "k=\xC3\xA9t\xC3\xA9\n", "{k: \"\xC3\xA9t\xC3\xA9\"}"},
      {"CR, LF and CRLF line ends", "a=1\rb=2\r\nc=3\n", R"({a: "1", b: "2", c: "3"})"},
      {"byte-order mark", "\xEF\xBB\xBFk=v\n", R"({k: "v"})"},
      {"empty text", "", "{}"},
  };
  RunCases(kCases, parse);
}

TEST(ParseProperties, ExpandsReferences) {
  static const Case kCases[] = {
      {"earlier key", "a=x\nb=${a}/y\n", R"({a: "x", b: "x/y"})"},
      {"later key", "b=${a}/y\na=x\n", R"({a: "x", b: "x/y"})"},
      {"dotted key", "tls.dir=/t\ntls.ca=${tls.dir}/ca.crt\n",
       R"({tls: {ca: "/t/ca.crt", dir: "/t"}})"},
      {"several in one value", "a=1\nb=2\nc=${a}${b}${a}\n", R"({a: "1", b: "2", c: "121"})"},
      {"nested", "a=${b}!\nb=${c}?\nc=C\n", R"({a: "C?!", b: "C?", c: "C"})"},
      {"environment", "b=${HOME_DIR}/x\n", R"({b: "/h/x"})"},
      {"file before environment", "HOME_DIR=/f\nb=${HOME_DIR}\n", R"({HOME_DIR: "/f", b: "/f"})"},
      {"unset and empty are empty", "b=[${NOPE}][${EMPTY}]\n", R"({b: "[][]"})"},
      {"environment values are expanded", "a=1\nb=${REF}\n", R"({a: "1", b: "1"})"},
      {"the same name twice is no cycle", "a=x\nb=${a}${a}\nc=${b}${a}\n",
       R"({a: "x", b: "xx", c: "xxx"})"},
      {"a dollar alone stays", "k=$ $a {b} $}\n", R"({k: "$ $a {b} $}"})"},
      {"escaped dollar still expands", "a=x\nk=\\${a}\n", R"({a: "x", k: "x"})"},
      {"keys are not expanded", "${a}=1\n", R"({${a}: "1"})"},
  };
  RunCases(kCases, parse);
}

// k0=${k1}, k1=${k2}, ..., k(n-1)=${kn}, kn=end: expanding k0 takes n levels.
std::string chain(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}\n";
  }
  return text + "k" + std::to_string(n) + "=end\n";
}

TEST(ParseProperties, AllowsSixtyFourLevels) {
  Result<Table> got = parse(chain(64));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Dump(got->at("k0")), "\"end\"");

  got = parse(chain(65));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "properties: line 1: references nested more than 64 levels deep");
}

// The limit holds whichever key is expanded first: "a" expands k2 (64 levels, allowed) before
// k0 reaches the same expansion one level deeper through k1, and k0 must still fail.
TEST(ParseProperties, DepthLimitHoldsForCachedExpansions) {
  std::string text = "a=${k2}\n" + chain(65).substr(chain(65).find('\n') + 1) + "k0=${k1}\n";
  Result<Table> got = parse(text);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "properties: line 67: references nested more than 64 levels deep");
}

TEST(ParseProperties, RejectsBadFiles) {
  static const ErrorCase kCases[] = {
      {"reference without its closing brace", "a=1\nb=${a\n",
       "properties: line 2: reference without its closing \"}\" in the value of \"b\""},
      {"unclosed in a referenced value", "b=${a}\na=${x\n",
       "properties: line 2: reference without its closing \"}\" in the value of \"a\""},
      {"key naming itself", "a=${a}\n", "properties: line 1: circular reference \"a\" -> \"a\""},
      {"cycle through keys", "a=${b}\nb=${c}\nc=${a}\n",
       "properties: line 1: circular reference \"a\" -> \"b\" -> \"c\" -> \"a\""},
      {"cycle through the environment", "k=${LOOP}\n",
       "properties: line 1: circular reference \"k\" -> \"LOOP\" -> \"LOOP\""},
      {"malformed \\u", "k=\\u12G4\n", "properties: line 1: malformed \\uXXXX escape"},
      {"short \\u at the end", "a=1\nk=\\u12", "properties: line 2: malformed \\uXXXX escape"},
      {"malformed \\u in a key", "\\uXYZW=1\n", "properties: line 1: malformed \\uXXXX escape"},
      {"invalid UTF-8", "a=1\nb=\xFF\n", "properties: line 2: invalid UTF-8"},
      {"a fault at the end rejects everything", "tls.ca=x\nport=1\nz=${\n",
       "properties: line 3: reference without its closing \"}\" in the value of \"z\""},
      {"doubling on every level", [] {
         std::string text;
         for (int i = 0; i < 40; ++i) {
           text += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}${k" +
                   std::to_string(i + 1) + "}\n";
         }
         return text + "k40=x\n";
       }(),
       "properties: line 1: value of \"k0\" grows too long through ${} references"},
  };
  RunCases(kCases, parse);
}

// Each dot opens a table; 256 dots is as deep as a file may go. Far longer keys fail at once
// instead of building (and later tearing down) a tree that deep.
TEST(ParseProperties, BoundsKeyDepth) {
  auto dotted = [](size_t dots) {
    std::string key = "k";
    for (size_t i = 0; i < dots; ++i) key += ".k";
    return key;
  };
  Result<Table> got = parse(dotted(256) + "=v\n");
  ASSERT_TRUE(got.ok()) << got.error().text();
  const Value* v = &got->at("k");
  for (int i = 0; i < 256; ++i) v = &v->table()->at("k");
  EXPECT_EQ(Dump(*v), "\"v\"");

  for (size_t dots : {size_t{257}, size_t{180000}}) {
    got = parse("a=1\n" + dotted(dots) + "=v\n");
    ASSERT_FALSE(got.ok()) << dots;
    EXPECT_EQ(got.error().text(), "properties: line 2: key nested too deeply");
  }
}

TEST(ParseProperties, WorksWithoutAnEnvironment) {
  Result<Table> got = ParseProperties("a=${X}\n", EnvLookup());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Dump(*got), R"({a: ""})");
}

}  // namespace
}  // namespace vorrel::config
