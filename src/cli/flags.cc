#include "cli/flags.h"

#include <algorithm>
#include <cassert>

#include "base/numbers.h"
#include "base/strings.h"

namespace vorrel::cli {

Flag::Flag(std::string name, char shorthand, Type type, std::string usage)
    : name_(std::move(name)), shorthand_(shorthand), type_(type), usage_(std::move(usage)) {}

std::string Flag::ValueText() const {
  switch (type_) {
    case Type::kString:
      return string_value_;
    case Type::kInt:
      return std::to_string(int_value_);
    case Type::kBool:
      return bool_value_ ? "true" : "false";
  }
  return "";
}

Status Flag::Set(std::string_view text) {
  switch (type_) {
    case Type::kString:
      string_value_ = std::string(text);
      return OkStatus();
    case Type::kInt: {
      Result<int64_t> v = ParseInt(text);
      if (!v.ok()) return v.error();
      int_value_ = *v;
      return OkStatus();
    }
    case Type::kBool: {
      std::optional<bool> v = ParseBool(text);
      if (!v.has_value()) return Error("parsing " + Quote(text) + ": invalid syntax");
      bool_value_ = *v;
      return OkStatus();
    }
  }
  return OkStatus();
}

Flag& Flag::SetValueName(std::string name) {
  value_name_ = std::move(name);
  return *this;
}

Flag& Flag::SetTakesList() {
  takes_list_ = true;
  return *this;
}

void Flag::SetDefault(std::string_view text) {
  (void)Set(text);
  default_text_ = ValueText();
}

Flag& FlagSet::add(std::string name, char shorthand, Flag::Type type, std::string usage) {
  flags_.push_back(std::make_unique<Flag>(std::move(name), shorthand, type, std::move(usage)));
  return *flags_.back();
}

Flag& FlagSet::AddString(std::string name, char shorthand, std::string default_value,
                         std::string usage) {
  Flag& f = add(std::move(name), shorthand, Flag::Type::kString, std::move(usage));
  f.SetDefault(default_value);
  return f;
}

Flag& FlagSet::AddInt(std::string name, char shorthand, int64_t default_value, std::string usage) {
  Flag& f = add(std::move(name), shorthand, Flag::Type::kInt, std::move(usage));
  f.SetDefault(std::to_string(default_value));
  return f;
}

Flag& FlagSet::AddBool(std::string name, char shorthand, bool default_value, std::string usage) {
  Flag& f = add(std::move(name), shorthand, Flag::Type::kBool, std::move(usage));
  f.SetDefault(default_value ? "true" : "false");
  return f;
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char c) const {
  if (c == 0) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand() == c) return f.get();
  }
  return nullptr;
}

const Flag& FlagSet::Get(std::string_view name) const {
  const Flag* flag = Lookup(name);
  assert(flag != nullptr && "flag not defined");
  return *flag;
}

Status FlagSet::fail(FlagFailure::Kind kind, std::string flag, std::string text) {
  failure_ = FlagFailure{kind, std::move(flag)};
  return Error(std::move(text));
}

Status FlagSet::set(Flag& flag, std::string_view value) {
  Status st = flag.Set(value);
  std::string name = flag.shorthand() != 0
                         ? std::string("-") + flag.shorthand() + ", --" + flag.name()
                         : "--" + flag.name();
  if (!st.ok()) {
    return fail(FlagFailure::Kind::kBadValue, "--" + flag.name(),
                "invalid argument " + Quote(value) + " for " + Quote(name) +
                    " flag: " + st.error().text());
  }
  flag.changed_ = true;
  flag.values_.emplace_back(value);
  last_set_ = &flag;
  return OkStatus();
}

namespace {

bool looksLikeFlag(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

}  // namespace

Status FlagSet::Parse(const std::vector<std::string>& args) {
  failure_ = FlagFailure{};
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next++];
    if (!looksLikeFlag(arg)) {
      if (stop_at_positional_) {
        args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(next - 1),
                     args.end());
        break;
      }
      args_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
      break;
    }
    last_set_ = nullptr;
    Status st = arg[1] == '-' ? parseLong(arg, args, next) : parseShort(arg, args, next);
    if (!st.ok()) return st;
    if (last_set_ != nullptr && last_set_->takes_list_) {
      while (next < args.size() && !looksLikeFlag(args[next])) {
        VORREL_RETURN_IF_ERROR(set(*last_set_, args[next++]));
      }
    }
  }
  return OkStatus();
}

