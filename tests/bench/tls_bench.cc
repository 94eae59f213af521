// Handshakes and small calls through our TLS listener and RPC server, each beside a bare
// OpenSSL server that answers the same bytes, in the same run, over loopback with mutual TLS.
//
//   BM_Handshake/<server>        full mutual-TLS handshakes, then the client hangs up
//   BM_HandshakeAndCall/<server> a full handshake plus one CPUusage call answered Unimplemented
//   BM_RoundTrip/<server>        sequential calls over one connection
//
// <server> 0 is the daemon's stack (TlsListener, RpcServer, handlers), 1 the bare OpenSSL
// server, 2 our TlsListener and TlsConn answering directly (this folder's share of 0).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "handlers/server.h"
#include "proto/description.h"
#include "rpc/server.h"
#include "tls/listener.h"
#include "tls/server_config.h"
#include "tls/testing/tls_client.h"

namespace vorrel::tls {
namespace {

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

std::string callBytes(uint64_t stream) {
  return frame(0x03, stream, 1, "/vorrel.Vorrel/CPUusage") + frame(0x05, stream, 2, "") +
         frame(0x0d, stream, 3, "");
}

std::string replyBytes(uint64_t stream) {
  return frame(0x07, stream, 1, std::string("\0\0\0\0\0\0\0\x0c", 8) + "Unimplemented");
}

// The development PKI made by scripts/pki.sh in a temporary folder, removed at exit.
struct Pki {
  std::string dir;
  Pki() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tls_bench.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::string cmd = "bash '" VORREL_SOURCE_DIR "/scripts/pki.sh' init '" + dir + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Pki() { std::filesystem::remove_all(dir); }
  std::string Path(const char* name) const { return dir + "/" + name; }
};

// The daemon's stack. Threads: one serving thread (exits when Stop cancels serving).
struct DaemonServer {
  handlers::Server server;
  VorrelDescription description;
  rpc::MethodRegistry registry;
  std::unique_ptr<rpc::RpcServer> rpc;
  std::unique_ptr<TlsListener> listener;
  ContextPtr ctx = Context::WithCancel(Context::Background());
  std::thread thread;
  int port = 0;

  explicit DaemonServer(const Pki& pki) {
    if (!registry.Register(server, description).ok()) std::abort();
    rpc = std::make_unique<rpc::RpcServer>(registry);
    auto config = ServerTLSConfig(pki.Path("ca.crt"), pki.Path("vorrel.crt"),
                                  pki.Path("vorrel.key"));
    if (!config.ok()) std::abort();
    auto l = Listen("127.0.0.1:0", *config);
    if (!l.ok()) std::abort();
    listener = std::move(*l);
    std::string a = listener->Address();
    port = std::stoi(a.substr(a.rfind(':') + 1));
    thread = std::thread([this] { (void)rpc->Serve(ctx, *listener); });
  }
  ~DaemonServer() {
    ctx->Cancel();
    thread.join();
  }
};

// A bare OpenSSL server with the same settings that matter for cost (TLS 1.3, X25519, client
// certificate verified against the CA), answering every call's bytes with the reply's bytes.
// Threads: an acceptor (exits when the destructor shuts the listening socket down) and one per
// connection (exits when its client hangs up), all joined by the destructor.
struct BareServer {
  SSL_CTX* ctx = nullptr;
  int fd = -1;
  int port = 0;
  std::thread acceptor;
  std::mutex mu;  // guards conns and fds
  std::vector<std::thread> conns;
  std::vector<int> fds;

