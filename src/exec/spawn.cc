#include "exec/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/fd.h"
#include "exec/command.h"

extern char** environ;

// glibc 2.34 added a spawn action that closes every descriptor from a number on.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)) && \
    !defined(VORREL_EXEC_NO_CLOSEFROM)
#define VORREL_EXEC_HAVE_CLOSEFROM 1
#endif

// ThreadSanitizer takes every clone() for a fork and sets up its state anew in the child,
// which with CLONE_VM is the parent's own state: under it, programs start with posix_spawn.
#if defined(__SANITIZE_THREAD__)
#define VORREL_EXEC_POSIX_SPAWN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORREL_EXEC_POSIX_SPAWN 1
#endif
#endif

namespace vorrel::exec {
namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

#ifdef VORREL_EXEC_POSIX_SPAWN
// Owns a posix_spawn_file_actions_t.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

// Owns a posix_spawnattr_t.
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

#ifndef VORREL_EXEC_HAVE_CLOSEFROM
// Without a close-from action: a close action for every descriptor from 3 on that is open
// now. Descriptors that other threads open meanwhile carry O_CLOEXEC, as every descriptor of
// the daemon does; a close action for one that was closed meanwhile is ignored by the child.
int addCloseActions(posix_spawn_file_actions_t* fa) {
  int dir_fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dir_fd);
    return err;
  }
  int rc = 0;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 3 || fd == dir_fd) continue;
    rc = posix_spawn_file_actions_addclose(fa, static_cast<int>(fd));
    if (rc != 0) break;
  }
  ::closedir(dir);
  return rc;
}
#endif  // !VORREL_EXEC_HAVE_CLOSEFROM
#endif  // VORREL_EXEC_POSIX_SPAWN

#ifndef VORREL_EXEC_POSIX_SPAWN
// Starting a program the way glibc's posix_spawn does (a child that shares the daemon's memory
// and runs until its exec while the calling thread waits: clone with CLONE_VM | CLONE_VFORK),
// without its one cost that is not the program's: before the child unblocks signals, glibc
// asks the kernel for the disposition of each of the 64 signals (a system call each, about a
// tenth of the whole start of /bin/true here) to find the handlers it must reset. The handlers
// are the process's own, and this one sets none after it starts serving; they are read once.

// The kernel's form of a signal action, for the raw system calls below.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr size_t kKernelSigsetSize = sizeof(uint64_t);

// The signals (bit sig - 1) with a handler of this process, read at the first start; glibc's
// own two (which only its own threads receive) among them. A handler must never run in the
// child: it would run on the daemon's memory.
uint64_t caughtSignals() {
  static const uint64_t caught = [] {
    uint64_t set = 0;
    for (int sig = 1; sig <= 64; ++sig) {
      KernelSigaction sa{};
      if (::syscall(SYS_rt_sigaction, sig, nullptr, &sa, kKernelSigsetSize) != 0) continue;
      if (sa.handler != SIG_DFL && sa.handler != SIG_IGN) set |= uint64_t{1} << (sig - 1);
    }
    return set;
  }();
  return caught;
}

// What the child does, prepared by the parent, and the errno it failed with.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  // Null: the daemon's working directory.
  const char* cwd;
  // The descriptors for 0, 1 and 2, each above 2; -1 for 0 means /dev/null.
  int source[3];
  bool new_session;
  // Signals set to the default action before the mask is cleared (the caught ones and
  // SIGPIPE), and glibc's own two, which its posix_spawn leaves ignored for the program.
  uint64_t to_default;
  uint64_t to_ignore;
  // Written by the child before it exits; 0 once it has exec'd.
  volatile int err;
};

// The child, on its own stack in the parent's frame, sharing the parent's memory until its
// exec. Only raw system calls (no allocation, no lock, nothing a sanitizer intercepts), and
// no instrumentation: the parent is suspended, but its state is what the child would touch.
__attribute__((no_sanitize("address", "undefined"))) __attribute__((noinline)) int spawnChild(
    void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  uint64_t empty = 0;
  long rc = 0;
  KernelSigaction ign{};
  ign.handler = SIG_IGN;
  for (int sig = 1; sig <= 64; ++sig) {
    const uint64_t bit = uint64_t{1} << (sig - 1);
    if ((plan->to_ignore & bit) != 0) {
      (void)::syscall(SYS_rt_sigaction, sig, &ign, nullptr, kKernelSigsetSize);
    } else if ((plan->to_default & bit) != 0) {
      // SIGKILL and SIGSTOP cannot be set and are never among them.
      (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize);
    }
  }
  if (plan->new_session && ::syscall(SYS_setsid) < 0) goto failed;
  if (plan->source[0] < 0) {
    rc = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY, 0);
    if (rc < 0) goto failed;
    if (rc != 0) {
      if (::syscall(SYS_dup3, static_cast<int>(rc), 0, 0) < 0) goto failed;
      (void)::syscall(SYS_close, static_cast<int>(rc));
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (plan->source[i] >= 0 && ::syscall(SYS_dup3, plan->source[i], i, 0) < 0) goto failed;
  }
  if (plan->cwd != nullptr && ::syscall(SYS_chdir, plan->cwd) < 0) goto failed;
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) < 0) {
    // A kernel before close_range (5.9): every descriptor up to the limit.
    if (errno != ENOSYS) goto failed;
    rlimit files{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &files) < 0) goto failed;
    for (rlim_t fd = 3; fd < files.rlim_cur; ++fd) (void)::syscall(SYS_close, fd);
  }
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, kKernelSigsetSize) < 0) {
    goto failed;
  }
  (void)::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
