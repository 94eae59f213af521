// The verbs `run` (a program and its arguments, no shell) and `sh` (a command line through
// /bin/sh -c), over the Agent service's Exec, and over RunCommand on a daemon without it.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/file.h"
#include "ctl/ctl.h"
#include "ctl/exec_call.h"
#include "ctl/verb.h"
#include "ctl/verbs.h"
#include "proto/codec.h"
#include "proto/records.h"

namespace vorrel::ctl {

namespace {

const char kCommandHelp[] =
    "\n"
    "The output is kept per host and printed when the host ends; with -o each line is\n"
    "printed as it arrives, prefixed \"host: \". A failed program shows its output, then\n"
    "its exit status or the signal that ended it.\n"
    "\n"
    "--timeout D (default 60s; 0 for none) stops the program on the host after D: its\n"
    "process group gets SIGTERM, then SIGKILL 5 s later, and the host ends \"timeout\".\n"
    "The first Ctrl-C abandons the calls in flight, and the daemons stop their programs.\n"
    "With --detach the programs keep running instead, on a timeout and on Ctrl-C.\n"
    "\n"
    "A daemon from before Exec runs the program over RunCommand: it cannot be stopped,\n"
    "takes no input, environment or directory, and its failed output is lost; standard\n"
    "error says once which hosts that was.\n";

// Output kept per host unless --max-output says otherwise.
constexpr int64_t kDefaultMaxOutput = int64_t{4} << 20;
// The most standard input (--stdin) read, to be sent to every host.
constexpr size_t kMaxInputMiB = 64;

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
      flags.AddString("remote-timeout", 0, "", "the same as --timeout (kept for scripts written before Exec)")
          .SetValueName("D");
  const cli::Flag& detach =
      flags.AddBool("detach", 0, false, "leave the program running on a timeout or Ctrl-C");
  const cli::Flag& input_flag =
      flags.AddString("stdin", 0, "", "standard input for every host from FILE ('-': ours, read once)")
          .SetValueName("FILE");
  const cli::Flag& env_flag =
      flags.AddString("env", 0, "", "add KEY=VALUE to the program's environment; repeatable")
          .SetValueName("KEY=VALUE");
  const cli::Flag& cwd_flag =
      flags.AddString("cwd", 0, "", "the program's working directory on the host").SetValueName("DIR");
  const cli::Flag& max_output_flag =
      flags.AddInt("max-output", 0, kDefaultMaxOutput,
                   "output kept per host; beyond it the output is cut and marked truncated")
          .SetValueName("BYTES");
  VerbHelp help;
  if (is_run) {
    // The program's own flags follow it untouched.
    flags.StopAtFirstPositional();
    help.usage = "vorrelctl run [flags] [--] PROGRAM [ARGS...]";
    help.text =
        "Runs PROGRAM with ARGS on every target, without a shell, and prints what it\n"
        "printed (standard output and standard error together). The program and its\n"
        "arguments are everything after \"--\", or from the first argument that is not\n"
        "a flag, passed on as they are.\n" + std::string(kCommandHelp);
  } else {
    help.usage = "vorrelctl sh [flags] [--] 'COMMAND LINE'";
    help.text =
        "Runs the command line on every target as /bin/sh -c LINE and prints what it\n"
        "printed. The line is one argument: quote it.\n" + std::string(kCommandHelp);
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
  if (max_output_flag.int_value() <= 0) {
    return start.UsageError("flag --max-output: " + max_output_flag.ValueText() + " is not above 0");
  }
  std::optional<Millis> remote;
  if (remote_timeout.changed()) {
    auto d = ParseDuration(remote_timeout.string_value());
    if (!d.ok()) {
      return start.UsageError("flag --remote-timeout: \"" + remote_timeout.string_value() +
                              "\" is not a duration");
    }
    remote = *d;
  }
  auto plan = MakePlan(flags, out, err, TargetPolicy::kExplicit);
  if (!plan.ok()) return start.UsageError(plan.error().text());
  if (remote.has_value()) plan->settings.timeout = *remote;
  const Millis timeout = plan->settings.timeout;

  auto job = std::make_shared<ExecJob>();
  ExecRequest start_req;
  ExecStart* s = start_req.mutable_start();
  s->set_program(command[0]);
  for (size_t i = 1; i < command.size(); ++i) s->add_args(command[i]);
  for (const std::string& kv : env_flag.values()) {
    const size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) {
      return start.UsageError("flag --env: \"" + kv + "\" is not KEY=VALUE");
    }
    ExecEnv* e = s->add_env();
    e->set_name(kv.substr(0, eq));
    e->set_value(kv.substr(eq + 1));
  }
  s->set_cwd(cwd_flag.string_value());
  if (input_flag.changed()) {
    const std::string& path = input_flag.string_value();
    auto bytes = path == "-" ? ReadStream(STDIN_FILENO, "standard input", kMaxInputMiB)
                             : ReadRegularFile(path, kMaxInputMiB);
    if (!bytes.ok()) return start.UsageError("flag --stdin: " + bytes.error().text());
    job->input = std::make_shared<const std::string>(std::move(*bytes));
    s->set_stdin(true);
  }
  job->detach = detach.bool_value();
  job->max_output = static_cast<uint64_t>(max_output_flag.int_value());
  s->set_max_output(job->max_output);
  s->set_keep_running(job->detach);
  if (!job->detach) {
    s->set_timeout_ms(static_cast<uint64_t>(timeout.count()));
    job->program_timeout = timeout;
  }
  job->start_record = start_req.SerializeAsString();

  // The fallback: RunCommand, which cannot stop the program; --remote-timeout keeps wrapping
  // it in coreutils timeout there, as it did before Exec.
  std::vector<std::string> fallback = command;
  if (remote.has_value() && remote->count() > 0) {
    fallback.insert(fallback.begin(), {"timeout", "--kill-after=5s", FormatCoreutilsDuration(*remote)});
  }
  CommandRequest req;
  req.set_name(fallback[0]);
  for (size_t i = 1; i < fallback.size(); ++i) req.add_args(fallback[i]);
  auto bytes = VorrelEncoding().Marshal(req);
  if (!bytes.ok()) return start.UsageError("the command is not valid UTF-8");

  HostCall host_call;
  host_call.path = VorrelPath("RunCommand");
  host_call.request = std::move(*bytes);
  host_call.exec = job;
  host_call.classify = [remote](const client::Answer& a, HostResult& r) {
    classifyCommand(a, r, remote);
  };
  host_call.timeout_note = remote.has_value() && remote->count() > 0
                          ? "; --remote-timeout stops the program on the host"
                          : "; the program keeps running on the host (it has no Exec)";
  return RunFleet(*plan, host_call, out, err);
}

}  // namespace

int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return commandVerb("run", args, out, err);
}

int ShMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return commandVerb("sh", args, out, err);
}

}  // namespace vorrel::ctl
