#pragma once

// The command-line flags of vorrelctl's verbs: a table of flag definitions, the parser and the
// "Flags:" section of the help text. vorrelctl needs repeatable flags (-H a -H b) and, for
// `run`, flags that end at the first argument that is not a flag (the program's own flags
// follow it untouched), which the daemon's flag parser does not offer. Main thread only.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorrel::ctl {

struct FlagSpec {
  std::string name;        // long name, without "--"
  char shorthand = 0;      // 0 for none
  std::string value_name;  // empty: a switch that takes no value
  std::string usage;
};

class Args {
 public:
  void Add(FlagSpec spec);

  // Parses `args`. "--" ends the flags. With `stop_at_positional`, the first argument that is
  // not a flag ends them too and it and everything after it are positional; otherwise flags
  // and positional arguments may be mixed. Errors: "unknown flag: --NAME", "unknown shorthand
  // flag: 'C' in -CLUSTER", "flag needs an argument: --NAME", "flag takes no argument: --NAME".
  Status Parse(const std::vector<std::string>& args, bool stop_at_positional);

  // Whether the flag was given (long name).
  bool Has(std::string_view name) const;
  // The last value given, or `fallback`.
  std::string Value(std::string_view name, std::string_view fallback = "") const;
  // Every value given, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // A switch: given without a value, or given "=true"/"=1". "=false"/"=0" reads false.
  bool Switch(std::string_view name) const;

  const std::vector<std::string>& positional() const { return positional_; }

  // The flags as help lines, in definition order, usage texts aligned.
  std::string Usage() const;

 private:
  const FlagSpec* byName(std::string_view name) const;
  const FlagSpec* byShorthand(char c) const;

  std::vector<FlagSpec> specs_;
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::vector<std::string> positional_;
};

}  // namespace vorrel::ctl
