// Key=value property files, read the way the Java properties format defines them:
// - The text must be UTF-8 (a byte-order mark at the start is skipped). Natural lines end at
//   "\n", "\r" or "\r\n". Leading blanks (space, tab, form feed) of a line are ignored; a line
//   that is then empty, or starts with "#" or "!", is skipped (a comment never continues).
// - A line ending in an odd number of backslashes continues on the next natural line: the last
//   backslash goes, and so do the leading blanks of the next line.
// - The key runs to the first unescaped "=", ":" or blank; blanks, then at most one "=" or ":",
//   then blanks, separate it from the value, which runs to the end of the logical line
//   (trailing blanks included, as the format defines).
// - In keys and values \t \n \r \f and \uXXXX (UTF-16, surrogate pairs combined; a lone
//   surrogate becomes U+FFFD) are escapes, and a backslash before any other character keeps
//   that character. A \u without four hex digits fails the read.
// - A later line with the same key replaces the earlier one.
// - "${name}" in a value is replaced by the value of key `name` (itself expanded), else by the
//   environment variable `name` (expanded too; empty when unset). A reference without its
//   closing "}", a circular reference and references nested more than 64 levels deep fail the
//   read.
// Each key is split at "." into nested tables; a key of more than 256 dots fails the read. Where one key is a plain value and also the
// leading part of longer keys ("a=1" and "a.b=2"), the table wins and the plain value is
// dropped, whatever the order of the lines: the longer keys are the ones a reader of nested
// settings can reach.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "config/formats/formats.h"
#include "config/formats/reader_util.h"

namespace vorrel::config {
namespace {

using formats_internal::ExpansionBudget;
using formats_internal::kMaxExpandedValue;
using formats_internal::LineError;

constexpr int kMaxReferenceLevels = 64;

Error propertiesError(int line, std::string_view what) {
  return LineError("properties", line, what);
}

bool isPropertyBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

struct LogicalLine {
  std::string text;  // escapes not yet decoded; continuations joined
  int line = 0;      // where it starts
};

// Splits the text into logical lines, dropping blank and comment lines.
std::vector<LogicalLine> logicalLines(std::string_view text) {
  std::vector<LogicalLine> lines;
  size_t pos = 0;
  int line_no = 1;
  // Reads one natural line from `pos` and steps past its terminator.
  auto natural = [&](std::string_view* out) {
    size_t end = pos;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    *out = text.substr(pos, end - pos);
    if (end < text.size()) {
      if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
      ++end;
      ++line_no;
    }
    pos = end;
  };
  auto skipBlanks = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isPropertyBlank(s[i])) ++i;
    return s.substr(i);
  };
  // Whether `s` ends in an odd number of backslashes.
  auto continues = [](std::string_view s) {
    size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
    return n % 2 == 1;
  };

  while (pos < text.size()) {
    LogicalLine logical;
    logical.line = line_no;
    std::string_view part;
    natural(&part);
    part = skipBlanks(part);
    if (part.empty() || part[0] == '#' || part[0] == '!') continue;
    while (continues(part)) {
      logical.text.append(part.substr(0, part.size() - 1));
      if (pos >= text.size()) {
        part = {};
        break;
      }
      natural(&part);
      part = skipBlanks(part);
    }
    logical.text.append(part);
    lines.push_back(std::move(logical));
  }
  return lines;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escapes of a key or a value.
Result<std::string> unescape(std::string_view s, int line) {
  std::string out;
  out.reserve(s.size());
  // A high surrogate waiting for its low half.
  char32_t pending = 0;
  auto flushPending = [&] {
    if (pending != 0) AppendRune(out, kRuneError);
    pending = 0;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      flushPending();
      out += s[i];
      continue;
    }
    if (++i == s.size()) break;  // cannot happen after line joining; a lone backslash goes
    const char c = s[i];
    if (c != 'u') {
      flushPending();
      switch (c) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'f': out += '\f'; break;
        default: out += c; break;
      }
      continue;
    }
    char32_t unit = 0;
    for (int k = 1; k <= 4; ++k) {
      const int d = i + k < s.size() ? hexDigit(s[i + k]) : -1;
      if (d < 0) return propertiesError(line, "malformed \\uXXXX escape");
      unit = unit * 16 + static_cast<char32_t>(d);
    }
    i += 4;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      flushPending();
      pending = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (pending != 0) {
        AppendRune(out, 0x10000 + ((pending - 0xD800) << 10) + (unit - 0xDC00));
        pending = 0;
      } else {
        AppendRune(out, kRuneError);
      }
    } else {
      flushPending();
      AppendRune(out, unit);
    }
  }
  flushPending();
  return out;
}

struct Property {
  std::string value;
  int line = 0;
};

// Expands "${name}" references, remembering every name it has resolved.
class Expander {
 public:
  Expander(const std::map<std::string, Property, std::less<>>& properties, const EnvLookup& env)
      : properties_(properties), env_(env) {}

  // The fully expanded value of key `key`.
  Result<std::string> ExpandKey(const std::string& key) {
    const int line = properties_.find(key)->second.line;
    std::vector<std::string> chain{key};
    Result<const Memo*> memo = resolve(key, 0, chain, line);
    if (!memo.ok()) return std::move(memo).error();
    return (*memo)->value;
  }

 private:
  struct Memo {
    std::string value;  // fully expanded
    int height = 0;     // levels of references nested inside it (0: none)
  };

