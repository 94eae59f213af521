#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/strings.h"
#include "ctl/inventory_readers.h"

namespace vorrel::ctl {

namespace {

bool isSshPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int n = std::stoi(std::string(s));
  return n >= 1 && n <= 65535;
}

// Splits a line into words as a POSIX shell would, without expansions: blanks separate,
// '...' and "..." quote, a backslash escapes the next character outside single quotes, and a
// '#' at the start of a word begins a comment.
Result<std::vector<std::string>> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < line.size() &&
                 (line[i + 1] == '"' || line[i + 1] == '\\')) {
        cur += line[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    if (c == '#' && !in_word) break;
    in_word = true;
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
    } else {
      cur += c;
    }
  }
  if (quote) return Error("no closing quotation");
  if (in_word) words.push_back(std::move(cur));
  return words;
}

// A value of a [group:vars] line: quotes around the whole value are removed.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

bool isSectionName(std::string_view s) {
  return !s.empty() && s.find_first_of(":] \t") == std::string_view::npos;
}

// Groups named in [parent:children] or [group:vars] before any section of their own. Those
// still undefined at the end of the file are errors, as Ansible has them.
struct Pending {
  SourceLine where;
  std::string parent;  // empty for a [group:vars] section
};

}  // namespace

Result<std::vector<std::string>> InventoryHostNames(std::string_view entry) {
  if (entry.empty()) return Error("empty host name");
  if (entry[0] == '[') {
    const size_t close = entry.find(']');
    if (close != std::string_view::npos && IsIpv6Address(entry.substr(1, close - 1))) {
      std::string_view rest = entry.substr(close + 1);
      if (!rest.empty() && (rest[0] != ':' || !isSshPort(rest.substr(1)))) {
        return Error("unexpected " + Quote(rest) + " after the IPv6 address in " + Quote(entry));
      }
      return std::vector<std::string>{std::string(entry.substr(1, close - 1))};
    }
  }
  if (IsIpv6Address(entry)) return std::vector<std::string>{std::string(entry)};
  // A colon outside a host range starts the SSH port.
  int depth = 0;
  std::optional<size_t> colon;
  for (size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] == '[') ++depth;
    if (entry[i] == ']' && depth > 0) --depth;
    if (entry[i] == ':' && depth == 0) {
      if (colon) return Error(Quote(entry) + " is not a host name, IP address or host range");
      colon = i;
    }
  }
  std::string_view name = entry;
  if (colon) {
    std::string_view port = entry.substr(*colon + 1);
    if (!isSshPort(port)) {
      return Error("port " + Quote(port) + " of " + Quote(entry) +
                   " is not a number from 1 to 65535");
    }
    name = entry.substr(0, *colon);
  }
  return ExpandHostRange(name);
}

Status ReadIniInventory(Inventory& inv, std::string_view text, std::string_view source_view) {
  const std::string source(source_view);
  std::map<std::string, Pending> pending;
  Result<size_t> current = inv.group("ungrouped", SourceLine{source, 0}, true);
  if (!current.ok()) return std::move(current).error();
  size_t group = *current;
  enum class State { kHosts, kVars, kChildren } state = State::kHosts;

  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    const SourceLine where{source, line_no};
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      // A section header, unless it is a bracketed IPv6 host ("[2001:db8::1]:22").
      const size_t close = line.find(']');
      std::string_view after = close == std::string_view::npos ? "" : TrimSpace(line.substr(close + 1));
      std::string_view inside =
          close == std::string_view::npos ? "" : line.substr(1, close - 1);
      const bool header = close != std::string_view::npos &&
                          (after.empty() || after[0] == '#' || after[0] == ';') &&
                          !IsIpv6Address(inside);
      if (header) {
        std::string_view name = inside;
        std::string_view kind;
        if (size_t c = inside.find(':'); c != std::string_view::npos) {
          name = inside.substr(0, c);
          kind = inside.substr(c + 1);
        }
        if (!isSectionName(name)) {
          return Error(where.Prefix() + "invalid group name " + Quote(name) +
                       " in section [" + std::string(inside) + "]");
        }
        if (kind.empty()) {
          state = State::kHosts;
        } else if (kind == "vars") {
          state = State::kVars;
        } else if (kind == "children") {
          state = State::kChildren;
        } else {
          return Error(where.Prefix() + "section [" + std::string(inside) +
                       "] has the unknown type " + Quote(kind) +
                       " (only :vars and :children are known)");
        }
        const bool defines = state != State::kVars;
        Result<size_t> g = inv.group(name, where, defines);
        if (!g.ok()) return std::move(g).error();
        group = *g;
        if (defines) {
          pending.erase(std::string(name));
        } else if (!inv.defined(group)) {
          pending.emplace(std::string(name), Pending{where, ""});
        }
        continue;
      }
    }

    switch (state) {
      case State::kHosts: {
        Result<std::vector<std::string>> words = splitWords(line);
        if (!words.ok()) return Error(where.Prefix() + words.error().text());
        if (words->empty()) continue;
        Inventory::Vars vars;
        for (size_t i = 1; i < words->size(); ++i) {
          const std::string& w = (*words)[i];
          const size_t eq = w.find('=');
          if (eq == std::string::npos || eq == 0) {
            return Error(where.Prefix() + "expected key=value after the host " +
                         Quote((*words)[0]) + ", got " + Quote(w));
          }
          vars[w.substr(0, eq)] = Inventory::Var{w.substr(eq + 1), true, where};
        }
        Result<std::vector<std::string>> names = InventoryHostNames((*words)[0]);
        if (!names.ok()) return Error(where.Prefix() + names.error().text());
        for (const std::string& n : *names) {
          VORREL_RETURN_IF_ERROR(inv.addHost(group, n, where, vars));
        }
        break;
      }
      case State::kVars: {
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)).empty()) {
          return Error(where.Prefix() + "expected key=value in [" + inv.groupName(group) +
                       ":vars], got " + Quote(line));
        }
        inv.setGroupVar(group, std::string(TrimSpace(line.substr(0, eq))),
                        Inventory::Var{unquote(TrimSpace(line.substr(eq + 1))), true, where});
        break;
      }
      case State::kChildren: {
        Result<std::vector<std::string>> words = splitWords(line);
        if (!words.ok()) return Error(where.Prefix() + words.error().text());
        if (words->empty()) continue;
        if (words->size() != 1 || !isSectionName((*words)[0])) {
          return Error(where.Prefix() + "expected one group name in [" + inv.groupName(group) +
                       ":children], got " + Quote(line));
        }
        const std::string& child_name = (*words)[0];
        Result<size_t> child = inv.group(child_name, where, false);
        if (!child.ok()) return std::move(child).error();
        VORREL_RETURN_IF_ERROR(inv.addChild(group, *child, where));
        if (!inv.defined(*child)) {
          pending.emplace(child_name, Pending{where, inv.groupName(group)});
        }
        break;
      }
    }
  }
  // Report the first fault in file order.
  const Pending* first = nullptr;
  const std::string* first_name = nullptr;
  for (const auto& [name, p] : pending) {
    if (!first || p.where.line < first->where.line) {
      first = &p;
      first_name = &name;
    }
  }
  if (first) {
    if (first->parent.empty()) {
      return Error(first->where.Prefix() + "section [" + *first_name +
                   ":vars] is for a group that is not defined");
    }
    return Error(first->where.Prefix() + "section [" + first->parent +
                 ":children] names the group " + Quote(*first_name) + ", which is not defined");
  }
  return OkStatus();
}

}  // namespace vorrel::ctl
