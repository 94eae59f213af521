// The verbs `run` (a program and its arguments, no shell) and `sh` (a command line through
// /bin/sh -c), both over RunCommand.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "ctl/ctl.h"
#include "ctl/verb.h"
#include "ctl/verbs.h"
#include "proto/codec.h"
#include "proto/records.h"

namespace vorrel::ctl {

namespace {

const char kTimeoutHelp[] =
    "\n"
    "The daemon does not stop a program when its peer leaves: after a call times out\n"
    "(--timeout), the program keeps running on the host. --remote-timeout D runs it under\n"
    "\"timeout --kill-after=5s D\" (coreutils) on the host, so that it is stopped there.\n";

// Reads the answer of RunCommand: ok with the output; failed for "exit status N" and
// "signal: ..."; error otherwise. The Vorrel service answers a failed program with an error
// text only, so that text is what tells the classes apart.
void classifyCommand(const client::Answer& a, HostResult& r, std::optional<Millis> remote) {
  if (a.ok()) {
    CommandResponse resp;
    Status st = VorrelEncoding().Unmarshal(a.record, resp);
    if (!st.ok()) {
      r.cls = HostClass::kError;
      r.error = "could not decode the answer: " + st.error().text();
      return;
    }
    r.cls = HostClass::kOk;
    r.exit_status = 0;
    r.output = resp.message();
    return;
  }
  const std::string& text = a.error->text();
  constexpr std::string_view kExit = "exit status ";
  if (text.rfind(kExit, 0) == 0) {
    r.cls = HostClass::kFailed;
    try {
      r.exit_status = std::stoi(text.substr(kExit.size()));
    } catch (const std::exception&) {
    }
    r.error = text;
    // coreutils `timeout` ends with 124 when it stopped the program, 137 when it had to kill.
    if (remote.has_value() && (r.exit_status == 124 || r.exit_status == 137)) {
      r.cls = HostClass::kTimeout;
      r.error = text + ": stopped on the host by --remote-timeout " + FormatDuration(*remote);
    }
    return;
  }
  r.cls = text.rfind("signal: ", 0) == 0 ? HostClass::kFailed : HostClass::kError;
  r.error = text;
}

int commandVerb(std::string_view verb, const std::vector<std::string>& argv, std::ostream& out,
                std::ostream& err) {
  const bool is_run = verb == "run";
  VerbStart start(verb, out, err);
  cli::FlagSet& flags = start.flags();
  AddRemoteFlags(flags);
  const cli::Flag& remote_timeout =
      flags.AddString("remote-timeout", 0, "",
                      "stop the program on the host after D (coreutils timeout --kill-after=5s D)")
          .SetValueName("D");
  VerbHelp help;
  if (is_run) {
    // The program's own flags follow it untouched.
    flags.StopAtFirstPositional();
    help.usage = "vorrelctl run [flags] [--] PROGRAM [ARGS...]";
    help.text =
        "Runs PROGRAM with ARGS on every target, without a shell, and prints what it\n"
        "printed (standard output and standard error together). The program and its\n"
        "arguments are everything after \"--\", or from the first argument that is not\n"
        "a flag, passed on as they are.\n" + std::string(kTimeoutHelp);
  } else {
    help.usage = "vorrelctl sh [flags] [--] 'COMMAND LINE'";
    help.text =
        "Runs the command line on every target as /bin/sh -c LINE and prints what it\n"
        "printed. The line is one argument: quote it.\n" + std::string(kTimeoutHelp);
  }
  help.exit_statuses = true;
  if (auto done = start.Parse(argv, help)) return *done;

  std::vector<std::string> command;
  if (is_run) {
    command = start.args();
    if (command.empty()) return start.UsageError("no program given (vorrelctl run --help)");
  } else {
    if (start.args().size() != 1) {
      return start.UsageError("give the command line as one argument (vorrelctl sh --help)");
    }
    command = {"/bin/sh", "-c", start.args()[0]};
  }
  std::optional<Millis> remote;
  if (remote_timeout.changed()) {
    auto d = ParseDuration(remote_timeout.string_value());
    if (!d.ok() || d->count() == 0) {
      return start.UsageError("flag --remote-timeout: \"" + remote_timeout.string_value() +
                              "\" is not a duration above 0");
    }
    remote = *d;
    command.insert(command.begin(), {"timeout", "--kill-after=5s", FormatCoreutilsDuration(*d)});
  }
  auto plan = MakePlan(flags, out, err);
  if (!plan.ok()) return start.UsageError(plan.error().text());

  CommandRequest req;
  req.set_name(command[0]);
  for (size_t i = 1; i < command.size(); ++i) req.add_args(command[i]);
  auto bytes = VorrelEncoding().Marshal(req);
  if (!bytes.ok()) return start.UsageError("the command is not valid UTF-8");

  CallSpec spec;
  spec.path = VorrelPath("RunCommand");
  spec.request = std::move(*bytes);
  spec.classify = [remote](const client::Answer& a, HostResult& r) {
    classifyCommand(a, r, remote);
  };
  spec.timeout_note = remote.has_value()
                          ? "; --remote-timeout stops the program on the host"
                          : "; the program keeps running on the host (--remote-timeout stops it there)";
  return RunFleet(*plan, spec, out, err);
}

}  // namespace

int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return commandVerb("run", args, out, err);
}

int ShMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return commandVerb("sh", args, out, err);
}

}  // namespace vorrel::ctl
