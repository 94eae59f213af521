#include "tests/util/test_util.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace vorrel::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

int msUntil(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

ExitStatus decode(int wait_status) {
  ExitStatus st;
  if (WIFEXITED(wait_status)) {
    st.exited = true;
    st.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    st.signal = WTERMSIG(wait_status);
  }
  return st;
}

// Reads what is available on `fd` into `out`. Returns false at end of file or on an error.
bool drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

struct Pipe {
  UniqueFd r, w;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd out, err, in;
};

// Starts the program with its outputs on fresh pipes (read ends non-blocking).
Result<Spawned> spawn(const RunOptions& o) {
  if (o.argv.empty()) return Error("spawn: empty argv");
  Result<Pipe> out = makePipe();
  if (!out.ok()) return out.error();
  Result<Pipe> err = makePipe();
  if (!err.ok()) return err.error();
  std::optional<Pipe> in;
  if (o.stdin_data.has_value()) {
    Result<Pipe> p = makePipe();
    if (!p.ok()) return p.error();
    in = std::move(*p);
  }

  std::vector<char*> argv;
  for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (o.env.has_value()) {
    for (const std::string& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in.has_value()) {
    posix_spawn_file_actions_adddup2(&fa, in->r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out->w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err->w.get(), 2);
  if (o.cwd.has_value()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
  // Signals ignored or blocked in the test runner must not leak into the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::FromErrno("spawn " + o.argv[0], rc);

  Spawned s;
  s.pid = pid;
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) s.pidfd.Reset(pfd);
  s.out = std::move(out->r);
  s.err = std::move(err->r);
  ::fcntl(s.out.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(s.err.get(), F_SETFL, O_NONBLOCK);
  if (in.has_value()) {
    s.in = std::move(in->w);
    ::fcntl(s.in.get(), F_SETFL, O_NONBLOCK);
  }
  return s;
}

// Whether the child has ended; reaps it then.
bool tryReap(pid_t pid, int* wait_status) {
  for (;;) {
    pid_t r = ::waitpid(pid, wait_status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

void reapBlocking(pid_t pid, int* wait_status) {
  while (::waitpid(pid, wait_status, 0) < 0 && errno == EINTR) {
  }
}

// Waits on the descriptors for at most `ms`; without a pidfd the wait is capped at 10 ms so
// that the end of the process is still noticed.
int pollFds(std::vector<pollfd>& fds, int ms, bool have_pidfd) {
  if (!have_pidfd) ms = std::min(ms, 10);
  int rc;
  do {
    rc = ::poll(fds.data(), fds.size(), ms);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::string VorrelBinary() { return VORREL_BINARY_PATH; }

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

ThreadState ThreadStateOf(pid_t tid) {
  ThreadState st;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0) st.sleeping = line.find("S (sleeping)") != std::string::npos;
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      st.voluntary_switches = std::stol(line.substr(line.find(':') + 1));
    }
  }
  return st;
}

bool SignalPending(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const unsigned long long bit = 1ULL << (sig - 1);
  while (std::getline(in, line)) {
    // Process-directed signals wait in ShdPnd, thread-directed ones in SigPnd.
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
      if (std::stoull(line.substr(line.find(':') + 1), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

bool WaitFor(const std::function<bool()>& predicate, Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (predicate()) return true;
    if (SteadyClock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(
        std::min<SteadyClock::duration>(pause, deadline - SteadyClock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

TempDir::TempDir() {
  const char* base = ::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorrel-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::WriteFile(std::string_view name, std::string_view contents) const {
  std::string p = Path(name);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return p;
}

std::string ReadWholeFile(const std::string& path) {
  // Plain reads: a /proc file of a process that ends meanwhile fails its read with ESRCH,
  // which a stream buffer would throw as an exception.
  std::string text;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> EnvironWithout(const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) env.emplace_back(entry);
  }
  return env;
}

Result<RunResult> RunProgram(std::vector<std::string> argv) {
  return RunProgram(RunOptions(std::move(argv)));
}

Result<RunResult> RunProgram(const RunOptions& options) {
  Result<Spawned> sp = spawn(options);
  if (!sp.ok()) return sp.error();
  Spawned& s = *sp;
  RunResult result;
  auto deadline = SteadyClock::now() + options.timeout;
  std::string_view pending = options.stdin_data ? std::string_view(*options.stdin_data) : "";
  if (s.in.valid() && pending.empty()) s.in.Reset();
  bool out_open = true, err_open = true, exited = false;
  int wait_status = 0;
  while (out_open || err_open || !exited) {
    if (!exited && tryReap(s.pid, &wait_status)) exited = true;
    if (exited && !out_open && !err_open) break;
    if (SteadyClock::now() >= deadline) break;
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({s.out.get(), POLLIN, 0});
    if (err_open) fds.push_back({s.err.get(), POLLIN, 0});
    if (s.in.valid()) fds.push_back({s.in.get(), POLLOUT, 0});
    if (!exited && s.pidfd.valid()) fds.push_back({s.pidfd.get(), POLLIN, 0});
    pollFds(fds, msUntil(deadline), s.pidfd.valid());
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == s.out.get()) out_open = drain(p.fd, result.out);
      if (p.fd == s.err.get()) err_open = drain(p.fd, result.err);
      if (s.in.valid() && p.fd == s.in.get()) {
        ssize_t n = ::write(p.fd, pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
        if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) s.in.Reset();
      }
    }
  }
  if (!exited) {
    result.timed_out = true;
    ::kill(s.pid, SIGKILL);
    reapBlocking(s.pid, &wait_status);
  }
  result.status = decode(wait_status);
  return result;
}

Result<std::unique_ptr<Process>> Process::Start(const RunOptions& options) {
  RunOptions o = options;
  o.stdin_data.reset();
  Result<Spawned> sp = spawn(o);
  if (!sp.ok()) return sp.error();
  std::unique_ptr<Process> p(new Process());
  p->pid_ = sp->pid;
  p->pidfd_ = std::move(sp->pidfd);
  p->out_ = std::move(sp->out);
  p->err_ = std::move(sp->err);
  return p;
}

Process::~Process() {
  if (!status_.has_value()) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    reapBlocking(pid_, &ws);
  }
}

void Process::reap(int wait_status) {
  status_ = decode(wait_status);
  pidfd_.Reset();
}

bool Process::pump(SteadyClock::time_point deadline) {
  if (!status_.has_value()) {
    int ws = 0;
    if (tryReap(pid_, &ws)) reap(ws);
  }
  std::vector<pollfd> fds;
  if (out_.valid()) fds.push_back({out_.get(), POLLIN, 0});
  if (err_.valid()) fds.push_back({err_.get(), POLLIN, 0});
  if (!status_.has_value() && pidfd_.valid()) fds.push_back({pidfd_.get(), POLLIN, 0});
  if (fds.empty() && status_.has_value()) return false;
  if (fds.empty()) {
    // No pipes and no pidfd: wait in small steps for the end of the process.
    std::vector<pollfd> none;
    pollFds(none, msUntil(deadline), false);
    return SteadyClock::now() < deadline;
  }
  pollFds(fds, msUntil(deadline), pidfd_.valid() || status_.has_value());
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    if (out_.valid() && p.fd == out_.get() && !drain(p.fd, out_text_)) out_.Reset();
    if (err_.valid() && p.fd == err_.get() && !drain(p.fd, err_text_)) err_.Reset();
  }
  return SteadyClock::now() < deadline;
}

bool Process::WaitForOutput(Stream stream, std::string_view needle, Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  const std::string& text = stream == Stream::kOut ? out_text_ : err_text_;
  for (;;) {
    if (text.find(needle) != std::string::npos) return true;
    const UniqueFd& fd = stream == Stream::kOut ? out_ : err_;
    if (!fd.valid()) return false;
    if (!pump(deadline)) return text.find(needle) != std::string::npos;
  }
}

std::optional<std::string> Process::ReadLine(Stream stream, Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  const std::string& text = stream == Stream::kOut ? out_text_ : err_text_;
  size_t& pos = stream == Stream::kOut ? out_line_pos_ : err_line_pos_;
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl != std::string::npos) {
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      return line;
    }
    const UniqueFd& fd = stream == Stream::kOut ? out_ : err_;
    if (!fd.valid()) return std::nullopt;
    if (!pump(deadline)) return std::nullopt;
  }
}

const std::string& Process::Output(Stream stream) {
  pump(SteadyClock::now());
  return stream == Stream::kOut ? out_text_ : err_text_;
}

void Process::Kill(int sig) {
  if (!status_.has_value()) ::kill(pid_, sig);
}

std::optional<ExitStatus> Process::Wait(Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (!status_.has_value()) {
    if (!pump(deadline)) {
      int ws = 0;
      if (!status_.has_value() && tryReap(pid_, &ws)) reap(ws);
      break;
    }
  }
  return status_;
}

}  // namespace vorrel::testing
