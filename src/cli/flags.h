#pragma once

// The command line's flags, for the daemon and for every verb of vorrelctl: definitions, the
// parser of the argument syntax, and the "Flags:" section of the help output. Written by hand
// because the error texts and the help layout are part of what the operator sees. Help and
// version are ordinary boolean flags that the caller reads after Parse. Used on the main
// thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/settings.h"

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
  // Every value given on the command line, as written, in order: a flag may be repeated
  // (-H a -H b), and the value above is the last one.
  const std::vector<std::string>& values() const { return values_; }

  // The word that stands for the value in help ("HOST[:PORT]"); by default the type's name
  // ("string", "int"). Returns the flag, so that it reads beside the definition.
  Flag& SetValueName(std::string name);
  // Makes the flag take, besides its own value, every following argument up to the next one
  // that looks like a flag (--san a.example b.example -- ...). Returns the flag.
  Flag& SetTakesList();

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
  std::string value_name_;
  bool takes_list_ = false;
  bool changed_ = false;
  std::vector<std::string> values_;
  std::string string_value_;
  int64_t int_value_ = 0;
  bool bool_value_ = false;
};

// Why Parse failed, for callers that word their own usage errors: the kind and the flag as the
// command line spelled it ("--days", "-x").
struct FlagFailure {
  enum class Kind { kNone, kUnknown, kNeedsArgument, kBadValue, kBadSyntax };
  Kind kind = Kind::kNone;
  std::string flag;
};

class FlagSet {
 public:
  // How FlagUsages lays the flags out: sorted by long name with their defaults (the daemon's
  // help), or in the order they were defined, each as its usage text says (vorrelctl's verbs,
  // whose usage texts name their own defaults and environment variables).
  enum class HelpLayout { kSortedWithDefaults, kAsDefined };

  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag; `shorthand` 0 for none. The returned flag lives as long as the set.
  Flag& AddString(std::string name, char shorthand, std::string default_value, std::string usage);
  Flag& AddInt(std::string name, char shorthand, int64_t default_value, std::string usage);
  Flag& AddBool(std::string name, char shorthand, bool default_value, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c) const;
  // The flag of that long name, which must be defined.
  const Flag& Get(std::string_view name) const;
  // Whether the flag of that long name appeared on the command line.
  bool Changed(std::string_view name) const { return Get(name).changed(); }

  // Makes the first positional argument end the flags: it and everything after it are
  // positional, so that a program's own flags pass through untouched (vorrelctl run ls -l).
  void StopAtFirstPositional() { stop_at_positional_ = true; }

  // Parses the arguments after the program name. Flags and positional arguments may be mixed
  // unless StopAtFirstPositional was called; "--" ends the flags. The first error ends parsing with one of the texts "unknown flag:
  // --%s", "unknown shorthand flag: %q in -%s", "flag needs an argument: %s", "flag needs an
  // argument: %q in -%s", "bad flag syntax: %s" or "invalid argument %q for %q flag: %v".
  Status Parse(const std::vector<std::string>& args);
  // The positional arguments, in order.
  const std::vector<std::string>& args() const { return args_; }
  // What ended the last Parse that failed.
  const FlagFailure& failure() const { return failure_; }

  // One line per flag, help texts aligned three spaces after the longest left part; each line
  // ends with a newline.
  std::string FlagUsages(HelpLayout layout = HelpLayout::kSortedWithDefaults) const;

 private:
  Flag& add(std::string name, char shorthand, Flag::Type type, std::string usage);
  Status set(Flag& flag, std::string_view value);
  Status fail(FlagFailure::Kind kind, std::string flag, std::string text);
  Status parseLong(const std::string& arg, const std::vector<std::string>& args, size_t& next);
  Status parseShort(const std::string& arg, const std::vector<std::string>& args, size_t& next);

  std::vector<std::unique_ptr<Flag>> flags_;
  bool stop_at_positional_ = false;
  // The flag the last flag word set, for a flag that takes a list.
  Flag* last_set_ = nullptr;
  std::vector<std::string> args_;
  FlagFailure failure_;
};

// How the settings store sees `flag`, which must outlive the store's use of the binding.
config::FlagBinding BindingOf(const Flag& flag);

}  // namespace vorrel::cli
