#include "ctl/verbs.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/connection.h"
#include "cli/flags.h"
#include "ctl/ctl.h"
#include "ctl/fanout.h"
#include "ctl/output.h"
#include "ctl/settings.h"
#include "ctl/targets.h"
#include "proto/codec.h"
#include "proto/records.h"

namespace vorrel::ctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRunCommandPath = "/vorrel.Vorrel/RunCommand";
constexpr std::string_view kCpuUsagePath = "/vorrel.Vorrel/CPUusage";
constexpr uint64_t kUnimplementedCode = 12;

// Ctrl-C: the first sets the count to 1 and the main loop stops starting hosts; the second
// ends the process at once from the handler.
std::atomic<int> g_interrupts{0};

void onInterrupt(int) {
  if (g_interrupts.fetch_add(1) >= 1) {
    static const char msg[] = "\nvorrelctl: interrupted again: exiting at once\n";
    ssize_t ignored = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(kExitInterrupted);
  }
}

void addTargetFlags(cli::FlagSet& flags) {
  flags.AddString("host", 'H', "", "target; repeatable, or a comma list (IPv6 as [addr]:port)").SetValueName("HOST[:PORT]");
  flags.AddString("file", 'f', "", "targets, one a line ('#' comments; '-' for standard input)").SetValueName("FILE");
  flags.AddString("inventory", 'i', "", "inventory, INI or YAML (VORRELCTL_INVENTORY)").SetValueName("FILE");
  flags.AddString("limit", 'l', "", "hosts of the inventory: all, groups, hosts, globs, a:b, a:&b, a:!b (default all)").SetValueName("PATTERN");
}

void addHelpFlag(cli::FlagSet& flags) { flags.AddBool("help", 'h', false, "help for this verb"); }

void addFanoutFlags(cli::FlagSet& flags) {
  flags.AddString("batch", 0, "", "rolling batches: the next starts when the one before has ended").SetValueName("N|N%");
  flags.AddString("max-fail", 0, "", "once more hosts than this did not end ok, start no more (the rest: skipped)").SetValueName("N|N%");
}

void addOutputFlags(cli::FlagSet& flags) {
  flags.AddBool("oneline", 'o', false, "one line per output line, prefixed \"host: \"");
  flags.AddBool("json", 0, false, "JSON lines: one object per host as it ends, then {\"summary\": ...}");
  flags.AddBool("fold", 'b', false, "fold hosts with the same class and output into one block");
  flags.AddString("color", 0, "auto", "colour block headers: never, always or auto (default; NO_COLOR honoured)").SetValueName("WHEN");
}

const char kExitStatusHelp[] =
    "\n"
    "Every host ends in one class: ok; failed (the program exited non-zero or died of a\n"
    "signal); error (any other error answer); timeout; unreachable (name lookup, refused, no\n"
    "route, connect timeout); refused (the TLS handshake failed: which side refused and why);\n"
    "skipped (not started because of --max-fail).\n"
    "\n"
    "Exit status:\n"
    "  0     every host ended ok\n"
    "  1     some host failed or answered another error\n"
    "  2     some host timed out, was unreachable or refused (wins over 1)\n"
    "  64    usage or configuration error; nothing was sent\n"
    "  130   interrupted (Ctrl-C: the first starts no more hosts and waits for the calls in\n"
    "        flight, bounded by --timeout; a second exits at once)\n";

const char kTimeoutHelp[] =
    "\n"
    "The daemon does not stop a program when its peer leaves: after a call times out\n"
    "(--timeout), the program keeps running on the host. --remote-timeout D runs it under\n"
    "\"timeout --kill-after=5s D\" (coreutils) on the host, so that it is stopped there.\n";

std::string verbHelp(std::string_view usage, std::string_view text, const cli::FlagSet& flags,
                     bool remote) {
  std::string out = "Usage:\n  ";
  out += usage;
  out += "\n\n";
  out += text;
  out += "\nFlags:\n";
  out += flags.FlagUsages(cli::FlagSet::HelpLayout::kAsDefined);
  if (remote) out += kExitStatusHelp;
  return out;
}

int usageError(std::ostream& err, std::string_view verb, const std::string& text) {
  err << "vorrelctl " << verb << ": " << text << "\n";
  return kExitUsage;
}

