#pragma once

// vorrelctl's settings: where the certificates are, the default port and inventory, how many
// calls run at once and the timeouts. Each is taken from the first of: its flag, its
// environment variable (VORRELCTL_CA, VORRELCTL_CERT, VORRELCTL_KEY, VORRELCTL_PORT,
// VORRELCTL_INVENTORY), the settings file (-c FILE, else $XDG_CONFIG_HOME/vorrel/vorrelctl.toml,
// else /etc/vorrel/vorrelctl.toml, the first that exists), the default. Resolved once on the
// main thread before anything is sent.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/value.h"
#include "cli/flags.h"

namespace vorrel::ctl {

using Millis = std::chrono::milliseconds;

struct CtlSettings {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool insecure = false;
  uint16_t port = 1337;
  // The inventory used when no target flag (-H, -f, -i) is given; may be empty.
  std::string inventory;
  int parallel = 64;
  Millis connect_timeout{5000};
  // 0 means none.
  Millis timeout{60000};
  // The settings file read, or empty.
  std::string config_file;
};

// Which of the settings flags a verb takes: all of them (the verbs that call daemons), or only
// the settings file and the default port (the verbs that only select targets).
enum class SettingsFlags { kAll, kTargetsOnly };

// Adds the flags that ResolveSettings reads: -c/--config, --ca, --cert, --key, --insecure,
// --port, -p/--parallel, --connect-timeout, --timeout; or -c/--config and --port alone.
void AddSettingsFlags(cli::FlagSet& flags, SettingsFlags which = SettingsFlags::kAll);

// Resolves the settings from the parsed flags, the environment as `env` shows it and the
// settings file. Errors name the setting and where its bad value came from.
Result<CtlSettings> ResolveSettings(const cli::FlagSet& flags, const config::EnvLookup& env);

// The process environment as an EnvLookup.
config::EnvLookup ProcessEnv();

// A duration: a number with the unit ms, s, m or h ("500ms", "1.5s", "2m"); a plain number is
// seconds. Negative values and other units are refused.
Result<Millis> ParseDuration(std::string_view text);
// A duration as the operator reads it is base/duration.h's FormatDuration.

}  // namespace vorrel::ctl
