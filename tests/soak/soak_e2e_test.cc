// Soak and fault test of the built daemon on loopback: many well-behaved connections make
// calls for a while, and beside them other peers misbehave in every way the transport must
// survive: they drop the connection mid-call, abort their call with Close or Error, send
// garbage before and after the handshake, stall inside a frame and inside the handshake, send
// a packet over 4 MiB and pipeline several calls. Afterwards no well-behaved call has lost its
// reply, a fresh call is answered, the daemon's threads and open descriptors are back at their
// idle figures and its resident size is under a bound.
//
// Bounded in count and time: every peer has a deadline and every read a timeout. The sanitizer
// builds run fewer connections for a shorter time.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "base/fd.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr int kBuild = 2;  // ThreadSanitizer: memory and time per thread are many times larger
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kBuild = 1;
#else
constexpr int kBuild = 0;
#endif
constexpr bool kSanitized = kBuild != 0;

// Well-behaved connections, and the threads that drive them (each its share in turn).
constexpr int kGoodConnections = kBuild == 0 ? 500 : kBuild == 1 ? 200 : 100;
constexpr int kGoodThreads = kBuild == 0 ? 100 : kBuild == 1 ? 40 : 25;
constexpr auto kSoakTime = kSanitized ? 20s : 60s;
// Peers that stall (inside a frame, inside the handshake, silent) and hold their connection
// until the end.
constexpr int kStalledPerKind = kSanitized ? 10 : 20;
// The daemon's resident size after the soak, once its connections are gone: the run time, the
// TLS context and what the allocator keeps of the peak. Measured on one machine: 35 MB for the
// plain build (peak 51 MB; 100 MB with a serving core of three threads per connection), 0.6 to
// 1.0 GB under AddressSanitizer (its shadow memory and quarantine), 0.4 to 0.5 GB under
// ThreadSanitizer.
constexpr long kRssBoundKb = (kBuild == 0 ? 256 : 1536) * 1024L;
// Bound on every read and write of a peer.
constexpr Duration kIoTimeout = Duration(30000);

constexpr std::string_view kRunCommand = "/vorrel.Vorrel/RunCommand";
constexpr std::string_view kCpuUsage = "/vorrel.Vorrel/CPUusage";

std::string commandRequest(const std::string& name, const std::vector<std::string>& args) {
  std::string out = LengthDelimited(0x0A, name);
  for (const std::string& a : args) out += LengthDelimited(0x12, a);
  return out;
}

// The CommandResponse of a program that printed `output`: state UNKNOWN (0) is not written,
// the message is field 2.
std::string commandResponse(const std::string& output) { return LengthDelimited(0x12, output); }

long statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int openDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// A plain TCP connection to the daemon, for the peers that never finish (or never start) the
// handshake. Sends never raise SIGPIPE; reads wait at most kIoTimeout.
UniqueFd rawConnect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  timeval tv{static_cast<time_t>(kIoTimeout.count() / 1000), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

bool rawSend(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the daemon ends the connection; false when it is still open after the timeout.
bool rawReadsToTheEnd(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET || errno == EPIPE;
  }
}

// Makes closing the client's socket reset the connection instead of ending it in order.
void resetOnClose(tls::testing::TlsClient& client) {
  linger l{1, 0};
  ::setsockopt(SSL_get_fd(client.ssl()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Reads the answer to the call on `stream`, skipping packets of older streams (whose calls
// this peer abandoned): Message (stream, 1) then CloseSend (stream, 2), or Error (stream, 1).
Result<CallReply> readAnswer(tls::testing::TlsClient& client, uint64_t stream) {
  for (;;) {
    Result<WirePacket> p = ReadPacket(client);
    if (!p.ok()) return std::move(p).error();
    if (p->stream < stream) continue;
    if (p->stream != stream) return Error("packet of stream " + std::to_string(p->stream));
    CallReply r;
    if (p->kind == kErrorPacket && p->message == 1 && p->data.size() >= 8) {
      for (int k = 0; k < 8; ++k) r.code = (r.code << 8) | static_cast<uint8_t>(p->data[k]);
      r.error = p->data.substr(8);
      return r;
    }
    if (p->kind != kMessagePacket || p->message != 1) {
      return Error("packet kind " + std::to_string(p->kind) + " first");
    }
    r.ok = true;
    r.record = std::move(p->data);
    Result<WirePacket> close = ReadPacket(client);
    if (!close.ok()) return std::move(close).error();
    if (close->kind != kCloseSendPacket || close->stream != stream || close->message != 2) {
      return Error("no CloseSend after the reply");
    }
    return r;
  }
}

std::string callBytes(uint64_t stream, std::string_view path, std::string_view request) {
  return EncodeFrame(kInvokePacket, stream, 1, path) +
         EncodeFrame(kMessagePacket, stream, 2, request) +
         EncodeFrame(kCloseSendPacket, stream, 3, "");
}

// What the run saw; failures of well-behaved calls keep their first few texts.
struct Tally {
  std::atomic<long> good_calls{0};
  std::atomic<long> lost_calls{0};
  std::atomic<long> faults{0};
  std::atomic<long> fault_surprises{0};
  std::mutex mu;
  std::vector<std::string> notes;  // guarded by mu

  void note(std::string text) {
    std::lock_guard<std::mutex> lock(mu);
    if (notes.size() < 20) notes.push_back(std::move(text));
  }
};

// A well-behaved call on `stream` of `client`, alternating between a handler that runs a
// program and one that answers at once; checks the answer byte for byte.
bool goodCall(tls::testing::TlsClient& client, uint64_t stream, int worker, Tally& tally) {
  const bool command = stream % 2 == 1;
  const std::string token = "w" + std::to_string(worker) + "s" + std::to_string(stream);
  Result<CallReply> r =
      command ? CallUnary(client, stream, kRunCommand, commandRequest("echo", {token}))
              : CallUnary(client, stream, kCpuUsage, "");
  if (!r.ok()) {
    tally.note("call " + token + ": " + r.error().text());
    return false;
  }
  const bool right = command ? (r->ok && r->record == commandResponse(token))
                             : (!r->ok && r->code == 12 && r->error == "Unimplemented");
  if (!right) tally.note("call " + token + ": wrong answer " + r->error + r->record);
  return right;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon inherits the raised limit: both sides hold every connection at once.
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_GE(lim.rlim_cur, rlim_t{kGoodConnections + 4 * kStalledPerKind + 200})
        << "the descriptor limit is too low for the soak";

    DaemonOptions options;
    options.env = EnvironWithout({});
    options.cwd = dir_.path();
    options.loglevel = "info";
    Result<Daemon> d = StartInsecureDaemon(options);
    ASSERT_TRUE(d.ok()) << d.error().text();
    daemon_ = std::move(*d);
    pid_ = daemon_.process->pid();
  }

  // The figure once it has stayed the same across a few checks (the start-up may still be
  // settling when the first is taken).
  static int settled(const std::function<int()>& read) {
    int last = read();
    int same = 0;
    WaitFor(
        [&] {
          int now = read();
          same = now == last ? same + 1 : 0;
          last = now;
          return same >= 5;
        },
        Duration(5000));
    return last;
  }

  TempDir dir_;
  Daemon daemon_;
  pid_t pid_ = -1;
};

TEST_F(Soak, ManyCallsBesideMisbehavingPeers) {
  const int idle_threads = settled([&] { return ThreadCount(pid_); });
  const int idle_fds = settled([&] { return openDescriptors(pid_); });
  ASSERT_GT(idle_threads, 0);
  ASSERT_GT(idle_fds, 0);
  const int port = daemon_.port;
  Tally tally;
  const auto deadline = steady_clock::now() + kSoakTime;

  // Peers that stall and hold their connection to the end.
  std::vector<std::unique_ptr<tls::testing::TlsClient>> stalled_frames;
  std::vector<UniqueFd> stalled_raw;
  for (int i = 0; i < kStalledPerKind; ++i) {
    auto c = ConnectToDaemon(port, kIoTimeout);
    ASSERT_TRUE(c.ok()) << c.error().text();
    // A whole Invoke, then a Message frame that announces 1000 bytes and brings 10.
    std::string bytes = EncodeFrame(kInvokePacket, 1, 1, kRunCommand);
    std::string frame = EncodeFrame(kMessagePacket, 1, 2, std::string(1000, 'x'));
    bytes += frame.substr(0, frame.size() - 990);
    ASSERT_TRUE((*c)->Write(bytes).ok());
    stalled_frames.push_back(std::move(*c));

    UniqueFd hello = rawConnect(port);  // inside the handshake: half a ClientHello record
    ASSERT_TRUE(hello.valid());
    ASSERT_TRUE(rawSend(hello.get(), std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    stalled_raw.push_back(std::move(hello));
    UniqueFd silent = rawConnect(port);  // connected, never a byte
    ASSERT_TRUE(silent.valid());
    stalled_raw.push_back(std::move(silent));
  }

  // Well-behaved connections: each thread opens its share, then calls on them in turn.
  std::vector<std::thread> threads;
  for (int w = 0; w < kGoodThreads; ++w) {
    threads.emplace_back([&, w] {
      struct Conn {
        std::unique_ptr<tls::testing::TlsClient> client;
        uint64_t next_stream = 1;
      };
      std::vector<Conn> conns;
      for (int i = w; i < kGoodConnections; i += kGoodThreads) {
        auto c = ConnectToDaemon(port, kIoTimeout);
        if (!c.ok()) {
          tally.lost_calls++;
          tally.note("connect: " + c.error().text());
          continue;
        }
        conns.push_back({std::move(*c)});
      }
      while (steady_clock::now() < deadline && !conns.empty()) {
        for (Conn& c : conns) {
          if (goodCall(*c.client, c.next_stream++, w, tally)) {
            tally.good_calls++;
          } else {
            tally.lost_calls++;
          }
        }
      }
    });
  }

  // One thread per kind of misbehaviour, each in a loop until the deadline.
  auto faultLoop = [&](const char* what, int max_rounds, std::function<bool()> round) {
    threads.emplace_back([&, what, max_rounds, round] {
      for (int i = 0; i < max_rounds && steady_clock::now() < deadline; ++i) {
        tally.faults++;
        if (!round()) {
          tally.fault_surprises++;
          tally.note(std::string("peer that ") + what + ": unexpected behaviour");
        }
      }
    });
  };
  auto connect = [&]() { return ConnectToDaemon(port, kIoTimeout); };

  faultLoop("drops the connection mid-call", 100000, [&] {
    auto c = connect();
    if (!c.ok()) return false;
    std::string bytes = EncodeFrame(kInvokePacket, 1, 1, kRunCommand) +
                        EncodeFrame(kMessagePacket, 1, 2, commandRequest("echo", {"x"}));
    resetOnClose(**c);
    // The daemon takes a call's first packets whole; only after they are in does the client's
    // destructor reset the connection under the running call.
    return (*c)->Write(bytes).ok();
  });
  for (int kind : {kClosePacket, kErrorPacket}) {
    faultLoop(kind == kClosePacket ? "sends Close mid-call" : "sends Error mid-call", 100000,
              [&, kind] {
                auto c = connect();
                if (!c.ok()) return false;
                std::string payload = kind == kErrorPacket ? std::string(8, '\0') + "gave up" : "";
                std::string bytes = EncodeFrame(kInvokePacket, 1, 1, kRunCommand) +
                                    EncodeFrame(kMessagePacket, 1, 2, commandRequest("echo", {"x"})) +
                                    EncodeFrame(kind, 1, 3, payload);
                if (!(*c)->Write(bytes).ok()) return false;
                // The aborted call frees the connection for the next one.
                if (!(*c)->Write(callBytes(2, kCpuUsage, "")).ok()) return false;
                Result<CallReply> r = readAnswer(**c, 2);
                return r.ok() && !r->ok && r->code == 12;
              });
  }
  faultLoop("sends garbage after the handshake", 100000, [&] {
    auto c = connect();
    if (!c.ok()) return false;
    // A frame on stream 0 breaks the identifier rule whatever follows.
    std::string bytes = EncodeFrame(kMessagePacket, 0, 0, "") + std::string(1000, '\xA7');
    (void)(*c)->Write(bytes);
    Result<std::string> rest = (*c)->ReadAll();
    return !rest.ok() || rest->empty();
  });
  faultLoop("sends garbage instead of a handshake", 100000, [&] {
    UniqueFd fd = rawConnect(port);
    if (!fd.valid()) return false;
    (void)rawSend(fd.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(500, '\x01'));
    return rawReadsToTheEnd(fd.get());
  });
  faultLoop("sends more than 4 MiB", kSanitized ? 10 : 40, [&] {
    auto c = connect();
    if (!c.ok()) return false;
    std::string bytes = EncodeFrame(kInvokePacket, 1, 1, kRunCommand);
    const std::string chunk(65536, 'm');
    std::string frame = EncodeFrame(kMessagePacket, 1, 2, chunk);
    frame[0] = static_cast<char>(kMessagePacket << 1);  // not done: the packet goes on
    for (int i = 0; i < 64; ++i) bytes += frame;
    bytes += EncodeFrame(kMessagePacket, 1, 2, "!");
    (void)(*c)->Write(bytes);
    Result<std::string> rest = (*c)->ReadAll();
    return !rest.ok() || rest->empty();
  });
  faultLoop("pipelines its calls", 100000, [&] {
    auto c = connect();
    if (!c.ok()) return false;
    std::string bytes;
    for (uint64_t s = 1; s <= 5; ++s) bytes += callBytes(s, kRunCommand, commandRequest("echo", {"p"}));
    if (!(*c)->Write(bytes).ok()) return false;
    // Earlier calls may be cut short by the later Invokes; the last one is answered in full.
    Result<CallReply> r = readAnswer(**c, 5);
    if (!r.ok() || !r->ok || r->record != commandResponse("p")) {
      tally.lost_calls++;
      tally.note("pipelined call: " + (r.ok() ? r->error + r->record : r.error().text()));
      return false;
    }
    tally.good_calls++;
    return true;
  });

  // Meanwhile keep the daemon's output pipes drained, and note its largest figures (the
  // well-behaved connections close as their threads reach the deadline).
  int busy_threads = 0;
  int busy_fds = 0;
  while (steady_clock::now() < deadline) {
    (void)daemon_.process->Output(Process::Stream::kOut);
    (void)daemon_.process->Output(Process::Stream::kErr);
    busy_threads = std::max(busy_threads, ThreadCount(pid_));
    busy_fds = std::max(busy_fds, openDescriptors(pid_));
    WaitFor([&] { return steady_clock::now() >= deadline; }, Duration(200));
  }
  const long peak_kb = statusKb(pid_, "VmHWM");
  for (std::thread& t : threads) t.join();
  stalled_frames.clear();
  stalled_raw.clear();

  // A fresh call is answered.
  {
    auto c = connect();
    ASSERT_TRUE(c.ok()) << c.error().text();
    Result<CallReply> r = CallUnary(**c, 1, kRunCommand, commandRequest("echo", {"after"}));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->ok) << r->error;
    EXPECT_EQ(r->record, commandResponse("after"));
  }

  EXPECT_TRUE(WaitFor([&] { return ThreadCount(pid_) == idle_threads; }, Duration(30000)))
      << "threads: " << ThreadCount(pid_) << ", idle " << idle_threads;
  EXPECT_TRUE(WaitFor([&] { return openDescriptors(pid_) == idle_fds; }, Duration(30000)))
      << "descriptors: " << openDescriptors(pid_) << ", idle " << idle_fds;
  const long rss_kb = statusKb(pid_, "VmRSS");

  std::string notes;
  for (const std::string& n : tally.notes) notes += "\n  " + n;
  std::printf(
      "soak: %d connections for %lld s; %ld well-behaved calls answered, %ld lost; %ld "
      "misbehaving peers (%ld unexpected); daemon threads %d idle, %d at most; descriptors %d "
      "idle, %d at most; resident %ld kB after (peak %ld kB, bound %ld kB)\n",
      kGoodConnections, static_cast<long long>(kSoakTime.count()), tally.good_calls.load(),
      tally.lost_calls.load(), tally.faults.load(), tally.fault_surprises.load(), idle_threads,
      busy_threads, idle_fds, busy_fds, rss_kb, peak_kb, kRssBoundKb);
  EXPECT_EQ(tally.lost_calls.load(), 0) << notes;
  EXPECT_EQ(tally.fault_surprises.load(), 0) << notes;
  EXPECT_GT(tally.good_calls.load(), kGoodConnections) << notes;
  EXPECT_GE(busy_fds, idle_fds + kGoodConnections);
  EXPECT_LT(rss_kb, kRssBoundKb);
  EXPECT_EQ(daemon_.process->Output(Process::Stream::kErr), "");
}

}  // namespace
}  // namespace vorrel::testing
