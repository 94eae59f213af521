#include "exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/event.h"
#include "base/fd.h"
#include "base/strings.h"
#include "exec/command.h"
#include "exec/spawn.h"
#include "log/logger.h"

extern char** environ;

namespace vorrel::exec {
namespace {

using Clock = std::chrono::steady_clock;

// The capacity asked for each of the program's pipes: kernel memory, not the daemon's.
constexpr size_t kPipeSize = 256 * 1024;
// The most full reads of one output pipe between two polls.
constexpr int kReadsPerPoll = 8;

// An eventfd that one thread sets and another polls for. Reads and writes of 8 bytes on an
// eventfd never block here: the counter cannot reach its maximum with ones.
class Wakeup {
 public:
  static Result<Wakeup> Create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Error::FromErrno("eventfd", errno);
    return Wakeup(UniqueFd(fd));
  }
  void Notify() const {
    const uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  void Clear() const {
    uint64_t value;
    (void)!::read(fd_.get(), &value, sizeof value);
  }
  int fd() const { return fd_.get(); }

 private:
  explicit Wakeup(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

int pollRetrying(pollfd* fds, nfds_t n, int timeout_ms) {
  for (;;) {
    int r = ::poll(fds, n, timeout_ms);
    if (r >= 0 || errno != EINTR) return r;
  }
}

Status makePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  // Room for a few records' worth in the pipe lets the program run ahead of the peer by that
  // much instead of waking for every read; the kernel's default is 64 KiB. Best effort.
  (void)::fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  return OkStatus();
}

// The daemon's environment with `additions` put in (a later entry of a name wins). A name
// with "=" would set another variable than the one named, so it is refused.
Result<std::vector<std::string>> mergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : additions) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return Error("exec: invalid environment variable name " + Quote(name));
    }
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

// One output pipe of the program and the stream it is.
struct Source {
  UniqueFd fd;
  OutputStream stream;
};

// What "exec-out" leaves for the supervisor, read after it is joined.
struct Pumped {
  uint64_t bytes = 0;
};

// "exec-out": reads every source until end of file (or `stop`, after which what is in the
// pipes already is read and the rest abandoned) and sends each read's bytes as they come,
// up to `max_output` in all (0: no limit). Sets `done` and wakes the supervisor on exit.
void pumpOutput(std::vector<Source>& sources, const Wakeup& stop, const Context& ctx,
                uint64_t max_output, ExecPeer& peer, Pumped& out, std::atomic<bool>& done,
                const Wakeup& supervisor) {
  pthread_setname_np(pthread_self(), "exec-out");
  // A run's first reads take a record's worth; once one fills that, the program writes fast and
  // reads take up to a full pipe. Not zeroed: only what reads bring in is ever looked at.
  size_t buf_size = kMaxOutputChunk;
  std::unique_ptr<char[]> buf(new char[buf_size]);
  bool sending = true;
  uint64_t sent = 0;
  // Pipes the supervisor saw end before this thread started are closed already.
  size_t open = 0;
  for (const Source& s : sources) open += s.fd.valid() ? 1 : 0;
  bool stopping = false;
  // Whether the last read filled the buffer.
  bool full = false;
  // Reads once from `s` (non-blocking) and sends what came: the count, 0 when the pipe was
  // empty, -1 when it has ended.
  auto readOnce = [&](Source& s) -> ssize_t {
    full = false;
    ssize_t n = ::read(s.fd.get(), buf.get(), buf_size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n <= 0) return -1;
    full = static_cast<size_t>(n) == buf_size;
    out.bytes += static_cast<uint64_t>(n);
    size_t allowed = static_cast<size_t>(n);
    if (max_output != 0) {
      const uint64_t left = max_output > sent ? max_output - sent : 0;
      if (allowed > left) allowed = static_cast<size_t>(left);
    }
    if (allowed == 0 || !sending) return n;
    // Records of at most kMaxOutputChunk, all but the last held for the next one, so that a
    // large read goes out in few connection writes.
    for (size_t at = 0; at < allowed && sending;) {
      const size_t piece = std::min(allowed - at, kMaxOutputChunk);
      const bool more = at + piece < allowed;
      if (ctx.cancelled() ||
          !peer.SendOutput(s.stream, std::string_view(buf.get() + at, piece), more).ok()) {
        sending = false;
      }
      at += piece;
    }
    sent += allowed;
    return n;
  };
  while (open > 0) {
    pollfd fds[3];
    nfds_t n = 0;
    for (const Source& s : sources) fds[n++] = {s.fd.get(), POLLIN, 0};
    fds[n++] = {stop.fd(), POLLIN, 0};
    if (pollRetrying(fds, n, stopping ? 0 : -1) < 0) break;
    if (fds[n - 1].revents != 0) stopping = true;
    bool any = false;
    for (size_t i = 0; i < sources.size(); ++i) {
      Source& s = sources[i];
      if (!s.fd.valid() || fds[i].revents == 0) continue;
      any = true;
      // A full read suggests more is waiting: a few more reads go without a poll between
      // them, and the poll (which also sees `stop`) comes back soon after.
      ssize_t got = 0;
      for (int k = 0; k < kReadsPerPoll; ++k) {
        got = readOnce(s);
        if (!full) break;
        if (buf_size < kOutputReadBytes) {
          buf_size = kOutputReadBytes;
          buf.reset(new char[buf_size]);
        }
      }
      if (got < 0) {
        s.fd.Reset();
        --open;
      }
    }
    // Once stopping, what the pipes hold has been read when a poll finds nothing more.
    if (stopping && !any) break;
  }
  for (Source& s : sources) s.fd.Reset();
  done.store(true);
  supervisor.Notify();
}

// The most pieces of input written in one write.
constexpr size_t kStdinBatch = 4;

// Writes all of `pieces[0, count)` (at most kStdinBatch), in order, to the non-blocking `fd`;
// false when the program's input is gone (EPIPE) or `stop` fired first.
bool writeAll(int fd, std::string_view* pieces, size_t count, const Wakeup& stop) {
  iovec iov[kStdinBatch];
  size_t first = 0;
  for (;;) {
    while (first < count && pieces[first].empty()) ++first;
    if (first == count) return true;
    size_t n_iov = 0;
    for (size_t i = first; i < count; ++i) {
      iov[n_iov++] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    }
    ssize_t n = ::writev(fd, iov, static_cast<int>(n_iov));
    if (n > 0) {
      for (size_t left = static_cast<size_t>(n); left > 0; ++first) {
        const size_t take = std::min(left, pieces[first].size());
        pieces[first].remove_prefix(take);
        left -= take;
        if (!pieces[first].empty()) break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
    if (pollRetrying(fds, 2, -1) < 0 || fds[1].revents != 0) return false;
  }
}

// "exec-in": the peer's input to the program until the peer's input ends (the program's
// standard input is closed then), the call ends, the program stops reading (EPIPE) or
// `stop` fires (the program has been reaped). Further input is then dropped.
void feedStdin(UniqueFd in, const Wakeup& stop, ExecPeer& peer) {
  pthread_setname_np(pthread_self(), "exec-in");
  // A write to a pipe whose reader is gone raises SIGPIPE in the writing thread; blocked
  // here, it stays pending and is taken back below, and the write fails with EPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // The pieces that have arrived by the time one is written go together, in one write: the
  // program then reads its input in large reads too.
  std::string bufs[kStdinBatch];
  std::string_view pieces[kStdinBatch];
  for (;;) {
    Result<bool> got = peer.ReceiveStdin(bufs[0], pieces[0]);
    if (!got.ok() || !*got) break;
    size_t count = 1;
    while (count < kStdinBatch && peer.TryReceiveStdin(bufs[count], pieces[count])) ++count;
    if (!writeAll(in.get(), pieces, count, stop)) break;
  }
  in.Reset();
  peer.DropStdin();
  const timespec now{0, 0};
  while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
  }
}

int toMillis(Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Kills the group of the started program `pid` and reaps it, for a run that cannot go on.
void abortRun(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, kWaitFlags) < 0 && errno == EINTR) {
  }
}

Result<ExecOutcome> start(const Context& ctx, const ExecOptions& opts, ExecPeer& peer,
                          const log::Entry& entry);

}  // namespace

