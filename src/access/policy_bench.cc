// The cost of deciding one call against a policy of 100 rules, beside a call that decides
// nothing (the daemon without a policy). The caller matches only the last rule, so every
// decision walks all 100: the worst case for a policy of this size.
//
//   taskset -c 2 build/default/src/access/access_bench

#include <benchmark/benchmark.h>

#include <string>

#include "access/policy.h"

namespace vorrel::access {
namespace {

std::string hundredRules() {
  std::string text;
  for (int i = 0; i < 99; ++i) {
    text += "[[allow]]\nidentities = [\"cn:team" + std::to_string(i) + "-*\", \"san:host" +
            std::to_string(i) +
            ".example.net\"]\nmethods = [\"ServiceStatus\", \"RunCommand\"]\n"
            "programs = [\"/usr/bin/uptime\", \"/opt/team" +
            std::to_string(i) + "/*\"]\n\n";
  }
  text +=
      "[[allow]]\nidentities = [\"cn:monitor\"]\nmethods = [\"RunCommand\", \"Exec\"]\n"
      "programs = [\"/usr/bin/uptime\", \"/usr/bin/df\", \"/opt/checks/*\"]\n";
  return text;
}

const Identity kCaller{"monitor", std::string(64, 'a'), {"monitor.example.net", "10.0.0.9"}};

// The baseline: what a call without a policy does at this point (nothing).
void BM_NoPolicy(benchmark::State& state) {
  const Policy* policy = nullptr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(policy);
    bool allowed = policy == nullptr;
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_NoPolicy);

void BM_Policy100Allowed(benchmark::State& state) {
  auto policy = Policy::Parse(hundredRules(), "bench.toml");
  if (!policy.ok()) {
    state.SkipWithError(policy.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    Status st = (*policy)->Decide(&kCaller, "RunCommand", "/opt/checks/disk");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Policy100Allowed);

void BM_Policy100Denied(benchmark::State& state) {
  auto policy = Policy::Parse(hundredRules(), "bench.toml");
  if (!policy.ok()) {
    state.SkipWithError(policy.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    Status st = (*policy)->Decide(&kCaller, "RunCommand", "/bin/sh");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Policy100Denied);

// What a call pays when the rules for its caller were bound once for the connection.
void BM_Policy100BoundCaller(benchmark::State& state) {
  auto policy = Policy::Parse(hundredRules(), "bench.toml");
  if (!policy.ok()) {
    state.SkipWithError(policy.error().text().c_str());
    return;
  }
  Policy::Caller caller = (*policy)->ForCaller(&kCaller);
  for (auto _ : state) {
    Status st = caller.Decide("RunCommand", "/opt/checks/disk");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Policy100BoundCaller);

}  // namespace
}  // namespace vorrel::access

BENCHMARK_MAIN();
