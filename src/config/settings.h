#pragma once

// The layered settings store. A key is looked up, in order, in the flags given on the command
// line, the environment (a variable bound to the key by name, else the automatic one once
// switched on), the configuration file and the bound flag's default; SourceOf tells which
// layer gave the value. Filled on the main thread by the command line and the start-up hook, then read-only:
// the getters are const and safe from any thread afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The flag's long name, for SourceOf.
  std::string name;
};

// Where a key's value came from.
struct Source {
  enum class Layer { kNone, kFlag, kEnv, kFile, kDefault };
  Layer layer = Layer::kNone;
  // The flag's long name, the environment variable or the configuration file's path.
  std::string name;
};

class Settings {
 public:
  Settings();
  // A store whose environment layer and file decoding read `env` instead of the process's.
  explicit Settings(EnvLookup env);

  // The process-wide store.
  static Settings& Global();

  // Makes `key` (case-insensitive) consult `flag`.
  void BindFlag(std::string_view key, FlagBinding flag);
  // Sets the configuration file path; an empty path leaves it unset.
  void SetConfigFile(std::string path);
  // Makes `key` (case-insensitive) consult the environment variable `name` (an empty value
  // counts as unset), whether or not AutomaticEnv is on.
  void BindEnv(std::string_view key, std::string name);
  // Switches the environment layer on for every key, by its upper-cased name.
  void AutomaticEnv();
  // Reads and decodes the configuration file, replacing the file contents on success only.
  Status ReadInConfig();
  // The path in use, or empty.
  std::string ConfigFileUsed() const;
  // Fails, naming "FILE:LINE" where the format tells lines (TOML), for the first top-level key
  // of the configuration file that is not in `known` (lowercase keys).
  Status CheckKnownKeys(const std::vector<std::string>& known) const;

  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  // The layer that gives `key` its value.
  Source SourceOf(std::string_view key) const;

  // Replaces getenv, for tests.
  void SetEnvLookupForTest(EnvLookup lookup);

 private:
  // The value of `key` by the four layers, or nullopt when it has none.
  std::optional<Value> lookup(std::string_view key, Source* source = nullptr) const;

  // Keys are lowercased.
  std::map<std::string, FlagBinding> flags_;
  std::map<std::string, std::string> env_names_;
  bool env_on_ = false;
  std::string config_path_;
  Table contents_;
  // The line of each top-level key of the file, when its format tells.
  std::map<std::string, int> key_lines_;
  EnvLookup env_;
};

}  // namespace vorrel::config
