#pragma once

// Helpers for tests that run real programs: bounded waits, a temporary folder, a one-shot
// subprocess runner and a handle on a background process. Everything here is for test code
// on one thread; nothing starts threads of its own.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace vorrel::testing {

using Duration = std::chrono::milliseconds;

// The built daemon executable.
std::string VorrelBinary();

// Evaluates `predicate` until it returns true or `timeout` passes; returns its last value.
// The checks back off from 1 ms to 20 ms apart: this is the one sanctioned polling helper,
// for conditions that have no event to wait on (a file appearing, a port opening).
bool WaitFor(const std::function<bool()>& predicate, Duration timeout);

// The calling thread's kernel id.
pid_t CurrentTid();

// What /proc tells of thread `tid` of this process: whether it sleeps (state S, as a thread
// blocked in a system call or parked in a condition wait does) and how often it has given up
// the processor so far. With `Sleeping`, a test acts on a blocked call instead of guessing with
// a sleep.
struct ThreadState {
  bool sleeping = false;
  long voluntary_switches = -1;
};
ThreadState ThreadStateOf(pid_t tid);
inline bool Sleeping(pid_t tid) { return ThreadStateOf(tid).sleeping; }

// Whether signal `sig` sent to process `pid` is still pending, not yet delivered to a handler
// (false once it was, or when the process is gone). Two signals of one number sent while the
// first is pending merge into one, so a test waits for this to turn false between them.
bool SignalPending(pid_t pid, int sig);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Path(std::string_view name) const;
  // Writes `contents` to the file `name` inside the folder; returns its path.
  std::string WriteFile(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

// The whole contents of the file at `path`, as far as it could be read (empty when it cannot
// be opened). Never throws, also for the /proc files of a process that ends meanwhile.
std::string ReadWholeFile(const std::string& path);
// The names in `folder`, sorted, without "." and ".."; empty when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder);

// How a process ended.
struct ExitStatus {
  bool exited = false;  // ended through exit; `code` holds the status
  int code = -1;
  int signal = 0;  // the signal that ended it, when not exited
};

struct RunOptions {
  RunOptions() = default;
  explicit RunOptions(std::vector<std::string> args) : argv(std::move(args)) {}

  // argv[0] is the program: a path, or a name searched in this process's PATH.
  std::vector<std::string> argv;
  // The child's whole environment ("NAME=value" entries); unset means this process's.
  std::optional<std::vector<std::string>> env;
  // The child's working directory; unset means this process's.
  std::optional<std::string> cwd;
  // Given to the child's standard input (then closed); unset means /dev/null.
  std::optional<std::string> stdin_data;
  // After this, the child is killed with SIGKILL and the result says timed_out.
  Duration timeout = Duration(30000);
};

struct RunResult {
  ExitStatus status;
  bool timed_out = false;
  std::string out;  // standard output bytes
  std::string err;  // standard error bytes
};

// Starts the program, collects both outputs until it ends, reaps it. Fails only when the
// program cannot be started.
Result<RunResult> RunProgram(const RunOptions& options);
// The same with the given argv and the other options at their defaults.
Result<RunResult> RunProgram(std::vector<std::string> argv);

// The environment of this process as "NAME=value" entries, with the given names removed.
std::vector<std::string> EnvironWithout(const std::vector<std::string>& names);

// A process running in the background with both outputs on pipes. The destructor kills it
// (SIGKILL, by pid) and reaps it unless it was already reaped.
class Process {
 public:
  enum class Stream { kOut, kErr };

  // `timeout` of the options is ignored; stdin_data is not supported (stdin is /dev/null).
  static Result<std::unique_ptr<Process>> Start(const RunOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Reads output until `needle` appears in everything read so far from `stream`, or the
  // timeout passes, or both outputs are closed. Returns whether it appeared.
  bool WaitForOutput(Stream stream, std::string_view needle, Duration timeout);
  // The next whole line (without its newline) of `stream` that this call has not returned
  // yet, waiting up to `timeout` for it.
  std::optional<std::string> ReadLine(Stream stream, Duration timeout);
  // Everything read so far from `stream` (after taking in what is available now).
  const std::string& Output(Stream stream);

  // Sends `sig` to the process by its pid (when not reaped yet).
  void Kill(int sig);
  // Waits up to `timeout` for the process to end (reading its output meanwhile) and reaps it.
  std::optional<ExitStatus> Wait(Duration timeout);

 private:
  Process() = default;
  // Waits for readable output or the process's end, at most until `deadline`; takes in what
  // is there. Returns false when there is nothing more to wait for before the deadline.
  bool pump(std::chrono::steady_clock::time_point deadline);
  void reap(int wait_status);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd out_;
  UniqueFd err_;
  std::string out_text_;
  std::string err_text_;
  size_t out_line_pos_ = 0;
  size_t err_line_pos_ = 0;
  std::optional<ExitStatus> status_;
};

}  // namespace vorrel::testing
