#pragma once

// The tree a configuration file decodes into: tables of named entries whose leaves are texts,
// booleans, integers, floating-point numbers, date-times (kept in their text form) or lists.
// Every reader produces one; the settings store looks keys up in it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorrel::config {

struct Value;
using Table = std::map<std::string, Value>;
using List = std::vector<Value>;

// An integer from a file. Whether a non-zero integer reads as a true boolean depends on the
// format it came from (YAML and HCL: yes; TOML: no), so the reader records it.
struct Integer {
  int64_t value = 0;
  bool nonzero_is_true = false;
};

// A value that is none of the others but has a text form (a TOML date-time).
struct DateTime {
  std::string text;
};

struct Value {
  std::variant<std::string, bool, Integer, double, DateTime, List, Table> v;

  Value() = default;
  Value(std::string s) : v(std::move(s)) {}  // NOLINT: implicit
  Value(const char* s) : v(std::string(s)) {}  // NOLINT: implicit
  Value(bool b) : v(b) {}  // NOLINT: implicit
  Value(Integer i) : v(i) {}  // NOLINT: implicit
  Value(double d) : v(d) {}  // NOLINT: implicit
  Value(DateTime d) : v(std::move(d)) {}  // NOLINT: implicit
  Value(List l) : v(std::move(l)) {}  // NOLINT: implicit
  Value(Table t) : v(std::move(t)) {}  // NOLINT: implicit

  const Table* table() const { return std::get_if<Table>(&v); }
  Table* table() { return std::get_if<Table>(&v); }
};

// How readers that expand references look up the environment. Returns nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

}  // namespace vorrel::config
