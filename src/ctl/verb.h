#pragma once

// What every verb of vorrelctl builds on, so that a verb is one short file that reads top to
// bottom: VerbStart (the verb's flags parsed, help and usage errors answered), the flag groups
// the remote verbs share, the Plan (settings, targets, output and fan-out options resolved
// before anything is sent), and RunFleet (one call per target through the fan-out, printed as
// hosts end). Main thread only; RunFleet's workers are the fan-out's, joined before it returns.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/flags.h"
#include "client/connection.h"
#include "ctl/exec_call.h"
#include "ctl/fanout.h"
#include "ctl/output.h"
#include "ctl/result.h"
#include "ctl/settings.h"
#include "ctl/targets.h"

namespace vorrel::ctl {

// What a verb's help says besides its flags.
struct VerbHelp {
  // The synopsis line after "Usage:".
  std::string_view usage;
  // The paragraphs between the synopsis and the flags, each line ending with a newline.
  std::string text;
  // Whether the help ends with the host classes and exit statuses (the verbs that call
  // daemons).
  bool exit_statuses = false;
};

// The start every verb shares. The verb defines its flags on flags(), then calls Parse, which
// adds -h/--help last and parses the verb's arguments; the verb goes on only when Parse returns
// no exit status.
class VerbStart {
 public:
  VerbStart(std::string_view verb, std::ostream& out, std::ostream& err);
  VerbStart(const VerbStart&) = delete;
  VerbStart& operator=(const VerbStart&) = delete;

  cli::FlagSet& flags() { return flags_; }
  // The positional arguments after Parse.
  const std::vector<std::string>& args() const { return flags_.args(); }
  std::ostream& out() const { return out_; }
  std::ostream& err() const { return err_; }

  // Parses `argv`. Returns kExitOk after printing the help when -h/--help was given, or
  // kExitUsage after a usage error; nullopt when the verb goes on.
  std::optional<int> Parse(const std::vector<std::string>& argv, const VerbHelp& help);
  // Prints "vorrelctl VERB: TEXT" and returns kExitUsage.
  int UsageError(const std::string& text) const;

 private:
  std::string verb_;
  std::ostream& out_;
  std::ostream& err_;
  cli::FlagSet flags_;
};

// The target flags: -H/--host, -f/--file, -i/--inventory, -l/--limit.
void AddTargetFlags(cli::FlagSet& flags);
// The flags of every verb that calls daemons: targets, settings, fan-out and output.
void AddRemoteFlags(cli::FlagSet& flags);

// The targets the flags select (a `pattern` given replaces --limit), with the settings'
// default port and inventory.
Result<std::vector<Target>> SelectedTargets(const cli::FlagSet& flags, const CtlSettings& settings,
                                            std::optional<std::string> pattern);

// The flags, settings, targets and output options of a remote verb, resolved before anything
// is sent.
struct Plan {
  CtlSettings settings;
  std::vector<Target> targets;
  OutputOptions output;
  FanoutOptions fanout;
};

// Whether a verb may run on the whole default inventory without being told to. A verb that
// acts on hosts (run, sh, service start/stop/restart) needs its targets on its own command
// line (-H, -f or -l; `-l all` for the whole inventory): a default inventory from the
// environment or the settings file only names the hosts, so that a forgotten or misplaced
// target flag never runs a command everywhere.
enum class TargetPolicy { kDefaultAll, kExplicit };

// The text of a verb that acts, given no target.
inline constexpr std::string_view kNoTargetsGiven =
    "no targets given: use -H, -f or -l (-l all for every host of the inventory)";

// The plan of a verb whose flags AddRemoteFlags defined; `out` and `err` are where it will
// print (colour and progress only on a terminal).
Result<Plan> MakePlan(const cli::FlagSet& flags, std::ostream& out, std::ostream& err,
                      TargetPolicy targets = TargetPolicy::kDefaultAll);

// What a remote verb sends and how it reads each answer.
struct HostCall {
  std::string path;
  std::string request;
  // Fills the class, output, error, exit status and state of `r` from the daemon's answer.
  std::function<void(const client::Answer&, HostResult& r)> classify;
  // Added to the text of a call timeout.
  std::string timeout_note;
  bool state_summary = false;
  // ping: report the round trip as the output.
  bool report_round_trip = false;
  // copy: the summary counts hosts that changed and did not (HostResult::changed).
  bool change_counts = false;
  // A call other than one unary Call of `path` with `request` (the file verbs' streams): made
  // instead, on a worker thread, over the host's fresh connection and under the call deadline.
  // Its answer goes to `classify` as a unary call's does. Must be safe to run concurrently.
  std::function<Result<client::Answer>(client::Connection&, const Target&, client::Deadline)>
      exchange;
  // Called on the main thread as the progress line is redrawn; its text ends the line
  // ("12.0 MiB of 3.1 GiB sent").
  std::function<std::string()> progress_note;
  // run and sh: the program over Exec; `path`, `request` and `classify` are then the
  // RunCommand fallback for a daemon without Exec.
  std::shared_ptr<const ExecJob> exec;
};

// The path of a method of the Vorrel service ("RunCommand"), from the service's method table.
std::string VorrelPath(std::string_view method);
// The same for a method of the Agent service ("PutFile").
std::string AgentPath(std::string_view method);

// A byte count as the progress line shows it: "812 B", "3.2 MiB", "1.0 GiB".
std::string FormatBytes(uint64_t bytes);

// Runs `host_call` on every target of `plan` and prints as hosts end; returns the exit status.
int RunFleet(const Plan& plan, const HostCall& host_call, std::ostream& out, std::ostream& err);

}  // namespace vorrel::ctl
