// The verb `info`: the Agent service's Info on every target, one line per host.

#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "ctl/verb.h"
#include "ctl/verbs.h"
#include "proto/records.h"

namespace vorrel::ctl {

namespace {

std::string uptimeText(uint64_t s) {
  const uint64_t days = s / 86400, hours = s % 86400 / 3600, minutes = s % 3600 / 60;
  if (days > 0) return std::to_string(days) + "d " + std::to_string(hours) + "h";
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  return std::to_string(minutes) + "m";
}

void classifyInfo(const client::Answer& a, HostResult& r) {
  if (!a.ok()) {
    r.cls = HostClass::kError;
    r.error = a.error->text().find("unknown rpc") != std::string::npos
                  ? "the daemon has no Info (it is older than the Agent service)"
                  : a.error->text();
    return;
  }
  InfoResponse resp;
  if (!resp.ParseFromString(a.record)) {
    r.cls = HostClass::kError;
    r.error = "could not decode the answer";
    return;
  }
  HostInfo info;
  info.version = resp.version();
  info.hostname = resp.hostname();
  info.kernel = resp.kernel();
  info.uptime_s = resp.uptime_s();
  info.identity = resp.identity();
  info.fingerprint = resp.fingerprint();
  info.features.assign(resp.features().begin(), resp.features().end());
  std::string features;
  for (const std::string& f : info.features) features += (features.empty() ? "" : ",") + f;
  r.output = "vorrel " + info.version + " on " + info.hostname + " (" + info.kernel + "), up " +
             uptimeText(info.uptime_s) + "; we are " +
             (info.identity.empty() ? std::string("anonymous") : info.identity) +
             (info.fingerprint.empty() ? "" : " (sha256 " + info.fingerprint.substr(0, 16) + "…)") +
             "; features: " + (features.empty() ? "none" : features);
  r.info = std::move(info);
  r.cls = HostClass::kOk;
}

}  // namespace

int InfoMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  VerbStart start("info", out, err);
  cli::FlagSet& flags = start.flags();
  AddRemoteFlags(flags);
  VerbHelp help;
  help.usage = "vorrelctl info [flags]";
  help.text =
      "Asks every target what it is: the daemon's version, the host's name, kernel and\n"
      "uptime, the identity the daemon sees for us (our certificate's common name and\n"
      "fingerprint), and the features it offers. One line per host; --json gives the\n"
      "fields version, hostname, kernel, uptime_s, identity, fingerprint and features.\n";
  help.exit_statuses = true;
  if (auto done = start.Parse(argv, help)) return *done;
  if (!start.args().empty()) {
    return start.UsageError("unexpected argument \"" + start.args()[0] + "\"");
  }
  auto plan = MakePlan(flags, out, err);
  if (!plan.ok()) return start.UsageError(plan.error().text());
  if (plan->output.mode == OutputMode::kBlocks) plan->output.mode = OutputMode::kLines;
  HostCall host_call;
  host_call.path = AgentPath("Info");
  host_call.classify = classifyInfo;
  return RunFleet(*plan, host_call, out, err);
}

}  // namespace vorrel::ctl
