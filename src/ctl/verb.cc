#include "ctl/verb.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>

#include "access/policy.h"
#include "base/duration.h"
#include "ctl/ctl.h"
#include "ctl/process_policy.h"
#include "proto/agent_description.h"
#include "proto/description.h"

namespace vorrel::ctl {

namespace {

using Clock = std::chrono::steady_clock;

void addFanoutFlags(cli::FlagSet& flags) {
  flags.AddString("batch", 0, "", "rolling batches: the next starts when the one before has ended").SetValueName("N|N%");
  flags.AddString("max-fail", 0, "", "once more hosts than this did not end ok, start no more (the rest: skipped)").SetValueName("N|N%");
}

void addOutputFlags(cli::FlagSet& flags) {
  flags.AddBool("oneline", 'o', false, "one line per output line, prefixed \"host: \"");
  flags.AddBool("json", 0, false, "JSON lines: one object per host as it ends, then {\"summary\": ...}");
  flags.AddBool("fold", 'b', false, "fold hosts with the same class and output into one block");
  flags.AddBool("raw", 0, false, "print what hosts sent as it is, control characters included");
  flags.AddString("color", 0, "auto", "colour block headers: never, always or auto (default; NO_COLOR honoured)").SetValueName("WHEN");
}

const char kExitStatusHelp[] =
    "\n"
    "Every host ends in one class: ok; failed (the program exited non-zero or died of a\n"
    "signal); error (any other error answer); timeout; unreachable (name lookup, refused, no\n"
    "route, connect timeout); refused (the TLS handshake failed: which side refused and why);\n"
    "denied (the daemon's access policy refused the call); skipped (not started because of\n"
    "--max-fail).\n"
    "\n"
    "Exit status:\n"
    "  0     every host ended ok\n"
    "  1     some host failed, was denied or answered another error\n"
    "  2     some host timed out, was unreachable or refused (wins over 1)\n"
    "  64    usage or configuration error; nothing was sent\n"
    "  130   interrupted (Ctrl-C: the first starts no more hosts, abandons the programs in\n"
    "        flight (run, sh) and waits for the other calls, bounded by --timeout; a second\n"
    "        exits at once)\n";

HostClass classOfFailure(client::Failure f) {
  switch (f) {
    case client::Failure::kUnreachable: return HostClass::kUnreachable;
    case client::Failure::kRefused: return HostClass::kRefused;
    case client::Failure::kTimeout: return HostClass::kTimeout;
    case client::Failure::kConnectionLost: return HostClass::kError;
  }
  return HostClass::kError;
}

// What an Exec call may take beyond --timeout: the program's grace period between SIGTERM
// and SIGKILL on the host, and some for the exit record to come back.
constexpr Clock::duration kExecSlack = std::chrono::seconds(7);

HostResult callOne(const Target& t, const HostCall& host_call,
                   const std::shared_ptr<const client::TlsConfig>& tls,
                   const CtlSettings& settings, LiveCalls& live, const LineSink& lines) {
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
    bool unary = host_call.exec == nullptr;
    if (!unary) {
      const client::Deadline exec_deadline =
          host_call.exec->detach || deadline == client::Deadline::max() ? deadline
                                                                   : deadline + kExecSlack;
      unary = RunExec(**conn, *host_call.exec, exec_deadline, live, lines, r) ==
              ExecOutcome::kNoExec;
      r.no_exec = unary;
    }
    if (unary) {
      auto answer = host_call.exchange ? host_call.exchange(**conn, t, deadline)
                                  : (*conn)->Call(host_call.path, host_call.request, deadline);
      const Clock::time_point call_end = Clock::now();
      if (!answer.ok()) {
        r.cls = classOfFailure(client::FailureOf(answer.error()));
        r.error = client::FailureText(answer.error());
        if (r.cls == HostClass::kTimeout) r.error += host_call.timeout_note;
      } else if (answer->error.has_value() &&
                 answer->error->Code() == access::kPermissionDeniedCode) {
        // Whatever the method, a refusal by the daemon's access policy is its own class, with
        // the daemon's text ("permission denied: METHOD: ...") as it is.
        r.cls = HostClass::kDenied;
        r.error = answer->error->text();
      } else {
        host_call.classify(*answer, r);
        if (host_call.report_round_trip && r.cls == HostClass::kOk) {
          r.output = "answered in " + FormatMillis(call_end - call_start) +
                     " (connect and TLS handshake " + FormatMillis(call_start - start) + ")";
        }
      }
      if (r.no_exec && host_call.exec->max_output < r.output.size()) {
        r.output.resize(host_call.exec->max_output);
        r.truncated = true;
      }
    }
  }
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return r;
}

// Lines of output on their way from the workers to the main thread, which alone prints
// (-o streams them). Thread-safety: every method from any thread.
class LineQueue {
 public:
  void Push(const Target& t, std::string_view line) {
    MutexLock l(mu_);
    lines_.emplace_back(t, std::string(line));
  }
  std::vector<std::pair<Target, std::string>> Take() {
    MutexLock l(mu_);
    std::vector<std::pair<Target, std::string>> out;
    out.swap(lines_);
    return out;
  }

