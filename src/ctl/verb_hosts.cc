// The verb `hosts`: the selected targets, printed; sends nothing.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "ctl/verb.h"
#include "ctl/verbs.h"

namespace vorrel::ctl {

int HostsMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  VerbStart start("hosts", out, err);
  cli::FlagSet& flags = start.flags();
  AddTargetFlags(flags);
  AddSettingsFlags(flags, SettingsFlags::kTargetsOnly);
  flags.AddBool("json", 0, false, "one JSON object per target: host, address, port");
  VerbHelp help;
  help.usage = "vorrelctl hosts [flags] [PATTERN]";
  help.text =
      "Prints the selected targets, one a line, as \"name address:port\"; sends\n"
      "nothing. PATTERN, if given, replaces -l.\n";
  if (auto done = start.Parse(argv, help)) return *done;
  if (start.args().size() > 1) return start.UsageError("give at most one pattern");
  auto settings = ResolveSettings(flags, ProcessEnv());
  if (!settings.ok()) return start.UsageError(settings.error().text());
  std::optional<std::string> pattern;
  if (!start.args().empty()) pattern = start.args()[0];
  auto targets = SelectedTargets(flags, *settings, pattern);
  if (!targets.ok()) return start.UsageError(targets.error().text());
  for (const Target& t : *targets) {
    std::string address = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (flags.Get("json").bool_value()) {
      nlohmann::json j;
      j["host"] = t.name;
      j["address"] = t.host;
      j["port"] = t.port;
      out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
      out << t.name << ' ' << address << ':' << t.port << '\n';
    }
  }
  return kExitOk;
}

}  // namespace vorrel::ctl
