#pragma once

// Small pieces shared by the hand-written readers: white space, trimming, the byte-order mark,
// error texts that name the format and the line, and the limits that keep reference expansion
// from turning a small file into an unbounded amount of memory or work.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorrel::config::formats_internal {

// A reference-expanding reader fails the file rather than build a value longer than this, or
// insert more than kMaxExpandedTotal bytes over the whole file. A few references that double
// the text on every level would otherwise ask for 2^64 bytes; real settings are short paths.
inline constexpr size_t kMaxExpandedValue = size_t{1} << 20;
inline constexpr size_t kMaxExpandedTotal = size_t{16} << 20;

// Blanks within a line: space, tab, vertical tab, form feed and carriage return (the last so
// that files with CRLF line ends read like the others).
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

inline std::string_view TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

inline std::string_view TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

inline std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// Drops a UTF-8 byte-order mark at the front of `text`.
inline std::string_view SkipBom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

inline bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "format: line N: what".
inline Error LineError(std::string_view format, int line, std::string_view what) {
  std::string text(format);
  text += ": line ";
  text += std::to_string(line);
  text += ": ";
  text += what;
  return Error(std::move(text));
}

// The 1-based line of the first byte of `text` that does not start a valid UTF-8 sequence, or
// 0 when the whole text is valid.
int FirstInvalidUtf8Line(std::string_view text);

// Counts the bytes that reference expansion inserts over one file and refuses more than
// kMaxExpandedTotal.
class ExpansionBudget {
 public:
  // Whether `n` more bytes may be inserted; takes them when so.
  bool Take(size_t n) {
    if (n > kMaxExpandedTotal - used_) return false;
    used_ += n;
    return true;
  }

 private:
  size_t used_ = 0;
};

}  // namespace vorrel::config::formats_internal
