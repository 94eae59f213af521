// Fan-out of `run true` to a loopback fleet with one call in flight per host (-p = fleet size),
// each over a fresh mutual-TLS connection, side by side in one run with two baselines:
//   vorrelctl     the built command as an operator runs it (process start, settings, output,
//                 JSON lines parsed here for the per-host median); its peak RSS, CPU time and
//                 context switches come from wait4's rusage;
//   library       the same calls from this process through the client library, one thread a
//                 host (no process start, no output);
//   bare_spawn    posix_spawn of /bin/true once per host from as many threads, waited for:
//                 the least the fleet's hosts could spend on the program itself;
//   bare TLS      OpenSSL alone, one thread a host (BM_BareTlsCall): the connect, the
//                 handshake with the same certificates and settings, the same Exec call of
//                 `true`, close: the least a controller must spend per host.
// Beside them: the same fan-out with another vorrelctl build (VORREL_BASELINE_VORRELCTL, for a
// before-and-after comparison; BM_PairedVorrelctlRunTrue runs the two in alternating pairs and
// gives the median of the pairs' CPU ratios), and vorrelctl's memory with 64 hosts answering 4 MiB each.
// And `vorrelctl copy` of one 64 MiB file to the first 1 and 50 daemons of the fleet
// (VorrelctlCopy64MiB/HOSTS), with vorrelctl's peak RSS and CPU time and the throughput per
// host; the daemon-side figures of the same transfer are tests/bench/perf_bench --files. With
// one host the content changes before each run, so the daemon writes a new file (to the
// temporary folder, with its final syncs) as perf_bench's puts do. With 50, every daemon
// writes one shared path, found in place after an untimed first run ("unchanged"): the runs
// measure the transfer and the daemons' digests, not 50 writers on one disk.
// Run pinned, e.g. `taskset -c 0-7 tests/ctl/fanout_bench`; the fleet's daemons inherit the
// pinning. The fleet size is the benchmark argument (200 by default; VORREL_FLEET_SIZE).
// After the benchmarks, one line gives the controller's CPU per host of each `run true`
// fan-out that ran and its ratio to the bare TLS client's; for an A/B comparison in one run,
// add --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "proto/records.h"
#include "tests/ctl/fleet.h"
#include "tests/util/rpc_client.h"

extern char** environ;

namespace vorrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

FleetPki* g_pki = nullptr;
Fleet* g_fleet = nullptr;
TempDir* g_home = nullptr;
// The copy benchmark's source and destination.
TempDir* g_copy_dir = nullptr;
// CPU per host of each iteration of the `run true` fan-outs, by what ran them, for the summary
// line printed after the benchmarks (every repetition's iterations together).
std::map<std::string, std::vector<double>>* g_cpu_per_host = nullptr;

// The paired benchmark's median ratio of this build's CPU over the baseline's; 0 when it did not run.
double g_paired_ratio = 0;

void recordCpuPerHost(const char* what, const std::vector<double>& cpu_ms, size_t hosts) {
  if (g_cpu_per_host == nullptr) g_cpu_per_host = new std::map<std::string, std::vector<double>>();
  for (double ms : cpu_ms) (*g_cpu_per_host)[what].push_back(ms / static_cast<double>(hosts));
}

size_t fleetSize() {
  const char* v = std::getenv("VORREL_FLEET_SIZE");
  return v != nullptr ? std::strtoul(v, nullptr, 10) : 200;
}

bool ensureFleet(benchmark::State& state) {
  if (g_fleet != nullptr) return true;
  auto pki = FleetPki::Make();
  if (!pki.ok()) {
    state.SkipWithError(pki.error().text().c_str());
    return false;
  }
  g_pki = pki->release();
  FleetOptions o;
  o.ca = g_pki->Path("ca.crt");
  o.cert = g_pki->Path("vorrel.crt");
  o.key = g_pki->Path("vorrel.key");
  auto fleet = Fleet::Start(fleetSize(), o);
  if (!fleet.ok()) {
    state.SkipWithError(fleet.error().text().c_str());
    return false;
  }
  g_fleet = fleet->release();
  g_home = new TempDir();
  return true;
}

