// HCL files (.hcl and .tfvars). This reader takes the literal part of the language, which is
// all a settings file needs:
// - The text must be UTF-8 (a byte-order mark at the start is skipped).
// - A body is a sequence of attributes `name = value` and blocks `name label... { body }`,
//   each ending at a line break (or at the "}" that closes the enclosing block). Names are
//   identifiers (ASCII letters, digits, "_" and "-", not starting with a digit or "-") or
//   quoted strings. A block becomes a nested table under its name, and each label a further
//   table inside it: `server "a" { x = 1 }` gives server.a.x. A block's body may lie at most
//   256 tables deep, labels counted.
// - Repeated blocks of one name (and labels) merge into one table; a name given a value twice
//   (an attribute written twice in one body or in two merged blocks, or both an attribute and
//   a block) fails the read, as the language defines.
// - Values: strings "..." with the escapes \n \r \t \" \\ \uXXXX \UXXXXXXXX; heredocs <<EOF
//   and <<-EOF (the latter with the common indentation removed); decimal integers (signed
//   64-bit); numbers with a fraction or an exponent (double); true and false; lists [a, b] and
//   objects { a = 1, b = "x" } or { a: 1 } whose items are separated by commas or line breaks
//   (trailing comma allowed); null, which leaves an attribute or object item out.
// - Comments: "#" and "//" to the end of the line, "/* */" anywhere blanks may be.
// Anything else fails the read: references, function calls, operators, null inside a list,
// and template sequences "${" and "%{" in strings and heredocs ("$${" and "%%{" give the
// literal "${" and "%{"), since this reader cannot evaluate them and silently keeping the text
// would give a setting the author did not mean.

#include <charconv>
#include <cmath>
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

using formats_internal::IsAsciiLetter;
using formats_internal::IsDigit;
using formats_internal::LineError;
using formats_internal::Trim;

// Blocks, lists and objects nested deeper than this fail the read, so that no input can
// exhaust the stack.
constexpr int kMaxDepth = 100;

Error hclError(int line, std::string_view what) { return LineError("hcl", line, what); }

bool isIdentStart(char c) { return IsAsciiLetter(c) || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || IsDigit(c) || c == '-'; }

// Puts `value` under `name` in `dst`, merging tables; any other clash fails.
Status mergeInto(Table& dst, const std::string& name, Value value, int line) {
  auto it = dst.find(name);
  if (it == dst.end()) {
    dst.emplace(name, std::move(value));
    return OkStatus();
  }
  Table* existing = it->second.table();
  Table* incoming = value.table();
  if (existing == nullptr || incoming == nullptr) {
    return hclError(line, Quote(name) + " is given a value twice");
  }
  for (auto& [k, v] : *incoming) VORREL_RETURN_IF_ERROR(mergeInto(*existing, k, std::move(v), line));
  return OkStatus();
}

Error templateError(int line, char c) {
  return hclError(line, std::string("template sequence \"") + c + "{\" is not supported (write \"" +
                            c + c + "{\" for the text)");
}

