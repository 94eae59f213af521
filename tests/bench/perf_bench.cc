// The built daemon beside a bare OpenSSL TLS 1.3 mutual-TLS server (a thread per connection,
// blocking sockets, TCP_NODELAY) that answers the same call with the same bytes. Both run
// pinned to the same cores (taskset), the clients of this program to others; rounds alternate
// between the two; every figure is printed with its ratio to the bare server's.
//
//   perf_bench [--layout 1|2] [--server-cores 0-2] [--client-cores 3-5] [--rounds 4] [--quick]
//              [--attack] [--exec-only]
//
// --layout 1 puts the servers on cores 0-2 and the clients on 3-5 (the default), --layout 2 on
// 9-11 and 12-14. --quick measures only the small calls, the handshakes and the resources.
//
// Figures: one connection's small call (CPUusage, answered "Unimplemented") median and p99;
// calls per second over 8 and 64 connections; handshakes per second from 1 and 8 client
// threads (each a new connection, its handshake, one small call and the close; both servers
// issue one session ticket per handshake); server CPU time per call and per handshake, and
// context switches per call (not per handshake: /proc loses those of ended threads);
// RunCommand of /bin/true against the bare round trip plus a bare posix_spawn; Exec of /bin/true
// against RunCommand of it; Exec of `cat` streaming 1 GiB of standard input back against the
// bare server echoing the same bytes; the time from a program's write to its bytes reaching the
// peer; threads per
// idle and per handshaking connection, RSS per idle connection, RSS a few seconds after 1,000
// connections have closed, and idle RSS. Server CPU, context switches, threads and RSS are read
// from /proc.
//
// --attack adds the read budget under attack: 8 connections making 1 MiB calls, alone and
// beside 100 peers stalled inside 4 MiB frames (64 KiB and 3 MiB into them): the calls'
// latency, the daemon's peak RSS, and when the stalled peers' connections ended.
//
// PERF_BASELINE_DAEMON=PATH also runs another build of the daemon (an earlier commit, say) on
// the same cores, each round, and prints this one's small-call and RunCommand medians, and its
// calls/s and CPU per call over 64 connections, beside it; with --exec-only its Exec `cat` bulk
// figures, with --files its put to tmpfs.
//
// perf_bench --calls|--handshakes PKI-DIR PORT N is the client of tests/bench/counters.sh.
// Two more clients are for a look at a server from outside (perf record, /proc): --parallel
// PKI-DIR PORT N makes small calls over N connections for 5 s and prints the calls per second;
// --idle PKI-DIR PORT N opens N connections, makes one call on each and holds them until a line
// comes on standard input (it prints "held" once they are).
//
// PERF_DAEMON_ENV=NAME=value adds one variable to the daemon's environment (for instance
// MALLOC_ARENA_MAX=8, to compare allocator settings); --hold waits for a line on standard input
// before the servers are stopped, for a look at them from outside.
//
// perf_bench --files [--rounds 4] [--size-mib 64] [--disk-dir DIR] measures PutFile instead: a
// put of one file to the daemon beside the bare server's bulk transfer of the same bytes (the
// same frames, received and dropped), each put making a new file with new content. The
// daemon's destination is on a tmpfs (/dev/shm, the daemon's own work) and on the disk (DIR, by
// default the temporary folder: what the final syncs to disk add).
//
// perf_bench --guarded [--rounds 4] measures what checking and recording calls costs: the
// daemon as above beside a second one started with an access policy of 100 rules (the caller's
// rule last) and an audit file in the temporary folder, one connection's small call and 8
// connections' calls per second, with CPU time and context switches per call.
//
// Internal modes: perf_bench --bare-server PKI_DIR PORT runs the bare server; --bare-echo
// PKI_DIR PORT the bare server of the bulk transfer, which echoes every byte it reads;
// --bare-sink PKI_DIR PORT the bare server of the file transfer: per transfer an 8-byte
// big-endian length, that many bytes, answered with 4 bytes "done".

#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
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
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/bench/bare_spawn.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"
#include "tls/sha256.h"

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

// The bare side of a bulk transfer: reads and drops what the length prefix announces, answers.
void bareSinkConnection(SSL_CTX* ctx, int c) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c);
  if (SSL_accept(ssl) == 1) {
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    for (;;) {
      unsigned char len[8];
      size_t have = 0;
      while (have < 8 && SSL_read_ex(ssl, len + have, 8 - have, &got) == 1) have += got;
      if (have < 8) break;
      uint64_t left = 0;
      for (unsigned char b : len) left = (left << 8) | b;
      while (left > 0 && SSL_read_ex(ssl, buf.data(), std::min<uint64_t>(left, buf.size()),
                                     &got) == 1) {
        left -= got;
      }
      size_t written = 0;
      if (left > 0 || SSL_write_ex(ssl, "done", 4, &written) != 1) break;
    }
  }
  SSL_free(ssl);
  ::close(c);
  ERR_clear_error();
}

// Runs until killed. Threads: one per connection, detached, ending with their connection.
int runBareServer(const std::string& dir, int port, void (*serve)(SSL_CTX*, int)) {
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
    std::thread(serve, ctx, c).detach();
  }
}

void bareEcho(SSL_CTX* ctx, int c) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c);
  if (SSL_accept(ssl) == 1) {
    std::vector<char> buf(65536);
    size_t got = 0;
    while (SSL_read_ex(ssl, buf.data(), buf.size(), &got) == 1) {
      size_t written = 0;
      if (SSL_write_ex(ssl, buf.data(), got, &written) != 1) break;
    }
  }
  SSL_free(ssl);
  ::close(c);
  ERR_clear_error();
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
  // Per round: calls per second over 8 and 64 connections, handshakes per second from 1 and 8
  // client threads.
  std::vector<double> rate8, rate64, hs1, hs8;
  Usage many;
  Usage handshakes;
  // The 64-connection rounds run beside a baseline daemon (PERF_BASELINE_DAEMON).
  std::vector<double> rate64_ab;
  Usage many_ab;
  std::vector<double> run_true_us;
  std::vector<double> exec_true_us;
  Usage exec_usage, run_usage, bulk_usage;
  std::vector<double> bulk_secs;
  std::vector<double> first_write_us;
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