Result<ExecOutcome> Exec(const Context& ctx, const ExecOptions& opts, ExecPeer& peer) {
  log::Entry entry = log::WithFields({{"context", std::string("exec")}});
  entry.Debugf("Received command: %s %s", opts.program, FormatArgs(opts.args));
  Result<ExecOutcome> out = start(ctx, opts, peer, entry);
  if (!out.ok()) entry.Error(out.error().text());
  return out;
}

namespace {

Result<ExecOutcome> start(const Context& ctx, const ExecOptions& opts, ExecPeer& peer,
                          const log::Entry& entry) {
  Result<std::string> path = ResolveProgram(opts.program, DaemonPath());
  if (!path.ok()) return std::move(path).error();
  // The program as it would start, so that a policy decides on what really runs.
  if (opts.note != nullptr) VORREL_RETURN_IF_ERROR(opts.note->Program(*path, opts.args));
  // Without additions the program gets the daemon's environment as it is, uncopied.
  std::vector<std::string> env;
  if (!opts.env.empty()) {
    Result<std::vector<std::string>> merged = mergedEnvironment(opts.env);
    if (!merged.ok()) return std::move(merged).error();
    env = std::move(*merged);
  }

  SpawnOptions s;
  s.path = std::move(*path);
  s.argv.reserve(opts.args.size() + 1);
  s.argv.push_back(opts.program);
  s.argv.insert(s.argv.end(), opts.args.begin(), opts.args.end());
  if (!opts.env.empty()) s.env = &env;
  s.cwd = opts.cwd;
  s.new_session = true;

  auto fail = [&](const Error& err) { return StartError(s.path, err); };
  UniqueFd out_read, out_write, err_read, err_write, in_read, in_write;
  if (Status st = makePipe(out_read, out_write); !st.ok()) return fail(st.error());
  if (opts.separate_stderr) {
    if (Status st = makePipe(err_read, err_write); !st.ok()) return fail(st.error());
  }
  if (opts.stdin) {
    if (Status st = makePipe(in_read, in_write); !st.ok()) return fail(st.error());
    // The feeder waits for room with poll, so that it can give up when the program ends.
    int flags = ::fcntl(in_write.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in_write.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      return fail(Error::FromErrno("fcntl", errno));
    }
  }
  Result<Wakeup> wake = Wakeup::Create();
  if (!wake.ok()) return fail(wake.error());
  // The feeder's stop exists only with a feeder; the output thread's is made when it starts.
  std::optional<Wakeup> stdin_stop;
  if (opts.stdin) {
    Result<Wakeup> made = Wakeup::Create();
    if (!made.ok()) return fail(made.error());
    stdin_stop.emplace(std::move(*made));
  }

  s.stdin_fd = in_read.get();
  s.stdout_fd = out_write.get();
  s.stderr_fd = opts.separate_stderr ? err_write.get() : out_write.get();
  Result<pid_t> spawned = Spawn(s);
  // Only the program holds its ends of the pipes from here on.
  in_read.Reset();
  out_write.Reset();
  err_write.Reset();
  if (!spawned.ok()) return fail(spawned.error());
  const pid_t pid = *spawned;
  const Clock::time_point started = Clock::now();

  // The program's end, as a descriptor to poll beside the wake-ups. Nothing else in the
  // daemon waits for children, so the pid cannot have been reaped and reused before this.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    const int err = errno;
    abortRun(pid);
    return fail(Error::FromErrno("pidfd_open", err));
  }