// What a remote verb sends and how it reads each answer.
struct CallSpec {
  std::string path;
  std::string request;
  // Fills the class, output, error, exit status and state of `r` from the daemon's answer.
  std::function<void(const client::Answer&, HostResult& r)> classify;
  // Added to the text of a call timeout.
  std::string timeout_note;
  bool state_summary = false;
  // ping: report the round trip as the output.
  bool report_round_trip = false;
};

HostClass classOfFailure(client::Failure f) {
  switch (f) {
    case client::Failure::kUnreachable: return HostClass::kUnreachable;
    case client::Failure::kRefused: return HostClass::kRefused;
    case client::Failure::kTimeout: return HostClass::kTimeout;
    case client::Failure::kConnectionLost: return HostClass::kError;
  }
  return HostClass::kError;
}

std::string millisText(Clock::duration d) {
  double ms = std::chrono::duration<double, std::milli>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, ms < 10 ? "%.2f ms" : "%.0f ms", ms);
  return buf;
}

HostResult callOne(const Target& t, const CallSpec& spec,
                   const std::shared_ptr<const client::TlsConfig>& tls,
                   const CtlSettings& settings) {
  HostResult r;
  r.target = t;
  const Clock::time_point start = Clock::now();
  auto conn = client::Connection::Open(tls, t.host, t.port, start + settings.connect_timeout);
  if (!conn.ok()) {
    r.cls = classOfFailure(client::FailureOf(conn.error()));
    r.error = client::FailureText(conn.error());
  } else {
    const Clock::time_point call_start = Clock::now();
    const client::Deadline deadline = settings.timeout.count() == 0
                                          ? client::Deadline::max()
                                          : call_start + settings.timeout;
    auto answer = (*conn)->Call(spec.path, spec.request, deadline);
    const Clock::time_point call_end = Clock::now();
    if (!answer.ok()) {
      r.cls = classOfFailure(client::FailureOf(answer.error()));
      r.error = client::FailureText(answer.error());
      if (r.cls == HostClass::kTimeout) r.error += spec.timeout_note;
    } else {
      spec.classify(*answer, r);
      if (spec.report_round_trip && r.cls == HostClass::kOk) {
        r.output = "answered in " + millisText(call_end - call_start) +
                   " (connect and TLS handshake " + millisText(call_start - start) + ")";
      }
    }
  }
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return r;
}

// The flags, settings, targets and output options of a remote verb, resolved before anything
// is sent.
struct Plan {
  CtlSettings settings;
  std::vector<Target> targets;
  OutputOptions output;
  FanoutOptions fanout;
};

Result<std::vector<Target>> selectTargets(const cli::FlagSet& flags, const CtlSettings& settings,
                                          std::optional<std::string> pattern) {
  TargetSources sources;
  for (const std::string& h : flags.Get("host").values()) sources.hosts.push_back(h);
  for (const std::string& f : flags.Get("file").values()) sources.files.push_back(f);
  for (const std::string& i : flags.Get("inventory").values()) sources.inventories.push_back(i);
  if (sources.hosts.empty() && sources.files.empty() && sources.inventories.empty() &&
      !settings.inventory.empty()) {
    sources.inventories.push_back(settings.inventory);
  }
  if (sources.hosts.empty() && sources.files.empty() && sources.inventories.empty()) {
    return Error("no targets: give -H HOST, -f FILE or -i INVENTORY");
  }
  if (pattern.has_value()) {
    sources.pattern = *pattern;
  } else if (flags.Changed("limit")) {
    sources.pattern = flags.Get("limit").string_value();
  }
  sources.default_port = settings.port;
  auto targets = SelectTargets(sources);
  if (!targets.ok()) return std::move(targets).error();
  if (targets->empty()) return Error("no hosts match the pattern \"" + sources.pattern + "\"");
  return targets;
}

