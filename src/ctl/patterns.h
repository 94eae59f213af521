#pragma once

// The host pattern grammar of -l and `hosts PATTERN`: parts separated by ',' and ':', globs
// and subscripts. Matching the parts against an inventory is the inventory's (inventory.h).
// Uses base and addresses.h only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorrel::ctl {

// Whether a pattern part is a glob ("web*", "db-[ab]").
bool HasGlob(std::string_view s);

// Splits a pattern at ',' and, within each piece, at ':' outside brackets. A piece that is an
// IPv6 address stays whole.
std::vector<std::string> SplitPattern(std::string_view pattern);

// A subscript at the end of a pattern part: "web[0]", "web[-1]", "web[1:3]", "web[2:]".
struct Subscript {
  long long first = 0;
  std::optional<long long> last;  // unset: to the end
  bool single = false;
};


// Takes a trailing "[N]", "[-N]", "[N:M]", "[N-M]" or "[N:]" off `part`.
std::optional<Subscript> SplitSubscript(std::string& part);

}  // namespace vorrel::ctl
