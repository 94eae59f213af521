// Unary calls per second and latency of CPUusage through the transport and the real codec,
// over a socketpair without TLS: one connection, and 8 connections in parallel.

#include <benchmark/benchmark.h>

#include "handlers/server.h"
#include "proto/description.h"
#include "rpc/rpc_bench.h"

namespace vorrel::rpc {
namespace {

const MethodRegistry& serviceRegistry() {
  static handlers::Server handler_set;
  static VorrelDescription description;
  static MethodRegistry* registry = [] {
    auto* r = new MethodRegistry();
    (void)r->Register(handler_set, description);
    return r;
  }();
  return *registry;
}

void BM_UnaryCPUusage(benchmark::State& state) {
  bench::RunUnary(state, serviceRegistry(), "/vorrel.Vorrel/CPUusage", "");
}
BENCHMARK(BM_UnaryCPUusage)->UseRealTime();
BENCHMARK(BM_UnaryCPUusage)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vorrel::rpc

BENCHMARK_MAIN();
