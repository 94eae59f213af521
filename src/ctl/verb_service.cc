// The verb `service`: start, stop, restart or query a systemd service over the Vorrel
// service's Service* methods.

#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "ctl/verb.h"
#include "ctl/verbs.h"
#include "proto/codec.h"
#include "proto/records.h"

namespace vorrel::ctl {

int ServiceMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  VerbStart start("service", out, err);
  cli::FlagSet& flags = start.flags();
  AddRemoteFlags(flags);
  VerbHelp help;
  help.usage = "vorrelctl service [flags] start|stop|restart|status UNIT";
  help.text =
      "Starts, stops, restarts or queries the systemd service UNIT on every target\n"
      "(UNIT without \".service\"; a trailing \".service\" is dropped). start, stop and\n"
      "restart print CHANGED or UNCHANGED with the job's result; status prints the\n"
      "load, active and sub state. Standard error ends with the fleet by state\n"
      "(\"active=97 failed=2 inactive=1\").\n";
  help.exit_statuses = true;
  if (auto done = start.Parse(argv, help)) return *done;
  if (start.args().size() != 2) {
    return start.UsageError("give an action and a unit: start|stop|restart|status UNIT");
  }
  const std::string& action = start.args()[0];
  std::string unit = start.args()[1];
  std::string method;
  if (action == "start") {
    method = "ServiceStart";
  } else if (action == "stop") {
    method = "ServiceStop";
  } else if (action == "restart") {
    method = "ServiceRestart";
  } else if (action == "status") {
    method = "ServiceStatus";
  } else {
    return start.UsageError("unknown action \"" + action + "\" (start, stop, restart, status)");
  }
  constexpr std::string_view kSuffix = ".service";
  if (unit.size() > kSuffix.size() && unit.compare(unit.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    unit.resize(unit.size() - kSuffix.size());
  }
  if (unit.empty()) return start.UsageError("empty unit name");
  auto plan = MakePlan(flags, out, err,
                       action == "status" ? TargetPolicy::kDefaultAll : TargetPolicy::kExplicit);
  if (!plan.ok()) return start.UsageError(plan.error().text());

  ServiceRequest req;
  req.set_name(unit);
  auto bytes = VorrelEncoding().Marshal(req);
  if (!bytes.ok()) return start.UsageError("the unit name is not valid UTF-8");
  HostCall host_call;
  host_call.path = VorrelPath(method);
  host_call.request = std::move(*bytes);
  host_call.state_summary = true;
  const bool status = action == "status";
  host_call.classify = [status](const client::Answer& a, HostResult& r) {
    if (!a.ok()) {
      r.cls = HostClass::kError;
      r.error = a.error->text();
      r.state = "error";
      return;
    }
    Status st;
    if (status) {
      ServiceStatusResponse resp;
      st = VorrelEncoding().Unmarshal(a.record, resp);
      if (st.ok()) {
        r.output = "load=" + resp.loadstate() + " active=" + resp.activestate() +
                   " sub=" + resp.substate();
        r.state = resp.activestate().empty() ? "unknown" : resp.activestate();
      }
    } else {
      ServiceResponse resp;
      st = VorrelEncoding().Unmarshal(a.record, resp);
      if (st.ok()) {
        r.state = StateName(resp.state());
        r.output = r.state + (resp.message().empty() ? "" : ": " + resp.message());
        // A job that ran but did not end "done" (failed, timeout, dependency, canceled) did
        // not do what the operator asked.
        if (resp.state() == State::CHANGED && resp.message() != "Done") {
          r.cls = HostClass::kFailed;
          r.error = "the job ended \"" + resp.message() + "\"";
          return;
        }
      }
    }
    if (!st.ok()) {
      r.cls = HostClass::kError;
      r.error = "could not decode the answer: " + st.error().text();
      return;
    }
    r.cls = HostClass::kOk;
  };
  return RunFleet(*plan, host_call, out, err);
}

}  // namespace vorrel::ctl
