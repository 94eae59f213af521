// Damaged and odd inputs for the TOML, JSON and YAML readers: every one must give a table or
// an error, never a crash, a hang or a read out of bounds (the sanitizer builds check the
// latter). The damage is made by a fixed pseudo-random sequence, so every run is the same.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

void walk(const Value& v) {
  (void)ValueToString(v);
  (void)ValueToBool(v);
  (void)ValueToInt(v);
  if (const Table* t = v.table()) {
    for (const auto& [k, child] : *t) walk(child);
  } else if (const List* l = std::get_if<List>(&v.v)) {
    for (const Value& child : *l) walk(child);
  }
}

void exercise(const std::function<Result<Table>(std::string_view)>& parse,
              const std::vector<std::string>& seeds) {
  Rng rng;
  for (const std::string& seed : seeds) {
    for (size_t n = 0; n <= seed.size(); ++n) {
      auto t = parse(seed.substr(0, n));
      if (t.ok()) walk(Value(std::move(*t)));
    }
    for (int i = 0; i < 3000; ++i) {
      auto t = parse(mutate(seed, rng));
      if (t.ok()) walk(Value(std::move(*t)));
    }
  }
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
