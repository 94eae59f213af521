#include "exec/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/strings.h"
#include "exec/output.h"
#include "exec/spawn.h"
#include "log/logger.h"

namespace vorrel::exec {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// What draining the output leaves behind for the call.
struct Drained {
  OutputCollector collector;
  // The errno of a failed read, 0 when the pipe reached end of file.
  int read_errno = 0;
};

// Reads `fd` until end of file into `out`, then closes it. A failed read ends the draining
// and closes the pipe early, so that the program gets EPIPE rather than blocking for ever.
void drain(UniqueFd fd, Drained& out) {
  // Left uninitialised: zeroing 64 KiB on every run costs more than the read of a program
  // that prints nothing.
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kReadChunk);
    if (n > 0) {
      out.collector.Append(std::string_view(buf.get(), static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    out.read_errno = errno;
    break;
  }
  out.collector.Finish();
}

// Waits for `pid` to end; the wait status, or the errno of a failed wait.
Result<int> reap(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, kWaitFlags);
    if (got == pid) return status;
    if (got < 0 && errno == EINTR) continue;
    return Error::FromErrno("wait", got < 0 ? errno : ECHILD);
  }
}

// The error of a wait status other than exit status 0, if any.
std::optional<Error> statusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return std::nullopt;
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error("wait: unexpected status " + std::to_string(status));
}

Result<std::string> run(std::string_view name, const std::vector<std::string>& args,
                        std::string_view path_env, CallNote* note) {
  Result<std::string> path = ResolveProgram(name, path_env);
  if (!path.ok()) return std::move(path).error();
  // The program as it would start, so that a policy decides on what really runs.
  if (note != nullptr) VORREL_RETURN_IF_ERROR(note->Program(*path, args));

  SpawnOptions opts;
  opts.path = std::move(*path);
  opts.argv.reserve(args.size() + 1);
  opts.argv.emplace_back(name);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("fork/exec " + opts.path, errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  opts.stdout_fd = write_end.get();
  opts.stderr_fd = write_end.get();

  Result<pid_t> pid = Spawn(opts);
  // Only the program (and what it starts) holds the write end from here on, so draining
  // sees end of file when the last of them closes it.
  write_end.Reset();
  if (!pid.ok()) return StartError(opts.path, std::move(pid).error());

  // Drain the pipe to end of file on this thread, then reap. Reading never stops before the
  // last holder of the write end closes it, so the program is never blocked on a full pipe,
  // and by the time end of file arrives the program has ended or closed its output; a
  // second thread reading while this one waits would give the same answers and costs more
  // than the rest of the run beyond the spawn itself (exec_bench).
  Drained drained;
  drain(std::move(read_end), drained);
  Result<int> status = reap(*pid);

  if (!status.ok()) return std::move(status).error();
  if (note != nullptr && WIFEXITED(*status)) note->ExitStatus(WEXITSTATUS(*status));
  if (std::optional<Error> err = statusError(*status)) return *err;
  if (drained.read_errno != 0) return Error::FromErrno("read output", drained.read_errno);
  if (drained.collector.overflowed()) {
    return Error("output exceeds " + std::to_string(kMaxMessageBytes) + " bytes");
  }
  return drained.collector.TakeText();
}

Result<std::string> runLogged(std::string_view name, const std::vector<std::string>& args,
                              std::string_view path_env, CallNote* note) {
  log::Entry entry = log::WithFields({{"context", std::string("command")}});
  entry.Debugf("Received command: %s %s", name, FormatArgs(args));
  Result<std::string> out = run(name, args, path_env, note);
  if (!out.ok()) entry.Error(out.error().text());
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> LookPath(std::string_view name, std::string_view path_env) {
  size_t i = 0;
  while (!path_env.empty() && i <= path_env.size()) {
    size_t j = path_env.find(':', i);
    if (j == std::string_view::npos) j = path_env.size();
    std::string_view dir = path_env.substr(i, j - i);
    i = j + 1;
    std::string candidate = CleanPath(std::string(dir.empty() ? "." : dir) + "/" +
                                      std::string(name));
    // A name with a NUL byte names no file; the system call would see only its front.
    if (hasNul(candidate)) continue;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    return candidate;
  }
  return Error("exec: " + Quote(name) + ": executable file not found in $PATH");
}

std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#if defined(SIGPWR) && SIGPWR != SIGIO
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
  }
}

std::string FormatArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  out += ']';
  return out;
}

Result<std::string> RunCommand(std::string_view name, const std::vector<std::string>& args) {
  return runLogged(name, args, DaemonPath(), nullptr);
}

Result<std::string> RunCommand(std::string_view name, const std::vector<std::string>& args,
                               CallNote& note) {
  return runLogged(name, args, DaemonPath(), &note);
}

Result<std::string> RunCommand(std::string_view name, const std::vector<std::string>& args,
                               std::string_view path_env) {
  return runLogged(name, args, path_env, nullptr);
}

}  // namespace vorrel::exec
