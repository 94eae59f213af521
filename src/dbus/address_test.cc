#include "dbus/address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vorrel::dbus {
namespace {

TEST(Address, ErrorTexts) {
  struct Row {
    const char* address;
    const char* error;
  };
  const Row rows[] = {
      {"", "dbus: invalid bus address (no transport)"},
      {"unixpath=/x", "dbus: invalid bus address (no transport)"},
      {"foo:bar=1", "dbus: invalid bus address (invalid or unsupported transport)"},
      {"launchd:env=X", "dbus: invalid bus address (invalid or unsupported transport)"},
      {"unix:", "dbus: invalid address (neither path nor abstract set)"},
      {"unix:tmpdir=/tmp", "dbus: invalid address (neither path nor abstract set)"},
      {"unix:path=/a,abstract=b", "dbus: invalid address (both path and abstract set)"},
      {"unix:path=/nonexistent/vorrel-bus",
       "dial unix /nonexistent/vorrel-bus: connect: no such file or directory"},
      {"unix:path=/nonexistent/a%20b", "dial unix /nonexistent/a b: connect: no such file or directory"},
      {"unix:path=/x%zz", "dbus: invalid address (bad escape in value)"},
      {"tcp:port=1", "dbus: invalid address (host or port not set)"},
      {"nonce-tcp:host=127.0.0.1,port=1", "dbus: invalid address (noncefile not set)"},
      // Entries are tried in order; the last one's error is reported.
      {"foo:x=1;unix:path=/nonexistent/b",
       "dial unix /nonexistent/b: connect: no such file or directory"},
      {"unix:path=/nonexistent/b;nope", "dbus: invalid bus address (no transport)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    auto fd = DialAddress(row.address);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().text(), row.error);
  }
}

TEST(Address, ParsesPairsAndEscapes) {
  auto e = ParseAddressEntry("unix:path=/run/a%2cb,guid=00ff");
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->transport, "unix");
  ASSERT_NE(e->Get("path"), nullptr);
  EXPECT_EQ(*e->Get("path"), "/run/a,b");
  EXPECT_EQ(*e->Get("guid"), "00ff");
  EXPECT_EQ(e->Get("abstract"), nullptr);
}

// A loopback TCP listener on an ephemeral port.
int listenTcp(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

TEST(Address, TcpRefusedNamesHostAndPort) {
  uint16_t port;
  int l = listenTcp(&port);
  ::close(l);  // nothing listens there any more
  auto fd = DialAddress("tcp:host=127.0.0.1,port=" + std::to_string(port));
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(Address, NonceTcpSendsTheNonceFirst) {
  uint16_t port;
  int l = listenTcp(&port);
  char name[] = "/tmp/vorrel-nonce-XXXXXX";
  int nf = ::mkstemp(name);
  ASSERT_GE(nf, 0);
  const char nonce[17] = "0123456789abcdef";
  ASSERT_EQ(::write(nf, nonce, 16), 16);
  ::close(nf);
  auto fd = DialAddress("nonce-tcp:host=127.0.0.1,port=" + std::to_string(port) +
                        ",noncefile=" + name + ",family=ipv4");
  ::unlink(name);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  int peer = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  char got[16];
  size_t n = 0;
  while (n < 16) {
    ssize_t r = ::read(peer, got + n, 16 - n);
    ASSERT_GT(r, 0);
    n += static_cast<size_t>(r);
  }
  EXPECT_EQ(std::string(got, 16), std::string(nonce, 16));
  ::close(peer);
  ::close(l);
}

TEST(Address, AbstractAndLaterEntries) {
  const std::string name = "vorrel-dbus-test-" + std::to_string(::getpid());
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  auto fd = DialAddress("unix:path=/nonexistent/x;unix:abstract=" + name);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  ::close(l);
  auto gone = DialAddress("unix:abstract=" + name);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "dial unix @" + name + ": connect: connection refused");
}

}  // namespace
}  // namespace vorrel::dbus