failed:
  plan->err = errno;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// The size of the child's stack: a few frames of system calls.
constexpr size_t kChildStack = 32 * 1024;

// Starts the child of `plan`: the pid, or the errno of the failed start (the child reaped).
Result<pid_t> cloneAndExec(ChildPlan& plan) {
  // The child starts with every signal blocked (glibc's own two too), so that none reaches
  // it before its handlers are reset; this thread gets its mask back once the child has
  // exec'd or failed.
  const uint64_t all = ~uint64_t{0};
  uint64_t old = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kKernelSigsetSize) != 0) {
    return Error::FromErrno("", errno);
  }
  alignas(64) char stack[kChildStack];
  // No exit signal: see Spawn.
  const pid_t pid = ::clone(spawnChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK, &plan);
  const int clone_errno = errno;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kKernelSigsetSize);
  if (pid < 0) return Error::FromErrno("", clone_errno);
  if (plan.err != 0) {
    while (::waitpid(pid, nullptr, kWaitFlags) < 0 && errno == EINTR) {
    }
    return Error::FromErrno("", plan.err);
  }
  return pid;
}
#endif

}  // namespace

Result<std::string> ResolveProgram(std::string_view name, std::string_view path_env) {
  // An empty name is not searched: starting it fails with the system's own error.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::string(name);
  return LookPath(name, path_env);
}

std::string_view DaemonPath() {
  const char* path_env = std::getenv("PATH");
  return path_env != nullptr ? path_env : "";
}

Error StartError(const std::string& path, const Error& inner) {
  return Error::Wrap("fork/exec " + path, inner);
}

Result<pid_t> Spawn(const SpawnOptions& opts) {
  if (hasNul(opts.path) || hasNul(opts.cwd)) return Error::FromErrno("", EINVAL);
  std::vector<char*> c_argv;
  c_argv.reserve(opts.argv.size() + 1);
  for (const std::string& a : opts.argv) {
    if (hasNul(a)) return Error::FromErrno("", EINVAL);
    c_argv.push_back(const_cast<char*>(a.c_str()));
  }
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  if (opts.env != nullptr) {
    c_env.reserve(opts.env->size() + 1);
    for (const std::string& e : *opts.env) {
      if (hasNul(e)) return Error::FromErrno("", EINVAL);
      c_env.push_back(const_cast<char*>(e.c_str()));
    }
    c_env.push_back(nullptr);
  }

  // A descriptor below 3 (the daemon's own standard descriptors closed) could be replaced by
  // an earlier dup2 action before it is copied; a copy above 2 cannot.
  const int wanted[3] = {opts.stdin_fd, opts.stdout_fd, opts.stderr_fd};
  UniqueFd lifted[3];
  int source[3];
  for (int i = 0; i < 3; ++i) {
    source[i] = wanted[i];
    if (wanted[i] >= 0 && wanted[i] < 3) {
      lifted[i].Reset(::fcntl(wanted[i], F_DUPFD_CLOEXEC, 3));
      if (!lifted[i].valid()) return Error::FromErrno("", errno);
      source[i] = lifted[i].get();
    }
  }

  char* const* envp = opts.env != nullptr ? c_env.data() : environ;

#ifndef VORREL_EXEC_POSIX_SPAWN
  // The program starts with no signal blocked and with the default action for SIGPIPE, which
  // a daemon writing to sockets may ignore; other dispositions pass on unchanged, as exec
  // itself passes them (and as posix_spawn does, glibc's own two signals ignored).
  ChildPlan plan{};
  plan.path = opts.path.c_str();
  plan.argv = c_argv.data();
  plan.envp = envp;
  plan.cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  for (int i = 0; i < 3; ++i) plan.source[i] = source[i];
  plan.new_session = opts.new_session;
  constexpr int kGlibcCancel = 32;
  constexpr int kGlibcSetxid = 33;
  plan.to_ignore = (uint64_t{1} << (kGlibcCancel - 1)) | (uint64_t{1} << (kGlibcSetxid - 1));
  plan.to_default = (caughtSignals() | (uint64_t{1} << (SIGPIPE - 1))) & ~plan.to_ignore;
  plan.err = 0;
  return cloneAndExec(plan);
#else
  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) return Error::FromErrno("", ENOMEM);
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) {
    if (source[i] >= 0) {
      rc = posix_spawn_file_actions_adddup2(fa.get(), source[i], i);
    } else if (i == 0) {
      rc = posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    }
  }
  if (rc == 0 && !opts.cwd.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(fa.get(), opts.cwd.c_str());
  }
#ifdef VORREL_EXEC_HAVE_CLOSEFROM
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
#else
  if (rc == 0) rc = addCloseActions(fa.get());
#endif
  if (rc != 0) return Error::FromErrno("", rc);

  // The program starts with no signal blocked and with the default action for SIGPIPE, which
  // a daemon writing to sockets may ignore; other dispositions pass on unchanged, as exec
  // itself passes them.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  rc = posix_spawnattr_setsigmask(attr.get(), &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &deflt);
  if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) return Error::FromErrno("", rc);

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, opts.path.c_str(), fa.get(), attr.get(), c_argv.data(), envp);
  if (rc != 0) return Error::FromErrno("", rc);
  return pid;
#endif
}

}  // namespace vorrel::exec
