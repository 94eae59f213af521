#pragma once

// The command line's flags: definitions, the parser of the argument syntax, and the "Flags:"
// section of the help output. Written by hand because the error texts and the help layout are
// part of what the operator sees. Used on the main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorrel::cli {

class Flag {
 public:
  enum class Type { kString, kInt, kBool };

  Flag(std::string name, char shorthand, Type type, std::string usage);

  const std::string& name() const { return name_; }
  // 0 when the flag has none.
  char shorthand() const { return shorthand_; }
  Type type() const { return type_; }
  const std::string& usage() const { return usage_; }
  // Whether the flag appeared on the command line.
  bool changed() const { return changed_; }

  // The current value as text: strings unchanged, integers in decimal, "true"/"false".
  std::string ValueText() const;
  // The default as text, in the same form.
  const std::string& DefaultText() const { return default_text_; }

  const std::string& string_value() const { return string_value_; }
  int64_t int_value() const { return int_value_; }
  bool bool_value() const { return bool_value_; }

  // Parses `text` by the flag's type and stores it. The error is the value parser's text.
  Status Set(std::string_view text);
  // Sets the default (and current) value from text; for definitions only.
  void SetDefault(std::string_view text);

 private:
  friend class FlagSet;

  std::string name_;
  char shorthand_;
  Type type_;
  std::string usage_;
  std::string default_text_;
  bool changed_ = false;
  std::string string_value_;
  int64_t int_value_ = 0;
  bool bool_value_ = false;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag; `shorthand` 0 for none. The returned flag lives as long as the set.
  Flag& AddString(std::string name, char shorthand, std::string default_value, std::string usage);
  Flag& AddInt(std::string name, char shorthand, int64_t default_value, std::string usage);
  Flag& AddBool(std::string name, char shorthand, bool default_value, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c) const;

  // Parses the arguments after the program name. Flags and positional arguments may be mixed;
  // "--" ends the flags. The first error ends parsing with one of the texts "unknown flag:
  // --%s", "unknown shorthand flag: %q in -%s", "flag needs an argument: %s", "flag needs an
  // argument: %q in -%s", "bad flag syntax: %s" or "invalid argument %q for %q flag: %v".
  Status Parse(const std::vector<std::string>& args);
  // The positional arguments, in order.
  const std::vector<std::string>& args() const { return args_; }

  // One line per flag, sorted by long name, help texts aligned three spaces after the longest
  // left part; each line ends with a newline.
  std::string FlagUsages() const;

 private:
  Flag& add(std::string name, char shorthand, Flag::Type type, std::string usage);
  Status set(Flag& flag, std::string_view value);
  Status parseLong(const std::string& arg, const std::vector<std::string>& args, size_t& next);
  Status parseShort(const std::string& arg, const std::vector<std::string>& args, size_t& next);

  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
};

}  // namespace vorrel::cli
