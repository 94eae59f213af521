#pragma once

// The tree a configuration file decodes into: tables of named entries whose leaves are texts,
// booleans, integers, floating-point numbers, date-times (kept in their text form) or lists.
// Every reader produces one; the settings store looks keys up in it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// `text` with ASCII letters lowercased. Keys are compared in this form; other bytes stay as they
// are, so no non-ASCII letter can fold into one of the program's ASCII keys.
inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Stores `value` under `key` lowercased. Readers call it in file order, which decides between
// keys that differ only in letter case: the later entry wins, except that two tables merge,
// entry by entry under the same rule (so "[tls]" and "[TLS]" both contribute).
inline void PutLowercased(Table& table, std::string_view key, Value value) {
  std::string lower = AsciiLower(key);
  auto it = table.find(lower);
  if (it == table.end()) {
    table.emplace(std::move(lower), std::move(value));
    return;
  }
  Table* old_table = it->second.table();
  Table* new_table = value.table();
  if (old_table != nullptr && new_table != nullptr) {
    for (auto& [k, v] : *new_table) PutLowercased(*old_table, k, std::move(v));
    return;
  }
  it->second = std::move(value);
}

// How readers that expand references look up the environment. Returns nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

}  // namespace vorrel::config
