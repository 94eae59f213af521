#include "cli/root.h"

#include <errno.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "base/strings.h"
#include "cli/flags.h"
#include "config/settings.h"
#include "log/logger.h"
#include "serve/serve.h"

// VORREL_BUILD_VERSION, VORREL_BUILD_COMMIT and VORREL_BUILD_DATE come from the build
// (src/cli/CMakeLists.txt), which always defines them.

namespace vorrel::cli {
namespace {

// The build-time strings; empty unless the build sets them.
constexpr std::string_view kVersion = VORREL_BUILD_VERSION;
constexpr std::string_view kCommit = VORREL_BUILD_COMMIT;
constexpr std::string_view kDate = VORREL_BUILD_DATE;

constexpr std::string_view kName = "vorrel";
constexpr std::string_view kShort = "Control your compute fleet at scale";

// The root command. Made once per process and never destroyed: the settings store keeps
// reading its flags through the bindings until the process ends.
struct RootCommand {
  std::string version;
  FlagSet flags;
  // The value of the config flag, read by the hook.
  Flag* config = nullptr;
};

std::string joinPath(std::string_view dir, std::string_view file) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += file;
  return out;
}


std::string trimRight(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\n' ||
                     s[end - 1] == '\r' || s[end - 1] == '\v' || s[end - 1] == '\f')) {
    --end;
  }
  return std::string(s.substr(0, end));
}

void writeStdout(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(1, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Chooses the log output, reads the configuration file and sets the log level, in this
// order: the output must be chosen before the file is read so that the warning about an
// unreadable file goes through it, and the level is set last so that this warning is
// always written.
void initConfig(const RootCommand& root) {
  config::Settings& settings = config::Settings::Global();
  if (!root.config->string_value().empty()) settings.SetConfigFile(root.config->string_value());
  settings.AutomaticEnv();

  if (settings.GetBool("logging.json")) {
    log::SetOutput(log::NewJsonOutput(1));
  } else {
    log::SetOutput(log::NewTextOutput(1));
  }

  if (!settings.ReadInConfig().ok()) {
    log::Warnf("Couldn't read config at \"%s\", starting with default settings",
               settings.ConfigFileUsed());
  }

  std::string level_text = settings.GetString("logging.loglevel");
  Result<log::Level> level = log::ParseLevel(AsciiLower(level_text));
  if (!level.ok()) {
    // The rejected level has no name of its own, so the second part shows the text given.
    log::Fatalf("couldn't parse log level: %s (%s)", level.error().text(), Quote(level_text));
  }
  log::SetLevel(*level);
}

std::string helpText(const RootCommand& root) {
  std::string out = trimRight(kShort);
  out += "\n\nUsage:\n  ";
  out += kName;
  out += " [flags]\n\nFlags:\n";
  out += root.flags.FlagUsages();
  return out;
}

// Parses, answers help or version, else runs the hook and the run step.
Status executeCommand(RootCommand& root, const std::vector<std::string>& args) {
  std::string help_usage = "help for " + std::string(kName);
  Flag& help = root.flags.AddBool("help", 'h', false, help_usage);
  // The version flag exists because the version text is never empty; it takes "v" only
  // when no other flag already has it.
  char version_short = root.flags.LookupShorthand('v') == nullptr ? 'v' : 0;
  Flag& version =
      root.flags.AddBool("version", version_short, false, "version for " + std::string(kName));

  VORREL_RETURN_IF_ERROR(root.flags.Parse(args));
  if (help.bool_value()) {
    writeStdout(helpText(root));
    return OkStatus();
  }
  if (version.bool_value()) {
    writeStdout(std::string(kName) + " version " + root.version + "\n");
    return OkStatus();
  }
  initConfig(root);
  // The root command sets no rule for positional arguments, and the run step ignores them.
  return serve::Run();
}

}  // namespace

std::string VersionText() {
  return std::string(kVersion) + ", commit: " + std::string(kCommit) +
         ", date: " + std::string(kDate);
}

void Execute(int argc, char** argv) {
  static RootCommand* const root = new RootCommand();
  root->version = VersionText();

  FlagSet& f = root->flags;
  // In the order they are defined; help lists them sorted by name.
  root->config = &f.AddString("config", 'c', joinPath("/etc/vorrel", "config.toml"), "config file");
  Flag& loglevel = f.AddString("loglevel", 'l', "info", "Log level");
  Flag& json = f.AddBool("json", 'j', false, "Output logs in JSON format");
  Flag& port = f.AddInt("port", 'p', 1337, "Port to listen on for connections");
  Flag& address = f.AddString("address", 'a', "0.0.0.0", "Address to listen on for connections");
  Flag& insecure = f.AddBool("insecure", 0, false, "Skip client certificate verification");
  Flag& ca = f.AddString("ca", 0, "ca.crt", "Path to the CA cert");
  Flag& cert = f.AddString("cert", 0, "vorrel.crt", "Path to the server cert");
  Flag& key = f.AddString("key", 0, "vorrel.key", "Path to the server key");

  config::Settings& settings = config::Settings::Global();
  settings.BindFlag("tls.insecure", BindingOf(insecure));
  settings.BindFlag("tls.ca", BindingOf(ca));
  settings.BindFlag("tls.cert", BindingOf(cert));
  settings.BindFlag("tls.key", BindingOf(key));
  settings.BindFlag("logging.loglevel", BindingOf(loglevel));
  settings.BindFlag("logging.json", BindingOf(json));
  settings.BindFlag("port", BindingOf(port));
  settings.BindFlag("address", BindingOf(address));

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Status st = executeCommand(*root, args);
  if (!st.ok()) log::Error(st.error().text());
}

}  // namespace vorrel::cli