Status FlagSet::parseLong(const std::string& arg, const std::vector<std::string>& args,
                          size_t& next) {
  std::string_view name = std::string_view(arg).substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail(FlagFailure::Kind::kBadSyntax, arg, "bad flag syntax: " + arg);
  }
  std::optional<std::string_view> value;
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* flag = Lookup(name);
  if (flag == nullptr) {
    return fail(FlagFailure::Kind::kUnknown, "--" + std::string(name),
                "unknown flag: --" + std::string(name));
  }
  if (value.has_value()) return set(*flag, *value);
  // A boolean flag never takes the next argument: a word after it stays positional.
  if (flag->type() == Flag::Type::kBool) return set(*flag, "true");
  if (next < args.size()) return set(*flag, args[next++]);
  return fail(FlagFailure::Kind::kNeedsArgument, arg, "flag needs an argument: " + arg);
}

Status FlagSet::parseShort(const std::string& arg, const std::vector<std::string>& args,
                           size_t& next) {
  const std::string_view group = std::string_view(arg).substr(1);
  std::string_view rest = group;
  while (!rest.empty()) {
    Flag* flag = nullptr;
    // Shorthands are single ASCII letters; a multi-byte character is reported whole.
    size_t letter_size = 1;
    char32_t letter = DecodeRune(rest, &letter_size);
    if (letter_size == 1) flag = LookupShorthand(rest[0]);
    if (flag == nullptr) {
      return fail(FlagFailure::Kind::kUnknown, "-" + std::string(group),
                  "unknown shorthand flag: " + QuoteRune(letter) + " in -" + std::string(group));
    }
    std::string_view after = rest.substr(1);
    if (!after.empty() && after[0] == '=') {
      // -p=8080, -j=false: the rest of the group is the value (-l= gives the empty one).
      return set(*flag, after.substr(1));
    }
    if (flag->type() == Flag::Type::kBool) {
      VORREL_RETURN_IF_ERROR(set(*flag, "true"));
      rest = after;
      continue;
    }
    if (!after.empty()) return set(*flag, after);  // -p8080, -jldebug
    if (next < args.size()) return set(*flag, args[next++]);
    return fail(FlagFailure::Kind::kNeedsArgument, "-" + std::string(group),
                "flag needs an argument: " + QuoteRune(static_cast<unsigned char>(rest[0])) +
                    " in -" + std::string(group));
  }
  return OkStatus();
}

config::FlagBinding BindingOf(const Flag& flag) {
  config::FlagBinding b;
  switch (flag.type()) {
    case Flag::Type::kString:
      b.type = config::FlagBinding::Type::kString;
      break;
    case Flag::Type::kInt:
      b.type = config::FlagBinding::Type::kInt;
      break;
    case Flag::Type::kBool:
      b.type = config::FlagBinding::Type::kBool;
      break;
  }
  const Flag* f = &flag;
  b.changed = [f] { return f->changed(); };
  b.value_text = [f] { return f->ValueText(); };
  b.default_text = flag.DefaultText();
  b.name = flag.name();
  return b;
}

std::string FlagSet::FlagUsages(HelpLayout layout) const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  const bool as_defined = layout == HelpLayout::kAsDefined;
  if (!as_defined) {
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  }
  std::vector<std::string> lefts;
  size_t width = 0;
  for (const Flag* f : sorted) {
    std::string left = f->shorthand() != 0 ? std::string("  -") + f->shorthand() + ", --"
                                           : std::string("      --");
    left += f->name();
    if (!f->value_name_.empty()) {
      left += " " + f->value_name_;
    } else if (f->type() == Flag::Type::kString) {
      left += " string";
    } else if (f->type() == Flag::Type::kInt) {
      left += " int";
    }
    width = std::max(width, left.size());
    lefts.push_back(std::move(left));
  }
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Flag* f = sorted[i];
    out += lefts[i];
    out.append(width + 3 - lefts[i].size(), ' ');
    out += f->usage();
    bool zero = f->type() == Flag::Type::kString ? f->DefaultText().empty()
                : f->type() == Flag::Type::kInt  ? f->DefaultText() == "0"
                                                 : f->DefaultText() == "false";
    if (!zero && !as_defined) {
      out += " (default ";
      out += f->type() == Flag::Type::kString ? Quote(f->DefaultText()) : f->DefaultText();
      out += ")";
    }
    out += '\n';
  }
  return out;
}

}  // namespace vorrel::cli
