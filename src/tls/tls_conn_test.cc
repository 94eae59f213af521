#include "tls/tls_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/peer.h"
#include "tls/listener.h"
#include "tls/self_signed.h"
#include "tls/testing/echo_server.h"
#include "tls/testing/tls_client.h"
#include "tests/util/test_util.h"

namespace vorrel::tls {
namespace {

using std::chrono::milliseconds;
using testing::ClientOptions;
using testing::EchoServer;
using testing::TlsClient;

constexpr milliseconds kBound{10000};

ServerConfigPtr Insecure() {
  auto config = InsecureTLSConfig();
  EXPECT_TRUE(config.ok());
  return config.ok() ? *config : nullptr;
}

// A plain TCP connection to the loopback port that sends nothing.
int ConnectRaw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

int PortOf(const Listener& listener) {
  std::string a = listener.Address();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

TEST(TlsConn, AcceptingDoesNotWaitForTheHandshake) {
  auto listener = Listen("127.0.0.1:0", Insecure());
  ASSERT_TRUE(listener.ok());
  int raw = ConnectRaw(PortOf(**listener));
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  ASSERT_EQ(accepted.wait_for(kBound), std::future_status::ready);
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ::close(raw);
}

TEST(TlsConn, AStalledClientDoesNotHoldUpOthers) {
  auto server = EchoServer::Start(Insecure());
  ASSERT_TRUE(server.ok());
  int raw = ConnectRaw((*server)->port());
  auto client = TlsClient::Connect((*server)->port(), {});
  ASSERT_TRUE(client.ok()) << client.error().text();
  ASSERT_TRUE((*client)->Write("x").ok());
  auto reply = (*client)->ReadAll();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, "echo:x");
  ::close(raw);
  auto stalled = (*server)->WaitServed(1, kBound);
  ASSERT_TRUE(stalled.has_value());
  ASSERT_TRUE(stalled->error.has_value());
  EXPECT_EQ(stalled->error->text(), "tls handshake: EOF");
}

TEST(TlsConn, AcceptedSocketsHaveNoDelay) {
  auto listener = Listen("127.0.0.1:0", Insecure());
  ASSERT_TRUE(listener.ok());
  int raw = ConnectRaw(PortOf(**listener));
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.ok());
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(static_cast<TlsConn*>(conn->get())->fd(), IPPROTO_TCP, TCP_NODELAY, &on,
                         &len),
            0);
  EXPECT_NE(on, 0);
  ::close(raw);
}

TEST(TlsConn, CloseFromAnotherThreadEndsABlockedRead) {
  auto listener = Listen("127.0.0.1:0", Insecure());
  ASSERT_TRUE(listener.ok());
  int raw = ConnectRaw(PortOf(**listener));
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.ok());
  Conn* c = conn->get();
  std::atomic<pid_t> tid{0};
  auto read = std::async(std::launch::async, [c, &tid] {
    tid = vorrel::testing::CurrentTid();
    uint8_t buf[16];
    return c->Read(buf);
  });
  // Close only once the read is blocked in the handshake (the client sends nothing), so that
  // it is the close that ends it.
  ASSERT_TRUE(vorrel::testing::WaitFor(
      [&] { return tid.load() != 0 && vorrel::testing::Sleeping(tid.load()); },
      std::chrono::seconds(10)));
  EXPECT_EQ(read.wait_for(milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(c->Close().ok());
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
  auto result = read.get();
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(c->Close().ok());
  ::close(raw);
}

TEST(TlsConn, AHandshakeNotDoneInTimeFails) {
  auto listener = Listen("127.0.0.1:0", Insecure());
  ASSERT_TRUE(listener.ok());
  (*listener)->set_handshake_timeout(milliseconds(200));
  const int port = PortOf(**listener);
  struct Row {
    const char* name;
    std::string sent;
  };
  const Row rows[] = {
      {"silent client", ""},
      // The header of a handshake record announcing 512 bytes, and then nothing.
      {"half-sent ClientHello", std::string("\x16\x03\x01\x02\x00\x01", 6)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int raw = ConnectRaw(port);
    if (!row.sent.empty()) {
      ASSERT_EQ(::send(raw, row.sent.data(), row.sent.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(row.sent.size()));
    }
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn.ok());
    auto read = std::async(std::launch::async, [c = conn->get()] {
      uint8_t buf[16];
      return c->Read(buf);
    });
    ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
    auto result = read.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "tls handshake: timed out");
    // Every later call fails the same way; closing it ends the client's connection.
    uint8_t buf[16];
    EXPECT_EQ((*conn)->Read(buf).error().text(), "tls handshake: timed out");
    ASSERT_TRUE((*conn)->Close().ok());
    char b;
    EXPECT_LE(::recv(raw, &b, 1, 0), 0);
    ::close(raw);
  }
}

TEST(TlsConn, TheHandshakeDeadlineDoesNotLimitLaterReads) {
  auto listener = Listen("127.0.0.1:0", Insecure());
  ASSERT_TRUE(listener.ok());
  (*listener)->set_handshake_timeout(milliseconds(100));
  int port = PortOf(**listener);
  auto client_future =
      std::async(std::launch::async, [port] { return TlsClient::Connect(port, {}); });
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.ok());
  auto* c = static_cast<TlsConn*>(conn->get());
  ASSERT_TRUE(c->Handshake().ok());
  ASSERT_EQ(client_future.wait_for(kBound), std::future_status::ready);
  auto client = client_future.get();
  ASSERT_TRUE(client.ok()) << client.error().text();
  // Well past the handshake deadline, the connection still reads.
  std::this_thread::sleep_for(milliseconds(250));
  ASSERT_TRUE((*client)->Write("late").ok());
  uint8_t buf[16];
  auto n = c->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "late");
  (void)c->Close();
}

