#include "config/settings.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/numbers.h"
#include "base/strings.h"
#include "config/config_file.h"
#include "config/convert.h"

namespace vorrel::config {

namespace {

std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string joinParts(const std::vector<std::string>& parts, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out += '.';
    out += parts[i];
  }
  return out;
}

// A flag's text read by the flag's type. The command line has already checked the text, so a
// failure here only happens for a binding made without it and reads as the zero value.
Value flagValue(FlagBinding::Type type, const std::string& text) {
  switch (type) {
    case FlagBinding::Type::kInt: {
      auto n = ParseInt(text);
      return Value(Integer{n.ok() ? *n : 0, /*nonzero_is_true=*/true});
    }
    case FlagBinding::Type::kBool:
      return Value(ParseBool(text).value_or(false));
    case FlagBinding::Type::kString:
      break;
  }
  return Value(text);
}

// The entry for parts[start..] in `table`: the longest leading run of parts that names an
// entry is tried first ("tls.ca" as one name before "ca" inside "tls"), then shorter ones.
const Value* findInTable(const Table& table, const std::vector<std::string>& parts,
                         size_t start) {
  for (size_t end = parts.size(); end > start; --end) {
    auto it = table.find(joinParts(parts, start, end));
    if (it == table.end()) continue;
    if (end == parts.size()) return &it->second;
    if (const Table* sub = it->second.table()) {
      if (const Value* found = findInTable(*sub, parts, end)) return found;
    }
  }
  return nullptr;
}

// Whether, walking the key's parts down from the top, a value that is not a table stands
// where a table would have to be (a plain value under "tls" for "tls.ca").
bool shadowedInTable(const Table& table, const std::vector<std::string>& parts) {
  const Table* current = &table;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = current->find(parts[i]);
    if (it == current->end()) return false;
    current = it->second.table();
    if (current == nullptr) return true;
  }
  return false;
}

}  // namespace

Settings::Settings() : env_(processEnv) {}

Settings::Settings(EnvLookup env) : env_(std::move(env)) {}

Settings& Settings::Global() {
  // Never destroyed, so that a thread still running at exit can read it.
  static Settings* const global = new Settings();
  return *global;
}

void Settings::BindFlag(std::string_view key, FlagBinding flag) {
  flags_[AsciiLower(key)] = std::move(flag);
}

void Settings::SetConfigFile(std::string path) {
  if (!path.empty()) config_path_ = std::move(path);
}

void Settings::BindEnv(std::string_view key, std::string name) {
  env_names_[AsciiLower(key)] = std::move(name);
}

void Settings::AutomaticEnv() { env_on_ = true; }

Status Settings::ReadInConfig() {
  if (config_path_.empty()) return Error("no config file path set");
  std::map<std::string, int> lines;
  auto contents = ReadConfigFile(config_path_, env_, &lines);
  if (!contents.ok()) return std::move(contents).error();
  contents_ = std::move(*contents);
  key_lines_ = std::move(lines);
  return OkStatus();
}

Status Settings::CheckKnownKeys(const std::vector<std::string>& known) const {
  for (const auto& [key, value] : contents_) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    auto line = key_lines_.find(key);
    std::string where = config_path_;
    if (line != key_lines_.end()) where += ":" + std::to_string(line->second);
    return Error(where + ": unknown key " + Quote(key));
  }
  return OkStatus();
}

std::string Settings::ConfigFileUsed() const { return config_path_; }

void Settings::SetEnvLookupForTest(EnvLookup lookup) { env_ = std::move(lookup); }

std::optional<Value> Settings::lookup(std::string_view key, Source* source) const {
  const std::string lower = AsciiLower(key);
  const std::vector<std::string> parts = splitKey(lower);
  auto from = [source](Source::Layer layer, std::string name) {
    if (source != nullptr) *source = Source{layer, std::move(name)};
  };
  from(Source::Layer::kNone, "");

  auto flag = flags_.find(lower);
  const FlagBinding* binding = flag == flags_.end() ? nullptr : &flag->second;
  if (binding != nullptr && binding->changed && binding->changed()) {
    from(Source::Layer::kFlag, binding->name);
    return flagValue(binding->type, binding->value_text ? binding->value_text() : "");
  }

  if (auto named = env_names_.find(lower); named != env_names_.end() && env_) {
    if (auto v = env_(named->second); v.has_value() && !v->empty()) {
      from(Source::Layer::kEnv, named->second);
      return Value(std::move(*v));
    }
  }
  if (env_on_ && env_) {
    auto set = [this](const std::string& name) {
      auto v = env_(name);
      return v.has_value() && !v->empty();
    };
    std::string name = asciiUpper(lower);
    if (auto v = env_(name); v.has_value() && !v->empty()) {
      from(Source::Layer::kEnv, name);
      return Value(std::move(*v));
    }
    // A variable named after a leading part (TLS for tls.ca) hides the whole subtree, file
    // and defaults included.
    for (size_t n = parts.size() - 1; n >= 1; --n) {
      if (set(asciiUpper(joinParts(parts, 0, n)))) return std::nullopt;
    }
  }

  if (const Value* found = findInTable(contents_, parts, 0)) {
    from(Source::Layer::kFile, config_path_);
    return *found;
  }
  if (shadowedInTable(contents_, parts)) return std::nullopt;

  if (binding != nullptr) {
    from(Source::Layer::kDefault, binding->name);
    return flagValue(binding->type, binding->default_text);
  }
  return std::nullopt;
}

Source Settings::SourceOf(std::string_view key) const {
  Source source;
  (void)lookup(key, &source);
  return source;
}

std::string Settings::GetString(std::string_view key) const { return ValueToString(lookup(key)); }

bool Settings::GetBool(std::string_view key) const { return ValueToBool(lookup(key)); }

int64_t Settings::GetInt(std::string_view key) const { return ValueToInt(lookup(key)); }

}  // namespace vorrel::config
