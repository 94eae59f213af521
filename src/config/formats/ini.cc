// INI files as this reader takes them:
// - Lines end at "\n" (a "\r" before it is ignored); a UTF-8 byte-order mark at the start is
//   skipped. Blank lines and lines whose first non-blank character is ";" or "#" are skipped.
// - "[name]" starts a section (the name trimmed; it may contain dots). Keys before the first
//   section header belong to the section "DEFAULT"; "[DEFAULT]" names that same section.
//   Repeated sections add to the one section; a repeated key in a section replaces the earlier.
// - "key = value" or "key: value": the first "=" or ":" separates; key and value are trimmed.
//   A line without either fails the read, as does an empty key or section name.
// - A value wholly in matching double or single quotes loses them and is kept literally (";"
//   and "#" inside included). Otherwise ";" or "#" after a blank starts a comment.
// - A line indented deeper than the key line above it (with only continuation lines between)
//   continues that key's value: it is appended after a line feed. A blank or
//   comment line ends the continuation. Quoted values do not continue.
// - "%(name)s" references are then resolved as described at interpolate() below.
// Every key becomes the top-level name "section.key"; every value is a text.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "config/formats/formats.h"
#include "config/formats/reader_util.h"

namespace vorrel::config {
namespace {

using formats_internal::ExpansionBudget;
using formats_internal::IsBlank;
using formats_internal::kMaxExpandedValue;
using formats_internal::LineError;
using formats_internal::Trim;
using formats_internal::TrimLeft;
using formats_internal::TrimRight;

constexpr int kMaxInterpolationRounds = 99;
constexpr std::string_view kDefaultSection = "DEFAULT";

struct Entry {
  std::string value;
  int line = 0;
};

using Section = std::map<std::string, Entry, std::less<>>;
using Sections = std::map<std::string, Section, std::less<>>;

Error iniError(int line, std::string_view what) { return LineError("ini", line, what); }

// Cuts an unquoted value at a ";" or "#" that follows a blank.
std::string_view stripInlineComment(std::string_view v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == ';' || v[i] == '#') && IsBlank(v[i - 1])) return TrimRight(v.substr(0, i));
  }
  return TrimRight(v);
}

bool startsComment(std::string_view rest) {
  return rest.empty() || rest[0] == ';' || rest[0] == '#';
}

// Reads the text after the separator. Sets *quoted when the value was a quoted one.
Result<std::string> parseValue(std::string_view raw, int line, bool* quoted) {
  const std::string_view v = TrimLeft(raw);
  *quoted = false;
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    const size_t close = v.find(v[0], 1);
    if (close == std::string_view::npos) return iniError(line, "unterminated quoted value");
    if (startsComment(Trim(v.substr(close + 1)))) {
      *quoted = true;
      return std::string(v.substr(1, close - 1));
    }
    // Text after the closing quote: the quotes are part of a plain value.
  }
  // The blank between the separator and a comment counts ("k = ; note" is empty).
  return std::string(Trim(stripInlineComment(raw)));
}

// A section's entries by lowercased key, in key order, for references that differ from the
// key only in letter case (the settings store ignores case, so users expect that here).
using FoldedIndex = std::map<std::string, std::vector<const Entry*>, std::less<>>;

FoldedIndex foldedIndex(const Section& section) {
  FoldedIndex index;
  for (const auto& [key, entry] : section) index[AsciiLower(key)].push_back(&entry);
  return index;
}

// The entry named `name` in `section`, other than `self`: the exact name first, else one that
// differs only in letter case.
const Entry* findKey(const Section& section, const FoldedIndex& folded, std::string_view name,
                     const Entry* self) {
  auto it = section.find(name);
  if (it != section.end() && &it->second != self) return &it->second;
  auto f = folded.find(AsciiLower(name));
  if (f == folded.end()) return nullptr;
  for (const Entry* entry : f->second) {
    if (entry != self) return entry;
  }
  return nullptr;
}

// Finds the first "%(" name ")s" in `v`: the name is one or more characters up to
// the first ")", which must be followed by "s".
bool findReference(std::string_view v, size_t* start, size_t* end) {
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    if (v[i] != '%' || v[i + 1] != '(') continue;
    const size_t close = v.find(')', i + 2);
    if (close == std::string_view::npos) return false;  // no later reference can close either
    if (close > i + 2 && close + 1 < v.size() && v[close + 1] == 's') {
      *start = i;
      *end = close + 2;
      return true;
    }
  }
  return false;
}