struct ChildRun {
  std::string out;
  rusage usage{};
  int status = -1;
};

// Runs `argv` with standard output on a pipe read to its end; waits with wait4.
bool runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              ChildRun& run) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      run.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  return ::wait4(pid, &run.status, 0, &run.usage) == pid;
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// Runs `binary` VERB with the fleet's TLS flags and `args` once per iteration; the counters
// describe its process (peak RSS, CPU per host, context switches) and, from its JSON lines,
// the median host.
void measureCtl(benchmark::State& state, const std::string& binary, const std::string& verb,
                const std::vector<std::string>& args, size_t hosts, const char* summary = nullptr) {
  std::vector<std::string> argv = {binary, verb, "--ca", g_pki->Path("ca.crt"), "--cert",
                                   g_pki->Path("client.crt"), "--key", g_pki->Path("client.key")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + g_home->path(),
                                  "NO_COLOR=1"};
  std::vector<double> medians, rss, cpu, switches;
  for (auto _ : state) {
    ChildRun run;
    const Clock::time_point start = Clock::now();
    bool ok = runChild(argv, env, run);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok || !WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
      state.SkipWithError(("vorrelctl failed: " + run.out.substr(0, 300)).c_str());
      return;
    }
    state.SetIterationTime(wall);
    std::vector<double> per_host;
    size_t pos = 0;
    while (pos < run.out.size()) {
      size_t nl = run.out.find('\n', pos);
      auto j = nlohmann::json::parse(run.out.substr(pos, nl - pos), nullptr, false);
      pos = nl == std::string::npos ? run.out.size() : nl + 1;
      if (j.is_object() && j.contains("elapsed_ms")) per_host.push_back(j["elapsed_ms"].get<double>());
    }
    std::sort(per_host.begin(), per_host.end());
    medians.push_back(per_host.empty() ? 0 : per_host[per_host.size() / 2]);
    rss.push_back(static_cast<double>(run.usage.ru_maxrss) / 1024.0);
    cpu.push_back((seconds(run.usage.ru_utime) + seconds(run.usage.ru_stime)) * 1000.0);
    switches.push_back(static_cast<double>(run.usage.ru_nvcsw + run.usage.ru_nivcsw));
  }
  auto avg = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
  };
  state.counters["hosts"] = static_cast<double>(hosts);
  state.counters["host_median_ms"] = avg(medians);
  state.counters["peak_rss_MiB"] = rss.empty() ? 0 : *std::max_element(rss.begin(), rss.end());
  state.counters["cpu_ms_per_host"] = avg(cpu) / static_cast<double>(hosts);
  state.counters["ctx_switches"] = avg(switches);
  if (summary != nullptr) recordCpuPerHost(summary, cpu, hosts);
}

std::vector<std::string> runTrueArgs() {
  return {"-p", std::to_string(g_fleet->size()), "--json", "-H", g_fleet->HostList(), "true"};
}

