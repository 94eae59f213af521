// ServiceStatus through dbus::ServiceStatus, side by side with `busctl call ...
// ListUnitsByNames`, against the same private manager in the same run. Each ServiceStatus
// sets up two fresh bus connections (connect, authenticate, Hello), subscribes, lists the
// unit and tears everything down; busctl pays a process start instead.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "base/context.h"
#include "dbus/service.h"
#include "tests/service/manager_fixture.h"

namespace vorrel {
namespace {

using namespace std::chrono_literals;

testing::ManagerFixture* fixture = nullptr;

void BM_ServiceStatus(benchmark::State& state) {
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
BENCHMARK(BM_ServiceStatus)->Unit(benchmark::kMicrosecond);

void BM_BusctlListUnitsByNames(benchmark::State& state) {
  const std::vector<std::string> argv = {
      "busctl", "--address=unix:path=" + fixture->dir() + "/bus", "call",
      "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
      "org.freedesktop.systemd1.Manager", "ListUnitsByNames", "as", "1", "vb-ok.service"};
  for (auto _ : state) {
    if (testing::RunProgram(argv, 5s) != 0) {
      state.SkipWithError("busctl failed");
      break;
    }
  }
}
BENCHMARK(BM_BusctlListUnitsByNames)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto f = vorrel::testing::ManagerFixture::Start(
      {{"vb-ok.service", "[Service]\nExecStart=/bin/sleep 1000\n"}});
  if (!f.ok()) {
    std::fprintf(stderr, "fixture: %s\n", f.error().text().c_str());
    return 1;
  }
  vorrel::fixture = f->get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
