// Every reader must turn any byte sequence into a table or an error, without undefined
// behaviour (this runs under the address and undefined-behaviour sanitizers too). The inputs:
// every prefix of some valid files, those files with single bytes changed, and random texts
// drawn from each format's significant characters and from all bytes, all from fixed seeds so
// a failure reproduces.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/formats/formats.h"
#include "config/formats/formats_test_util.h"

namespace vorrel::config {
namespace {

std::optional<std::string> env(const std::string& name) {
  if (name == "HOME") return "/h";
  if (name == "B") return "${B}";  // reachable from random texts: a cycle through the environment
  return std::nullopt;
}

struct Reader {
  const char* name;
  std::function<Result<Table>(std::string_view)> parse;
  std::vector<std::string> samples;
  std::string alphabet;  // characters that mean something to the reader
};

std::vector<Reader> readers() {
  return {
      {"ini", [](std::string_view t) { return ParseIni(t); },
       {"port = 1\n[tls]\nca = \"a ; b\" ; c\ncert: x\n  more\n[s]\nk = %(ca)s/%(port)s\n",
        "x = a%(x)s\n[a]\nv = %(x)s%(y)s\ny=%(v)s\n"},
       "[]=:;#%()s \t\n\r\"'ab"},
      {"properties", [](std::string_view t) { return ParseProperties(t, env); },
       {"a=1\nb : ${a}\\\n   more\n# c\\\n! d\nc\\ d=\\u0041\\t${HOME}\n",
        "x=${y}${y}\ny=${HOME}z\n"},
       "=: \t\f\n\r\\#!${}.uDa0"},
      {"dotenv", [](std::string_view t) { return ParseDotenv(t, env); },
       {"\xEF\xBB\xBF" "export A=1\nB: \"x\\n$A ${A}\" # c\nC='$A'\nD=a\\$A#c\nE=\"l1\nl2\"\n"},
       "=: \t\n\r#'\"\\$ {}ABexport"},
      {"hcl", [](std::string_view t) { return ParseHcl(t); },
       {"port = 1\ntls \"x\" {\n  ca = \"a\\u00e9$${b}\" # c\n  l = [1, -2.5e3, {a: true}]\n}\n"
        "h = <<-EOF\n  x\n  EOF\n/* c */ // d\n"},
       "{}[]=:,\"\\#/*<-$%. \n\t01eEtruenull"},
  };
}

// Reads `text` and checks the result is well formed: a table whose every value can be
// visited, or an error that names the format.
void readOnce(const Reader& r, std::string_view text) {
  Result<Table> got = r.parse(text);
  if (got.ok()) {
    (void)testing::Dump(*got);
  } else {
    const std::string prefix = std::string(r.name) + ": line ";
    ASSERT_EQ(got.error().text().compare(0, prefix.size(), prefix), 0)
        << got.error().text() << " for " << Quote(text);
  }
}

TEST(FormatsRobustness, SamplesAreValid) {
  for (const Reader& r : readers()) {
    for (const std::string& s : r.samples) {
      Result<Table> got = r.parse(s);
      EXPECT_TRUE(got.ok()) << r.name << ": " << got.error().text();
    }
  }
}

TEST(FormatsRobustness, EveryPrefixOfASample) {
  for (const Reader& r : readers()) {
    SCOPED_TRACE(r.name);
    for (const std::string& s : r.samples) {
      for (size_t n = 0; n <= s.size(); ++n) readOnce(r, std::string_view(s).substr(0, n));
    }
  }
}

TEST(FormatsRobustness, SamplesWithOneByteChanged) {
  std::mt19937 rng(20240611);
  for (const Reader& r : readers()) {
    SCOPED_TRACE(r.name);
    for (const std::string& s : r.samples) {
      for (int round = 0; round < 2000; ++round) {
        std::string t = s;
        const size_t at = rng() % t.size();
        if (rng() % 2 == 0) {
          t[at] = r.alphabet[rng() % r.alphabet.size()];
        } else {
          t[at] = static_cast<char>(rng() % 256);
        }
        readOnce(r, t);
      }
    }
  }
}

TEST(FormatsRobustness, RandomTexts) {
  std::mt19937 rng(77);
  for (const Reader& r : readers()) {
    SCOPED_TRACE(r.name);
    for (int round = 0; round < 3000; ++round) {
      const size_t len = rng() % 120;
      const bool any_byte = round % 4 == 0;
      std::string t;
      for (size_t i = 0; i < len; ++i) {
        t += any_byte ? static_cast<char>(rng() % 256) : r.alphabet[rng() % r.alphabet.size()];
      }
      readOnce(r, t);
    }
  }
}

}  // namespace
}  // namespace vorrel::config
