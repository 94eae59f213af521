// Dotenv files. A UTF-8 byte-order mark at the start is skipped. Each line is one of:
// - empty (blanks only);
// - a comment: its first non-blank character is "#";
// - an assignment: optional blanks, an optional "export" followed by blanks, a name of ASCII
//   letters, digits, underscores and dots, then "=" (blanks around it allowed) or ":" followed
//   by at least one blank, then an optional value, then optional blanks and an optional "#"
//   comment.
// Any other line fails the read. Values:
// - single-quoted: taken literally up to the next "'";
// - double-quoted: up to the next unescaped "\""; backslash-n and backslash-r become a line
//   feed and a carriage return, a backslash before "$" keeps the reference that follows as
//   text, and a backslash before any other character is dropped (so \" and \\ give " and \);
// - unquoted: the text up to the first "#" or the end of the line, trimmed of blanks; a
//   backslash before "$" keeps the reference as text, other backslashes stay.
// Quoted values may run over several lines (a CRLF inside becomes LF); a quote that is never
// closed fails the read. Except in single-quoted values, "$NAME" (the longest run of capital
// letters, digits and underscores) and "${NAME}" are replaced by the value that NAME was given
// earlier in the file, else by the environment variable NAME, else by nothing. A "$" that
// starts neither form stays as it is. A later assignment of a name replaces the earlier one.

#include <map>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "config/formats/formats.h"
#include "config/formats/reader_util.h"

