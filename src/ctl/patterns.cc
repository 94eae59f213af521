#include "ctl/patterns.h"

#include "base/strings.h"
#include "ctl/addresses.h"

namespace vorrel::ctl {

bool HasGlob(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

// Splits a pattern at ',' and, within each piece, at ':' outside brackets. A piece that is an
// IPv6 address stays whole.
std::vector<std::string> SplitPattern(std::string_view pattern) {
  std::vector<std::string> parts;
  for (std::string_view piece : CommaItems(pattern)) {
    std::string_view op = piece.substr(0, piece[0] == '!' || piece[0] == '&' ? 1 : 0);
    std::string_view bare = piece.substr(op.size());
    if (IsIpv6Address(bare)) {
      parts.emplace_back(piece);
      continue;
    }
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']' &&
        IsIpv6Address(bare.substr(1, bare.size() - 2))) {
      parts.push_back(std::string(op) + std::string(bare.substr(1, bare.size() - 2)));
      continue;
    }
    std::string cur;
    int depth = 0;
    for (char c : piece) {
      if (c == '[') ++depth;
      if (c == ']' && depth > 0) --depth;
      if (c == ':' && depth == 0) {
        if (!TrimSpace(cur).empty()) parts.emplace_back(TrimSpace(cur));
        cur.clear();
        continue;
      }
      cur += c;
    }
    if (!TrimSpace(cur).empty()) parts.emplace_back(TrimSpace(cur));
  }
  return parts;
}

// Takes a trailing "[N]", "[-N]", "[N:M]", "[N-M]" or "[N:]" off `part`.
std::optional<Subscript> SplitSubscript(std::string& part) {
  if (part.size() < 4 || part.back() != ']') return std::nullopt;
  const size_t open = part.rfind('[');
  if (open == std::string::npos || open == 0) return std::nullopt;
  std::string_view inside = std::string_view(part).substr(open + 1, part.size() - open - 2);
  Subscript s;
  const size_t sep = inside.find_first_of(":-", inside.size() > 0 && inside[0] == '-' ? 1 : 0);
  std::string_view first = inside.substr(0, sep);
  if (sep == std::string_view::npos) {
    std::string_view digits = first.substr(!first.empty() && first[0] == '-' ? 1 : 0);
    if (digits.empty() || digits.size() > 9 || !IsAsciiDigits(digits)) return std::nullopt;
    s.first = std::stoll(std::string(first));
    s.single = true;
  } else {
    std::string_view last = inside.substr(sep + 1);
    if (first.empty() || first.size() > 9 || !IsAsciiDigits(first) || last.size() > 9 ||
        !IsAsciiDigits(last)) {
      return std::nullopt;
    }
    s.first = std::stoll(std::string(first));
    if (!last.empty()) s.last = std::stoll(std::string(last));
  }
  part.resize(open);
  return s;
}

}  // namespace vorrel::ctl
