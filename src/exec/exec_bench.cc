// RunCommand of /bin/true next to the least a run can cost: posix_spawn with the output on a
// pipe, read to end of file, waitpid. The difference is what resolution, closing the daemon's
// descriptors, logging and trimming add.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "exec/command.h"

extern char** environ;

namespace {

void BM_RunCommandTrue(benchmark::State& state) {
  for (auto _ : state) {
    vorrel::Result<std::string> out = vorrel::exec::RunCommand("true", {}, "/usr/bin:/bin");
    if (!out.ok()) {
      state.SkipWithError(out.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunCommandTrue)->UseRealTime();

// The bare run; with a true argument the pipe is drained by a second thread while this one
// waits for the child, which shows why RunCommand drains on its own thread instead.
void BM_BareSpawnTrue(benchmark::State& state) {
  const bool reader_thread = state.range(0) != 0;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe2 failed");
      break;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    pid_t pid;
    int rc = ::posix_spawn(&pid, "/bin/true", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      state.SkipWithError("posix_spawn failed");
      break;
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
  }
}
BENCHMARK(BM_BareSpawnTrue)->ArgName("reader_thread")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
