#pragma once

// vorrelctl, the operator's control command: the verb table and the entry point. Each verb is
// one entry of the table (verb_table.cc) whose function takes the arguments after the verb and
// returns the exit status. Runs on the main thread; verbs that fan out start their own
// workers and join them before they return.

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/exit_status.h"

namespace vorrel::ctl {

// The exit statuses (kExitOk, kExitFailed, kExitUnreachable, kExitUsage, kExitInterrupted)
// are base/exit_status.h's.
using vorrel::kExitFailed;
using vorrel::kExitInterrupted;
using vorrel::kExitOk;
using vorrel::kExitUnreachable;
using vorrel::kExitUsage;

// A verb's entry point: the arguments after the verb, the streams for its output and its
// diagnostics; returns the exit status.
using VerbMain = int (*)(const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err);

struct Verb {
  std::string_view name;
  // One line for the command's help.
  std::string_view summary;
  VerbMain main;
};

// The verbs in the order the help lists them.
std::span<const Verb> Verbs();

// The whole command: `args` are the process arguments after the program name.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "vorrelctl version V, commit: C, date: D" of the build-time strings, with a newline.
std::string VersionLine();

}  // namespace vorrel::ctl
