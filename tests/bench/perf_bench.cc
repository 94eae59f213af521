// The built daemon beside a bare OpenSSL TLS 1.3 mutual-TLS server (a thread per connection,
// blocking sockets, TCP_NODELAY) that answers the same call with the same bytes. Both run
// pinned to the same cores (taskset), the clients of this program to others; rounds alternate
// between the two; every figure is printed with its ratio to the bare server's.
//
//   perf_bench [--server-cores 0-2] [--client-cores 3-5] [--rounds 4] [--attack]
//
// Figures: one connection's small call (CPUusage, answered "Unimplemented") median and p99;
// calls per second over 8 and 64 connections; server CPU time and context switches per call;
// RunCommand of /bin/true against the bare round trip plus a bare posix_spawn; threads per
// idle and per handshaking connection, RSS per idle connection, RSS a few seconds after 1,000
// connections have closed, and idle RSS. Server CPU, context switches, threads and RSS are read
// from /proc.
//
// --attack adds the read budget under attack: 8 connections making 1 MiB calls, alone and
// beside 100 peers stalled inside 4 MiB frames (64 KiB and 3 MiB into them): the calls'
// latency, the daemon's peak RSS, and when the stalled peers' connections ended.
//
// PERF_BASELINE_DAEMON=PATH also runs another build of the daemon (an earlier commit, say) on
// the same cores, each round, and prints this one's small-call and RunCommand medians beside
// it.
//
// PERF_DAEMON_ENV=NAME=value adds one variable to the daemon's environment (for instance
// MALLOC_ARENA_MAX=8, to compare allocator settings); --hold waits for a line on standard input
// before the servers are stopped, for a look at them from outside.
//
// Internal mode: perf_bench --bare-server PKI_DIR PORT runs the bare server.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exec/bare_spawn.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"

namespace vorrel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using testing::CallReply;
using testing::Duration;
using tls::testing::ClientOptions;
using tls::testing::TlsClient;

const char* const kCpuPath = "/vorrel.Vorrel/CPUusage";

// ---- the bare server

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string frame(uint8_t header, uint64_t stream, uint64_t message, const std::string& data) {
  return std::string(1, static_cast<char>(header)) + varint(stream) + varint(message) +
         varint(data.size()) + data;
}

// What testing::CallUnary sends for a CPUusage call with an empty request, and what the daemon
// answers.
size_t callSize(uint64_t stream) {
  return (frame(0x03, stream, 1, kCpuPath) + frame(0x05, stream, 2, "") +
          frame(0x0d, stream, 3, ""))
      .size();
}
std::string replyBytes(uint64_t stream) {
  return frame(0x07, stream, 1, std::string("\0\0\0\0\0\0\0\x0c", 8) + "Unimplemented");
}

void bareConnection(SSL_CTX* ctx, int c) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c);
  if (SSL_accept(ssl) == 1) {
    size_t pending = 0;
    uint64_t stream = 1;
    char buf[4096];
    size_t got = 0;
    while (SSL_read_ex(ssl, buf, sizeof buf, &got) == 1) {
      pending += got;
      while (pending >= callSize(stream)) {
        pending -= callSize(stream);
        const std::string reply = replyBytes(stream++);
        size_t written = 0;
        if (SSL_write_ex(ssl, reply.data(), reply.size(), &written) != 1) break;
      }
    }
  }
  SSL_free(ssl);
  ::close(c);
  ERR_clear_error();
}

// Runs until killed. Threads: one per connection, detached, ending with their connection.
int runBareServer(const std::string& dir, int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx, "X25519");
  SSL_CTX_set_num_tickets(ctx, 1);
  if (SSL_CTX_use_certificate_chain_file(ctx, (dir + "/vorrel.crt").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (dir + "/vorrel.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx, (dir + "/ca.crt").c_str(), nullptr) != 1) {
    std::fprintf(stderr, "bare server: cannot load the PKI\n");
    return 1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4096) != 0) {
    std::perror("bare server: listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(bareConnection, ctx, c).detach();
  }
}

// ---- /proc

// CPU seconds (user + system) of every thread of `pid` so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long statusField(const std::string& path, const char* name) {
  std::ifstream in(path);
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

// Context switches (voluntary and not) of every thread of `pid` now alive.
long contextSwitches(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  long total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string status = e.path().string() + "/status";
    total += statusField(status, "voluntary_ctxt_switches") +
             statusField(status, "nonvoluntary_ctxt_switches");
  }
  return total;
}

