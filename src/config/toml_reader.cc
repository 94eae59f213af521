#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "config/readers.h"

namespace vorrel::config {

namespace {

std::string formatDate(const toml::date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", static_cast<unsigned>(d.year),
                static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
  return buf;
}

std::string formatTime(const toml::time& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", static_cast<unsigned>(t.hour),
                static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
  std::string out = buf;
  if (t.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(t.nanosecond % 1000000000u));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out;
}

std::string formatOffset(const toml::time_offset& o) {
  if (o.minutes == 0) return "Z";
  int m = o.minutes;
  char sign = m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, (m / 60) % 100, m % 60);
  return buf;
}

// The most dots in one dotted chain of the text: bare or quoted names joined by "." with
// optional blanks between, as in "a.b.c" or "a . 'b'.c". toml++ parses such a key
// recursively, part by part, and a key of some tens of thousands of parts overflows the stack
// before any error is reported, so longer chains are refused before the library sees them.
// Strings and comments are skipped; anything else breaks a chain. A chain in the text is at
// least as long as any key the library would read from it, so the count is a safe bound.
size_t longestDottedChain(std::string_view text) {
  size_t longest = 0;
  size_t dots = 0;
  size_t i = 0;
  auto skipString = [&](char quote) {
    bool multi = text.substr(i, 3) == std::string(3, quote);
    i += multi ? 3 : 1;
    while (i < text.size()) {
      char c = text[i];
      if (quote == '"' && c == '\\') {
        i += 2;
        continue;
      }
      if (c == quote && (!multi || text.substr(i, 3) == std::string(3, quote))) {
        i += multi ? 3 : 1;
        // Up to two more quotes may close a multi-line string ("""a"""" is 'a"').
        while (multi && i < text.size() && text[i] == quote) ++i;
        return;
      }
      if (!multi && c == '\n') return;
      ++i;
    }
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      skipString(c);
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      dots = 0;
      continue;
    }
    bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (c == '.') {
      ++dots;
      if (dots > longest) longest = dots;
    } else if (!bare && c != ' ' && c != '\t') {
      dots = 0;
    }
    ++i;
  }
  return longest;
}

Result<Value> convertNode(const toml::node& node, int depth);

Result<Table> convertTable(const toml::table& table, int depth) {
  if (depth > kMaxNesting) return Error("tables nested too deeply");
  // toml++ keeps a table's entries sorted by key; the order in the file, which decides between
  // keys that differ only in case, is recovered from where each key was written.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  Table out;
  for (const auto& [key, node] : entries) {
    auto value = convertNode(*node, depth + 1);
    if (!value.ok()) return std::move(value).error();
    PutLowercased(out, key->str(), std::move(*value));
  }
  return out;
}

Result<Value> convertNode(const toml::node& node, int depth) {
  if (depth > kMaxNesting) return Error("values nested too deeply");
  switch (node.type()) {
    case toml::node_type::table:
      {
        auto table = convertTable(*node.as_table(), depth);
        if (!table.ok()) return std::move(table).error();
        return Value(std::move(*table));
      }
    case toml::node_type::array: {
      List list;
      for (const toml::node& element : *node.as_array()) {
        auto value = convertNode(element, depth + 1);
        if (!value.ok()) return std::move(value).error();
        list.push_back(std::move(*value));
      }
      return Value(std::move(list));
    }
    case toml::node_type::string:
      return Value(std::string(node.as_string()->get()));
    case toml::node_type::integer:
      return Value(Integer{node.as_integer()->get(), /*nonzero_is_true=*/false});
    case toml::node_type::floating_point:
      return Value(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return Value(node.as_boolean()->get());
    case toml::node_type::date:
      return Value(DateTime{formatDate(node.as_date()->get())});
    case toml::node_type::time:
      return Value(DateTime{formatTime(node.as_time()->get())});
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      std::string text = formatDate(dt.date) + "T" + formatTime(dt.time);
      if (dt.offset) text += formatOffset(*dt.offset);
      return Value(DateTime{std::move(text)});
    }
    case toml::node_type::none:
      break;
  }
  return Error("unknown TOML value");
}

}  // namespace

size_t LongestDottedChain(std::string_view text) { return longestDottedChain(text); }

namespace {

Result<toml::table> parseRoot(std::string_view text) {
  if (longestDottedChain(text) >= static_cast<size_t>(kMaxNesting)) {
    return Error("dotted keys nested too deeply");
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Error("line " + std::to_string(at.line) + ", column " + std::to_string(at.column) +
                 ": " + std::string(e.description()));
  } catch (const std::exception& e) {
    return Error(std::string("toml: ") + e.what());
  }
}

}  // namespace

Result<std::map<std::string, int>> TomlKeyLines(std::string_view text) {
  auto root = parseRoot(text);
  if (!root.ok()) return std::move(root).error();
  std::map<std::string, int> lines;
  for (auto&& [key, value] : *root) {
    lines.emplace(AsciiLower(key.str()), static_cast<int>(key.source().begin.line));
  }
  return lines;
}

Result<Table> ParseToml(std::string_view text) {
  auto parsed = parseRoot(text);
  if (!parsed.ok()) return std::move(parsed).error();
  const toml::table& root = *parsed;
  try {
    return convertTable(root, 0);
  } catch (const std::exception& e) {
    return Error(std::string("toml: ") + e.what());
  }
}

}  // namespace vorrel::config
