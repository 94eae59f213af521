#include "base/numbers.h"

#include <string>

#include "base/strings.h"

namespace vorrel {

namespace {

Error syntaxError(std::string_view text) {
  return Error("parsing " + Quote(text) + ": invalid syntax");
}
Error rangeError(std::string_view text) {
  return Error("parsing " + Quote(text) + ": value out of range");
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return syntaxError(text);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntaxError(text);

  int base = 10;
  bool prefixed = false;   // a base prefix (or the lone octal 0) counts as a digit for "_"
  bool lone_zero = false;  // "07": the leading 0 is itself a digit, unlike "0o"
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
      lone_zero = true;
    }
  }
  if (s.empty()) return syntaxError(text);

  // Underscores must each stand between two digits (a prefix counts as a digit on its left).
  char last = prefixed ? '0' : '!';
  uint64_t value = 0;
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  bool overflow = false;
  bool any_digit = lone_zero;
  for (char c : s) {
    if (c == '_') {
      if (last == '_' || last == '!') return syntaxError(text);
      last = '_';
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return syntaxError(text);
    any_digit = true;
    last = '0';
    if (!overflow) {
      if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        overflow = true;
      } else {
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
  }
  if (last == '_' || !any_digit) return syntaxError(text);
  if (overflow) return rangeError(text);
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace vorrel