long rssKiB(pid_t pid) { return statusField("/proc/" + std::to_string(pid) + "/status", "VmRSS"); }
// Private memory only (RssAnon): what the process itself holds, without the pages of shared
// libraries (RssFile) that every process using them shares.
long anonKiB(pid_t pid) {
  return statusField("/proc/" + std::to_string(pid) + "/status", "RssAnon");
}
long threads(pid_t pid) {
  return statusField("/proc/" + std::to_string(pid) + "/status", "Threads");
}

// ---- clients

struct Server {
  const char* name;
  int port = 0;
  std::unique_ptr<testing::Process> process;
};

ClientOptions clientOptions(const std::string& dir) {
  ClientOptions o;
  o.cert_file = dir + "/client.crt";
  o.key_file = dir + "/client.key";
  return o;
}

struct Connection {
  std::unique_ptr<TlsClient> tls;
  uint64_t stream = 0;
  bool Call(const char* path, const std::string& request, bool want_ok) {
    Result<CallReply> r = testing::CallUnary(*tls, ++stream, path, request);
    return r.ok() && r->ok == want_ok;
  }
};

std::vector<Connection> connect(const Server& s, const ClientOptions& o, int n) {
  std::vector<Connection> out;
  for (int i = 0; i < n; ++i) {
    auto c = TlsClient::Connect(s.port, o);
    if (!c.ok()) {
      std::fprintf(stderr, "%s: connect: %s\n", s.name, c.error().text().c_str());
      std::exit(1);
    }
    out.push_back(Connection{std::move(*c)});
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Usage {
  double cpu = 0;
  long switches = 0;
  long calls = 0;
};

// Per-server totals over all rounds.
struct Figures {
  std::vector<double> latency_us;
  Usage one;
  double rate8 = 0, rate64 = 0;
  Usage many;
  std::vector<double> run_true_us;
};

void latencyRound(const Server& s, const ClientOptions& o, int calls, Figures* f) {
  std::vector<Connection> c = connect(s, o, 1);
  for (int i = 0; i < 200; ++i) c[0].Call(kCpuPath, "", false);
  const double cpu0 = cpuSeconds(s.process->pid());
  const long sw0 = contextSwitches(s.process->pid());
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    if (!c[0].Call(kCpuPath, "", false)) {
      std::fprintf(stderr, "%s: call failed\n", s.name);
      std::exit(1);
    }
    f->latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  f->one.cpu += cpuSeconds(s.process->pid()) - cpu0;
  f->one.switches += contextSwitches(s.process->pid()) - sw0;
  f->one.calls += calls;
}

double throughputRound(const Server& s, const ClientOptions& o, int conns,
                       std::chrono::milliseconds length, Usage* u) {
  std::vector<Connection> c = connect(s, o, conns);
  for (auto& conn : c) conn.Call(kCpuPath, "", false);
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> workers;
  const double cpu0 = cpuSeconds(s.process->pid());
  const long sw0 = contextSwitches(s.process->pid());
  const auto t0 = Clock::now();
  for (auto& conn : c) {
    workers.emplace_back([&, cp = &conn] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed) && cp->Call(kCpuPath, "", false)) ++n;
      total += n;
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  u->cpu += cpuSeconds(s.process->pid()) - cpu0;
  u->switches += contextSwitches(s.process->pid()) - sw0;
  u->calls += total.load();
  return static_cast<double>(total.load()) / secs;
}

void runTrueRound(const Server& s, const ClientOptions& o, int calls, Figures* f) {
  std::vector<Connection> c = connect(s, o, 1);
  // CommandRequest{name: "/bin/true"}.
  const std::string request = std::string("\x0a\x09", 2) + "/bin/true";
  for (int i = 0; i < 20; ++i) c[0].Call("/vorrel.Vorrel/RunCommand", request, true);
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    if (!c[0].Call("/vorrel.Vorrel/RunCommand", request, true)) {
      std::fprintf(stderr, "%s: RunCommand failed\n", s.name);
      std::exit(1);
    }
    f->run_true_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

void pinThisThread(const std::string& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(cores);
  std::string part;
  while (std::getline(in, part, ',')) {
    const size_t dash = part.find('-');
    const int lo = std::stoi(part.substr(0, dash));
    const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

std::vector<double> bareSpawns(const std::string& server_cores, int n) {
  std::vector<double> out;
  std::thread t([&] {
    // On the servers' cores, where the daemon spawns its programs.
    pinThisThread(server_cores);
    for (int i = 0; i < n + 20; ++i) {
      const auto t0 = Clock::now();
      if (!exec::BareSpawnAndWait("/bin/true", false)) std::exit(1);
      if (i >= 20) {
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  });
  t.join();
  return out;
}

struct Resources {
  long idle_rss = 0;
  long idle_anon = 0;
  long anon_after_close = 0;
  double threads_per_idle = 0;
  double rss_per_idle_kib = 0;
  double threads_per_handshaking = 0;
  long rss_after_close = 0;
};

Resources resources(const Server& s, const ClientOptions& o) {
  const pid_t pid = s.process->pid();
  Resources r;
  {
    std::vector<Connection> one = connect(s, o, 1);
    one[0].Call(kCpuPath, "", false);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  r.idle_rss = rssKiB(pid);
  r.idle_anon = anonKiB(pid);
  const long t0 = threads(pid);
  // Silent TCP connections: the handshake never starts.
  const int kSilent = 200;
  std::vector<int> raw;
  for (int i = 0; i < kSilent; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) raw.push_back(fd);
  }
  testing::WaitFor([&] { return threads(pid) >= t0 + static_cast<long>(raw.size()); },
                   Duration(3000));
  r.threads_per_handshaking =
      static_cast<double>(threads(pid) - t0) / static_cast<double>(raw.size());
  for (int fd : raw) ::close(fd);
  testing::WaitFor([&] { return threads(pid) <= t0; }, Duration(5000));

  const int kIdle = 1000;
  const long rss0 = rssKiB(pid);
  const long t1 = threads(pid);
  {
    std::vector<Connection> idle = connect(s, o, kIdle);
    for (auto& c : idle) c.Call(kCpuPath, "", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.threads_per_idle = static_cast<double>(threads(pid) - t1) / kIdle;
    r.rss_per_idle_kib = static_cast<double>(rssKiB(pid) - rss0) / kIdle;
  }
  testing::WaitFor([&] { return threads(pid) <= t1; }, Duration(10000));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  r.rss_after_close = rssKiB(pid);
  r.anon_after_close = anonKiB(pid);
  return r;
}

// ---- the read budget under attack

// Peers that stop inside 4 MiB frames, while 8 other connections make 1 MiB calls (CPUusage,
// whose decoder skips the unknown field 15 that carries the megabyte). The figures of the same
// calls without attackers, in the same run, are the baseline.
struct AttackFigures {
  double median_ms = 0;
  double max_ms = 0;
  long calls_answered = 0;
  long calls = 0;
  long peak_rss_kib = 0;
  long rss_before_kib = 0;
  // How long the stalled peers' connections lasted, longest.
  double stalled_max_s = 0;
};

AttackFigures attackRound(const Server& s, ClientOptions o, int stalled, size_t stalled_bytes) {
  const pid_t pid = s.process->pid();
  AttackFigures f;
  f.rss_before_kib = rssKiB(pid);
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{f.rss_before_kib};
  std::thread sampler([&] {
    while (sampling.load()) {
      const long r = rssKiB(pid);
      if (r > peak.load()) peak = r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Each stalled peer sends its Invoke and a Message frame announcing 4 MiB, `stalled_bytes`
  // of it, and then nothing; it waits (up to 60 s) for the daemon to end the connection.
  ClientOptions so = o;
  so.timeout = std::chrono::milliseconds(60000);
  std::vector<double> lasted(static_cast<size_t>(stalled), 0);
  std::vector<std::thread> attackers;
  std::string header = frame(0x03, 1, 1, kCpuPath);
  header += std::string(1, '\x05') + varint(1) + varint(2) + varint(size_t{4} << 20);
  const std::string body(stalled_bytes, 'a');
  for (int i = 0; i < stalled; ++i) {
    attackers.emplace_back([&, i] {
      auto c = TlsClient::Connect(s.port, so);
      if (!c.ok()) return;
      const auto t0 = Clock::now();
      (void)(*c)->Write(header);
      (void)(*c)->Write(body);
      (void)(*c)->ReadAll();
      lasted[static_cast<size_t>(i)] = std::chrono::duration<double>(Clock::now() - t0).count();
    });
  }
  // Time for the stalled peers to be inside their frames.
  if (stalled > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string request = "\x7a" + varint(size_t{1} << 20) + std::string(size_t{1} << 20, 'r');
  std::vector<Connection> callers = connect(s, so, 8);
  std::vector<std::vector<double>> times(callers.size());
  std::vector<std::thread> workers;
  std::atomic<long> answered{0};
  const int kCallsEach = 8;
  for (size_t i = 0; i < callers.size(); ++i) {
    workers.emplace_back([&, i] {
      for (int k = 0; k < kCallsEach; ++k) {
        const auto t0 = Clock::now();
        if (callers[i].Call(kCpuPath, request, false)) ++answered;
        times[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  for (auto& a : attackers) a.join();
  sampling = false;
  sampler.join();
  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  f.median_ms = percentile(all, 0.5);
  f.max_ms = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  f.calls = static_cast<long>(all.size());
  f.calls_answered = answered.load();
  f.peak_rss_kib = peak.load();
  for (double l : lasted) f.stalled_max_s = std::max(f.stalled_max_s, l);
  return f;
}

void attackRow(const char* what, const AttackFigures& base, const AttackFigures& f) {
  std::printf("| %-46s | %7.1f ms median, %8.1f ms max, %ld/%ld answered | %5.2fx median | "
              "RSS %ld -> peak %ld KiB | stalled peers ended after %.1f s |\n",
              what, f.median_ms, f.max_ms, f.calls_answered, f.calls,
              base.median_ms != 0 ? f.median_ms / base.median_ms : 0.0, f.rss_before_kib,
              f.peak_rss_kib, f.stalled_max_s);
}

void row(const char* what, double bare, double daemon, const char* unit, const char* target) {
  std::printf("| %-46s | %12.2f | %12.2f | %6.2fx | %-22s |\n", what, bare, daemon,
              bare != 0 ? daemon / bare : 0.0, target);
  std::printf("%s", "");
  (void)unit;
}

int run(int argc, char** argv) {
  std::string server_cores = "0-2";
  std::string client_cores = "3-5";
  int rounds = 4;
  bool hold = false;
  bool attack = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--hold") hold = true;
    if (std::string(argv[i]) == "--attack") attack = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--server-cores") server_cores = argv[i + 1];
    if (a == "--client-cores") client_cores = argv[i + 1];
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  testing::TempDir pki;
  const std::string cmd =
      "bash '" VORREL_SOURCE_DIR "/scripts/pki.sh' init '" + pki.path() + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) return 1;
  const ClientOptions o = clientOptions(pki.path());

  Server bare{"bare", 0, nullptr};
  bare.port = testing::FreeLoopbackPort();
  {
    testing::RunOptions ro({"taskset", "-c", server_cores, "/proc/self/exe", "--bare-server",
                            pki.path(), std::to_string(bare.port)});
    ro.argv[3] = std::filesystem::read_symlink("/proc/self/exe").string();
    auto p = testing::Process::Start(ro);
    if (!p.ok() || !(*p)->WaitForOutput(testing::Process::Stream::kOut, "ready", Duration(10000))) {
      std::fprintf(stderr, "bare server did not start\n");
      return 1;
    }
    bare.process = std::move(*p);
  }
  Server daemon{"daemon", 0, nullptr};
  daemon.port = testing::FreeLoopbackPort();
  {
    testing::RunOptions ro({"taskset", "-c", server_cores, testing::VorrelBinary(), "--ca",
                            pki.path() + "/ca.crt", "--cert", pki.path() + "/vorrel.crt",
                            "--key", pki.path() + "/vorrel.key", "--address", "127.0.0.1",
                            "--port", std::to_string(daemon.port), "--loglevel", "info",
                            "--config", pki.path() + "/none.toml"});
    ro.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    if (const char* extra = std::getenv("PERF_DAEMON_ENV")) ro.env->push_back(extra);
    ro.cwd = pki.path();
    auto p = testing::Process::Start(ro);
    if (!p.ok() ||
        !(*p)->WaitForOutput(testing::Process::Stream::kOut, "Starting vorrel", Duration(10000))) {
      std::fprintf(stderr, "daemon did not start\n");
      return 1;
    }
    daemon.process = std::move(*p);
  }
  // Another build of the daemon to compare this one with, side by side (PERF_BASELINE_DAEMON).
  Server other{"baseline daemon", 0, nullptr};
  if (const char* path = std::getenv("PERF_BASELINE_DAEMON")) {
    other.port = testing::FreeLoopbackPort();
    testing::RunOptions ro({"taskset", "-c", server_cores, path, "--ca", pki.path() + "/ca.crt",
                            "--cert", pki.path() + "/vorrel.crt", "--key",
                            pki.path() + "/vorrel.key", "--address", "127.0.0.1", "--port",
                            std::to_string(other.port), "--loglevel", "info", "--config",
                            pki.path() + "/none.toml"});
    ro.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    ro.cwd = pki.path();
    auto p = testing::Process::Start(ro);
    if (!p.ok() ||
        !(*p)->WaitForOutput(testing::Process::Stream::kOut, "Starting vorrel", Duration(10000))) {
      std::fprintf(stderr, "baseline daemon did not start\n");
      return 1;
    }
    other.process = std::move(*p);
  }
  pinThisThread(client_cores);

  Figures fb, fd, fo;
  std::vector<double> spawns;
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
    Server* order[2] = {&bare, &daemon};
    if (r % 2 == 1) std::swap(order[0], order[1]);
    for (Server* s : order) {
      Figures* f = s == &bare ? &fb : &fd;
      latencyRound(*s, o, 3000, f);
      f->rate8 += throughputRound(*s, o, 8, std::chrono::milliseconds(1500), &f->many) / rounds;
      f->rate64 += throughputRound(*s, o, 64, std::chrono::milliseconds(1500), &f->many) / rounds;
      if (s == &daemon) runTrueRound(*s, o, 300, f);
    }
    if (other.process) {
      latencyRound(other, o, 3000, &fo);
      runTrueRound(other, o, 300, &fo);
    }
    std::vector<double> sp = bareSpawns(server_cores, 300);
    spawns.insert(spawns.end(), sp.begin(), sp.end());
  }
  if (attack) {
    std::fprintf(stderr, "read budget under attack\n");
    const AttackFigures base = attackRound(daemon, o, 0, 0);
    const AttackFigures light = attackRound(daemon, o, 100, size_t{64} << 10);
    const AttackFigures heavy = attackRound(daemon, o, 100, size_t{3} << 20);
    std::printf("8 connections making 1 MiB calls (8 each) on the daemon:\n\n");
    attackRow("no attackers (baseline)", base, base);
    attackRow("100 peers stalled 64 KiB into 4 MiB frames", base, light);
    attackRow("100 peers stalled 3 MiB into 4 MiB frames", base, heavy);
    std::printf("\n");
  }
  std::fprintf(stderr, "resources\n");
  Resources rb = resources(bare, o);
  Resources rd = resources(daemon, o);
  if (hold) {
    // For a look at the servers from outside: their pids, then wait for a line on stdin.
    std::fprintf(stderr, "bare pid %d, daemon pid %d; press enter\n", bare.process->pid(),
                 daemon.process->pid());
    std::getchar();
  }

  std::printf("servers on cores %s, clients on %s, %d alternating rounds\n\n", server_cores.c_str(),
              client_cores.c_str(), rounds);
  std::printf("| %-46s | %12s | %12s | %7s | %-22s |\n", "", "bare TLS", "daemon", "ratio",
              "target");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(14, '-').c_str(),
              std::string(14, '-').c_str(), std::string(9, '-').c_str(),
              std::string(24, '-').c_str());
  row("1 connection, small call, median (us)", percentile(fb.latency_us, 0.5),
      percentile(fd.latency_us, 0.5), "us", "<= 1.25x");
  row("1 connection, small call, p99 (us)", percentile(fb.latency_us, 0.99),
      percentile(fd.latency_us, 0.99), "us", "<= 1.5x");
  row("8 connections, calls/s", fb.rate8, fd.rate8, "/s", ">= 0.8x");
  row("64 connections, calls/s", fb.rate64, fd.rate64, "/s", ">= 0.6x");
  row("server CPU per call, 1 connection (us)", fb.one.cpu * 1e6 / fb.one.calls,
      fd.one.cpu * 1e6 / fd.one.calls, "us", "<= 2x");
  row("server CPU per call, 8+64 connections (us)", fb.many.cpu * 1e6 / fb.many.calls,
      fd.many.cpu * 1e6 / fd.many.calls, "us", "<= 2x");
  row("context switches per call, 1 connection",
      static_cast<double>(fb.one.switches) / fb.one.calls,
      static_cast<double>(fd.one.switches) / fd.one.calls, "", "daemon <= 2");
  row("context switches per call, 8+64 connections",
      static_cast<double>(fb.many.switches) / fb.many.calls,
      static_cast<double>(fd.many.switches) / fd.many.calls, "", "daemon <= 2");
  const double bare_rtt = percentile(fb.latency_us, 0.5);
  const double spawn = percentile(spawns, 0.5);
  row("RunCommand /bin/true median vs rtt+spawn (us)", bare_rtt + spawn,
      percentile(fd.run_true_us, 0.5), "us", "<= 1.15x");
  std::printf("  (bare round trip %.1f us + bare posix_spawn %.1f us)\n", bare_rtt, spawn);
  if (other.process) {
    std::printf("  (the first column below is the baseline daemon of PERF_BASELINE_DAEMON)\n");
    row("vs baseline daemon: small call, median (us)", percentile(fo.latency_us, 0.5),
        percentile(fd.latency_us, 0.5), "us", "");
    row("vs baseline daemon: RunCommand median (us)", percentile(fo.run_true_us, 0.5),
        percentile(fd.run_true_us, 0.5), "us", "");
  }
  row("threads per idle connection", rb.threads_per_idle, rd.threads_per_idle, "", "daemon <= 1");
  row("threads per handshaking connection", rb.threads_per_handshaking,
      rd.threads_per_handshaking, "", "daemon <= 1");
  row("RSS per idle connection (KiB)", rb.rss_per_idle_kib, rd.rss_per_idle_kib, "KiB",
      "daemon <= 64 KiB");
  row("idle RSS (KiB)", static_cast<double>(rb.idle_rss), static_cast<double>(rd.idle_rss), "KiB",
      "daemon <= 8192 KiB");
  row("RSS 3 s after 1,000 connections closed (KiB)", static_cast<double>(rb.rss_after_close),
      static_cast<double>(rd.rss_after_close), "KiB", "daemon <= 1.2x idle");
  row("idle RssAnon, private memory (KiB)", static_cast<double>(rb.idle_anon),
      static_cast<double>(rd.idle_anon), "KiB", "daemon <= 8192 KiB");
  row("RssAnon 3 s after 1,000 connections closed (KiB)", static_cast<double>(rb.anon_after_close),
      static_cast<double>(rd.anon_after_close), "KiB", "daemon <= 1.2x idle");
  std::printf("  (after closing, daemon: %.2fx its idle RSS, %.2fx its idle RssAnon; bare: %.2fx, "
              "%.2fx)\n",
              static_cast<double>(rd.rss_after_close) / static_cast<double>(rd.idle_rss),
              static_cast<double>(rd.anon_after_close) / static_cast<double>(rd.idle_anon),
              static_cast<double>(rb.rss_after_close) / static_cast<double>(rb.idle_rss),
              static_cast<double>(rb.anon_after_close) / static_cast<double>(rb.idle_anon));
  return 0;
}

}  // namespace
}  // namespace vorrel::bench

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::string(argv[1]) == "--bare-server") {
    return vorrel::bench::runBareServer(argv[2], std::stoi(argv[3]));
  }
  return vorrel::bench::run(argc, argv);
}