// Replaces the template escapes "$${" and "%%{" in `raw`; "${" and "%{" fail.
Result<std::string> templateLiteral(std::string_view raw, int line) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c == '$' || c == '%') && i + 1 < raw.size()) {
      if (raw[i + 1] == '{') return templateError(line, c);
      if (raw[i + 1] == c && i + 2 < raw.size() && raw[i + 2] == '{') {
        out += c;
        out += '{';
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

class HclParser {
 public:
  explicit HclParser(std::string_view text) : s_(text) {}

  Result<Table> Parse() {
    Table top;
    VORREL_RETURN_IF_ERROR(parseBody(top, 0, 0));
    return top;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek(size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }

  // Skips blanks and comments; line breaks too when `newlines` is set. A "#" or "//" comment
  // stops before its line break.
  Status skip(bool newlines) {
    while (!atEnd()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n' && newlines) {
        ++pos_;
        ++line_;
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (!atEnd() && peek() != '\n') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        const int start = line_;
        pos_ += 2;
        while (!(peek() == '*' && peek(1) == '/')) {
          if (atEnd()) return hclError(start, "comment without its closing \"*/\"");
          if (peek() == '\n') ++line_;
          ++pos_;
        }
        pos_ += 2;
      } else {
        break;
      }
    }
    return OkStatus();
  }

  // What follows an attribute or a block: a line break, the end, or the "}" of the enclosing
  // block (left for the caller).
  Status endItem(std::string_view name) {
    VORREL_RETURN_IF_ERROR(skip(false));
    if (atEnd() || peek() == '\n' || peek() == '}') return OkStatus();
    return hclError(line_, "expected a line break after " + Quote(name) + ", found " +
                               QuoteRune(static_cast<unsigned char>(peek())));
  }

  std::string identifier() {
    const size_t start = pos_;
    if (isIdentStart(peek())) {
      while (!atEnd() && isIdentChar(peek())) ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // An attribute name, object key or block label: an identifier or a quoted string.
  Status parseName(std::string_view what, std::string* out) {
    if (peek() == '"') {
      ++pos_;
      return parseString(out);
    }
    *out = identifier();
    if (out->empty()) {
      if (atEnd()) return hclError(line_, "expected " + std::string(what) + ", found the end");
      return hclError(line_, "expected " + std::string(what) + ", found " +
                                 QuoteRune(static_cast<unsigned char>(peek())));
    }
    return OkStatus();
  }

  // `open_line` is the line of the block's "{" (0 for the top level, which ends at the end of
  // the text instead).
  Status parseBody(Table& out, int depth, int open_line) {
    enum class Kind { kAttribute, kBlock };
    std::map<std::string, Kind> defined;
    while (true) {
      VORREL_RETURN_IF_ERROR(skip(true));
      if (atEnd()) {
        if (open_line == 0) return OkStatus();
        return hclError(open_line, "block without its closing \"}\"");
      }
      if (peek() == '}') {
        if (open_line == 0) return hclError(line_, "unexpected \"}\"");
        ++pos_;
        return OkStatus();
      }
      const int item_line = line_;
      std::string name;
      VORREL_RETURN_IF_ERROR(parseName("an attribute or block name", &name));
      VORREL_RETURN_IF_ERROR(skip(false));
      auto seen = defined.find(name);

      if (peek() == '=') {
        ++pos_;
        if (seen != defined.end()) {
          return hclError(item_line, "attribute " + Quote(name) + " is defined twice");
        }
        defined.emplace(name, Kind::kAttribute);
        std::optional<Value> value;
        VORREL_RETURN_IF_ERROR(parseExpr(depth, &value));
        if (value) out[name] = std::move(*value);
        VORREL_RETURN_IF_ERROR(endItem(name));
        continue;
      }

      if (seen != defined.end() && seen->second == Kind::kAttribute) {
        return hclError(item_line, Quote(name) + " is both an attribute and a block");
      }
      defined.emplace(name, Kind::kBlock);
      std::vector<std::string> labels;
      while (peek() != '{') {
        if (peek() != '"' && !isIdentStart(peek())) {
          return hclError(line_, "expected \"=\" or \"{\" after " + Quote(name));
        }
        std::string label;
        VORREL_RETURN_IF_ERROR(parseName("a block label", &label));
        labels.push_back(std::move(label));
        // The block's name and each label open one more level of tables.
        if (depth + 1 + static_cast<int>(labels.size()) > kMaxNesting) {
          return hclError(line_, "block labels nested too deeply");
        }
        VORREL_RETURN_IF_ERROR(skip(false));
      }
      ++pos_;
      if (depth + 1 > kMaxDepth) return hclError(line_, "blocks and values nested too deeply");
      Table body;
      VORREL_RETURN_IF_ERROR(parseBody(body, depth + 1, line_));
      Value value(std::move(body));
      for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        Table wrapper;
        wrapper.emplace(*it, std::move(value));
        value = Value(std::move(wrapper));
      }
      VORREL_RETURN_IF_ERROR(mergeInto(out, name, std::move(value), item_line));
      VORREL_RETURN_IF_ERROR(endItem(name));
    }
  }

  // One value. Sets *out to nullopt for null.
  Status parseExpr(int depth, std::optional<Value>* out) {
    VORREL_RETURN_IF_ERROR(skip(false));
    const char c = peek();
    if (atEnd() || c == '\n') return hclError(line_, "expected a value");
    if (c == '"') {
      ++pos_;
      std::string text;
      VORREL_RETURN_IF_ERROR(parseString(&text));
      *out = Value(std::move(text));
      return OkStatus();
    }
    if (c == '<' && peek(1) == '<') {
      std::string text;
      VORREL_RETURN_IF_ERROR(parseHeredoc(&text));
      *out = Value(std::move(text));
      return OkStatus();
    }
    if (c == '[' || c == '{') {
      if (depth + 1 > kMaxDepth) return hclError(line_, "blocks and values nested too deeply");
      ++pos_;
      return c == '[' ? parseList(depth + 1, out) : parseObject(depth + 1, out);
    }
    if (c == '-' || IsDigit(c)) return parseNumber(out);
    if (isIdentStart(c)) {
      const int line = line_;
      const std::string word = identifier();
      if (word == "true" || word == "false") {
        *out = Value(word == "true");
        return OkStatus();
      }
      if (word == "null") {
        out->reset();
        return OkStatus();
      }
      return hclError(line, "unsupported expression starting with " + Quote(word));
    }
    return hclError(line_, "expected a value, found " + QuoteRune(static_cast<unsigned char>(c)));
  }

  Status parseList(int depth, std::optional<Value>* out) {
    List list;
    while (true) {
      VORREL_RETURN_IF_ERROR(skip(true));
      if (peek() == ']') {
        ++pos_;
        break;
      }
      if (atEnd()) return hclError(line_, "list without its closing \"]\"");
      std::optional<Value> item;
      VORREL_RETURN_IF_ERROR(parseExpr(depth, &item));
      if (!item) return hclError(line_, "null inside a list is not supported");
      list.push_back(std::move(*item));
      VORREL_RETURN_IF_ERROR(skip(true));
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ']') {
        return hclError(line_, "expected \",\" or \"]\" in a list");
      }
    }
    *out = Value(std::move(list));
    return OkStatus();
  }

  Status parseObject(int depth, std::optional<Value>* out) {
    Table table;
    std::map<std::string, bool> seen;
    while (true) {
      VORREL_RETURN_IF_ERROR(skip(true));
      if (peek() == '}') {
        ++pos_;
        break;
      }
      if (atEnd()) return hclError(line_, "object without its closing \"}\"");
      const int item_line = line_;
      std::string key;
      VORREL_RETURN_IF_ERROR(parseName("an object key", &key));
      VORREL_RETURN_IF_ERROR(skip(false));
      if (peek() != '=' && peek() != ':') {
        return hclError(line_, "expected \"=\" or \":\" after " + Quote(key));
      }
      ++pos_;
      if (!seen.emplace(key, true).second) {
        return hclError(item_line, "object key " + Quote(key) + " is given twice");
      }
      std::optional<Value> value;
      VORREL_RETURN_IF_ERROR(parseExpr(depth, &value));
      if (value) table[key] = std::move(*value);
      VORREL_RETURN_IF_ERROR(skip(false));
      if (peek() == ',') {
        ++pos_;
      } else if (!atEnd() && peek() != '\n' && peek() != '}') {
        return hclError(line_, "expected \",\", a line break or \"}\" in an object");
      }
    }
    *out = Value(std::move(table));
    return OkStatus();
  }

  Status parseNumber(std::optional<Value>* out) {
    const size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!IsDigit(peek())) return hclError(line_, "expected a digit after \"-\"");
    while (IsDigit(peek())) ++pos_;
    bool is_float = false;
    if (peek() == '.' && IsDigit(peek(1))) {
      is_float = true;
      ++pos_;
      while (IsDigit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      size_t k = 1;
      if (peek(k) == '+' || peek(k) == '-') ++k;
      if (IsDigit(peek(k))) {
        is_float = true;
        pos_ += k;
        while (IsDigit(peek())) ++pos_;
      }
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!is_float) {
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || ptr != last) {
        return hclError(line_, "number " + std::string(text) + " is out of range");
      }
      *out = Value(Integer{v, /*nonzero_is_true=*/true});
      return OkStatus();
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || ptr != last || !std::isfinite(d)) {
      return hclError(line_, "number " + std::string(text) + " is out of range");
    }
    *out = Value(d);
    return OkStatus();
  }

  // Reads a quoted string whose opening quote has been consumed.
  Status parseString(std::string* out) {
    const int line = line_;
    out->clear();
    while (true) {
      if (atEnd() || peek() == '\n') return hclError(line, "unterminated string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return OkStatus();
      }
      if (c == '$' || c == '%') {
        if (peek(1) == c && peek(2) == '{') {
          *out += c;
          *out += '{';
          pos_ += 3;
          continue;
        }
        if (peek(1) == '{') return templateError(line, c);
      }
      if (c != '\\') {
        *out += c;
        ++pos_;
        continue;
      }
      const char e = peek(1);
      if (pos_ + 1 >= s_.size() || e == '\n') return hclError(line, "unterminated string");
      pos_ += 2;
      switch (e) {
        case 'n': *out += '\n'; continue;
        case 'r': *out += '\r'; continue;
        case 't': *out += '\t'; continue;
        case '"': *out += '"'; continue;
        case '\\': *out += '\\'; continue;
        case 'u':
        case 'U': {
          const int digits = e == 'u' ? 4 : 8;
          char32_t r = 0;
          for (int k = 0; k < digits; ++k) {
            const char h = peek();
            int d = -1;
            if (IsDigit(h)) {
              d = h - '0';
            } else if (h >= 'a' && h <= 'f') {
              d = h - 'a' + 10;
            } else if (h >= 'A' && h <= 'F') {
              d = h - 'A' + 10;
            }
            if (d < 0) return hclError(line, std::string("malformed \\") + e + " escape");
            r = r * 16 + static_cast<char32_t>(d);
            ++pos_;
          }
          if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
            return hclError(line, "escape names no Unicode character");
          }
          AppendRune(*out, r);
          continue;
        }
        default:
          return hclError(line, "invalid escape " + Quote(std::string{'\\', e}) + " in a string");
      }
    }
  }

  Status parseHeredoc(std::string* out) {
    const int line = line_;
    pos_ += 2;
    const bool indented = peek() == '-';
    if (indented) ++pos_;
    const std::string marker = identifier();
    if (marker.empty()) return hclError(line, "expected a heredoc marker after \"<<\"");
    while (peek() == ' ' || peek() == '\t' || peek() == '\r') ++pos_;
    if (peek() != '\n') return hclError(line, "expected a line break after the heredoc marker");
    ++pos_;
    ++line_;
    std::vector<std::string_view> lines;
    while (true) {
      if (atEnd()) return hclError(line, "heredoc without its closing " + Quote(marker));
      size_t eol = s_.find('\n', pos_);
      if (eol == std::string_view::npos) eol = s_.size();
      std::string_view text = s_.substr(pos_, eol - pos_);
      if (Trim(text) == marker) {
        pos_ += text.size();  // the line break after the marker ends the attribute
        break;
      }
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      lines.push_back(text);
      pos_ = eol;
      if (!atEnd()) {
        ++pos_;
        ++line_;
      }
    }
    size_t strip = 0;
    if (indented) {
      strip = std::string_view::npos;
      for (std::string_view l : lines) {
        size_t n = 0;
        while (n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
        if (n < l.size()) strip = std::min(strip, n);  // blank lines do not count
      }
      if (strip == std::string_view::npos) strip = 0;
    }
    std::string raw;
    for (std::string_view l : lines) {
      size_t n = 0;
      while (n < strip && n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
      raw.append(l.substr(n));
      raw += '\n';
    }
    Result<std::string> text = templateLiteral(raw, line);
    if (!text.ok()) return std::move(text).error();
    *out = std::move(*text);
    return OkStatus();
  }

  const std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<Table> ParseHcl(std::string_view text) {
  text = formats_internal::SkipBom(text);
  if (int bad = formats_internal::FirstInvalidUtf8Line(text); bad != 0) {
    return hclError(bad, "invalid UTF-8");
  }
  return HclParser(text).Parse();
}

}  // namespace vorrel::config
