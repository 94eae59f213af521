#include "ctl/args.h"

#include <algorithm>

namespace vorrel::ctl {

void Args::Add(FlagSpec spec) { specs_.push_back(std::move(spec)); }

const FlagSpec* Args::byName(std::string_view name) const {
  for (const FlagSpec& s : specs_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const FlagSpec* Args::byShorthand(char c) const {
  for (const FlagSpec& s : specs_) {
    if (s.shorthand != 0 && s.shorthand == c) return &s;
  }
  return nullptr;
}

Status Args::Parse(const std::vector<std::string>& args, bool stop_at_positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      positional_.insert(positional_.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return OkStatus();
    }
    if (arg.size() < 2 || arg[0] != '-') {
      if (stop_at_positional) {
        positional_.insert(positional_.end(), args.begin() + static_cast<long>(i), args.end());
        return OkStatus();
      }
      positional_.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      const FlagSpec* spec = byName(name);
      if (spec == nullptr) return Error("unknown flag: --" + std::string(name));
      std::string& slot = values_[spec->name].emplace_back();
      if (spec->value_name.empty()) {
        if (eq != std::string_view::npos) slot = std::string(body.substr(eq + 1));
        continue;
      }
      if (eq != std::string_view::npos) {
        slot = std::string(body.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        slot = args[++i];
      } else {
        return Error("flag needs an argument: --" + spec->name);
      }
      continue;
    }
    // A cluster of shorthands: switches, then at most one flag with a value, which takes the
    // rest of the cluster ("-p8") or the next argument.
    for (size_t j = 1; j < arg.size(); ++j) {
      const FlagSpec* spec = byShorthand(arg[j]);
      if (spec == nullptr) {
        return Error("unknown shorthand flag: '" + std::string(1, arg[j]) + "' in " + arg);
      }
      std::string& slot = values_[spec->name].emplace_back();
      if (spec->value_name.empty()) continue;
      if (j + 1 < arg.size()) {
        slot = arg.substr(j + 1 + (arg[j + 1] == '=' ? 1 : 0));
      } else if (i + 1 < args.size()) {
        slot = args[++i];
      } else {
        return Error("flag needs an argument: '" + std::string(1, arg[j]) + "' in " + arg);
      }
      break;
    }
  }
  return OkStatus();
}

bool Args::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

std::string Args::Value(std::string_view name, std::string_view fallback) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return std::string(fallback);
  return it->second.back();
}

std::vector<std::string> Args::Values(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return {};
  return it->second;
}

bool Args::Switch(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return false;
  const std::string& v = it->second.back();
  return v != "false" && v != "0";
}

std::string Args::Usage() const {
  std::vector<std::string> left;
  size_t width = 0;
  for (const FlagSpec& s : specs_) {
    std::string l = s.shorthand != 0 ? std::string("  -") + s.shorthand + ", " : "      ";
    l += "--" + s.name;
    if (!s.value_name.empty()) l += " " + s.value_name;
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (size_t i = 0; i < specs_.size(); ++i) {
    out += left[i];
    out.append(width - left[i].size() + 3, ' ');
    out += specs_[i].usage;
    out += '\n';
  }
  return out;
}

}  // namespace vorrel::ctl