TEST(TlsConn, WritesWhileAnotherThreadIsBlockedInRead) {
  auto listener = Listen("127.0.0.1:0", Insecure());
  ASSERT_TRUE(listener.ok());
  int port = PortOf(**listener);
  auto client_future =
      std::async(std::launch::async, [port] { return TlsClient::Connect(port, {}); });
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.ok());
  Conn* c = conn->get();
  auto read = std::async(std::launch::async, [c] {
    uint8_t buf[64];
    auto n = c->Read(buf);
    return n.ok() ? std::string(reinterpret_cast<char*>(buf), *n) : n.error().text();
  });
  ASSERT_EQ(client_future.wait_for(kBound), std::future_status::ready);
  auto client = client_future.get();
  ASSERT_TRUE(client.ok()) << client.error().text();
  static constexpr uint8_t kHello[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(c->Write(kHello).ok());
  auto got = (*client)->ReadExactly(5);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "hello");
  ASSERT_TRUE((*client)->Write("back").ok());
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(read.get(), "back");
  (void)c->Close();
}

TEST(TlsConn, PeerCloseIsEof) {
  auto listener = Listen("127.0.0.1:0", Insecure());
  ASSERT_TRUE(listener.ok());
  int port = PortOf(**listener);
  auto client_future =
      std::async(std::launch::async, [port] { return TlsClient::Connect(port, {}); });
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(static_cast<TlsConn*>(conn->get())->Handshake().ok());
  ASSERT_EQ(client_future.wait_for(kBound), std::future_status::ready);
  {
    auto client = client_future.get();
    ASSERT_TRUE(client.ok());
    // Read the ticket and a byte, so that closing leaves nothing unread (which would reset).
    static constexpr uint8_t kByte[] = {'x'};
    ASSERT_TRUE((*conn)->Write(kByte).ok());
    ASSERT_TRUE((*client)->ReadExactly(1).ok());
    ASSERT_TRUE((*client)->Shutdown().ok());
  }
  uint8_t buf[16];
  auto n = (*conn)->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().IsEof()) << n.error().text();
}

// Without a client certificate the peer is known by its address only, and only from the end
// of the handshake on.
TEST(TlsConn, PeerIdentityAfterTheHandshake) {
  auto listener = Listen("127.0.0.1:0", Insecure());
  ASSERT_TRUE(listener.ok());
  int port = PortOf(**listener);
  auto client_future =
      std::async(std::launch::async, [port] { return TlsClient::Connect(port, {}); });
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->Peer(), nullptr);
  ASSERT_TRUE(static_cast<TlsConn*>(conn->get())->Handshake().ok());
  ASSERT_EQ(client_future.wait_for(kBound), std::future_status::ready);
  auto client = client_future.get();
  ASSERT_TRUE(client.ok());
  std::shared_ptr<const PeerIdentity> peer = (*conn)->Peer();
  ASSERT_NE(peer, nullptr);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getpeername(static_cast<TlsConn*>(conn->get())->fd(),
                          reinterpret_cast<sockaddr*>(&addr), &len),
            0);
  EXPECT_EQ(peer->address, "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  EXPECT_EQ(peer->common_name, "");
  EXPECT_EQ(peer->fingerprint, "");
  EXPECT_TRUE(peer->sans.empty());
}

