#pragma once

// Test helper: a readable one-line form of a decoded Table, so that test rows can state the
// whole expected tree: {a: "text", b: {c: 1}, d: [true, 1.5d]}. Texts are quoted with
// vorrel::Quote; doubles carry a "d" suffix so that 1 and 1.0 differ.

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

#include "base/result.h"
#include "base/strings.h"
#include "config/value.h"

namespace vorrel::config::testing {

std::string Dump(const Value& v);

inline std::string Dump(const Table& t) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : t) {
    if (!first) out += ", ";
    first = false;
    out += k + ": " + Dump(v);
  }
  return out + "}";
}

inline std::string Dump(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return Quote(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Integer>) {
          return std::to_string(x.value);
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%gd", x);
          return buf;
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return "datetime(" + x.text + ")";
        } else if constexpr (std::is_same_v<T, List>) {
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ", ";
            out += Dump(x[i]);
          }
          return out + "]";
        } else {
          return Dump(x);
        }
      },
      v.v);
}

// A row of a table of cases: an input and the dump of what it must read as.
struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// A row whose input must fail to read with exactly this error text.
struct ErrorCase {
  const char* name;
  std::string input;
  std::string error;
};

// Runs every row through `parse` under SCOPED_TRACE.
template <size_t N, typename Parse>
void RunCases(const Case (&cases)[N], Parse parse) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Table> got = parse(c.input);
    if (!got.ok()) {
      ADD_FAILURE() << "unexpected error: " << got.error().text();
    } else {
      EXPECT_EQ(Dump(*got), c.want);
    }
  }
}

template <size_t N, typename Parse>
void RunCases(const ErrorCase (&cases)[N], Parse parse) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Table> got = parse(c.input);
    if (got.ok()) {
      ADD_FAILURE() << "read succeeded, got " << Dump(*got);
    } else {
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// An environment that holds exactly `vars`.
inline EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace vorrel::config::testing
