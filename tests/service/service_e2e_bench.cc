// ServiceStatus against one private manager, three ways in the same run:
// - through the built daemon over TLS: one connection, calls in turn on it (each call still
//   sets up two fresh bus connections, authenticates, says Hello, subscribes, lists the unit
//   and tears everything down inside the daemon);
// - through the client library in this process, the same bus work without TLS and framing;
// - `busctl call ... ListUnitsByNames`, which pays a process start and one bus connection.
// The work happens in other processes and threads, so iterations are timed in real time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/context.h"
#include "dbus/service.h"
#include "tests/service/manager_fixture.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

ManagerFixture* fixture = nullptr;
Daemon* served = nullptr;

void BM_DaemonServiceStatusOverTls(benchmark::State& state) {
  auto client = ConnectToDaemon(served->port, Duration(10000));
  if (!client.ok()) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  const std::string request = "\x0A\x05"s + "vb-ok";
  const std::string want =
      "\x08\x02\x12\x06"s + "loaded" + "\x1A\x06"s + "active" + "\x22\x07"s + "running";
  uint64_t stream = 1;
  for (auto _ : state) {
    Result<CallReply> r = CallUnary(**client, stream++, "/vorrel.Vorrel/ServiceStatus", request);
    if (!r.ok() || !r->ok || r->record != want) {
      state.SkipWithError(!r.ok() ? r.error().text().c_str() : "unexpected answer");
      break;
    }
    // Nothing is logged per call at info level; the output pipe is drained all the same.
    if (stream % 64 == 0) served->process->Output(Process::Stream::kOut);
  }
}
BENCHMARK(BM_DaemonServiceStatusOverTls)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LibraryServiceStatus(benchmark::State& state) {
  auto ctx = Context::WithCancel(Context::Background());
  dbus::ConnectOptions o = fixture->Options();
  for (auto _ : state) {
    auto r = dbus::ServiceStatus(*ctx, "vb-ok", o);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->activestate);
  }
}
BENCHMARK(BM_LibraryServiceStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BusctlListUnitsByNames(benchmark::State& state) {
  RunOptions o({"busctl", "--address=" + fixture->bus_address(), "call",
                "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                "org.freedesktop.systemd1.Manager", "ListUnitsByNames", "as", "1",
                "vb-ok.service"});
  o.timeout = 5s;
  for (auto _ : state) {
    Result<RunResult> r = RunProgram(o);
    if (!r.ok() || !r->status.exited || r->status.code != 0 ||
        r->out.find("\"active\" \"running\"") == std::string::npos) {
      state.SkipWithError("busctl failed");
      break;
    }
  }
}
BENCHMARK(BM_BusctlListUnitsByNames)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vorrel::testing

int main(int argc, char** argv) {
  using namespace vorrel::testing;
  benchmark::Initialize(&argc, argv);
  auto f = ManagerFixture::Start({{"vb-ok.service", "[Service]\nExecStart=/bin/sleep 1000\n"}});
  if (!f.ok()) {
    std::fprintf(stderr, "fixture: %s\n", f.error().text().c_str());
    return 1;
  }
  fixture = f->get();
  TempDir dir;
  // The daemon at info level: a debug line per call would measure the logger, not the call.
  std::vector<std::string> env = EnvironWithout({"DBUS_SYSTEM_BUS_ADDRESS"});
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + fixture->bus_address());
  vorrel::Result<Daemon> d = StartInsecureDaemon({env, dir.path(), {}, "info"});
  if (!d.ok()) {
    std::fprintf(stderr, "daemon: %s\n", d.error().text().c_str());
    return 1;
  }
  served = &*d;
  auto started = vorrel::dbus::ServiceStart(*vorrel::Context::Background(), "vb-ok",
                                            fixture->Options());
  if (!started.ok()) {
    std::fprintf(stderr, "start vb-ok: %s\n", started.error().text().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