void BM_VorrelctlRunTrue(benchmark::State& state) {
  if (!ensureFleet(state)) return;
  measureCtl(state, VorrelctlBinary(), "run", runTrueArgs(), g_fleet->size(), "vorrelctl");
}
BENCHMARK(BM_VorrelctlRunTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// The same with another vorrelctl build, for a before-and-after comparison in one run:
// VORREL_BASELINE_VORRELCTL names it (skipped when unset).
void BM_BaselineVorrelctlRunTrue(benchmark::State& state) {
  const char* baseline = std::getenv("VORREL_BASELINE_VORRELCTL");
  if (baseline == nullptr || *baseline == '\0') {
    state.SkipWithError("VORREL_BASELINE_VORRELCTL is not set");
    return;
  }
  if (!ensureFleet(state)) return;
  measureCtl(state, baseline, "run", runTrueArgs(), g_fleet->size(), "baseline vorrelctl");
}
BENCHMARK(BM_BaselineVorrelctlRunTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// Memory: 64 hosts each answering 4 MiB of output, in blocks and in JSON lines. vorrelctl holds
// 256 MiB of output at most; held_MiB is that, rss_per_held the peak RSS over it.
void largeOutput(benchmark::State& state, bool json) {
  if (!ensureFleet(state)) return;
  const size_t hosts = std::min<size_t>(64, g_fleet->size());
  std::string list;
  for (size_t i = 0; i < hosts; ++i) list += (i == 0 ? "" : ",") + g_fleet->Target(i);
  std::vector<std::string> args = {"-p", std::to_string(hosts), "-H", list};
  if (json) args.push_back("--json");
  args.push_back("head -c 4194304 /dev/zero | tr '\\0' x");
  measureCtl(state, VorrelctlBinary(), "sh", args, hosts);
  const double held = static_cast<double>(hosts) * 4.0;
  state.counters["held_MiB"] = held;
  state.counters["rss_per_held"] = state.counters["peak_rss_MiB"] / held;
}
void BM_VorrelctlLargeOutputBlocks(benchmark::State& state) { largeOutput(state, false); }
void BM_VorrelctlLargeOutputJson(benchmark::State& state) { largeOutput(state, true); }
BENCHMARK(BM_VorrelctlLargeOutputBlocks)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_VorrelctlLargeOutputJson)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

double average(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// One iteration of a vorrelctl benchmark: runs it, fails the benchmark unless it exits 0, and
// records its wall time as the iteration's.
bool timedVorrelctl(benchmark::State& state, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, ChildRun& run, double& wall) {
  const Clock::time_point start = Clock::now();
  bool ok = runChild(argv, env, run);
  wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok || !WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    state.SkipWithError(("vorrelctl failed: " + run.out.substr(0, 300)).c_str());
    return false;
  }
  state.SetIterationTime(wall);
  return true;
}


// The two builds in pairs, one run of each an iteration in alternating order: on a shared
// machine whose load changes from one second to the next, the ratio within a pair says more
// than two figures taken seconds apart. cpu_ratio is the median of the pairs' ratios (this
// build's CPU over the baseline's); the iteration time is this build's wall time.
void BM_PairedVorrelctlRunTrue(benchmark::State& state) {
  const char* baseline = std::getenv("VORREL_BASELINE_VORRELCTL");
  if (baseline == nullptr || *baseline == '\0') {
    state.SkipWithError("VORREL_BASELINE_VORRELCTL is not set");
    return;
  }
  if (!ensureFleet(state)) return;
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + g_home->path(),
                                        "NO_COLOR=1"};
  auto argvOf = [](const std::string& binary) {
    std::vector<std::string> argv = {binary, "run", "--ca", g_pki->Path("ca.crt"), "--cert",
                                     g_pki->Path("client.crt"), "--key", g_pki->Path("client.key")};
    const std::vector<std::string> args = runTrueArgs();
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  const std::vector<std::string> ours = argvOf(VorrelctlBinary());
  const std::vector<std::string> theirs = argvOf(baseline);
  const double hosts = static_cast<double>(g_fleet->size());
  std::vector<double> cpu_ours, cpu_theirs, ratios;
  bool ours_first = true;
  // One run; its wall time, or a negative value after a failure (the benchmark then fails).
  auto runOnce = [&state, &env](const std::vector<std::string>& argv, ChildRun& run) {
    const Clock::time_point start = Clock::now();
    const bool ok = runChild(argv, env, run);
    if (!ok || !WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
      state.SkipWithError(("vorrelctl failed: " + run.out.substr(0, 300)).c_str());
      return -1.0;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    ChildRun a, b;
    double wall = 0;
    if (ours_first) {
      wall = runOnce(ours, a);
      if (wall < 0 || runOnce(theirs, b) < 0) return;
    } else {
      if (runOnce(theirs, b) < 0) return;
      wall = runOnce(ours, a);
      if (wall < 0) return;
    }
    state.SetIterationTime(wall);
    ours_first = !ours_first;
    const double mine = (seconds(a.usage.ru_utime) + seconds(a.usage.ru_stime)) * 1000.0 / hosts;
    const double base = (seconds(b.usage.ru_utime) + seconds(b.usage.ru_stime)) * 1000.0 / hosts;
    cpu_ours.push_back(mine);
    cpu_theirs.push_back(base);
    ratios.push_back(mine / base);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  state.counters["hosts"] = hosts;
  state.counters["cpu_ms_per_host"] = median(cpu_ours);
  state.counters["baseline_cpu_ms_per_host"] = median(cpu_theirs);
  state.counters["cpu_ratio"] = median(ratios);
  g_paired_ratio = median(ratios);
}
BENCHMARK(BM_PairedVorrelctlRunTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(10);

void BM_VorrelctlCopy64MiB(benchmark::State& state) {
  if (!ensureFleet(state)) return;
  const size_t hosts = static_cast<size_t>(state.range(0));
  if (g_fleet->size() < hosts) {
    state.SkipWithError("the fleet is smaller than the hosts asked for");
    return;
  }
  if (g_copy_dir == nullptr) g_copy_dir = new TempDir();
  TempDir* dir = g_copy_dir;
  constexpr size_t kSize = size_t{64} << 20;
  const std::string src = dir->Path("src");
  if (::access(src.c_str(), F_OK) != 0) {
    // In pieces: the child's peak RSS as wait4 reports it starts from this process's, since
    // posix_spawn runs the child in this process's memory until it execs.
    UniqueFd fd(::open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    std::string piece(1 << 20, '\0');
    for (size_t at = 0; fd.valid() && at < kSize; at += piece.size()) {
      for (size_t i = 0; i < piece.size(); ++i) {
        piece[i] = static_cast<char>(((at + i) * 2654435761u) >> 13);
      }
      if (::write(fd.get(), piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
        state.SkipWithError("could not write the source file");
        return;
      }
    }
  }
  std::string list;
  for (size_t i = 0; i < hosts; ++i) list += (i == 0 ? "" : ",") + g_fleet->Target(i);
  std::vector<std::string> argv = {VorrelctlBinary(), "copy", "-p", std::to_string(hosts), "-H",
                                   list, "--ca", g_pki->Path("ca.crt"), "--cert",
                                   g_pki->Path("client.crt"), "--key", g_pki->Path("client.key"),
                                   src, dir->Path("dest")};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + g_home->path(),
                                  "NO_COLOR=1"};
  std::vector<double> rss, cpu, walls;
  if (hosts > 1) {
    // Every host then finds the file in place: the runs measure the fan-out of the transfer.
    ChildRun warm;
    if (!runChild(argv, env, warm)) return;
  }
  uint8_t flip = 0;
  for (auto _ : state) {
    if (hosts == 1) {
      // New content each time, so that the daemon writes the file, as perf_bench --files does.
      UniqueFd fd(::open(src.c_str(), O_WRONLY | O_CLOEXEC));
      ++flip;
      if (!fd.valid() || ::pwrite(fd.get(), &flip, 1, 0) != 1) {
        state.SkipWithError("could not change the source file");
        return;
      }
    }
    ChildRun run;
    double wall = 0;
    if (!timedVorrelctl(state, argv, env, run, wall)) return;
    walls.push_back(wall);
    rss.push_back(static_cast<double>(run.usage.ru_maxrss) / 1024.0);
    cpu.push_back((seconds(run.usage.ru_utime) + seconds(run.usage.ru_stime)) * 1000.0);
  }
  state.counters["hosts"] = static_cast<double>(hosts);
  state.counters["peak_rss_MiB"] = *std::max_element(rss.begin(), rss.end());
  state.counters["cpu_ms_per_host"] = average(cpu) / static_cast<double>(hosts);
  state.counters["MiB_per_s_per_host"] = 64.0 / average(walls);
  state.counters["MiB_per_s_total"] = 64.0 * static_cast<double>(hosts) / average(walls);
}
BENCHMARK(BM_VorrelctlCopy64MiB)->Arg(1)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);


// One iteration of an in-process fan-out: `call(i)` on a thread of its own for every host of
// the fleet, the wall time as the iteration's time, this process's CPU time (ms) and context
// switches appended. False, with the state skipped as `failed`, when a call failed.
bool fanOutInProcess(benchmark::State& state, const char* failed, std::vector<double>* cpu,
                     std::vector<double>* switches, const std::function<bool(size_t)>& call) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (size_t i = 0; i < g_fleet->size(); ++i) {
    threads.emplace_back([&, i] {
      if (!call(i)) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  ::getrusage(RUSAGE_SELF, &after);
  if (failures.load() > 0) {
    state.SkipWithError(failed);
    return false;
  }
  cpu->push_back((seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                  seconds(before.ru_stime)) * 1000.0);
  switches->push_back(static_cast<double>(after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw -
                                          before.ru_nivcsw));
  return true;
}

void BM_LibraryRunTrue(benchmark::State& state) {
  if (!ensureFleet(state)) return;
  client::TlsOptions o{g_pki->Path("ca.crt"), g_pki->Path("client.crt"),
                       g_pki->Path("client.key"), false};
  auto tls = client::TlsConfig::Create(o);
  if (!tls.ok()) {
    state.SkipWithError(tls.error().text().c_str());
    return;
  }
  // CommandRequest{name: "true"}: field 1, length 4.
  const std::string request = std::string("\x0a\x04true", 6);
  std::vector<double> cpu, switches;
  for (auto _ : state) {
    const bool ok = fanOutInProcess(state, "a call failed", &cpu, &switches, [&](size_t i) {
      auto conn = client::Connection::Open(*tls, "127.0.0.1",
                                           static_cast<uint16_t>(g_fleet->port(i)),
                                           Clock::now() + std::chrono::seconds(5));
      if (!conn.ok()) return false;
      auto a = (*conn)->Call("/vorrel.Vorrel/RunCommand", request,
                             Clock::now() + std::chrono::seconds(60));
      return a.ok() && a->ok();
    });
    if (!ok) return;
  }
  state.counters["hosts"] = static_cast<double>(g_fleet->size());
  state.counters["cpu_ms_per_host"] = average(cpu) / static_cast<double>(g_fleet->size());
  recordCpuPerHost("library", cpu, g_fleet->size());
}
BENCHMARK(BM_LibraryRunTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// The least a TLS client must spend on one host: OpenSSL alone, one thread a host, each over
// a blocking socket: the TCP connect, the TLS 1.3 handshake with the same certificates and
// settings as vorrelctl's (X25519, our certificate and CertificateVerify, the daemon's chain
// and address verified), the same Exec call of `true` as `vorrelctl run true` sends (so that
// the daemons do the same work beside it), read to the daemon's end of the call, and
// close_notify. Nothing of ours runs on this side but the scan for that end.
//
// Whether `in` holds, from `*at` on, the frame that ends the call on stream 1 (a done
// CloseSend or Error); `*at` moves past each complete frame.
bool callEnded(const std::string& in, size_t* at) {
  for (;;) {
    size_t p = *at + 1;
    uint64_t fields[3] = {};  // stream, message, length
    for (uint64_t& v : fields) {
      for (int shift = 0;; shift += 7) {
        if (p >= in.size() || shift > 63) return false;
        const uint8_t b = static_cast<uint8_t>(in[p++]);
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
      }
    }
    if (in.size() - p < fields[2]) return false;
    const uint8_t header = static_cast<uint8_t>(in[*at]);
    *at = p + fields[2];
    const int kind = header >> 1;
    if ((header & 1) != 0 && fields[0] == 1 && (kind == kErrorPacket || kind == kCloseSendPacket)) {
      return true;
    }
  }
}

bool bareCall(SSL_CTX* ctx, int port, const std::string& call) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx), SSL_free);
  if (ssl == nullptr || SSL_set_fd(ssl.get(), fd.get()) != 1) return false;
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  if (SSL_connect(ssl.get()) != 1) return false;
  if (SSL_write(ssl.get(), call.data(), static_cast<int>(call.size())) <= 0) return false;
  std::string in;
  size_t at = 0;
  char buf[16384];
  do {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  } while (!callEnded(in, &at));
  SSL_shutdown(ssl.get());
  return true;
}

void BM_BareTlsCall(benchmark::State& state) {
  if (!ensureFleet(state)) return;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx.get(), "X25519");
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), g_pki->Path("client.crt").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), g_pki->Path("client.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx.get(), g_pki->Path("ca.crt").c_str(), nullptr) != 1) {
    state.SkipWithError("could not load the client's certificates");
    return;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The least OpenSSL needs, not its defaults: our chain built once (the same bytes as the
  // chain it would build on each handshake), and records read as they come rather than
  // header and body apart.
  if (SSL_CTX_build_cert_chain(ctx.get(), SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR |
                                               SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR) <= 0) {
    state.SkipWithError("could not build the client's chain");
    return;
  }
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // What `vorrelctl run true` sends with its defaults: the start record and CloseSend.
  ExecRequest start;
  start.mutable_start()->set_program("true");
  start.mutable_start()->set_max_output(uint64_t{4} << 20);
  start.mutable_start()->set_timeout_ms(60000);
  const std::string call = EncodeFrame(kInvokePacket, 1, 1, "/vorrel.Agent/Exec") +
                           EncodeFrame(kMessagePacket, 1, 2, start.SerializeAsString()) +
                           EncodeFrame(kCloseSendPacket, 1, 3, "");
  std::vector<double> cpu, switches;
  for (auto _ : state) {
    if (!fanOutInProcess(state, "a bare call failed", &cpu, &switches, [&](size_t i) {
          return bareCall(ctx.get(), g_fleet->port(i), call);
        })) {
      return;
    }
  }
  state.counters["hosts"] = static_cast<double>(g_fleet->size());
  state.counters["cpu_ms_per_host"] = average(cpu) / static_cast<double>(g_fleet->size());
  state.counters["ctx_switches"] = average(switches);
  recordCpuPerHost("bare TLS client", cpu, g_fleet->size());
}
BENCHMARK(BM_BareTlsCall)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_BareSpawnTrue(benchmark::State& state) {
  if (!ensureFleet(state)) return;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < g_fleet->size(); ++i) {
      threads.emplace_back([] {
        char* args[] = {const_cast<char*>("/bin/true"), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ) == 0) {
          int st;
          ::waitpid(pid, &st, 0);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["hosts"] = static_cast<double>(g_fleet->size());
}
BENCHMARK(BM_BareSpawnTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

// One line for the fan-outs of `run true` that ran: the controller's CPU per host of each
// (the median of its iterations), and each over the bare TLS client's.
void printCpuSummary() {
  if (g_cpu_per_host == nullptr) {
    if (g_paired_ratio > 0) std::printf("controller CPU paired with the baseline: %.3fx its CPU\n", g_paired_ratio);
    return;
  }
  std::map<std::string, double> median;
  for (auto& [what, v] : *g_cpu_per_host) {
    std::sort(v.begin(), v.end());
    median[what] = v[v.size() / 2];
  }
  const auto bare = median.find("bare TLS client");
  std::printf("controller CPU per host, median of iterations (ms):");
  const char* sep = " ";
  for (const auto& [what, ms] : median) {
    std::printf("%s%s %.3f", sep, what.c_str(), ms);
    if (bare != median.end() && what != bare->first) std::printf(" (%.2fx bare)", ms / bare->second);
    sep = ", ";
  }
  if (g_paired_ratio > 0) std::printf("; paired with the baseline: %.3fx its CPU", g_paired_ratio);
  std::printf("\n");
  delete g_cpu_per_host;
  g_cpu_per_host = nullptr;
}

}  // namespace vorrel::testing

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vorrel::testing::printCpuSummary();
  delete vorrel::testing::g_fleet;
  delete vorrel::testing::g_pki;
  delete vorrel::testing::g_home;
  delete vorrel::testing::g_copy_dir;
  return 0;
}
