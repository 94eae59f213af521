// The cost of one audit line per call (format, the rotation check, one append), beside a call
// that records nothing. The file lives in $TMPDIR (or /tmp); what the figures mean depends on
// that file system, so the run says where it wrote.
//
//   taskset -c 2 build/default/src/audit/audit_bench

#include <benchmark/benchmark.h>

#include <string>

#include "audit/audit.h"
#include "tests/util/test_util.h"

namespace vorrel::audit {
namespace {

Record smallCall() {
  Record r;
  r.peer = "10.0.0.5:40422";
  r.identity = "monitor";
  r.fingerprint = std::string(64, 'a');
  r.method = "RunCommand";
  r.program = "/usr/bin/uptime";
  r.args = std::vector<std::string>{};
  r.exit_status = 0;
  r.bytes_in = 31;
  r.bytes_out = 70;
  return r;
}

void BM_NoAudit(benchmark::State& state) {
  Record r = smallCall();
  for (auto _ : state) benchmark::DoNotOptimize(r);
}
BENCHMARK(BM_NoAudit);

void BM_FormatOnly(benchmark::State& state) {
  Record r = smallCall();
  for (auto _ : state) {
    std::string line = FormatLine(r, std::chrono::steady_clock::now());
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatOnly);

void BM_AuditWrite(benchmark::State& state) {
  testing::TempDir dir;
  AuditLog log(dir.Path("audit.log"));
  state.SetLabel(dir.path());
  for (auto _ : state) {
    Record r = smallCall();
    Status available = log.Available();
    Status st = log.Write(r);
    benchmark::DoNotOptimize(available);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_AuditWrite);

}  // namespace
}  // namespace vorrel::audit

BENCHMARK_MAIN();