TEST(TlsConn, CipherSuitePreference) {
  auto server = EchoServer::Start(Insecure());
  ASSERT_TRUE(server.ok());
  const char* aes_or_chacha =
      HasAesHardware() ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256";
  struct Row {
    const char* client;
    const char* expected;
  };
  const Row rows[] = {
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384",
       "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256", aes_or_chacha},
      {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
       HasAesHardware() ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256",
       HasAesHardware() ? "TLS_AES_128_GCM_SHA256" : "TLS_AES_128_GCM_SHA256"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.client);
    ClientOptions options;
    options.ciphersuites = row.client;
    auto client = TlsClient::Connect((*server)->port(), options);
    ASSERT_TRUE(client.ok()) << client.error().text();
    EXPECT_EQ((*client)->CipherSuite(), row.expected);
  }
}

TEST(TlsConn, OneTicketPerFullHandshakeAndResumption) {
  auto server = EchoServer::Start(Insecure());
  ASSERT_TRUE(server.ok());
  auto first = TlsClient::Connect((*server)->port(), {});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->Write("one").ok());
  ASSERT_TRUE((*first)->ReadAll().ok());
  EXPECT_EQ((*first)->TicketCount(), 1);
  testing::Session session = (*first)->LastSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(session.get()), 604800u);

  ClientOptions options;
  options.session = session;
  auto second = TlsClient::Connect((*server)->port(), options);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE((*second)->Resumed());
  ASSERT_TRUE((*second)->Write("two").ok());
  ASSERT_TRUE((*second)->ReadAll().ok());
  auto served = (*server)->WaitServed(2, kBound);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->resumed);
}

TEST(TlsConn, TicketsOfAnotherConfigurationAreNotAccepted) {
  auto one = EchoServer::Start(Insecure());
  auto two = EchoServer::Start(Insecure());
  ASSERT_TRUE(one.ok() && two.ok());
  auto first = TlsClient::Connect((*one)->port(), {});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->Write("one").ok());
  ASSERT_TRUE((*first)->ReadAll().ok());
  ClientOptions options;
  options.session = (*first)->LastSession();
  ASSERT_NE(options.session, nullptr);
  auto second = TlsClient::Connect((*two)->port(), options);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE((*second)->Resumed());
}

TEST(TlsConn, EarlyDataIsRefusedWithUnsupportedExtension) {
  auto server = EchoServer::Start(Insecure());
  ASSERT_TRUE(server.ok());
  auto first = TlsClient::Connect((*server)->port(), {});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->Write("one").ok());
  ASSERT_TRUE((*first)->ReadAll().ok());
  // Our tickets never allow early data; make the client believe this one does.
  SSL_SESSION* copy = SSL_SESSION_dup((*first)->LastSession().get());
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(SSL_SESSION_set_max_early_data(copy, 16384), 1);
  ClientOptions options;
  options.session = testing::Session(copy, testing::SessionDeleter());
  options.early_data = "early";
  auto second = TlsClient::Connect((*server)->port(), options);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(testing::AlertNumber(second.error()), "110") << second.error().text();
}

TEST(TlsConn, OnlyTls13AndOnlyX25519) {
  auto server = EchoServer::Start(Insecure());
  ASSERT_TRUE(server.ok());
  ClientOptions options;
  options.groups = "P-256:X25519";  // the key share goes to P-256: a retry asks for X25519
  auto retried = TlsClient::Connect((*server)->port(), options);
  ASSERT_TRUE(retried.ok()) << retried.error().text();
  options.groups = "P-256:P-384";
  auto refused = TlsClient::Connect((*server)->port(), options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(testing::AlertNumber(refused.error()), "40") << refused.error().text();
}

}  // namespace
}  // namespace vorrel::tls
