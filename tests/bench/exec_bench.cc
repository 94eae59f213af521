// RunCommand of /bin/true next to a plain run of it: posix_spawn with the output on a pipe,
// read to end of file, waitpid. The difference is what resolution, closing the daemon's
// descriptors, logging and trimming add, less what the daemon's own start saves.

#include <benchmark/benchmark.h>

#include "tests/bench/bare_spawn.h"
#include "exec/command.h"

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
  for (auto _ : state) {
    if (!vorrel::exec::BareSpawnAndWait("/bin/true", reader_thread)) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
  }
}
BENCHMARK(BM_BareSpawnTrue)->ArgName("reader_thread")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