 private:
  Mutex mu_;
  std::vector<std::pair<Target, std::string>> lines_ VORREL_GUARDED_BY(mu_);
};

int exitStatusOf(const FanoutCounts& c) {
  auto n = [&c](HostClass k) { return c.by_class[static_cast<int>(k)]; };
  if (n(HostClass::kTimeout) + n(HostClass::kUnreachable) + n(HostClass::kRefused) > 0) {
    return kExitUnreachable;
  }
  if (n(HostClass::kFailed) + n(HostClass::kError) + n(HostClass::kDenied) +
          n(HostClass::kSkipped) >
      0) {
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

VerbStart::VerbStart(std::string_view verb, std::ostream& out, std::ostream& err)
    : verb_(verb), out_(out), err_(err) {}

std::optional<int> VerbStart::Parse(const std::vector<std::string>& argv, const VerbHelp& help) {
  const cli::Flag& wants_help = flags_.AddBool("help", 'h', false, "help for this verb");
  Status st = flags_.Parse(argv);
  if (!st.ok()) return UsageError(st.error().text());
  if (!wants_help.bool_value()) return std::nullopt;
  std::string text = "Usage:\n  ";
  text += help.usage;
  text += "\n\n";
  text += help.text;
  text += "\nFlags:\n";
  text += flags_.FlagUsages(cli::FlagSet::HelpLayout::kAsDefined);
  if (help.exit_statuses) text += kExitStatusHelp;
  out_ << text;
  return kExitOk;
}

int VerbStart::UsageError(const std::string& text) const {
  err_ << "vorrelctl " << verb_ << ": " << text << "\n";
  return kExitUsage;
}

void AddTargetFlags(cli::FlagSet& flags) {
  flags.AddString("host", 'H', "", "target; repeatable, or a comma list (IPv6 as [addr]:port)").SetValueName("HOST[:PORT]");
  flags.AddString("file", 'f', "", "targets, one a line ('#' comments; '-' for standard input)").SetValueName("FILE");
  flags.AddString("inventory", 'i', "", "inventory, INI or YAML (VORRELCTL_INVENTORY)").SetValueName("FILE");
  flags.AddString("limit", 'l', "", "hosts of the inventory: all, groups, hosts, globs, a:b, a:&b, a:!b (default all, except for\nrun, sh and service start/stop/restart, which need a target)").SetValueName("PATTERN");
}

void AddRemoteFlags(cli::FlagSet& flags) {
  AddTargetFlags(flags);
  AddSettingsFlags(flags);
  addFanoutFlags(flags);
  addOutputFlags(flags);
}

Result<std::vector<Target>> SelectedTargets(const cli::FlagSet& flags, const CtlSettings& settings,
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

Result<Plan> MakePlan(const cli::FlagSet& flags, std::ostream& out, std::ostream& err,
                      TargetPolicy targets_policy) {
  if (targets_policy == TargetPolicy::kExplicit && !flags.Changed("host") &&
      !flags.Changed("file") && !flags.Changed("limit")) {
    return Error(std::string(kNoTargetsGiven));
  }
  Plan plan;
  const config::EnvLookup env = ProcessEnv();
  auto settings = ResolveSettings(flags, env);
  if (!settings.ok()) return std::move(settings).error();
  plan.settings = std::move(*settings);
  auto targets = SelectedTargets(flags, plan.settings, std::nullopt);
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
  plan.output.escape = !flags.Get("raw").bool_value() &&
                       (plan.output.mode == OutputMode::kLines ||
                        (&out == &std::cout && ::isatty(STDOUT_FILENO) == 1));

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

namespace {

// The path of `method` in the method table `description`, or empty.
template <typename Description>
std::string pathIn(const Description& description, std::string_view method) {
  for (int i = 0; i < description.NumMethods(); ++i) {
    std::string path = description.Method(i).path;
    if (path.size() > method.size() && path.compare(path.size() - method.size(), method.size(), method) == 0 &&
        path[path.size() - method.size() - 1] == '/') {
      return path;
    }
  }
  return "";
}

}  // namespace

std::string VorrelPath(std::string_view method) { return pathIn(VorrelDescription(), method); }

std::string AgentPath(std::string_view method) { return pathIn(AgentDescription(), method); }

std::string FormatBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

int RunFleet(const Plan& plan, const HostCall& host_call, std::ostream& out, std::ostream& err) {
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

  const CallerProcessPolicy policy;
  OutputOptions output = plan.output;
  output.state_summary = host_call.state_summary;
  output.change_counts = host_call.change_counts;
  output.command_fields = host_call.exec != nullptr;
  Printer printer(out, err, output, plan.targets);
  const std::shared_ptr<const client::TlsConfig> config = *tls;
  const CtlSettings& settings = plan.settings;
  LiveCalls live;
  LineQueue queue;
  const bool stream_lines = host_call.exec != nullptr && output.mode == OutputMode::kLines;
  Fanout fanout(plan.targets, plan.fanout,
                [&host_call, &config, &settings, &live, &queue, stream_lines](const Target& t) {
                  LineSink lines;
                  if (stream_lines) lines = [&queue, &t](std::string_view l) { queue.Push(t, l); };
                  return callOne(t, host_call, config, settings, live, lines);
                });

  const Clock::time_point start = Clock::now();
  fanout.Start();
  bool interrupted = false;
  size_t still_running = 0;
  std::vector<std::string> no_exec;
  // Streamed lines are looked for often; otherwise the wait ends with a result.
  const auto tick = std::chrono::milliseconds(stream_lines ? 10 : 100);
  for (;;) {
    std::vector<HostResult> ended = fanout.Wait(Clock::now() + tick);
    for (const auto& [t, line] : queue.Take()) printer.Line(t, line);
    for (const HostResult& r : ended) {
      if (interrupted && (r.cls == HostClass::kTimeout || r.left_running)) ++still_running;
      if (r.no_exec) no_exec.push_back(printer.Label(r.target));
      printer.Host(r);
    }
    if (!interrupted && policy.Interrupted()) {
      interrupted = true;
      fanout.StopStarting();
      live.AbandonAll();
    }
    if (fanout.Finished()) break;
    printer.Progress(fanout.Counts(),
                     host_call.progress_note ? host_call.progress_note() : std::string());
  }
  fanout.Join();
  for (const auto& [t, line] : queue.Take()) printer.Line(t, line);
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  FanoutCounts counts = fanout.Counts();
  if (!no_exec.empty()) {
    err << "vorrelctl: " << no_exec.size() << (no_exec.size() == 1 ? " host lacks" : " hosts lack")
        << " Exec and ran the program over RunCommand (no stop, input, environment or "
           "directory; no output of a failed program): "
        << CompactNames(no_exec) << "\n";
  }
  printer.Finish(counts, wall, interrupted, still_running);
  if (interrupted) return kExitInterrupted;
  return exitStatusOf(counts);
}

}  // namespace vorrel::ctl
