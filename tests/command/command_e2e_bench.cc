// RunCommand of /bin/true through the built daemon over TLS (one connection, calls in turn),
// next to the least a run can cost in this process: posix_spawn with the output on a pipe,
// read to end of file, waitpid. The difference is the daemon's own overhead: framing, TLS,
// the call's thread hand-offs, resolution, the output reader thread and logging. The work
// happens in another process, so iterations are timed in real time.

#include <benchmark/benchmark.h>

#include <string>

#include "tests/bench/bare_spawn.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

using namespace std::string_literals;

Daemon* served = nullptr;

void BM_DaemonRunCommandTrueOverTls(benchmark::State& state) {
  auto client = ConnectToDaemon(served->port, Duration(10000));
  if (!client.ok()) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  // CommandRequest{name: "/bin/true"}; the reply is an empty CommandResponse.
  const std::string request = LengthDelimited(0x0A, "/bin/true");
  uint64_t stream = 1;
  for (auto _ : state) {
    Result<CallReply> r = CallUnary(**client, stream++, "/vorrel.Vorrel/RunCommand", request);
    if (!r.ok() || !r->ok || !r->record.empty()) {
      state.SkipWithError(!r.ok() ? r.error().text().c_str() : "unexpected answer");
      break;
    }
  }
}
BENCHMARK(BM_DaemonRunCommandTrueOverTls)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same calls without a program: what one call through TLS and the transport costs.
void BM_DaemonCPUusageOverTls(benchmark::State& state) {
  auto client = ConnectToDaemon(served->port, Duration(10000));
  if (!client.ok()) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  uint64_t stream = 1;
  for (auto _ : state) {
    Result<CallReply> r = CallUnary(**client, stream++, "/vorrel.Vorrel/CPUusage", "");
    if (!r.ok() || r->ok || r->code != 12) {
      state.SkipWithError(!r.ok() ? r.error().text().c_str() : "unexpected answer");
      break;
    }
  }
}
BENCHMARK(BM_DaemonCPUusageOverTls)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSpawnTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (!exec::BareSpawnAndWait("/bin/true", /*reader_thread=*/false)) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
  }
}
BENCHMARK(BM_BareSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vorrel::testing

int main(int argc, char** argv) {
  using namespace vorrel::testing;
  benchmark::Initialize(&argc, argv);
  TempDir dir;
  DaemonOptions options;
  options.cwd = dir.path();
  options.loglevel = "info";
  options.env = {"PATH=/usr/bin:/bin"};
  auto daemon = StartInsecureDaemon(options);
  if (!daemon.ok()) {
    std::fprintf(stderr, "%s\n", daemon.error().text().c_str());
    return 1;
  }
  served = &*daemon;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