  // The output thread reads without blocking, so that a pipe found empty is no wait.
  for (const UniqueFd* fd : {&out_read, &err_read}) {
    if (fd->valid()) (void)::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  std::vector<Source> sources;
  sources.push_back({std::move(out_read), OutputStream::kStdout});
  if (opts.separate_stderr) sources.push_back({std::move(err_read), OutputStream::kStderr});
  Pumped pumped;
  std::atomic<bool> pump_done{false};
  std::optional<Wakeup> pump_stop;
  std::thread pump;
  std::thread feeder;
  if (opts.stdin) {
    try {
      feeder = std::thread(feedStdin, std::move(in_write), std::cref(*stdin_stop), std::ref(peer));
    } catch (const std::system_error& e) {
      abortRun(pid);
      return fail(Error(e.what()));
    }
  } else {
    // Without standard input from the peer, whatever it sends is dropped at once.
    peer.DropStdin();
  }
  // A run that cannot go on after all (no output thread to be had): its group is killed and
  // reaped, and the feeder stopped, before the error goes back as a failed start would.
  auto abandonRun = [&](const Error& err, bool reaped) {
    if (reaped) {
      ::kill(-pid, SIGKILL);
    } else {
      abortRun(pid);
    }
    if (feeder.joinable()) {
      stdin_stop->Notify();
      peer.DropStdin();
      feeder.join();
    }
    return fail(err);
  };
  // Until the program writes something, the supervisor watches the output pipes itself: a
  // program that ends without output (or closes it first) needs no thread for it. The output
  // thread starts at the first byte waiting in a pipe and takes every pipe still open.
  size_t watched = sources.size();
  auto startPump = [&]() -> std::optional<Error> {
    Result<Wakeup> stop = Wakeup::Create();
    if (!stop.ok()) return stop.error();
    pump_stop.emplace(std::move(*stop));
    try {
      pump = std::thread(pumpOutput, std::ref(sources), std::cref(*pump_stop), std::cref(ctx),
                         opts.max_output, std::ref(peer), std::ref(pumped), std::ref(pump_done),
                         std::cref(*wake));
    } catch (const std::system_error& e) {
      return Error(e.what());
    }
    watched = 0;
    return std::nullopt;
  };
  auto outputEnded = [&] { return pump.joinable() ? pump_done.load() : watched == 0; };

  // The supervisor: wakes for the program's end, the call's abandonment, the output's end
  // and the deadlines of the time limit and of the grace period.
  std::optional<EventCallback> on_cancel;
  on_cancel.emplace(ctx.done(), [&w = *wake] { w.Notify(); });
  bool reaped = false;
  int status = 0;
  Clock::time_point ended = started;
  bool term_sent = false;
  bool kill_sent = false;
  bool timed_out = false;
  bool pump_stopped = false;
  bool left_running = false;
  Clock::time_point term_at;
  const bool limited = opts.timeout.count() > 0;
  const Clock::time_point limit_at = started + opts.timeout;
  auto stopGroup = [&](bool by_limit) {
    term_sent = true;
    timed_out = by_limit;
    term_at = Clock::now();
    ::kill(-pid, SIGTERM);
  };
  // Stops the output: the output thread reads what the pipes hold and gives up on the rest;
  // pipes still watched here are given to one that starts for it, or (without one) let go.
  auto stopPump = [&] {
    pump_stopped = true;
    if (watched > 0 && startPump().has_value()) {
      for (Source& src : sources) src.fd.Reset();
      watched = 0;
    }
    if (pump.joinable()) pump_stop->Notify();
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    // The limit and the abandonment also reach what is left of the group after the program
    // itself has ended, while it holds the output open.
    if (!term_sent) {
      const bool at_limit = limited && now >= limit_at;
      if (at_limit || (ctx.cancelled() && !opts.keep_running)) {
        stopGroup(at_limit && !reaped);
      } else if (ctx.cancelled() && !left_running) {
        left_running = true;
        entry.Debugf("Call abandoned, program %d left running", static_cast<int>(pid));
      }
    }
    // Once the program is gone, whatever of its group is left gets SIGKILL at once; before,
    // the group gets it when the grace period is over.
    if (term_sent && !kill_sent && (reaped || now >= term_at + opts.grace)) {
      ::kill(-pid, SIGKILL);
      kill_sent = true;
    }
    // Whoever still holds the output pipes after that has left the group: what the pipes
    // hold is read, the rest abandoned.
    if (kill_sent && reaped && !pump_stopped) stopPump();
    if (reaped && outputEnded()) break;

    int timeout = -1;
    if (!term_sent && limited) timeout = toMillis(limit_at - now);
    if (term_sent && !kill_sent) timeout = toMillis(term_at + opts.grace - now);
    pollfd fds[4] = {{wake->fd(), POLLIN, 0}, {reaped ? -1 : pidfd.get(), POLLIN, 0}};
    nfds_t nfds = 2;
    for (const Source& src : sources) {
      fds[nfds++] = {watched > 0 && src.fd.valid() ? src.fd.get() : -1, POLLIN, 0};
    }
    if (pollRetrying(fds, nfds, timeout) < 0) {
      // Nothing to wait with: the run is stopped rather than left unsupervised.
      if (!kill_sent) ::kill(-pid, SIGKILL);
      kill_sent = true;
      term_sent = true;
      if (!reaped) {
        while (::waitpid(pid, &status, kWaitFlags) < 0 && errno == EINTR) {
        }
        reaped = true;
        ended = Clock::now();
      }
      stopPump();
      break;
    }
    if (fds[0].revents != 0) wake->Clear();
    if (!reaped && fds[1].revents != 0) {
      pid_t got;
      while ((got = ::waitpid(pid, &status, WNOHANG | kWaitFlags)) < 0 && errno == EINTR) {
      }
      if (got == pid) {
        reaped = true;
        ended = Clock::now();
        if (stdin_stop) stdin_stop->Notify();
      }
    }
    bool output = false;
    for (size_t i = 0; i < sources.size(); ++i) {
      const short ev = fds[2 + i].revents;
      if (ev == 0) continue;
      // A pipe whose writers have all gone shows POLLHUP; bytes a writer left just before
      // closing may not show beside it in the same poll, so the count asked for under the
      // pipe's lock decides.
      int queued = 0;
      if ((ev & POLLIN) != 0 || ::ioctl(sources[i].fd.get(), FIONREAD, &queued) != 0 ||
          queued > 0) {
        output = true;
      } else {
        sources[i].fd.Reset();
        --watched;
      }
    }
    if (output) {
      if (std::optional<Error> err = startPump()) {
        on_cancel.reset();
        return abandonRun(*err, reaped);
      }
    }
  }
  on_cancel.reset();
  if (pump.joinable()) pump.join();
  for (Source& src : sources) src.fd.Reset();

  ExecOutcome outcome;
  outcome.wait_status = status;
  outcome.timed_out = timed_out;
  outcome.output_bytes = pumped.bytes;
  outcome.truncated = opts.max_output != 0 && pumped.bytes > opts.max_output;
  outcome.duration = std::chrono::duration_cast<std::chrono::microseconds>(ended - started);
  if (opts.note != nullptr && WIFEXITED(status)) opts.note->ExitStatus(WEXITSTATUS(status));
  peer.Finish(outcome);
  // The feeder waits for the peer's next input, which ends with the peer's CloseSend or the
  // call; any that still comes is dropped.
  if (stdin_stop) stdin_stop->Notify();
  peer.DropStdin();
  if (feeder.joinable()) feeder.join();
  return outcome;
}

}  // namespace

}  // namespace vorrel::exec
