// The verb `ping`: one CPUusage call per target, which every daemon answers "Unimplemented",
// to prove TCP, TLS and RPC with no side effect.

#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "ctl/verb.h"
#include "ctl/verbs.h"
#include "proto/description.h"

namespace vorrel::ctl {

int PingMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  VerbStart start("ping", out, err);
  cli::FlagSet& flags = start.flags();
  AddRemoteFlags(flags);
  VerbHelp help;
  help.usage = "vorrelctl ping [flags]";
  help.text =
      "Makes one CPUusage call per target, which every daemon answers with\n"
      "\"Unimplemented\" (code 12): it proves TCP, TLS and RPC with no side effect,\n"
      "and prints the call's round trip.\n";
  help.exit_statuses = true;
  if (auto done = start.Parse(argv, help)) return *done;
  if (!start.args().empty()) {
    return start.UsageError("unexpected argument \"" + start.args()[0] + "\"");
  }
  auto plan = MakePlan(flags, out, err);
  if (!plan.ok()) return start.UsageError(plan.error().text());
  HostCall host_call;
  host_call.path = VorrelPath("CPUusage");
  host_call.report_round_trip = true;
  host_call.classify = [](const client::Answer& a, HostResult& r) {
    if (a.ok() || a.error->Code() == kUnimplementedCode) {
      r.cls = HostClass::kOk;
      return;
    }
    r.cls = HostClass::kError;
    r.error = "unexpected answer: " + a.error->text();
  };
  return RunFleet(*plan, host_call, out, err);
}

}  // namespace vorrel::ctl
