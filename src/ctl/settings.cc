#include "ctl/settings.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/numbers.h"
#include "config/settings.h"

namespace vorrel::ctl {

namespace {

struct Key {
  // Flag long name, settings file key, environment variable ("" for none).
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

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One setting's text and where it came from, for error messages.
struct Found {
  std::string text;
  std::string origin;
};

class Resolver {
 public:
  Resolver(const cli::FlagSet& flags, const config::EnvLookup& env, const config::Settings& file,
           bool has_file)
      : flags_(flags), env_(env), file_(file), has_file_(has_file) {}

  // The setting's text by the layers above the default, or nullopt.
  std::optional<Found> find(const Key& key) const {
    if (const cli::Flag* flag = flags_.Lookup(key.flag); flag != nullptr && flag->changed()) {
      return Found{flag->string_value(), std::string("flag --") + key.flag};
    }
    if (key.env[0] != '\0') {
      if (auto v = env_(key.env); v.has_value() && !v->empty()) {
        return Found{*v, std::string("environment variable ") + key.env};
      }
    }
    if (has_file_) {
      std::string v = file_.GetString(key.file_key);
      if (!v.empty()) return Found{v, "\"" + std::string(key.file_key) + "\" in " + file_.ConfigFileUsed()};
    }
    return std::nullopt;
  }

  bool switchOn(const Key& key) const {
    if (const cli::Flag* flag = flags_.Lookup(key.flag); flag != nullptr && flag->changed()) {
      return flag->bool_value();
    }
    return has_file_ && file_.GetBool(key.file_key);
  }

 private:
  const cli::FlagSet& flags_;
  const config::EnvLookup& env_;
  const config::Settings& file_;
  bool has_file_;
};

Error badValue(const Found& f, const std::string& why) {
  return Error("invalid value \"" + f.text + "\" of " + f.origin + ": " + why);
}

}  // namespace

void AddSettingsFlags(cli::FlagSet& flags) {
  flags.AddString("config", 'c', "", "settings file (TOML; default $XDG_CONFIG_HOME/vorrel/vorrelctl.toml, then /etc/vorrel/vorrelctl.toml)").SetValueName("FILE");
  flags.AddString("ca", 0, "", "CA certificates that daemon certificates must chain to (VORRELCTL_CA)").SetValueName("FILE");
  flags.AddString("cert", 0, "", "client certificate (VORRELCTL_CERT)").SetValueName("FILE");
  flags.AddString("key", 0, "", "client key (VORRELCTL_KEY)").SetValueName("FILE");
  flags.AddBool("insecure", 0, false, "send no certificate and do not verify the daemon's (throw-away daemons only)");
  flags.AddString("port", 0, "", "port of targets that name none (VORRELCTL_PORT; default 1337)").SetValueName("N");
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

std::string FormatDuration(Millis d) {
  int64_t ms = d.count();
  auto withUnit = [](double v, const char* unit) {
    char buf[32];
    if (v == std::floor(v)) {
      std::snprintf(buf, sizeof buf, "%.0f %s", v, unit);
    } else {
      std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
    }
    return std::string(buf);
  };
  if (ms < 1000) return std::to_string(ms) + " ms";
  if (ms < 60000) return withUnit(static_cast<double>(ms) / 1000, "s");
  if (ms < 3600000) return withUnit(static_cast<double>(ms) / 60000, "m");
  return withUnit(static_cast<double>(ms) / 3600000, "h");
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

  // The settings file: the one named, else the first of the two usual places that exists.
  config::Settings file;
  std::string path;
  if (flags.Changed("config")) {
    path = flags.Get("config").string_value();
    if (path.empty()) return Error("flag --config: empty file name");
  } else if (!config_home.empty() && fileExists(config_home + "/vorrel/vorrelctl.toml")) {
    path = config_home + "/vorrel/vorrelctl.toml";
  } else if (fileExists("/etc/vorrel/vorrelctl.toml")) {
    path = "/etc/vorrel/vorrelctl.toml";
  }
  bool has_file = false;
  if (!path.empty()) {
    file.SetConfigFile(path);
    Status st = file.ReadInConfig();
    if (!st.ok()) return Error::Wrap("could not read settings file", std::move(st).error());
    has_file = true;
    s.config_file = path;
  }

  Resolver r(flags, env, file, has_file);
  const std::string tls_dir = config_home.empty() ? "" : config_home + "/vorrel/tls/";
  auto pathOf = [&](const Key& key, const char* fallback) {
    auto f = r.find(key);
    return f.has_value() ? f->text : tls_dir + fallback;
  };
  s.ca_file = pathOf(kCa, "ca.crt");
  s.cert_file = pathOf(kCert, "client.crt");
  s.key_file = pathOf(kKey, "client.key");
  s.insecure = r.switchOn(kInsecure);
  if (auto f = r.find(kInventory)) s.inventory = f->text;

  if (auto f = r.find(kPort)) {
    auto n = ParseInt(f->text);
    if (!n.ok() || *n < 1 || *n > 65535) return badValue(*f, "not a port (1 to 65535)");
    s.port = static_cast<uint16_t>(*n);
  }
  if (auto f = r.find(kParallel)) {
    auto n = ParseInt(f->text);
    if (!n.ok() || *n < 1 || *n > 100000) return badValue(*f, "not a count (1 to 100000)");
    s.parallel = static_cast<int>(*n);
  }
  if (auto f = r.find(kConnectTimeout)) {
    auto d = ParseDuration(f->text);
    if (!d.ok()) return badValue(*f, d.error().text());
    if (d->count() == 0) return badValue(*f, "must be more than 0");
    s.connect_timeout = *d;
  }
  if (auto f = r.find(kTimeout)) {
    auto d = ParseDuration(f->text);
    if (!d.ok()) return badValue(*f, d.error().text());
    s.timeout = *d;
  }
  return s;
}

}  // namespace vorrel::ctl
