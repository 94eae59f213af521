#include "exec/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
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

namespace vorrel::exec {
namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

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
  rc = ::posix_spawn(&pid, opts.path.c_str(), fa.get(), attr.get(), c_argv.data(),
                     opts.env != nullptr ? c_env.data() : environ);
  if (rc != 0) return Error::FromErrno("", rc);
  return pid;
}

}  // namespace vorrel::exec
