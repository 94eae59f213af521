#pragma once

// Test helpers that look into a decoded tree and describe what they find in one short text,
// so that tables of cases can state the expected value and its kind together.

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/convert.h"
#include "config/value.h"

namespace vorrel::config {

// The entry at `path` (one name per level), or null.
inline const Value* EntryAt(const Table& table, const std::vector<std::string_view>& path) {
  const Table* current = &table;
  const Value* found = nullptr;
  for (std::string_view name : path) {
    if (current == nullptr) return nullptr;
    auto it = current->find(std::string(name));
    if (it == current->end()) return nullptr;
    found = &it->second;
    current = found->table();
  }
  return found;
}

// "text 8080", "bool true", "int 1" (an integer that reads false as a boolean), "int! 1" (one
// that reads true when not zero), "float 1.5", "date 1979-05-27", "list 2", "table 3", or
// "absent".
inline std::string Describe(const Value* value) {
  if (value == nullptr) return "absent";
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return "text " + x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "bool true" : "bool false";
        } else if constexpr (std::is_same_v<T, Integer>) {
          return (x.nonzero_is_true ? "int! " : "int ") + std::to_string(x.value);
        } else if constexpr (std::is_same_v<T, double>) {
          return "float " + FormatFloat(x);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return "date " + x.text;
        } else if constexpr (std::is_same_v<T, List>) {
          return "list " + std::to_string(x.size());
        } else {
          return "table " + std::to_string(x.size());
        }
      },
      value->v);
}

inline std::string DescribeAt(const Table& table, const std::vector<std::string_view>& path) {
  return Describe(EntryAt(table, path));
}

}  // namespace vorrel::config
