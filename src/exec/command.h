#pragma once

// Runs one program for a peer, without a shell, and collects what it printed. The program gets
// the daemon's environment, working directory, user and groups; standard input from /dev/null;
// standard output and standard error on one pipe that the calling thread drains while the
// program runs; no other descriptor of the daemon. The run ends when the program has been
// reaped and every holder of the pipe (children the program left running included) has closed
// it; it is not bounded in time and not tied to any call context.
//
// Failures are error values whose texts go to the peer unchanged:
//   exec: "NAME": executable file not found in $PATH
//   fork/exec PATH: no such file or directory (or another system description)
//   exit status N
//   signal: killed (or another description, plus " (core dumped)")
//   output exceeds 4194299 bytes
//
// Thread-safety: every function may be called from any thread; runs share nothing.

#include <string>
#include <string_view>
#include <vector>

#include "base/call_note.h"
#include "base/result.h"

namespace vorrel::exec {

// Runs `name` with `args` as RunCommand of the daemon's handler set does: logs "Received
// command: NAME [ARGS]" at debug level, resolves `name` on the daemon's PATH, runs it to its
// end and returns its combined output trimmed of white space at both ends. A failure is
// logged once at error level (field context = "command") and returned.
Result<std::string> RunCommand(std::string_view name, const std::vector<std::string>& args);

// The same for a call with a note (base/call_note.h): the note is told the program as it
// would start, after the PATH lookup, and its arguments, and a refusal it returns ends the run
// before anything starts (logged and returned as every failure is); a program that exits has
// its exit status told.
Result<std::string> RunCommand(std::string_view name, const std::vector<std::string>& args,
                               CallNote& note);

// The same with `path_env` in place of the value of the PATH environment variable.
Result<std::string> RunCommand(std::string_view name, const std::vector<std::string>& args,
                               std::string_view path_env);

// Resolves a program name without "/" on `path_env` (directories separated by ":", an empty
// entry standing for the current directory; an empty `path_env` holds no directory): the first
// candidate "dir/name", cleaned, that exists after following links, is not a directory and has
// an execute bit. Fails with the not-found error.
Result<std::string> LookPath(std::string_view name, std::string_view path_env);

// `path` cleaned lexically: repeated slashes joined, "." elements dropped, "dir/.." elements
// removed, ".." at the root dropped; "." when nothing remains.
std::string CleanPath(std::string_view path);

// The conventional lower-case description of a signal ("killed", "segmentation fault"), or
// "signal N" for a number without one.
std::string SignalDescription(int sig);

// The argument list as the debug line prints it: "[a b c]", "[]" when empty.
std::string FormatArgs(const std::vector<std::string>& args);

}  // namespace vorrel::exec