// Resolves the "%(name)s" references of one value. Up to 99 rounds: the first reference is
// found, and every occurrence of it is replaced by the raw value of that key in the same
// section (other than the key itself), else in "DEFAULT". Inserted text may hold references
// of its own, which later rounds see. A reference that names no key ends the rounds and stays,
// with everything after it.
struct Scope {
  const Section* section;
  FoldedIndex folded;
};

Status interpolate(const Scope& section, const Scope* defaults, std::string_view key,
                   const Entry& self, ExpansionBudget& budget, std::string* out) {
  std::string value = self.value;
  for (int round = 0; round < kMaxInterpolationRounds; ++round) {
    size_t start = 0;
    size_t end = 0;
    if (!findReference(value, &start, &end)) break;
    const std::string reference = value.substr(start, end - start);
    const std::string_view name = std::string_view(reference).substr(2, reference.size() - 4);
    const Entry* source = findKey(*section.section, section.folded, name, &self);
    if (source == nullptr && defaults != nullptr) {
      source = findKey(*defaults->section, defaults->folded, name, nullptr);
    }
    if (source == nullptr) break;

    std::string next;
    next.reserve(value.size());
    size_t pos = 0;
    for (size_t at = start; at != std::string::npos; at = value.find(reference, pos)) {
      next.append(value, pos, at - pos);
      if (next.size() + source->value.size() > kMaxExpandedValue ||
          !budget.Take(source->value.size())) {
        return iniError(self.line, "value of " + Quote(key) + " grows too long through " +
                                       Quote(reference) + " references");
      }
      next += source->value;
      pos = at + reference.size();
    }
    next.append(value, pos, std::string::npos);
    value = std::move(next);
  }
  *out = std::move(value);
  return OkStatus();
}

}  // namespace

Result<Table> ParseIni(std::string_view text) {
  text = formats_internal::SkipBom(text);
  Sections sections;
  std::string section_name(kDefaultSection);
  // The entry that a more deeply indented line would continue, and the indent of its key line.
  Entry* open = nullptr;
  size_t open_indent = 0;

  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    ++line_no;
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;

    size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    const std::string_view rest = Trim(line.substr(indent));
    if (startsComment(rest)) {
      open = nullptr;
      continue;
    }
    if (open != nullptr && indent > open_indent) {
      open->value += '\n';
      open->value += stripInlineComment(rest);
      continue;
    }
    open = nullptr;

    if (rest[0] == '[') {
      const size_t close = rest.find(']');
      if (close == std::string_view::npos) {
        return iniError(line_no, "section header without its closing \"]\"");
      }
      const std::string_view name = Trim(rest.substr(1, close - 1));
      if (name.empty()) return iniError(line_no, "empty section name");
      if (!startsComment(Trim(rest.substr(close + 1)))) {
        return iniError(line_no, "unexpected text after section header " + Quote(name));
      }
      section_name = std::string(name);
      sections[section_name];  // an empty section still exists for lookups
      continue;
    }

    const size_t sep = rest.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return iniError(line_no, "expected \"=\" or \":\" after key " + Quote(rest));
    }
    const std::string_view key = TrimRight(rest.substr(0, sep));
    if (key.empty()) return iniError(line_no, "missing key before " + QuoteRune(rest[sep]));
    bool quoted = false;
    Result<std::string> value = parseValue(rest.substr(sep + 1), line_no, &quoted);
    if (!value.ok()) return std::move(value).error();
    Entry& entry = sections[section_name][std::string(key)];
    entry.value = std::move(*value);
    entry.line = line_no;
    if (!quoted) {
      open = &entry;
      open_indent = indent;
    }
  }

  std::optional<Scope> defaults;
  if (auto d = sections.find(kDefaultSection); d != sections.end()) {
    defaults = Scope{&d->second, foldedIndex(d->second)};
  }
  Table table;
  ExpansionBudget budget;
  for (const auto& [name, section] : sections) {
    const Scope scope{&section, foldedIndex(section)};
    for (const auto& [key, entry] : section) {
      std::string value;
      VORREL_RETURN_IF_ERROR(interpolate(scope, defaults ? &*defaults : nullptr, key, entry,
                                         budget, &value));
      table[name + "." + key] = Value(std::move(value));
    }
  }
  return table;
}

}  // namespace vorrel::config
