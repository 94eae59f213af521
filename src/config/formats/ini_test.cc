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

Result<Table> parse(const std::string& text) { return ParseIni(text); }

TEST(ParseIni, ReadsSectionsKeysAndValues) {
  static const Case kCases[] = {
      {"keys before a section go to DEFAULT", "port = 1\n[tls]\nca = x\n",
       R"({DEFAULT.port: "1", tls.ca: "x"})"},
      {"explicit DEFAULT is the same section", "a = 1\n[DEFAULT]\nb = 2\n",
       R"({DEFAULT.a: "1", DEFAULT.b: "2"})"},
      {"colon separator and trimming", "[s]\nk:   v w  \nj=u\n", R"({s.j: "u", s.k: "v w"})"},
      {"first separator splits", "[s]\nk = a=b:c\nj: x=y\n", R"({s.j: "x=y", s.k: "a=b:c"})"},
      {"comment lines", "; one\n# two\n  ; three\n[s]\nk=v\n", R"({s.k: "v"})"},
      {"inline comment needs a blank before it",
       "[s]\nk = v ; note\nu = http://h/#frag\nw = a;b\nx = y\t# tab\n",
       R"({s.k: "v", s.u: "http://h/#frag", s.w: "a;b", s.x: "y"})"},
      {"double-quoted value keeps # and ;", "[s]\nk = \"v # not ; a comment\"  ; real\n",
       R"({s.k: "v # not ; a comment"})"},
      {"single-quoted value", "[s]\nk = ' a b '\n", R"({s.k: " a b "})"},
      {"quotes with text after them stay", "[s]\nk = \"a\" b\n", R"({s.k: "\"a\" b"})"},
      {"empty value", "[s]\nk =\nj = ; only a comment\n", R"({s.j: "", s.k: ""})"},
      {"continuation lines", "[s]\nk = one\n  two\n\t  three ; c\nn = 1\n",
       R"({s.k: "one\ntwo\nthree", s.n: "1"})"},
      {"blank line ends a continuation", "[s]\nk = one\n\n  j = 2\n",
       R"({s.j: "2", s.k: "one"})"},
      {"comment line ends a continuation", "[s]\nk = one\n# c\n  j = 2\n",
       R"({s.j: "2", s.k: "one"})"},
      {"indented key after a header is a key", "[s]\n  k = v\n  j = w\n",
       R"({s.j: "w", s.k: "v"})"},
      {"continuation compares with the key's indent", "[s]\n  k = a\n   b\n  j = c\n",
       R"({s.j: "c", s.k: "a\nb"})"},
      {"later key wins, sections merge", "[s]\nk = 1\n[t]\nx = y\n[s]\nk = 2\nj = 3\n",
       R"({s.j: "3", s.k: "2", t.x: "y"})"},
      {"section names are trimmed and may hold dots", "[ tls.extra ]  # c\nca = x\n",
       R"({tls.extra.ca: "x"})"},
      {"keys keep their case", "[TLS]\nCA = x\n", R"({TLS.CA: "x"})"},
      {"CRLF line ends", "[s]\r\nk = v\r\nj = w\r\n", R"({s.j: "w", s.k: "v"})"},
      {"byte-order mark", "\xEF\xBB\xBF[s]\nk = v\n", R"({s.k: "v"})"},
      {"no final line break", "[s]\nk = v", R"({s.k: "v"})"},
      {"empty file", "", "{}"},
      {"empty section adds nothing", "[s]\n[t]\n", "{}"},
  };
  RunCases(kCases, parse);
}

TEST(ParseIni, ResolvesReferences) {
  static const Case kCases[] = {
      {"same section", "[s]\nhome = /h\npath = %(home)s/bin\n",
       R"({s.home: "/h", s.path: "/h/bin"})"},
      {"reference to a later key", "[s]\npath = %(home)s/bin\nhome = /h\n",
       R"({s.home: "/h", s.path: "/h/bin"})"},
      {"falls back to DEFAULT", "dir = /d\n[s]\np = %(dir)s/x\n",
       R"({DEFAULT.dir: "/d", s.p: "/d/x"})"},
      {"same section before DEFAULT", "dir = /d\n[s]\ndir = /s\np = %(dir)s\n",
       R"({DEFAULT.dir: "/d", s.dir: "/s", s.p: "/s"})"},
      {"a key naming itself reads DEFAULT", "x = def\n[s]\nx = %(x)s-s\n",
       R"({DEFAULT.x: "def", s.x: "def-s"})"},
      {"other sections are not searched", "[a]\nv = 1\n[s]\nk = %(v)s\n",
       R"({a.v: "1", s.k: "%(v)s"})"},
      {"every occurrence in one round", "[s]\nv = 1\nk = %(v)s-%(v)s\n",
       R"({s.k: "1-1", s.v: "1"})"},
      {"inserted text is resolved by later rounds", "[s]\nx = <%(y)s>\ny = %(z)s!\nz = Z\n",
       R"({s.x: "<Z!>", s.y: "Z!", s.z: "Z"})"},
      {"unknown reference stops and later ones stay",
       "[s]\nb = B\nk = %(nope)s %(b)s\nj = %(b)s %(nope)s %(b)s\n",
       R"({s.b: "B", s.j: "B %(nope)s B", s.k: "%(nope)s %(b)s"})"},
      {"name runs to the first )", "[s]\na%(b = X\nk = %(a%(b)s\n",
       R"({s.a%(b: "X", s.k: "X"})"},
      {"empty name and missing s are no references", "[s]\nk = %()s %(k) %(\n",
       R"({s.k: "%()s %(k) %("})"},
      {"name matches regardless of case", "[s]\nHome = /h\np = %(home)s\n",
       R"({s.Home: "/h", s.p: "/h"})"},
      {"quoted values are resolved too", "[s]\nv = 1\nk = \"%(v)s ; x\"\n",
       R"({s.k: "1 ; x", s.v: "1"})"},
      {"a DEFAULT key naming itself grows each round",
       "x = a%(x)s\n",
       "{DEFAULT.x: \"" + std::string(100, 'a') + "%(x)s\"}"},
  };
  RunCases(kCases, parse);
}

// k1 = %(k2)s, k2 = %(k3)s, ... kN = end: resolving k1 takes N-1 rounds.
std::string chain(int n) {
  std::string text = "[s]\n";
  for (int i = 1; i < n; ++i) {
    text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
  }
  return text + "k" + std::to_string(n) + " = end\n";
}

TEST(ParseIni, StopsAfterNinetyNineRounds) {
  Result<Table> got = ParseIni(chain(100));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Dump(got->at("s.k1")), "\"end\"");

  got = ParseIni(chain(101));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(Dump(got->at("s.k1")), "\"%(k101)s\"");
  EXPECT_EQ(Dump(got->at("s.k2")), "\"end\"");
}

TEST(ParseIni, RejectsMalformedFiles) {
  static const ErrorCase kCases[] = {
      {"header without ]", "a = 1\n[tls\n", "ini: line 2: section header without its closing \"]\""},
      {"empty section name", "[ ]\n", "ini: line 1: empty section name"},
      {"text after a header", "[s] x\n", "ini: line 1: unexpected text after section header \"s\""},
      {"key without separator", "[s]\nk = 1\nflag\n", 
       "ini: line 3: expected \"=\" or \":\" after key \"flag\""},
      {"missing key", "[s]\n = v\n", "ini: line 2: missing key before '='"},
      {"missing key before colon", "[s]\n: v\n", "ini: line 2: missing key before ':'"},
      {"unterminated quote", "[s]\nk = \"abc\nj = 1\n", "ini: line 2: unterminated quoted value"},
      {"a fault at the end rejects everything", "[tls]\nca = x\ncert = y\n[broken\n", 
       "ini: line 4: section header without its closing \"]\""},
      {"references that double every round", "x = %(x)s%(x)s\n", 
       "ini: line 1: value of \"x\" grows too long through \"%(x)s\" references"},
  };
  RunCases(kCases, parse);
}

}  // namespace
}  // namespace vorrel::config
