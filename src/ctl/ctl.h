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

namespace vorrel::ctl {

// Exit statuses.
inline constexpr int kExitOk = 0;
// Some host failed (non-zero exit or signal) or answered another error.
inline constexpr int kExitFailed = 1;
// Some host timed out, was unreachable or refused the connection; wins over kExitFailed.
inline constexpr int kExitUnreachable = 2;
// A usage or configuration error: nothing was sent.
inline constexpr int kExitUsage = 64;
// Interrupted by Ctrl-C.
inline constexpr int kExitInterrupted = 130;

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