  explicit BareServer(const Pki& pki) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx, "X25519");
    SSL_CTX_set_num_tickets(ctx, 1);
    SSL_CTX_use_certificate_chain_file(ctx, pki.Path("vorrel.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pki.Path("vorrel.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx, pki.Path("ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4096);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int on = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard<std::mutex> lock(mu);
      fds.push_back(c);
      conns.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string pending;
      uint64_t stream = 1;
      char buf[4096];
      size_t got = 0;
      while (SSL_read_ex(ssl, buf, sizeof buf, &got) == 1) {
        pending.append(buf, got);
        for (;;) {
          std::string call = callBytes(stream);
          if (pending.size() < call.size()) break;
          pending.erase(0, call.size());
          std::string reply = replyBytes(stream++);
          size_t written = 0;
          if (SSL_write_ex(ssl, reply.data(), reply.size(), &written) != 1) break;
        }
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  ~BareServer() {
    ::shutdown(fd, SHUT_RDWR);
    acceptor.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (int c : fds) ::shutdown(c, SHUT_RDWR);
      threads.swap(conns);
    }
    for (auto& t : threads) t.join();
    for (int c : fds) ::close(c);
    ::close(fd);
    SSL_CTX_free(ctx);
  }
};

// Our TlsListener and TlsConn without the RPC layers, answering like BareServer: the cost of
// this folder alone. Threads: an acceptor (exits when the destructor closes the listener) and
// one per connection (exits when its client hangs up), all joined by the destructor.
struct TlsOnlyServer {
  std::unique_ptr<TlsListener> listener;
  int port = 0;
  std::thread acceptor;
  std::mutex mu;  // guards conns and threads
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::thread> threads;

  explicit TlsOnlyServer(const Pki& pki) {
    auto config = ServerTLSConfig(pki.Path("ca.crt"), pki.Path("vorrel.crt"),
                                  pki.Path("vorrel.key"));
    if (!config.ok()) std::abort();
    auto l = Listen("127.0.0.1:0", *config);
    if (!l.ok()) std::abort();
    listener = std::move(*l);
    std::string a = listener->Address();
    port = std::stoi(a.substr(a.rfind(':') + 1));
    acceptor = std::thread([this] {
      for (;;) {
        auto conn = listener->Accept();
        if (!conn.ok()) return;
        std::lock_guard<std::mutex> lock(mu);
        Conn* c = conn->get();
        conns.push_back(std::move(*conn));
        threads.emplace_back([c] { serve(c); });
      }
    });
  }

  static void serve(Conn* c) {
    std::string pending;
    uint64_t stream = 1;
    uint8_t buf[4096];
    for (;;) {
      auto n = c->Read(buf);
      if (!n.ok()) return;
      pending.append(reinterpret_cast<const char*>(buf), *n);
      for (;;) {
        std::string call = callBytes(stream);
        if (pending.size() < call.size()) break;
        pending.erase(0, call.size());
        std::string reply = replyBytes(stream++);
        if (!c->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}).ok()) return;
      }
    }
  }

  ~TlsOnlyServer() {
    (void)listener->Close();
    acceptor.join();
    std::vector<std::thread> joined;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& c : conns) (void)c->Close();
      joined.swap(threads);
    }
    for (auto& t : joined) t.join();
  }
};

struct Servers {
  Pki pki;
  DaemonServer daemon{pki};
  BareServer bare{pki};
  TlsOnlyServer tls_only{pki};
  int Port(int which) const {
    return which == 0 ? daemon.port : which == 1 ? bare.port : tls_only.port;
  }
  testing::ClientOptions Client() const {
    testing::ClientOptions options;
    options.cert_file = pki.Path("client.crt");
    options.key_file = pki.Path("client.key");
    return options;
  }
};

Servers& servers() {
  static Servers* s = new Servers();  // lives until exit; see main
  return *s;
}

void BM_Handshake(benchmark::State& state) {
  Servers& s = servers();
  for (auto _ : state) {
    auto client = testing::TlsClient::Connect(s.Port(static_cast<int>(state.range(0))), s.Client());
    if (!client.ok()) {
      state.SkipWithError(client.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HandshakeAndCall(benchmark::State& state) {
  Servers& s = servers();
  const std::string call = callBytes(1);
  const std::string reply = replyBytes(1);
  for (auto _ : state) {
    auto client = testing::TlsClient::Connect(s.Port(static_cast<int>(state.range(0))), s.Client());
    if (!client.ok() || !(*client)->Write(call).ok()) {
      state.SkipWithError("connect or write failed");
      return;
    }
    auto got = (*client)->ReadExactly(reply.size());
    if (!got.ok() || *got != reply) {
      state.SkipWithError("wrong reply");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RoundTrip(benchmark::State& state) {
  Servers& s = servers();
  auto client = testing::TlsClient::Connect(s.Port(static_cast<int>(state.range(0))), s.Client());
  if (!client.ok()) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  uint64_t stream = 1;
  for (auto _ : state) {
    std::string reply = replyBytes(stream);
    if (!(*client)->Write(callBytes(stream++)).ok()) {
      state.SkipWithError("write failed");
      return;
    }
    auto got = (*client)->ReadExactly(reply.size());
    if (!got.ok() || *got != reply) {
      state.SkipWithError("wrong reply");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Handshake)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_HandshakeAndCall)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
}  // namespace vorrel::tls

int main(int argc, char** argv) {
  // The bare server writes through OpenSSL's socket BIO, which raises SIGPIPE on a closed peer.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stop both servers (joining their threads) and remove the PKI.
  delete &vorrel::tls::servers();
  return 0;
}
