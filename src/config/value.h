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

#include "base/strings.h"

namespace vorrel::config {

// How deeply tables and lists may nest in a decoded file, counted from the top-level table;
// deeper files fail. Far beyond any configuration, low enough that walking the tree
// recursively is safe. Every reader bounds every way of nesting by it: brackets, dotted keys,
// block labels.
inline constexpr int kMaxNesting = 256;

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

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Without recursion: a tree nested however deeply cannot overflow the stack on the way out.
  ~Value();

  const Table* table() const { return std::get_if<Table>(&v); }
  Table* table() { return std::get_if<Table>(&v); }
};

namespace value_internal {

// Whether `value` is a table or a list that holds a table or a list.
inline bool HoldsNested(const Value& value) {
  auto nested = [](const Value& child) {
    return std::holds_alternative<Table>(child.v) || std::holds_alternative<List>(child.v);
  };
  if (const Table* t = std::get_if<Table>(&value.v)) {
    for (const auto& entry : *t) {
      if (nested(entry.second)) return true;
    }
  } else if (const List* l = std::get_if<List>(&value.v)) {
    for (const Value& child : *l) {
      if (nested(child)) return true;
    }
  }
  return false;
}

// Moves the tables and lists held directly by `value` onto `pending`, leaving empty ones.
inline void DetachNested(Value& value, std::vector<Value>& pending) {
  auto take = [&](Value& child) {
    if (std::holds_alternative<Table>(child.v) || std::holds_alternative<List>(child.v)) {
      pending.push_back(std::move(child));
      child.v = std::string();
    }
  };
  if (Table* t = std::get_if<Table>(&value.v)) {
    for (auto& entry : *t) take(entry.second);
  } else if (List* l = std::get_if<List>(&value.v)) {
    for (Value& child : *l) take(child);
  }
}

}  // namespace value_internal

// The nested tables and lists are taken out level by level into a work list, so each one is
// destroyed when it holds nothing but leaves.
inline Value::~Value() {
  if (!value_internal::HoldsNested(*this)) return;
  std::vector<Value> pending;
  value_internal::DetachNested(*this, pending);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    value_internal::DetachNested(next, pending);
  }
}

// Keys are compared lowercased by AsciiLower (base/strings.h), which folds ASCII letters only,
// so no non-ASCII letter can fold into one of the program's ASCII keys.
using vorrel::AsciiLower;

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
