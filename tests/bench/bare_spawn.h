#pragma once

// For benchmarks: a run of a program the plain way, to set RunCommand's figures beside:
// posix_spawn with standard output and standard error on a pipe, the pipe read to end of
// file, waitpid; optionally with the pipe drained by a second thread while this one waits.
// (The daemon's own start skips glibc's look at every signal's disposition, so RunCommand can
// come in below it.)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace vorrel::exec {

// Runs `path` without arguments to its end; false when it could not be started.
inline bool BareSpawnAndWait(const char* path, bool reader_thread) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid;
  int rc = ::posix_spawn(&pid, path, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return false;
  }
  auto drain = [fd = p[0]] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  };
  int status;
  if (reader_thread) {
    std::thread reader(drain);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reader.join();
  } else {
    drain();
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(p[0]);
  return true;
}

}  // namespace vorrel::exec