namespace vorrel::config {
namespace {

using formats_internal::IsAsciiLetter;
using formats_internal::IsBlank;
using formats_internal::IsDigit;
using formats_internal::LineError;
using formats_internal::Trim;

Error dotenvError(int line, std::string_view what) { return LineError("dotenv", line, what); }

bool isNameChar(char c) { return IsAsciiLetter(c) || IsDigit(c) || c == '_' || c == '.'; }
bool isReferenceChar(char c) { return (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_'; }

class DotenvReader {
 public:
  DotenvReader(std::string_view text, const EnvLookup& env) : s_(text), env_(env) {}

  Result<Table> Read() {
    while (pos_ < s_.size()) VORREL_RETURN_IF_ERROR(readLine());
    Table table;
    for (auto& [name, value] : vars_) table[name] = Value(std::move(value));
    return table;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  void skipBlanks() {
    while (!atEnd() && IsBlank(s_[pos_])) ++pos_;
  }
  void skipToLineEnd() {
    while (!atEnd() && s_[pos_] != '\n') ++pos_;
  }
  // Steps past the "\n" at pos_, if any.
  void endLine() {
    if (!atEnd()) {
      ++pos_;
      ++line_;
    }
  }

  Status readLine() {
    const int line = line_;
    skipBlanks();
    if (atEnd() || peek() == '\n' || peek() == '#') {
      skipToLineEnd();
      endLine();
      return OkStatus();
    }

    // "export" counts only when blanks and a name follow it; otherwise it is the name.
    if (s_.substr(pos_, 6) == "export" && IsBlank(peek(6))) {
      size_t after = pos_ + 6;
      while (after < s_.size() && IsBlank(s_[after])) ++after;
      if (after < s_.size() && isNameChar(s_[after])) pos_ = after;
    }
    const size_t name_start = pos_;
    while (!atEnd() && isNameChar(peek())) ++pos_;
    if (pos_ == name_start) return dotenvError(line, "expected a variable name");
    std::string name(s_.substr(name_start, pos_ - name_start));

    if (peek() == ':' && IsBlank(peek(1))) {
      ++pos_;
    } else {
      skipBlanks();
      if (peek() != '=') {
        return dotenvError(line, "expected \"=\" or \": \" after " + Quote(name));
      }
      ++pos_;
    }
    skipBlanks();

    std::string value;
    const char c = peek();
    if (c == '\'' || c == '"') {
      ++pos_;
      VORREL_RETURN_IF_ERROR(c == '\'' ? readSingleQuoted(line, &value)
                                       : readDoubleQuoted(line, &value));
      skipBlanks();
      if (peek() == '#') skipToLineEnd();
      if (!atEnd() && peek() != '\n') {
        return dotenvError(line_, "unexpected text after the quoted value of " + Quote(name));
      }
    } else {
      const size_t start = pos_;
      while (!atEnd() && peek() != '\n' && peek() != '#') ++pos_;
      value = expandUnquoted(Trim(s_.substr(start, pos_ - start)));
      skipToLineEnd();
    }
    if (too_long_) return dotenvError(line, "value of " + Quote(name) + " grows too long through references");
    endLine();
    vars_[std::move(name)] = std::move(value);
    return OkStatus();
  }

  // Appends a raw line break at pos_ (LF, or CRLF which becomes LF) or one character.
  void takeRaw(std::string* out) {
    const char c = s_[pos_++];
    if (c == '\r' && peek() == '\n') return;  // the LF that follows is taken next
    if (c == '\n') ++line_;
    *out += c;
  }

  Status readSingleQuoted(int line, std::string* out) {
    while (!atEnd()) {
      if (peek() == '\'') {
        ++pos_;
        return OkStatus();
      }
      takeRaw(out);
    }
    return dotenvError(line, "unterminated single-quoted value");
  }

  Status readDoubleQuoted(int line, std::string* out) {
    while (!atEnd()) {
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return OkStatus();
      }
      if (c == '\\' && pos_ + 1 < s_.size()) {
        const char e = s_[pos_ + 1];
        if (e == 'n') {
          *out += '\n';
          pos_ += 2;
        } else if (e == 'r') {
          *out += '\r';
          pos_ += 2;
        } else if (e == '$') {
          *out += '$';
          pos_ += 2;
        } else {
          ++pos_;  // the backslash goes; the character after it is taken as it is
          takeRaw(out);
        }
        continue;
      }
      if (c == '$') {
        expandAt(out);
        continue;
      }
      takeRaw(out);
    }
    return dotenvError(line, "unterminated double-quoted value");
  }

  std::string expandUnquoted(std::string_view v) {
    std::string out;
    size_t i = 0;
    while (i < v.size()) {
      if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
        out += '$';
        i += 2;
      } else if (v[i] == '$') {
        i += expandReference(v.substr(i), &out);
      } else {
        out += v[i++];
      }
    }
    return out;
  }

  void expandAt(std::string* out) { pos_ += expandReference(s_.substr(pos_), out); }

  // `v` starts with "$". Appends the expansion of the reference there, or the "$" alone when
  // none starts there, and returns the number of bytes consumed.
  size_t expandReference(std::string_view v, std::string* out) {
    size_t start = 1;
    const bool braced = v.size() > 1 && v[1] == '{';
    if (braced) start = 2;
    size_t end = start;
    while (end < v.size() && isReferenceChar(v[end])) ++end;
    if (end == start || (braced && (end >= v.size() || v[end] != '}'))) {
      *out += '$';
      return 1;
    }
    const std::string text = lookup(std::string(v.substr(start, end - start)));
    if (out->size() + text.size() > formats_internal::kMaxExpandedValue ||
        !budget_.Take(text.size())) {
      too_long_ = true;
    } else {
      *out += text;
    }
    return braced ? end + 1 : end;
  }

  std::string lookup(const std::string& name) const {
    if (auto it = vars_.find(name); it != vars_.end()) return it->second;
    if (env_) return env_(name).value_or("");
    return "";
  }

  const std::string_view s_;
  const EnvLookup& env_;
  size_t pos_ = 0;
  int line_ = 1;
  std::map<std::string, std::string> vars_;
  formats_internal::ExpansionBudget budget_;
  // Set when an expansion would pass the limits of reader_util.h; fails the line.
  bool too_long_ = false;
};

}  // namespace

Result<Table> ParseDotenv(std::string_view text, const EnvLookup& env) {
  return DotenvReader(formats_internal::SkipBom(text), env).Read();
}

}  // namespace vorrel::config