// Small calls on every connection of `c`, each from a thread of its own, for `length`: the
// calls made and the seconds they took.
std::pair<long, double> callOnAll(std::vector<Connection>& c, std::chrono::milliseconds length) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> workers;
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
  return {total.load(), std::chrono::duration<double>(Clock::now() - t0).count()};
}

double throughputRound(const Server& s, const ClientOptions& o, int conns,
                       std::chrono::milliseconds length, Usage* u) {
  std::vector<Connection> c = connect(s, o, conns);
  for (auto& conn : c) conn.Call(kCpuPath, "", false);
  const double cpu0 = cpuSeconds(s.process->pid());
  const long sw0 = contextSwitches(s.process->pid());
  const auto [calls, secs] = callOnAll(c, length);
  u->cpu += cpuSeconds(s.process->pid()) - cpu0;
  u->switches += contextSwitches(s.process->pid()) - sw0;
  u->calls += calls;
  return static_cast<double>(calls) / secs;
}

// A client of the handshake rounds: one context per thread, its certificate and key loaded
// once, so that a handshake costs the client only the handshake itself.
class HandshakeClient {
 public:
  explicit HandshakeClient(const std::string& dir) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx_, "X25519");
    if (SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/client.crt").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/client.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "handshake client: cannot load the PKI\n");
      std::exit(1);
    }
  }
  ~HandshakeClient() { SSL_CTX_free(ctx_); }
  HandshakeClient(const HandshakeClient&) = delete;
  HandshakeClient& operator=(const HandshakeClient&) = delete;

  // A new connection: the handshake, one small call read to its reply (which also takes in the
  // session ticket the server sends after the handshake), and the close. False on a failure.
  bool Once(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    SSL* ssl = ok ? SSL_new(ctx_) : nullptr;
    if (ssl != nullptr) {
      SSL_set_fd(ssl, fd);
      static const std::string call = frame(0x03, 1, 1, kCpuPath) + frame(0x05, 1, 2, "") +
                                      frame(0x0d, 1, 3, "");
      static const size_t reply = replyBytes(1).size();
      size_t n = 0;
      ok = SSL_connect(ssl) == 1 && SSL_write_ex(ssl, call.data(), call.size(), &n) == 1;
      char buf[256];
      size_t got = 0;
      while (ok && got < reply) {
        ok = SSL_read_ex(ssl, buf, sizeof buf, &n) == 1;
        got += n;
      }
      SSL_free(ssl);
    }
    ::close(fd);
    ERR_clear_error();
    return ok;
  }

 private:
  SSL_CTX* ctx_;
};

// Handshakes per second from `threads` client threads, each making new connections one after
// the other for `length`; the server's CPU and context switches go to `u`.
double handshakeRound(const Server& s, const std::string& dir, int threads,
                      std::chrono::milliseconds length, Usage* u) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  const double cpu0 = cpuSeconds(s.process->pid());
  const long sw0 = contextSwitches(s.process->pid());
  const auto t0 = Clock::now();
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      HandshakeClient c(dir);
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!c.Once(s.port)) {
          failed = true;
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed.load()) {
    std::fprintf(stderr, "%s: a handshake failed\n", s.name);
    std::exit(1);
  }
  u->cpu += cpuSeconds(s.process->pid()) - cpu0;
  u->switches += contextSwitches(s.process->pid()) - sw0;
  u->calls += total.load();
  return static_cast<double>(total.load()) / secs;
}