Result<Plan> makePlan(const cli::FlagSet& flags, std::ostream& out, std::ostream& err) {
  Plan plan;
  const config::EnvLookup env = ProcessEnv();
  auto settings = ResolveSettings(flags, env);
  if (!settings.ok()) return std::move(settings).error();
  plan.settings = std::move(*settings);
  auto targets = selectTargets(flags, plan.settings, std::nullopt);
  if (!targets.ok()) return std::move(targets).error();
  plan.targets = std::move(*targets);

  int modes = (flags.Get("oneline").bool_value() ? 1 : 0) + (flags.Get("json").bool_value() ? 1 : 0) +
              (flags.Get("fold").bool_value() ? 1 : 0);
  if (modes > 1) return Error("-o, --json and -b are exclusive");
  if (flags.Get("oneline").bool_value()) plan.output.mode = OutputMode::kLines;
  if (flags.Get("json").bool_value()) plan.output.mode = OutputMode::kJson;
  if (flags.Get("fold").bool_value()) plan.output.mode = OutputMode::kFold;

  const std::string& color = flags.Get("color").string_value();
  if (color == "always") {
    plan.output.color = true;
  } else if (color == "auto") {
    const std::optional<std::string> no_color = env("NO_COLOR");
    const std::optional<std::string> term = env("TERM");
    plan.output.color = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1 &&
                        (!no_color.has_value() || no_color->empty()) && term != "dumb";
  } else if (color != "never") {
    return Error("flag --color: \"" + color + "\" is none of never, always, auto");
  }
  plan.output.progress = &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;

  plan.fanout.parallel = plan.settings.parallel;
  if (flags.Changed("batch")) {
    auto t = ParseThreshold(flags.Get("batch").string_value());
    if (!t.has_value() || t->value == 0) {
      return Error("flag --batch: \"" + flags.Get("batch").string_value() + "\" is not N or N% (N > 0)");
    }
    plan.fanout.batch = *t;
  }
  if (flags.Changed("max-fail")) {
    auto t = ParseThreshold(flags.Get("max-fail").string_value());
    if (!t.has_value()) {
      return Error("flag --max-fail: \"" + flags.Get("max-fail").string_value() + "\" is not N or N%");
    }
    plan.fanout.max_fail = *t;
  }
  return plan;
}

int exitStatusOf(const FanoutCounts& c) {
  auto n = [&c](HostClass k) { return c.by_class[static_cast<int>(k)]; };
  if (n(HostClass::kTimeout) + n(HostClass::kUnreachable) + n(HostClass::kRefused) > 0) {
    return kExitUnreachable;
  }
  if (n(HostClass::kFailed) + n(HostClass::kError) + n(HostClass::kSkipped) > 0) {
    return kExitFailed;
  }
  return kExitOk;
}

// Runs `spec` on every target of `plan` and prints as hosts end.
int runFleet(const Plan& plan, const CallSpec& spec, std::ostream& out, std::ostream& err) {
  client::TlsOptions tls_options;
  tls_options.ca_file = plan.settings.ca_file;
  tls_options.cert_file = plan.settings.cert_file;
  tls_options.key_file = plan.settings.key_file;
  tls_options.insecure = plan.settings.insecure;
  auto tls = client::TlsConfig::Create(tls_options);
  if (!tls.ok()) {
    err << "vorrelctl: could not set up TLS: " << tls.error().text() << "\n";
    return kExitUsage;
  }
  if (plan.settings.insecure) {
    err << "vorrelctl: warning: --insecure: no client certificate is sent and the daemons' "
           "certificates are not verified; use it only with throw-away daemons\n";
  }

  // A daemon that goes away mid-call must show up as an error value, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // One socket per call in flight: -p 1000 needs more descriptors than the usual soft limit.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  g_interrupts.store(0);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {};
  ::sigaction(SIGINT, &sa, &old_int);

  OutputOptions output = plan.output;
  output.state_summary = spec.state_summary;
  Printer printer(out, err, output, plan.targets);
  const std::shared_ptr<const client::TlsConfig> config = *tls;
  const CtlSettings& settings = plan.settings;
  Fanout fanout(plan.targets, plan.fanout, [&spec, &config, &settings](const Target& t) {
    return callOne(t, spec, config, settings);
  });

  const Clock::time_point start = Clock::now();
  fanout.Start();
  bool interrupted = false;
  size_t still_running = 0;
  for (;;) {
    std::vector<HostResult> ended = fanout.Wait(Clock::now() + std::chrono::milliseconds(100));
    for (const HostResult& r : ended) {
      if (interrupted && r.cls == HostClass::kTimeout) ++still_running;
      printer.Host(r);
    }
    if (!interrupted && g_interrupts.load() > 0) {
      interrupted = true;
      fanout.StopStarting();
    }
    if (fanout.Finished()) break;
    printer.Progress(fanout.Counts());
  }
  fanout.Join();
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  FanoutCounts counts = fanout.Counts();
  printer.Finish(counts, wall, interrupted, still_running);
  ::sigaction(SIGINT, &old_int, nullptr);
  if (interrupted) return kExitInterrupted;
  return exitStatusOf(counts);
}

