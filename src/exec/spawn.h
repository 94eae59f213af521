#pragma once

// What RunCommand and Exec share: finding the program and starting it with posix_spawn. Not
// for use outside src/exec.
//
// Thread-safety: every function may be called from any thread.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorrel::exec {

// The program's path: `name` itself when it holds a "/" (or is empty: starting it then fails
// with the system's own error), else the LookPath result on `path_env`, or its not-found error.
Result<std::string> ResolveProgram(std::string_view name, std::string_view path_env);

// The daemon's PATH ("" when unset). The daemon never changes its environment, so reading it
// races with nothing.
std::string_view DaemonPath();

// How to start a program. Each descriptor must stay open until Spawn returns.
struct SpawnOptions {
  // The resolved path and the argument vector (argv[0] first).
  std::string path;
  std::vector<std::string> argv;
  // The program's standard input, output and error; -1 for standard input means /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // "NAME=value" entries of the program's whole environment; null for the daemon's own.
  const std::vector<std::string>* env = nullptr;
  // The working directory; empty for the daemon's own.
  std::string cwd;
  // The program leads a session and a process group of its own, so that the whole group can
  // be signalled and it does not share the daemon's controlling terminal.
  bool new_session = false;
};

// Starts the program with the three descriptors and no other of the daemon's, no signal
// blocked and the default action for SIGPIPE. Returns the process ID, or the errno of the
// failed start as an error without an operation ("no such file or directory"); glibc's
// posix_spawn waits until the child has exec'd and reports its errno, a failed chdir included.
Result<pid_t> Spawn(const SpawnOptions& opts);

// The error for a start that failed with `inner`: "fork/exec PATH: inner".
Error StartError(const std::string& path, const Error& inner);

}  // namespace vorrel::exec
