#pragma once

// What RunCommand and Exec share: finding the program and starting it as posix_spawn would
// (a child sharing the daemon's memory until its exec, the calling thread waiting), with less
// work of its own. Not for use outside src/exec.
//
// Thread-safety: every function may be called from any thread.

#include <sys/types.h>
#include <sys/wait.h>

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
// failed start as an error without an operation ("no such file or directory"); the start
// waits until the child has exec'd and reports its errno, a failed chdir included. The
// program's end sends the daemon no SIGCHLD (nothing here handles it, and while the starting
// thread still has its signals blocked it would wake another thread for nothing): wait for it
// with kWaitFlags, or on its pidfd. The process's signal handlers are read at its first
// start and reset in each child before it unblocks signals; a process that installs a handler
// installs it before it starts programs (the daemon installs none).
Result<pid_t> Spawn(const SpawnOptions& opts);

// The flags every waitpid of a started program carries: a child that sends no signal at its
// end is seen only with __WALL.
inline constexpr int kWaitFlags = __WALL;

// The error for a start that failed with `inner`: "fork/exec PATH: inner".
Error StartError(const std::string& path, const Error& inner);

}  // namespace vorrel::exec
