#include "ctl/settings.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/numbers.h"
#include "config/settings.h"

namespace vorrel::ctl {

namespace {

// One setting: its flag's long name, its key in the settings file and its environment
// variable ("" for none).
struct Key {
  const char* flag;
  const char* file_key;
  const char* env;
};

constexpr Key kCa{"ca", "ca", "VORRELCTL_CA"};
constexpr Key kCert{"cert", "cert", "VORRELCTL_CERT"};
constexpr Key kKey{"key", "key", "VORRELCTL_KEY"};
constexpr Key kPort{"port", "port", "VORRELCTL_PORT"};
constexpr Key kInventory{"inventory", "inventory", "VORRELCTL_INVENTORY"};
constexpr Key kInsecure{"insecure", "insecure", ""};
constexpr Key kParallel{"parallel", "parallel", ""};
constexpr Key kConnectTimeout{"connect-timeout", "connect_timeout", ""};
constexpr Key kTimeout{"timeout", "timeout", ""};
constexpr Key kKeys[] = {kCa,       kCert,     kKey,            kPort,   kInventory,
                         kInsecure, kParallel, kConnectTimeout, kTimeout};

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One setting's text and where it came from, for error messages.
struct Found {
  std::string text;
  std::string origin;
};

// The text of `key` from the layers above the default, or nullopt. An empty text counts as
// unset, except from a flag, which the operator gave on purpose.
std::optional<Found> find(const config::Settings& store, const Key& key) {
  const config::Source source = store.SourceOf(key.file_key);
  std::string origin;
  switch (source.layer) {
    case config::Source::Layer::kFlag:
      return Found{store.GetString(key.file_key), "flag --" + source.name};
    case config::Source::Layer::kEnv:
      origin = "environment variable " + source.name;
      break;
    case config::Source::Layer::kFile:
      origin = "\"" + std::string(key.file_key) + "\" in " + source.name;
      break;
    case config::Source::Layer::kNone:
    case config::Source::Layer::kDefault:
      return std::nullopt;
  }
  std::string text = store.GetString(key.file_key);
  if (text.empty()) return std::nullopt;
  return Found{std::move(text), std::move(origin)};
}

Error badValue(const Found& f, const std::string& why) {
  return Error("invalid value \"" + f.text + "\" of " + f.origin + ": " + why);
}

void addPortFlag(cli::FlagSet& flags) {
  flags.AddString("port", 0, "", "port of targets that name none (VORRELCTL_PORT; default 1337)")
      .SetValueName("N");
}

}  // namespace

void AddSettingsFlags(cli::FlagSet& flags, SettingsFlags which) {
  if (which == SettingsFlags::kTargetsOnly) {
    flags.AddString("config", 'c', "", "settings file (for the default port and inventory)")
        .SetValueName("FILE");
    addPortFlag(flags);
    return;
  }
  flags.AddString("config", 'c', "", "settings file (TOML; default $XDG_CONFIG_HOME/vorrel/vorrelctl.toml, then /etc/vorrel/vorrelctl.toml)").SetValueName("FILE");
  flags.AddString("ca", 0, "", "CA certificates that daemon certificates must chain to (VORRELCTL_CA)").SetValueName("FILE");
  flags.AddString("cert", 0, "", "client certificate (VORRELCTL_CERT)").SetValueName("FILE");
  flags.AddString("key", 0, "", "client key (VORRELCTL_KEY)").SetValueName("FILE");
  flags.AddBool("insecure", 0, false, "send no certificate and do not verify the daemon's (throw-away daemons only)");
  addPortFlag(flags);
  flags.AddString("parallel", 'p', "", "calls in flight at once (default 64)").SetValueName("N");
  flags.AddString("connect-timeout", 0, "", "bound on TCP connect and TLS handshake (default 5s)").SetValueName("D");
  flags.AddString("timeout", 0, "", "bound on each call (default 60s; 0 = none)").SetValueName("D");
}

config::EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<Millis> ParseDuration(std::string_view text) {
  size_t unit_at = text.size();
  while (unit_at > 0 && (text[unit_at - 1] < '0' || text[unit_at - 1] > '9')) --unit_at;
  std::string_view number = text.substr(0, unit_at);
  std::string_view unit = text.substr(unit_at);
  double scale;
  if (unit.empty() || unit == "s") {
    scale = 1000;
  } else if (unit == "ms") {
    scale = 1;
  } else if (unit == "m") {
    scale = 60000;
  } else if (unit == "h") {
    scale = 3600000;
  } else {
    return Error("not a duration (use a number with ms, s, m or h)");
  }
  if (number.empty()) return Error("not a duration (use a number with ms, s, m or h)");
  size_t dot = number.find('.');
  for (size_t i = 0; i < number.size(); ++i) {
    if (i == dot) continue;
    if (number[i] < '0' || number[i] > '9') {
      return Error("not a duration (use a number with ms, s, m or h)");
    }
  }
  if (number == ".") return Error("not a duration (use a number with ms, s, m or h)");
  double v = std::strtod(std::string(number).c_str(), nullptr) * scale;
  if (!(v < 1e15)) return Error("duration too long");
  return Millis(static_cast<int64_t>(std::llround(v)));
}

Result<CtlSettings> ResolveSettings(const cli::FlagSet& flags, const config::EnvLookup& env) {
  CtlSettings s;
  auto envOr = [&env](const char* name) -> std::string {
    auto v = env(name);
    return v.has_value() ? *v : "";
  };
  std::string config_home = envOr("XDG_CONFIG_HOME");
  if (config_home.empty()) {
    std::string home = envOr("HOME");
    if (!home.empty()) config_home = home + "/.config";
  }

  // The store sees each setting's flag (where this verb defines it), its environment
  // variable and its key in the settings file.
  config::Settings store(env);
  for (const Key& key : kKeys) {
    if (const cli::Flag* flag = flags.Lookup(key.flag)) {
      store.BindFlag(key.file_key, cli::BindingOf(*flag));
    }
    if (key.env[0] != '\0') store.BindEnv(key.file_key, key.env);
  }

  // The settings file: the one named, else the first of the two usual places that exists.
  std::string path;
  if (flags.Changed("config")) {
    path = flags.Get("config").string_value();
    if (path.empty()) return Error("flag --config: empty file name");
  } else if (!config_home.empty() && fileExists(config_home + "/vorrel/vorrelctl.toml")) {
    path = config_home + "/vorrel/vorrelctl.toml";
  } else if (fileExists("/etc/vorrel/vorrelctl.toml")) {
    path = "/etc/vorrel/vorrelctl.toml";
  }
  if (!path.empty()) {
    store.SetConfigFile(path);
    Status st = store.ReadInConfig();
    if (!st.ok()) return Error::Wrap("could not read settings file", std::move(st).error());
    // A misspelt key would otherwise leave its setting at the default without a word.
    std::vector<std::string> known;
    for (const Key& key : kKeys) known.emplace_back(key.file_key);
    VORREL_RETURN_IF_ERROR(store.CheckKnownKeys(known));
    s.config_file = path;
  }

  const std::string tls_dir = config_home.empty() ? "" : config_home + "/vorrel/tls/";
  auto pathOf = [&](const Key& key, const char* fallback) {
    auto f = find(store, key);
    return f.has_value() ? f->text : tls_dir + fallback;
  };
  s.ca_file = pathOf(kCa, "ca.crt");
  s.cert_file = pathOf(kCert, "client.crt");
  s.key_file = pathOf(kKey, "client.key");
  s.insecure = store.GetBool(kInsecure.file_key);
  if (auto f = find(store, kInventory)) s.inventory = f->text;

  if (auto f = find(store, kPort)) {
    auto n = ParseInt(f->text);
    if (!n.ok() || *n < 1 || *n > 65535) return badValue(*f, "not a port (1 to 65535)");
    s.port = static_cast<uint16_t>(*n);
  }
  if (auto f = find(store, kParallel)) {
    auto n = ParseInt(f->text);
    if (!n.ok() || *n < 1 || *n > 100000) return badValue(*f, "not a count (1 to 100000)");
    s.parallel = static_cast<int>(*n);
  }
  if (auto f = find(store, kConnectTimeout)) {
    auto d = ParseDuration(f->text);
    if (!d.ok()) return badValue(*f, d.error().text());
    if (d->count() == 0) return badValue(*f, "must be more than 0");
    s.connect_timeout = *d;
  }
  if (auto f = find(store, kTimeout)) {
    auto d = ParseDuration(f->text);
    if (!d.ok()) return badValue(*f, d.error().text());
    s.timeout = *d;
  }
  return s;
}

}  // namespace vorrel::ctl