  // The expanded text of `name`, reached at reference level `level` (0 for the key itself).
  // `chain` holds the names being expanded, outermost first, `name` last.
  Result<const Memo*> resolve(const std::string& name, int level, std::vector<std::string>& chain,
                              int line) {
    if (auto it = memo_.find(name); it != memo_.end()) {
      if (level + it->second.height > kMaxReferenceLevels) return tooDeep(line);
      return &it->second;
    }
    std::string raw;
    if (auto it = properties_.find(name); it != properties_.end()) {
      raw = it->second.value;
    } else if (env_) {
      raw = env_(name).value_or("");
    }

    Memo memo;
    const std::string_view s = raw;
    size_t pos = 0;
    while (true) {
      const size_t open = s.find("${", pos);
      if (open == std::string_view::npos) break;
      const size_t close = s.find('}', open + 2);
      if (close == std::string_view::npos) {
        return propertiesError(line, "reference without its closing \"}\" in the value of " +
                                         Quote(chain.back()));
      }
      memo.value.append(s.substr(pos, open - pos));
      const std::string inner(s.substr(open + 2, close - open - 2));
      if (level + 1 > kMaxReferenceLevels) return tooDeep(line);
      if (std::find(chain.begin(), chain.end(), inner) != chain.end()) {
        std::string path;
        for (const std::string& n : chain) path += Quote(n) + " -> ";
        return propertiesError(line, "circular reference " + path + Quote(inner));
      }
      chain.push_back(inner);
      Result<const Memo*> sub = resolve(inner, level + 1, chain, line);
      chain.pop_back();
      if (!sub.ok()) return std::move(sub).error();
      const std::string& text = (*sub)->value;
      if (memo.value.size() + text.size() > kMaxExpandedValue || !budget_.Take(text.size())) {
        return propertiesError(line, "value of " + Quote(chain.front()) +
                                         " grows too long through ${} references");
      }
      memo.value += text;
      memo.height = std::max(memo.height, 1 + (*sub)->height);
      pos = close + 1;
    }
    memo.value.append(s.substr(pos));
    // References to `name` from elsewhere reuse this result; the level check above keeps the
    // depth limit exact. A cached name cannot close a cycle: had its own expansion led back to
    // a name of the current chain, that expansion would have failed.
    return &memo_.emplace(name, std::move(memo)).first->second;
  }

  static Error tooDeep(int line) {
    return propertiesError(line, "references nested more than 64 levels deep");
  }

  const std::map<std::string, Property, std::less<>>& properties_;
  const EnvLookup& env_;
  std::map<std::string, Memo, std::less<>> memo_;
  ExpansionBudget budget_;
};

// Stores `value` under the parts of `key` split at ".". Tables win over plain values.
void insertNested(Table& table, std::string_view key, std::string value) {
  Table* t = &table;
  size_t start = 0;
  while (true) {
    const size_t dot = key.find('.', start);
    const std::string part(key.substr(start, dot == std::string_view::npos ? key.npos
                                                                            : dot - start));
    if (dot == std::string_view::npos) {
      Value& slot = (*t)[part];
      if (slot.table() == nullptr) slot = Value(std::move(value));
      return;
    }
    Value& slot = (*t)[part];
    if (slot.table() == nullptr) slot = Value(Table{});
    t = slot.table();
    start = dot + 1;
  }
}

}  // namespace

Result<Table> ParseProperties(std::string_view text, const EnvLookup& env) {
  text = formats_internal::SkipBom(text);
  if (int bad = formats_internal::FirstInvalidUtf8Line(text); bad != 0) {
    return propertiesError(bad, "invalid UTF-8");
  }

  std::map<std::string, Property, std::less<>> properties;
  for (const LogicalLine& logical : logicalLines(text)) {
    const std::string_view s = logical.text;
    size_t key_end = 0;
    size_t value_start = s.size();
    bool has_separator = false;
    bool escaped = false;
    for (; key_end < s.size(); ++key_end) {
      const char c = s[key_end];
      if (!escaped && (c == '=' || c == ':')) {
        value_start = key_end + 1;
        has_separator = true;
        break;
      }
      if (!escaped && isPropertyBlank(c)) {
        value_start = key_end + 1;
        break;
      }
      escaped = c == '\\' && !escaped;
    }
    while (value_start < s.size()) {
      const char c = s[value_start];
      if (!isPropertyBlank(c)) {
        if (has_separator || (c != '=' && c != ':')) break;
        has_separator = true;
      }
      ++value_start;
    }
    Result<std::string> key = unescape(s.substr(0, key_end), logical.line);
    if (!key.ok()) return std::move(key).error();
    // Each "." opens one more level of tables.
    if (std::count(key->begin(), key->end(), '.') > kMaxNesting) {
      return propertiesError(logical.line, "key nested too deeply");
    }
    Result<std::string> value = unescape(s.substr(value_start), logical.line);
    if (!value.ok()) return std::move(value).error();
    properties[std::move(*key)] = Property{std::move(*value), logical.line};
  }

  Expander expander(properties, env);
  Table table;
  for (const auto& [key, property] : properties) {
    Result<std::string> value = expander.ExpandKey(key);
    if (!value.ok()) return std::move(value).error();
    insertNested(table, key, std::move(*value));
  }
  return table;
}

}  // namespace vorrel::config