// The common flags of the remote verbs, then the verb's own.
void addRemoteFlags(cli::FlagSet& flags) {
  addTargetFlags(flags);
  AddSettingsFlags(flags);
  addFanoutFlags(flags);
  addOutputFlags(flags);
}

// coreutils `timeout` syntax for a duration: seconds with a fraction where needed.
std::string coreutilsDuration(Millis d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

// Reads the answer of RunCommand: ok with the output; failed for "exit status N" and
// "signal: ..."; error otherwise.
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
  cli::FlagSet flags;
  addRemoteFlags(flags);
  flags.AddString("remote-timeout", 0, "", "stop the program on the host after D (coreutils timeout --kill-after=5s D)").SetValueName("D");
  addHelpFlag(flags);
  const bool is_run = verb == "run";
  if (is_run) flags.StopAtFirstPositional();
  Status st = flags.Parse(argv);
  if (!st.ok()) return usageError(err, verb, st.error().text());
  if (flags.Get("help").bool_value()) {
    if (is_run) {
      out << verbHelp("vorrelctl run [flags] [--] PROGRAM [ARGS...]",
                      "Runs PROGRAM with ARGS on every target, without a shell, and prints what it\n"
                      "printed (standard output and standard error together). The program and its\n"
                      "arguments are everything after \"--\", or from the first argument that is not\n"
                      "a flag, passed on as they are.\n" + std::string(kTimeoutHelp),
                      flags, true);
    } else {
      out << verbHelp("vorrelctl sh [flags] [--] 'COMMAND LINE'",
                      "Runs the command line on every target as /bin/sh -c LINE and prints what it\n"
                      "printed. The line is one argument: quote it.\n" + std::string(kTimeoutHelp),
                      flags, true);
    }
    return kExitOk;
  }
  std::vector<std::string> command;
  if (is_run) {
    command = flags.args();
    if (command.empty()) return usageError(err, verb, "no program given (vorrelctl run --help)");
  } else {
    if (flags.args().size() != 1) {
      return usageError(err, verb, "give the command line as one argument (vorrelctl sh --help)");
    }
    command = {"/bin/sh", "-c", flags.args()[0]};
  }
  std::optional<Millis> remote;
  if (flags.Changed("remote-timeout")) {
    auto d = ParseDuration(flags.Get("remote-timeout").string_value());
    if (!d.ok() || d->count() == 0) {
      return usageError(err, verb, "flag --remote-timeout: \"" + flags.Get("remote-timeout").string_value() +
                                       "\" is not a duration above 0");
    }
    remote = *d;
    command.insert(command.begin(), {"timeout", "--kill-after=5s", coreutilsDuration(*d)});
  }
  auto plan = makePlan(flags, out, err);
  if (!plan.ok()) return usageError(err, verb, plan.error().text());

  CommandRequest req;
  req.set_name(command[0]);
  for (size_t i = 1; i < command.size(); ++i) req.add_args(command[i]);
  auto bytes = VorrelEncoding().Marshal(req);
  if (!bytes.ok()) return usageError(err, verb, "the command is not valid UTF-8");

  CallSpec spec;
  spec.path = std::string(kRunCommandPath);
  spec.request = std::move(*bytes);
  spec.classify = [remote](const client::Answer& a, HostResult& r) {
    classifyCommand(a, r, remote);
  };
  spec.timeout_note = remote.has_value()
                          ? "; --remote-timeout stops the program on the host"
                          : "; the program keeps running on the host (--remote-timeout stops it there)";
  return runFleet(*plan, spec, out, err);
}

}  // namespace

int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return commandVerb("run", args, out, err);
}

int ShMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return commandVerb("sh", args, out, err);
}

int ServiceMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  cli::FlagSet flags;
  addRemoteFlags(flags);
  addHelpFlag(flags);
  Status st = flags.Parse(argv);
  if (!st.ok()) return usageError(err, "service", st.error().text());
  if (flags.Get("help").bool_value()) {
    out << verbHelp("vorrelctl service [flags] start|stop|restart|status UNIT",
                    "Starts, stops, restarts or queries the systemd service UNIT on every target\n"
                    "(UNIT without \".service\"; a trailing \".service\" is dropped). start, stop and\n"
                    "restart print CHANGED or UNCHANGED with the job's result; status prints the\n"
                    "load, active and sub state. Standard error ends with the fleet by state\n"
                    "(\"active=97 failed=2 inactive=1\").\n",
                    flags, true);
    return kExitOk;
  }
  if (flags.args().size() != 2) {
    return usageError(err, "service", "give an action and a unit: start|stop|restart|status UNIT");
  }
  const std::string& action = flags.args()[0];
  std::string unit = flags.args()[1];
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
    return usageError(err, "service", "unknown action \"" + action + "\" (start, stop, restart, status)");
  }
  constexpr std::string_view kSuffix = ".service";
  if (unit.size() > kSuffix.size() && unit.compare(unit.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    unit.resize(unit.size() - kSuffix.size());
  }
  if (unit.empty()) return usageError(err, "service", "empty unit name");
  auto plan = makePlan(flags, out, err);
  if (!plan.ok()) return usageError(err, "service", plan.error().text());

  ServiceRequest req;
  req.set_name(unit);
  auto bytes = VorrelEncoding().Marshal(req);
  if (!bytes.ok()) return usageError(err, "service", "the unit name is not valid UTF-8");
  CallSpec spec;
  spec.path = "/vorrel.Vorrel/" + method;
  spec.request = std::move(*bytes);
  spec.state_summary = true;
  const bool status = action == "status";
  spec.classify = [status](const client::Answer& a, HostResult& r) {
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
  return runFleet(*plan, spec, out, err);
}

int PingMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  cli::FlagSet flags;
  addRemoteFlags(flags);
  addHelpFlag(flags);
  Status st = flags.Parse(argv);
  if (!st.ok()) return usageError(err, "ping", st.error().text());
  if (flags.Get("help").bool_value()) {
    out << verbHelp("vorrelctl ping [flags]",
                    "Makes one CPUusage call per target, which every daemon answers with\n"
                    "\"Unimplemented\" (code 12): it proves TCP, TLS and RPC with no side effect,\n"
                    "and prints the call's round trip.\n",
                    flags, true);
    return kExitOk;
  }
  if (!flags.args().empty()) {
    return usageError(err, "ping", "unexpected argument \"" + flags.args()[0] + "\"");
  }
  auto plan = makePlan(flags, out, err);
  if (!plan.ok()) return usageError(err, "ping", plan.error().text());
  CallSpec spec;
  spec.path = std::string(kCpuUsagePath);
  spec.report_round_trip = true;
  spec.classify = [](const client::Answer& a, HostResult& r) {
    if (a.ok() || a.error->Code() == kUnimplementedCode) {
      r.cls = HostClass::kOk;
      return;
    }
    r.cls = HostClass::kError;
    r.error = "unexpected answer: " + a.error->text();
  };
  return runFleet(*plan, spec, out, err);
}

int HostsMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  cli::FlagSet flags;
  addTargetFlags(flags);
  AddSettingsFlags(flags, SettingsFlags::kTargetsOnly);
  flags.AddBool("json", 0, false, "one JSON object per target: host, address, port");
  addHelpFlag(flags);
  Status st = flags.Parse(argv);
  if (!st.ok()) return usageError(err, "hosts", st.error().text());
  if (flags.Get("help").bool_value()) {
    out << verbHelp("vorrelctl hosts [flags] [PATTERN]",
                    "Prints the selected targets, one a line, as \"name address:port\"; sends\n"
                    "nothing. PATTERN, if given, replaces -l.\n",
                    flags, false);
    return kExitOk;
  }
  if (flags.args().size() > 1) return usageError(err, "hosts", "give at most one pattern");
  auto settings = ResolveSettings(flags, ProcessEnv());
  if (!settings.ok()) return usageError(err, "hosts", settings.error().text());
  std::optional<std::string> pattern;
  if (!flags.args().empty()) pattern = flags.args()[0];
  auto targets = selectTargets(flags, *settings, pattern);
  if (!targets.ok()) return usageError(err, "hosts", targets.error().text());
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
