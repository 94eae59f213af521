// Damaged and odd inputs for the TOML, JSON and YAML readers: every one must give a table
// within the nesting bound or an error with a text, the same on every read, never a crash, a
// hang or a read out of bounds (the sanitizer builds check the latter). The damage is made by a fixed pseudo-random sequence, so every run is the same.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/convert.h"
#include "config/readers.h"

namespace vorrel::config {
namespace {

class Rng {
 public:
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15u;
};

// Characters that matter to at least one of the grammars.
const std::string kMarkers = std::string("[]{}\"'.:=,\n\t #-\\&*!|>?~0x1e+_\xFF\xC3\0", 32);

std::string mutate(const std::string& seed, Rng& rng) {
  std::string s = seed;
  size_t edits = 1 + rng.Below(4);
  for (size_t e = 0; e < edits; ++e) {
    size_t at = rng.Below(s.size() + 1);
    char c = kMarkers[rng.Below(kMarkers.size())];
    switch (rng.Below(5)) {
      case 0:
        if (at < s.size()) s[at] = c;
        break;
      case 1:
        s.insert(at, 1, c);
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + rng.Below(8));
        break;
      case 3: {  // repeat a piece, which nests or duplicates what it holds
        size_t len = 1 + rng.Below(16);
        std::string piece = s.substr(at, len);
        for (size_t r = rng.Below(20); r > 0; --r) s.insert(at, piece);
        break;
      }
      default:
        s = s.substr(0, at);
        break;
    }
  }
  return s;
}

// Passes every leaf of the tree through the getters' conversions (a table or list converts to
// nothing, and converting one would copy it); returns how deeply tables and lists nest below
// `v` (0 for a leaf).
int walk(const Value& v) {
  int deepest = 0;
  if (const Table* t = v.table()) {
    for (const auto& [k, child] : *t) deepest = std::max(deepest, 1 + walk(child));
  } else if (const List* l = std::get_if<List>(&v.v)) {
    for (const Value& child : *l) deepest = std::max(deepest, 1 + walk(child));
  } else {
    (void)ValueToString(v);
    (void)ValueToBool(v);
    (void)ValueToInt(v);
  }
  return deepest;
}

// One input: a table no deeper than the readers promise, or an error that says something;
// and the same outcome when read again, so the reader depends on nothing but the text.
void readOnce(const std::function<Result<Table>(std::string_view)>& parse,
              const std::string& text) {
  Result<Table> first = parse(text);
  Result<Table> again = parse(text);
  ASSERT_EQ(first.ok(), again.ok()) << Quote(text);
  if (first.ok()) {
    // Tables may lie kMaxNesting levels below the top one, and their entries one level more.
    EXPECT_LE(walk(Value(std::move(*first))), kMaxNesting + 1) << Quote(text);
  } else {
    EXPECT_FALSE(first.error().text().empty()) << Quote(text);
    EXPECT_EQ(first.error().text(), again.error().text()) << Quote(text);
  }
}

// Every seed must read; then every prefix of it and mutations of it must each give a table or
// an error as readOnce checks (the sanitizer builds also check that nothing reads out of
// bounds).
void exercise(const std::function<Result<Table>(std::string_view)>& parse,
              const std::vector<std::string>& seeds) {
  Rng rng;
  for (const std::string& seed : seeds) {
    Result<Table> whole = parse(seed);
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    EXPECT_FALSE(whole->empty());
    for (size_t n = 0; n <= seed.size(); ++n) {
      ASSERT_NO_FATAL_FAILURE(readOnce(parse, seed.substr(0, n)));
    }
    for (int i = 0; i < 3000; ++i) ASSERT_NO_FATAL_FAILURE(readOnce(parse, mutate(seed, rng)));
  }
}

// Nesting past the bound, by every way a format has, fails instead of building the tree.
TEST(ReadersRobustness, DeepNestingFails) {
  const std::string deep_toml_key = "a" + [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += ".a";
    return s;
  }() + " = 1\n";
  EXPECT_FALSE(ParseToml(deep_toml_key).ok());
  EXPECT_FALSE(ParseToml("a = " + std::string(100000, '[')).ok());
  EXPECT_FALSE(ParseToml("a = " + [] {
                 std::string s;
                 for (int i = 0; i < 100000; ++i) s += "{b=";
                 return s;
               }()).ok());
  EXPECT_FALSE(ParseJson("{\"a\": " + std::string(100000, '[')).ok());
  EXPECT_FALSE(ParseYaml("a: " + std::string(100000, '[')).ok());
  EXPECT_FALSE(ParseYaml("a: " + [] {
                 std::string s;
                 for (int i = 0; i < 100000; ++i) s += "{b: ";
                 return s;
               }()).ok());
}

TEST(ReadersRobustness, Toml) {
  exercise(ParseToml,
           {
               "port = 9000\naddress = \"::1\"\n[tls]\ninsecure = true\nca = 'c.crt'\n"
               "\"tls.key\" = \"\"\"k\\u00e9\n\"\"\"\n[logging]\njson = false\n",
               "a = [1, 2.5, -inf, nan, 0x1F, 0o7, 0b1, 1979-05-27T07:32:00.5-07:00, {b = 1}]\n"
               "[[t]]\nx.y.z = 07:32:00\n[[t]]\n'q' = 1979-05-27 # c\n",
           });
}

TEST(ReadersRobustness, Json) {
  exercise(ParseJson,
           {
               R"({"port": 9000, "address": "::1", "tls": {"insecure": true, "ca": "c\u00e9"},)"
               R"( "logging": {"json": false, "loglevel": null}})",
               R"({"a": [1, -2.5e-3, 1e308, 18446744073709551616, "\ud83d\ude00", [[{}]]]})",
           });
}

TEST(ReadersRobustness, Yaml) {
  exercise(ParseYaml,
           {
               "port: 9000\naddress: \"::1\"\ntls:\n  insecure: 1\n  ca: 'c.crt'\n"
               "logging: {json: false, loglevel: ~}\n",
               "base: &b {a: [0x1F, 0o7, .inf, -.5e3, !!str 1, !!int 2]}\nother: *b\n"
               "list:\n  - *b\n  - |\n    text\n  - ? key\n    : value\n---\nx: 1\n",
           });
}

}  // namespace
}  // namespace vorrel::config
