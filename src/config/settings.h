#pragma once

// The layered settings store. A key is looked up, in order, in the flags given on the command
// line, the environment (once switched on), the configuration file and the bound flag's
// default. Filled on the main thread by the command line and the start-up hook, then read-only:
// the getters are const and safe from any thread afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/value.h"

namespace vorrel::config {

// How the store sees a command-line flag bound to a key.
struct FlagBinding {
  enum class Type { kString, kInt, kBool };
  Type type = Type::kString;
  // Whether the flag appeared on the command line (even with its default value).
  std::function<bool()> changed;
  // The flag's current value as text (its default when it did not appear).
  std::function<std::string()> value_text;
  // The flag's default as text.
  std::string default_text;
};

class Settings {
 public:
  Settings();

  // The process-wide store.
  static Settings& Global();

  // Makes `key` (case-insensitive) consult `flag`.
  void BindFlag(std::string_view key, FlagBinding flag);
  // Sets the configuration file path; an empty path leaves it unset.
  void SetConfigFile(std::string path);
  // Switches the environment layer on.
  void AutomaticEnv();
  // Reads and decodes the configuration file, replacing the file contents on success only.
  Status ReadInConfig();
  // The path in use, or empty.
  std::string ConfigFileUsed() const;

  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;

  // Replaces getenv, for tests.
  void SetEnvLookupForTest(EnvLookup lookup);

 private:
  // The value of `key` by the four layers, or nullopt when it has none.
  std::optional<Value> lookup(std::string_view key) const;

  // Keys are lowercased.
  std::map<std::string, FlagBinding> flags_;
  bool env_on_ = false;
  std::string config_path_;
  Table contents_;
  EnvLookup env_;
};

}  // namespace vorrel::config