// The client side of tests/bench/counters.sh: N small calls over one connection, or N
// handshakes (each with its small call), against the server on `port`; the exit status tells
// whether all of them were answered as expected. Also the --parallel and --idle clients.
int runCounterClient(const std::string& what, const std::string& dir, int port, int n) {
  Server s{"server", port, nullptr};
  if (what == "--calls") {
    std::vector<Connection> c = connect(s, clientOptions(dir), 1);
    for (int i = 0; i < n; ++i) {
      if (!c[0].Call(kCpuPath, "", false)) return 1;
    }
    return 0;
  }
  if (what == "--idle") {
    std::vector<Connection> c = connect(s, clientOptions(dir), n);
    for (auto& conn : c) conn.Call(kCpuPath, "", false);
    std::printf("held\n");
    std::fflush(stdout);
    std::getchar();
    return 0;
  }
  if (what == "--parallel") {
    std::vector<Connection> c = connect(s, clientOptions(dir), n);
    const auto [calls, secs] = callOnAll(c, std::chrono::seconds(5));
    std::printf("%.0f calls/s\n", static_cast<double>(calls) / secs);
    return 0;
  }
  HandshakeClient c(dir);
  for (int i = 0; i < n; ++i) {
    if (!c.Once(port)) return 1;
  }
  return 0;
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

const char* const kExecPath = "/vorrel.Agent/Exec";

// ExecRequest{start: {program: PROGRAM, args: ARGS, stdin: STDIN}}, built by hand.
std::string execStart(const std::string& program, const std::vector<std::string>& args,
                      bool with_stdin) {
  std::string start = "\x0a" + varint(program.size()) + program;
  for (const std::string& a : args) start += "\x12" + varint(a.size()) + a;
  if (with_stdin) start += std::string("\x28\x01", 2);
  return "\x0a" + varint(start.size()) + start;
}

std::string execStdin(std::string_view data) {
  return "\x12" + varint(data.size()) + std::string(data);
}

// One Exec call without input on `c`, read to its CloseSend; false when it did not end so.
bool execCall(Connection& c, const std::string& start) {
  testing::StreamCall call(*c.tls, ++c.stream);
  if (!call.Invoke(kExecPath).ok() || !call.Send(start).ok() || !call.CloseSend().ok()) {
    return false;
  }
  for (;;) {
    Result<testing::WirePacket> p = call.Next();
    if (!p.ok() || p->kind == testing::kErrorPacket) return false;
    if (p->kind == testing::kCloseSendPacket) return true;
  }
}

// Exec of /bin/true and RunCommand of it on one connection, in alternating blocks of 50 calls,
// with the daemon's CPU time and context switches of each block.
void execTrueRound(const Server& s, const ClientOptions& o, int calls, Figures* f) {
  std::vector<Connection> c = connect(s, o, 1);
  const std::string start = execStart("/bin/true", {}, false);
  const std::string request = std::string("\x0a\x09", 2) + "/bin/true";
  for (int i = 0; i < 20; ++i) execCall(c[0], start);
  const pid_t pid = s.process->pid();
  for (int done = 0; done < calls; done += 50) {
    for (int which = 0; which < 2; ++which) {
      Usage& u = which == 0 ? f->exec_usage : f->run_usage;
      std::vector<double>& times = which == 0 ? f->exec_true_us : f->run_true_us;
      const double cpu0 = cpuSeconds(pid);
      const long sw0 = contextSwitches(pid);
      for (int i = 0; i < 50; ++i) {
        const auto t0 = Clock::now();
        const bool ok = which == 0 ? execCall(c[0], start)
                                   : c[0].Call("/vorrel.Vorrel/RunCommand", request, true);
        if (!ok) {
          std::fprintf(stderr, "%s: %s failed\n", s.name, which == 0 ? "Exec" : "RunCommand");
          std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      u.cpu += cpuSeconds(pid) - cpu0;
      u.switches += contextSwitches(pid) - sw0;
      u.calls += 50;
    }
  }
}

// A TLS client on a non-blocking socket that writes and reads at once from one thread, for
// the bulk transfers (the blocking test client cannot read while it writes).
class BulkClient {
 public:
  ~BulkClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connect(int port, const std::string& dir) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx_, "X25519");
    if (SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/client.crt").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/client.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return false;
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0;
  }
  // Writes what `produce` appends (until it returns false) while reading into `consume`, until
  // `consume` returns true. False on a failure.
  bool Pump(const std::function<bool(std::string&)>& produce,
            const std::function<bool(std::string_view)>& consume) {
    std::string out;
    size_t out_at = 0;
    bool producing = true;
    std::vector<char> in(65536);
    for (;;) {
      if (out_at == out.size() && producing) {
        out.clear();
        out_at = 0;
        producing = produce(out);
      }
      bool progress = false;
      if (out_at < out.size()) {
        size_t n = 0;
        if (SSL_write_ex(ssl_, out.data() + out_at, out.size() - out_at, &n) == 1) {
          out_at += n;
          progress = true;
        } else if (!retry(SSL_get_error(ssl_, 0))) {
          return false;
        }
      }
      size_t got = 0;
      if (SSL_read_ex(ssl_, in.data(), in.size(), &got) == 1) {
        progress = true;
        if (consume(std::string_view(in.data(), got))) return true;
      } else if (!retry(SSL_get_error(ssl_, 0))) {
        return false;
      }
      if (progress) continue;
      pollfd p{fd_, static_cast<short>(POLLIN | (out_at < out.size() ? POLLOUT : 0)), 0};
      ::poll(&p, 1, 1000);
    }
  }

 private:
  static bool retry(int err) { return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE; }
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// Reads frames from a byte stream: the data of each Message, and whether a CloseSend came.
class FrameScanner {
 public:
  // Feeds bytes; true once a CloseSend (or an Error) has been read.
  bool Feed(std::string_view data, uint64_t* message_bytes) {
    buf_.append(data);
    for (;;) {
      size_t i = at_;
      if (i >= buf_.size()) break;
      const auto header = static_cast<uint8_t>(buf_[i++]);
      uint64_t v[3];
      bool whole = true;
      for (uint64_t& x : v) {
        x = 0;
        int shift = 0;
        for (;;) {
          if (i >= buf_.size()) {
            whole = false;
            break;
          }
          const auto b = static_cast<uint8_t>(buf_[i++]);
          x |= uint64_t(b & 0x7f) << shift;
          shift += 7;
          if (b < 0x80) break;
        }
        if (!whole) break;
      }
      if (!whole || buf_.size() - i < v[2]) break;
      const int kind = header >> 1;
      if (kind == testing::kMessagePacket) *message_bytes += v[2];
      at_ = i + v[2];
      if (kind == testing::kCloseSendPacket || kind == testing::kErrorPacket) return true;
    }
    if (at_ > (1 << 20)) {
      buf_.erase(0, at_);
      at_ = 0;
    }
    return false;
  }

 private:
  std::string buf_;
  size_t at_ = 0;
};

constexpr uint64_t kBulkBytes = uint64_t(1) << 30;
constexpr size_t kBulkChunk = 32768;

// Seconds to send kBulkBytes of standard input to Exec `cat` (in 32 KiB records) and read it
// all back; or, with `bare`, to send the same framed bytes to the bare echo server and read
// them back.
double bulkRound(int port, const std::string& dir, bool bare, pid_t server, Usage* u) {
  BulkClient c;
  if (!c.Connect(port, dir)) {
    std::fprintf(stderr, "bulk: connect failed\n");
    std::exit(1);
  }
  const std::string chunk(kBulkChunk, 'x');
  const std::string record = execStdin(chunk);
  uint64_t message = 1;
  uint64_t queued = 0;
  uint64_t sent_bytes = 0;
  bool closed = false;
  auto produce = [&](std::string& out) {
    if (message == 1) {
      out += frame(0x03, 1, message++, kExecPath);
      out += frame(0x05, 1, message++, execStart("cat", {}, true));
    }
    while (out.size() < 256 * 1024 && queued < kBulkBytes) {
      out += frame(0x05, 1, message++, record);
      queued += kBulkChunk;
    }
    if (queued >= kBulkBytes && !closed && out.size() < 256 * 1024) {
      out += frame(0x0d, 1, message++, "");
      closed = true;
    }
    sent_bytes += out.size();
    return !closed;
  };
  uint64_t echoed = 0;
  uint64_t message_bytes = 0;
  FrameScanner scanner;
  auto consume = [&](std::string_view data) {
    if (bare) {
      echoed += data.size();
      return closed && echoed >= sent_bytes;
    }
    return scanner.Feed(data, &message_bytes);
  };
  const double cpu0 = cpuSeconds(server);
  const long sw0 = contextSwitches(server);
  const auto t0 = Clock::now();
  if (!c.Pump(produce, consume)) {
    std::fprintf(stderr, "bulk: transfer failed\n");
    std::exit(1);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  u->cpu += cpuSeconds(server) - cpu0;
  u->switches += contextSwitches(server) - sw0;
  u->calls += 1;
  if (!bare && message_bytes < kBulkBytes) {
    std::fprintf(stderr, "bulk: only %llu bytes came back\n",
                 static_cast<unsigned long long>(message_bytes));
    std::exit(1);
  }
  return secs;
}

uint64_t realtimeNs() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Microseconds from a program's write to the peer's read of it: the program writes the clock
// (`date +%s%N`, on the daemon's cores) and waits for a line before the next.
std::vector<double> firstWriteRound(const Server& s, const ClientOptions& o, int n) {
  std::vector<Connection> c = connect(s, o, 1);
  testing::StreamCall call(*c[0].tls, ++c[0].stream);
  const std::string script =
      "i=0; while [ $i -lt " + std::to_string(n) + " ]; do date +%s%N; read x; i=$((i+1)); done";
  std::vector<double> out;
  if (!call.Invoke(kExecPath).ok() ||
      !call.Send(execStart("/bin/sh", {"-c", script}, true)).ok()) {
    std::exit(1);
  }
  std::string line;
  while (static_cast<int>(out.size()) < n) {
    Result<testing::WirePacket> p = call.Next();
    const uint64_t now = realtimeNs();
    if (!p.ok() || p->kind != testing::kMessagePacket) std::exit(1);
    // ExecEvent{output: {data: ...}}: 0A len 12 len data.
    const std::string& d = p->data;
    const size_t at = d.find('\x12', 1);
    line += d.substr(at + 2);
    if (line.empty() || line.back() != '\n') continue;
    const uint64_t written = std::stoull(line);
    line.clear();
    out.push_back(static_cast<double>(now - written) / 1000.0);
    if (!call.Send(execStdin("\n")).ok()) std::exit(1);
  }
  (void)call.CloseSend();
  for (;;) {
    Result<testing::WirePacket> p = call.Next();
    if (!p.ok() || p->kind == testing::kCloseSendPacket) break;
  }
  return out;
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
    // Long enough for the daemon's idle connections to have given their buffers back (100 ms
    // after their call) and for the trim that follows (within a second); the bare server keeps
    // what it holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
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

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// The daemon's figure over the bare server's, round by round: "0.91x (0.88x-0.95x)", the mean
// of the ratios and their range.
std::string ratios(const std::vector<double>& bare, const std::vector<double>& daemon) {
  std::vector<double> r;
  for (size_t i = 0; i < bare.size() && i < daemon.size(); ++i) {
    if (bare[i] != 0) r.push_back(daemon[i] / bare[i]);
  }
  if (r.empty()) return "-";
  char out[64];
  std::snprintf(out, sizeof out, "%.2fx (%.2fx-%.2fx)", mean(r),
                *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
  return out;
}

void printResources(const Resources& rb, const Resources& rd) {
  row("threads per idle connection", rb.threads_per_idle, rd.threads_per_idle, "", "daemon <= 1");
  row("threads per handshaking connection", rb.threads_per_handshaking,
      rd.threads_per_handshaking, "", "daemon <= 1");
  row("RSS per idle connection (KiB)", rb.rss_per_idle_kib, rd.rss_per_idle_kib, "KiB",
      "daemon <= 48 KiB");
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
}

// The Exec figures: against RunCommand, and against the bare echo server for the bulk.
// The bulk rows of `exec_figures` beside those of `first` (the bare echo or the baseline
// daemon): MiB/s (as `rate_row`, with `target`), and the server's own CPU per GiB, without
// that of `cat`, and context switches per 32 KiB.
void bulkRows(const char* rate_row, const char* target, const Figures& first,
              const Figures& exec_figures) {
  const double gib = static_cast<double>(kBulkBytes) / (1 << 30);
  row(rate_row, gib * 1024 / percentile(first.bulk_secs, 0.5),
      gib * 1024 / percentile(exec_figures.bulk_secs, 0.5), "MiB/s", target);
  const auto perGib = [](const Usage& u) { return u.cpu / static_cast<double>(u.calls); };
  const auto perChunk = [](const Usage& u) {
    return static_cast<double>(u.switches) /
           static_cast<double>(u.calls * (kBulkBytes / kBulkChunk));
  };
  row("  server CPU per GiB (s)", perGib(first.bulk_usage), perGib(exec_figures.bulk_usage), "s",
      "");
  row("  server context switches per 32 KiB", perChunk(first.bulk_usage),
      perChunk(exec_figures.bulk_usage), "", "");
}

void printExec(const Figures& fb, const Figures& exec_figures) {
  std::printf("\nExec, the RunCommand or bare figure in the first column:\n");
  row("Exec /bin/true vs RunCommand, median (us)", percentile(exec_figures.run_true_us, 0.5),
      percentile(exec_figures.exec_true_us, 0.5), "us", "<= 1.10x");
  row("  daemon CPU per call (us)",
      exec_figures.run_usage.cpu * 1e6 / static_cast<double>(exec_figures.run_usage.calls),
      exec_figures.exec_usage.cpu * 1e6 / static_cast<double>(exec_figures.exec_usage.calls), "us",
      "");
  row("  daemon context switches per call",
      static_cast<double>(exec_figures.run_usage.switches) /
          static_cast<double>(exec_figures.run_usage.calls),
      static_cast<double>(exec_figures.exec_usage.switches) /
          static_cast<double>(exec_figures.exec_usage.calls),
      "", "");
  bulkRows("1 GiB stdin back: Exec cat vs bare echo (MiB/s)", ">= 0.7x", fb, exec_figures);
  std::printf("  program write to peer read: median %.1f us, p99 %.1f us (target: median < 1000)\n",
              percentile(exec_figures.first_write_us, 0.5),
              percentile(exec_figures.first_write_us, 0.99));
}

// The bulk figures of this daemon beside those of the baseline daemon (PERF_BASELINE_DAEMON),
// which ran in the same rounds.
void printBulkAgainstBaseline(const Figures& fo, const Figures& exec_figures) {
  std::printf("\nExec cat bulk, the baseline daemon in the first column:\n");
  bulkRows("1 GiB stdin back (MiB/s)", "", fo, exec_figures);
}

// ---- PutFile beside a bulk transfer

// A put's bytes as a peer sends them on a fresh connection: Invoke (1, 1), the start record,
// the content in records of 32 KiB, CloseSend.
std::string putCall(const std::string& path, const std::string& content) {
  const std::string digest = *tls::Sha256Of(content);
  std::string start = testing::LengthDelimited(0x0A, path) + "\x10" + varint(0644) + "\x28" +
                      varint(content.size()) + testing::LengthDelimited(0x32, digest);
  uint64_t message = 1;
  std::string out = frame(0x03, 1, message++, "/vorrel.Agent/PutFile");
  out += frame(0x05, 1, message++, testing::LengthDelimited(0x0A, start));
  for (size_t at = 0; at < content.size(); at += 32768) {
    out += frame(0x05, 1, message++, testing::LengthDelimited(0x12, content.substr(at, 32768)));
  }
  out += frame(0x0d, 1, message, "");
  return out;
}

bool writeInPieces(TlsClient& c, std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
    if (!c.Write(bytes.substr(at, 1 << 20)).ok()) return false;
  }
  return true;
}

struct Transfer {
  double seconds = 0;
  Usage usage;
};

// One put (or the bare server's transfer of the same bytes) on a fresh connection, timed from
// the first byte written to the answer read.
void transferRound(const Server& s, const ClientOptions& o, const std::string& call, bool bare,
                   Transfer* t) {
  std::vector<Connection> c = connect(s, o, 1);
  TlsClient& tls = *c[0].tls;
  const double cpu0 = cpuSeconds(s.process->pid());
  const long sw0 = contextSwitches(s.process->pid());
  const auto t0 = Clock::now();
  bool ok = false;
  if (bare) {
    std::string len(8, '\0');
    for (int k = 0; k < 8; ++k) len[k] = static_cast<char>(uint64_t(call.size()) >> (56 - 8 * k));
    ok = tls.Write(len).ok() && writeInPieces(tls, call);
    Result<std::string> done = tls.ReadExactly(4);
    ok = ok && done.ok() && *done == "done";
  } else {
    ok = writeInPieces(tls, call);
    Result<testing::WirePacket> reply = testing::ReadPacket(tls);
    Result<testing::WirePacket> close = testing::ReadPacket(tls);
    ok = ok && reply.ok() && reply->kind == testing::kMessagePacket &&
         reply->data == "\x08\x01" && close.ok() && close->kind == testing::kCloseSendPacket;
    if (!ok && reply.ok()) std::fprintf(stderr, "daemon answered: %s\n", reply->data.c_str());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) {
    std::fprintf(stderr, "%s: transfer failed\n", s.name);
    std::exit(1);
  }
  t->seconds += secs;
  t->usage.cpu += cpuSeconds(s.process->pid()) - cpu0;
  t->usage.switches += contextSwitches(s.process->pid()) - sw0;
  t->usage.calls += 1;
}

int runFiles(const Server& bare, const Server& daemon, const Server& other, const ClientOptions& o,
             int rounds,
             size_t size, std::string disk_dir, const std::string& server_cores,
             const std::string& client_cores) {
  testing::TempDir disk_tmp;
  if (disk_dir.empty()) disk_dir = disk_tmp.path();
  char shm_tmpl[] = "/dev/shm/perf_bench.XXXXXX";
  if (::mkdtemp(shm_tmpl) == nullptr) {
    std::perror("mkdtemp /dev/shm");
    return 1;
  }
  const std::string shm_dir = shm_tmpl;
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  Transfer tb, tshm, tdisk, tother;
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
    // New content every time, so that no put finds its destination unchanged.
    content[0] = static_cast<char>(r);
    const std::string to_shm = putCall(shm_dir + "/file", content);
    const std::string to_disk = putCall(disk_dir + "/file", content);
    const int kinds = other.process ? 4 : 3;
    const int order = r % kinds;
    // Each put makes a new file: an existing one of the same size, mode and owner would first be
    // read and hashed to find out whether it is already the same.
    std::filesystem::remove(shm_dir + "/file");
    std::filesystem::remove(disk_dir + "/file");
    for (int k = 0; k < kinds; ++k) {
      switch ((order + k) % kinds) {
        case 0: transferRound(bare, o, to_shm, true, &tb); break;
        case 1:
          std::filesystem::remove(shm_dir + "/file");
          transferRound(daemon, o, to_shm, false, &tshm);
          break;
        case 2: transferRound(daemon, o, to_disk, false, &tdisk); break;
        default:
          // The baseline daemon's put to tmpfs makes a new file as well.
          std::filesystem::remove(shm_dir + "/file");
          transferRound(other, o, to_shm, false, &tother);
          break;
      }
    }
  }
  std::filesystem::remove_all(shm_dir);
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("servers on cores %s, clients on %s, %d alternating rounds, %.0f MiB per put\n\n",
              server_cores.c_str(), client_cores.c_str(), rounds, mib);
  std::printf("| %-46s | %12s | %12s | %7s | %-22s |\n", "", "bare TLS", "daemon", "ratio",
              "target");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(14, '-').c_str(),
              std::string(14, '-').c_str(), std::string(9, '-').c_str(),
              std::string(24, '-').c_str());
  auto rate = [&](const Transfer& t) { return mib * t.usage.calls / t.seconds; };
  auto cpu = [&](const Transfer& t) { return t.usage.cpu * 1e3 / t.usage.calls; };
  auto sw = [&](const Transfer& t) { return static_cast<double>(t.usage.switches) / t.usage.calls; };
  row("put to tmpfs, MiB/s", rate(tb), rate(tshm), "MiB/s", ">= 0.7x");
  row("put to disk (final syncs), MiB/s", rate(tb), rate(tdisk), "MiB/s", "");
  row("server CPU per put, tmpfs (ms)", cpu(tb), cpu(tshm), "ms", "");
  row("server CPU per put, disk (ms)", cpu(tb), cpu(tdisk), "ms", "");
  row("context switches per put, tmpfs", sw(tb), sw(tshm), "", "");
  row("context switches per put, disk", sw(tb), sw(tdisk), "", "");
  if (other.process) {
    std::printf("  (the first column below is the baseline daemon of PERF_BASELINE_DAEMON)\n");
    row("vs baseline daemon: put to tmpfs, MiB/s", rate(tother), rate(tshm), "MiB/s", "");
    row("vs baseline daemon: CPU per put, tmpfs (ms)", cpu(tother), cpu(tshm), "ms", "");
    row("vs baseline daemon: switches per put, tmpfs", sw(tother), sw(tshm), "", "");
  }
  return 0;
}

// ---- the policy and the audit file beside neither

// A policy of 100 rules: 99 for other callers, then the one that allows every caller the
// small call.
std::string hundredRulePolicy() {
  std::string out;
  for (int i = 0; i < 99; ++i) {
    out += "[[allow]]\nidentities = [\"cn:ops-" + std::to_string(i) +
           "\"]\nmethods = [\"RunCommand\", \"ServiceStatus\"]\nprograms = [\"/usr/bin/df\"]\n";
  }
  out += "[[allow]]\nidentities = [\"*\"]\nmethods = [\"CPUusage\", \"Info\"]\n";
  return out;
}

int runGuarded(const Server& plain, const Server& guarded, const ClientOptions& o, int rounds,
               const std::string& server_cores, const std::string& client_cores) {
  Figures fp, fg;
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
    const Server* order[2] = {&plain, &guarded};
    if (r % 2 == 1) std::swap(order[0], order[1]);
    for (const Server* s : order) {
      Figures* f = s == &plain ? &fp : &fg;
      latencyRound(*s, o, 5000, f);
      f->rate8.push_back(throughputRound(*s, o, 8, std::chrono::milliseconds(2000), &f->many));
    }
  }
  std::printf("servers on cores %s, clients on %s, %d alternating rounds; small call CPUusage\n\n",
              server_cores.c_str(), client_cores.c_str(), rounds);
  std::printf("| %-46s | %12s | %12s | %7s | %-22s |\n", "", "neither", "policy+audit",
              "ratio", "target");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(14, '-').c_str(),
              std::string(14, '-').c_str(), std::string(9, '-').c_str(),
              std::string(24, '-').c_str());
  row("1 connection, small call, median (us)", percentile(fp.latency_us, 0.5),
      percentile(fg.latency_us, 0.5), "us", "<= 1.05x");
  row("1 connection, small call, p99 (us)", percentile(fp.latency_us, 0.99),
      percentile(fg.latency_us, 0.99), "us", "");
  row("8 connections, calls/s", mean(fp.rate8), mean(fg.rate8), "/s", ">= 0.95x");
  row("server CPU per call, 1 connection (us)", fp.one.cpu * 1e6 / fp.one.calls,
      fg.one.cpu * 1e6 / fg.one.calls, "us", "<= 1.05x");
  row("server CPU per call, 8 connections (us)", fp.many.cpu * 1e6 / fp.many.calls,
      fg.many.cpu * 1e6 / fg.many.calls, "us", "<= 1.05x");
  row("context switches per call, 1 connection",
      static_cast<double>(fp.one.switches) / fp.one.calls,
      static_cast<double>(fg.one.switches) / fg.one.calls, "", "");
  row("context switches per call, 8 connections",
      static_cast<double>(fp.many.switches) / fp.many.calls,
      static_cast<double>(fg.many.switches) / fg.many.calls, "", "");
  return 0;
}

int run(int argc, char** argv) {
  std::string server_cores = "0-2";
  std::string client_cores = "3-5";
  int rounds = 4;
  bool hold = false;
  bool attack = false;
  bool exec_only = false;
  bool files = false;
  bool guarded_mode = false;
  bool quick = false;
  int size_mib = 64;
  std::string disk_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--hold") hold = true;
    if (a == "--files") files = true;
    if (a == "--guarded") guarded_mode = true;
    if (a == "--attack") attack = true;
    if (a == "--exec-only") exec_only = true;
    if (a == "--quick") quick = true;
    if (a == "--layout" && has_value) {
      const std::string l = argv[++i];
      if (l == "1") {
        server_cores = "0-2";
        client_cores = "3-5";
      } else if (l == "2") {
        server_cores = "9-11";
        client_cores = "12-14";
      } else {
        std::fprintf(stderr, "--layout is 1 (servers 0-2, clients 3-5) or 2 (9-11, 12-14)\n");
        return 2;
      }
    }
    if (a == "--server-cores" && has_value) server_cores = argv[++i];
    if (a == "--client-cores" && has_value) client_cores = argv[++i];
    if (a == "--rounds" && has_value) rounds = std::stoi(argv[++i]);
    if (a == "--size-mib" && has_value) size_mib = std::stoi(argv[++i]);
    if (a == "--disk-dir" && has_value) disk_dir = argv[++i];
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
    testing::RunOptions ro({"taskset", "-c", server_cores, "/proc/self/exe",
                            files ? "--bare-sink" : "--bare-server", pki.path(),
                            std::to_string(bare.port)});
    ro.argv[3] = std::filesystem::read_symlink("/proc/self/exe").string();
    auto p = testing::Process::Start(ro);
    if (!p.ok() || !(*p)->WaitForOutput(testing::Process::Stream::kOut, "ready", Duration(10000))) {
      std::fprintf(stderr, "bare server did not start\n");
      return 1;
    }
    bare.process = std::move(*p);
  }
  Server echo{"bare echo", 0, nullptr};
  echo.port = testing::FreeLoopbackPort();
  {
    testing::RunOptions ro({"taskset", "-c", server_cores, "/proc/self/exe", "--bare-echo",
                            pki.path(), std::to_string(echo.port)});
    ro.argv[3] = std::filesystem::read_symlink("/proc/self/exe").string();
    auto p = testing::Process::Start(ro);
    if (!p.ok() || !(*p)->WaitForOutput(testing::Process::Stream::kOut, "ready", Duration(10000))) {
      std::fprintf(stderr, "bare echo server did not start\n");
      return 1;
    }
    echo.process = std::move(*p);
  }
  // The daemon with the configuration file `config` (which need not exist).
  auto startDaemon = [&](Server& daemon, const std::string& config) {
    daemon.port = testing::FreeLoopbackPort();
    testing::RunOptions ro({"taskset", "-c", server_cores, testing::VorrelBinary(), "--ca",
                            pki.path() + "/ca.crt", "--cert", pki.path() + "/vorrel.crt",
                            "--key", pki.path() + "/vorrel.key", "--address", "127.0.0.1",
                            "--port", std::to_string(daemon.port), "--loglevel", "info",
                            "--config", config});
    ro.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    if (const char* extra = std::getenv("PERF_DAEMON_ENV")) ro.env->push_back(extra);
    ro.cwd = pki.path();
    auto p = testing::Process::Start(ro);
    if (!p.ok() ||
        !(*p)->WaitForOutput(testing::Process::Stream::kOut, "Starting vorrel", Duration(10000))) {
      std::fprintf(stderr, "%s did not start\n", daemon.name);
      return false;
    }
    daemon.process = std::move(*p);
    return true;
  };
  Server daemon{"daemon", 0, nullptr};
  if (!startDaemon(daemon, pki.path() + "/none.toml")) return 1;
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
  if (guarded_mode) {
    pki.WriteFile("policy.toml", hundredRulePolicy());
    const std::string config =
        pki.WriteFile("guarded.toml", "[access]\npolicy = \"" + pki.Path("policy.toml") +
                                          "\"\n[audit]\npath = \"" + pki.Path("audit.log") +
                                          "\"\n");
    Server guarded{"guarded daemon", 0, nullptr};
    if (!startDaemon(guarded, config)) return 1;
    return runGuarded(daemon, guarded, o, rounds, server_cores, client_cores);
  }
  if (files) return runFiles(bare, daemon, other, o, rounds, size_t(size_mib) << 20, disk_dir,
                             server_cores, client_cores);

  Figures fb, fd, fo, exec_figures;
  std::vector<double> spawns;
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
    Server* order[2] = {&bare, &daemon};
    if (r % 2 == 1) std::swap(order[0], order[1]);
    for (Server* s : order) {
      Figures* f = s == &bare ? &fb : &fd;
      if (exec_only) {
        if (s == &daemon) {
          execTrueRound(*s, o, 300, &exec_figures);
          std::vector<double> fw = firstWriteRound(*s, o, 200);
          exec_figures.first_write_us.insert(exec_figures.first_write_us.end(), fw.begin(),
                                             fw.end());
          exec_figures.bulk_secs.push_back(
              bulkRound(s->port, pki.path(), false, s->process->pid(), &exec_figures.bulk_usage));
        } else {
          fb.bulk_secs.push_back(
              bulkRound(echo.port, pki.path(), true, echo.process->pid(), &fb.bulk_usage));
        }
        continue;
      }
      latencyRound(*s, o, 3000, f);
      f->rate8.push_back(throughputRound(*s, o, 8, std::chrono::milliseconds(1500), &f->many));
      f->rate64.push_back(throughputRound(*s, o, 64, std::chrono::milliseconds(1500), &f->many));
      f->hs1.push_back(
          handshakeRound(*s, pki.path(), 1, std::chrono::milliseconds(1500), &f->handshakes));
      f->hs8.push_back(
          handshakeRound(*s, pki.path(), 8, std::chrono::milliseconds(1500), &f->handshakes));
      if (quick) continue;
      if (s == &daemon) runTrueRound(*s, o, 300, f);
      if (s == &daemon) {
        execTrueRound(*s, o, 300, &exec_figures);
        std::vector<double> fw = firstWriteRound(*s, o, 200);
        exec_figures.first_write_us.insert(exec_figures.first_write_us.end(), fw.begin(), fw.end());
        exec_figures.bulk_secs.push_back(
              bulkRound(s->port, pki.path(), false, s->process->pid(), &exec_figures.bulk_usage));
      } else {
        fb.bulk_secs.push_back(
              bulkRound(echo.port, pki.path(), true, echo.process->pid(), &fb.bulk_usage));
      }
    }
    if (other.process && exec_only) {
      fo.bulk_secs.push_back(
          bulkRound(other.port, pki.path(), false, other.process->pid(), &fo.bulk_usage));
    } else if (other.process) {
      latencyRound(other, o, 3000, &fo);
      // This daemon again right beside the baseline, for the per-call CPU of the two builds;
      // which goes first alternates.
      for (int k = 0; k < 2; ++k) {
        if ((k + r) % 2 == 0) {
          fd.rate64_ab.push_back(
              throughputRound(daemon, o, 64, std::chrono::milliseconds(1500), &fd.many_ab));
        } else {
          fo.rate64.push_back(
              throughputRound(other, o, 64, std::chrono::milliseconds(1500), &fo.many));
        }
      }
      if (!quick) runTrueRound(other, o, 300, &fo);
    }
    if (quick) continue;
    std::vector<double> sp = bareSpawns(server_cores, 300);
    spawns.insert(spawns.end(), sp.begin(), sp.end());
  }
  if (exec_only) {
    printExec(fb, exec_figures);
    if (other.process) printBulkAgainstBaseline(fo, exec_figures);
    return 0;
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
      percentile(fd.latency_us, 0.5), "us", "<= 1.1x");
  row("1 connection, small call, p99 (us)", percentile(fb.latency_us, 0.99),
      percentile(fd.latency_us, 0.99), "us", "<= 1.25x");
  row("8 connections, calls/s", mean(fb.rate8), mean(fd.rate8), "/s", ">= 0.9x");
  row("64 connections, calls/s", mean(fb.rate64), mean(fd.rate64), "/s", ">= 0.9x");
  row("handshakes/s, 1 client thread", mean(fb.hs1), mean(fd.hs1), "/s", ">= 0.95x");
  row("handshakes/s, 8 client threads", mean(fb.hs8), mean(fd.hs8), "/s", ">= 0.95x");
  row("server CPU per call, 1 connection (us)", fb.one.cpu * 1e6 / fb.one.calls,
      fd.one.cpu * 1e6 / fd.one.calls, "us", "<= 1.2x");
  row("server CPU per call, 8+64 connections (us)", fb.many.cpu * 1e6 / fb.many.calls,
      fd.many.cpu * 1e6 / fd.many.calls, "us", "<= 1.2x");
  row("context switches per call, 1 connection",
      static_cast<double>(fb.one.switches) / fb.one.calls,
      static_cast<double>(fd.one.switches) / fd.one.calls, "", "daemon <= 2");
  row("context switches per call, 8+64 connections",
      static_cast<double>(fb.many.switches) / fb.many.calls,
      static_cast<double>(fd.many.switches) / fd.many.calls, "", "daemon <= 2");
  row("server CPU per handshake (us)", fb.handshakes.cpu * 1e6 / fb.handshakes.calls,
      fd.handshakes.cpu * 1e6 / fd.handshakes.calls, "us", "");
  // No context switches per handshake: /proc counts them per thread, and a connection's thread
  // takes its counts with it when it ends (perf stat -p counts them).
  std::printf("  per-round ratios: 8 connections %s; 64 connections %s; handshakes, 1 thread %s; "
              "8 threads %s\n",
              ratios(fb.rate8, fd.rate8).c_str(), ratios(fb.rate64, fd.rate64).c_str(),
              ratios(fb.hs1, fd.hs1).c_str(), ratios(fb.hs8, fd.hs8).c_str());
  if (quick) {
    if (other.process) {
      row("vs baseline daemon: small call, median (us)", percentile(fo.latency_us, 0.5),
          percentile(fd.latency_us, 0.5), "us", "");
      row("vs baseline daemon: 64 connections, calls/s", mean(fo.rate64), mean(fd.rate64_ab),
          "/s", "");
      row("vs baseline daemon: CPU per call, 64 conns (us)", fo.many.cpu * 1e6 / fo.many.calls,
          fd.many_ab.cpu * 1e6 / fd.many_ab.calls, "us", "");
      std::printf("  per-round ratios against the baseline daemon, 64 connections: %s\n",
                  ratios(fo.rate64, fd.rate64_ab).c_str());
    }
    printResources(rb, rd);
    return 0;
  }
  const double bare_rtt = percentile(fb.latency_us, 0.5);
  const double spawn = percentile(spawns, 0.5);
  row("RunCommand /bin/true median vs rtt+spawn (us)", bare_rtt + spawn,
      percentile(fd.run_true_us, 0.5), "us", "<= 1.10x");
  std::printf("  (bare round trip %.1f us + bare posix_spawn %.1f us)\n", bare_rtt, spawn);
  if (other.process) {
    std::printf("  (the first column below is the baseline daemon of PERF_BASELINE_DAEMON)\n");
    row("vs baseline daemon: small call, median (us)", percentile(fo.latency_us, 0.5),
        percentile(fd.latency_us, 0.5), "us", "");
    row("vs baseline daemon: 64 connections, calls/s", mean(fo.rate64), mean(fd.rate64_ab), "/s",
        "");
    row("vs baseline daemon: CPU per call, 64 conns (us)", fo.many.cpu * 1e6 / fo.many.calls,
        fd.many_ab.cpu * 1e6 / fd.many_ab.calls, "us", "");
    std::printf("  per-round ratios against the baseline daemon, 64 connections: %s\n",
                ratios(fo.rate64, fd.rate64_ab).c_str());
    row("vs baseline daemon: RunCommand median (us)", percentile(fo.run_true_us, 0.5),
        percentile(fd.run_true_us, 0.5), "us", "");
  }
  printExec(fb, exec_figures);
  std::printf("\n");
  printResources(rb, rd);
  return 0;
}

}  // namespace
}  // namespace vorrel::bench

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::string(argv[1]) == "--bare-server") {
    return vorrel::bench::runBareServer(argv[2], std::stoi(argv[3]),
                                        vorrel::bench::bareConnection);
  }
  if (argc == 4 && std::string(argv[1]) == "--bare-sink") {
    return vorrel::bench::runBareServer(argv[2], std::stoi(argv[3]),
                                        vorrel::bench::bareSinkConnection);
  }
  if (argc == 4 && std::string(argv[1]) == "--bare-echo") {
    return vorrel::bench::runBareServer(argv[2], std::stoi(argv[3]), vorrel::bench::bareEcho);
  }
  if (argc == 5 && (std::string(argv[1]) == "--calls" || std::string(argv[1]) == "--handshakes" ||
                    std::string(argv[1]) == "--parallel" || std::string(argv[1]) == "--idle")) {
    return vorrel::bench::runCounterClient(argv[1], argv[2], std::stoi(argv[3]),
                                           std::stoi(argv[4]));
  }
  return vorrel::bench::run(argc, argv);
}
