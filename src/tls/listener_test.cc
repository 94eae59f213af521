#include "tls/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tls/self_signed.h"
#include "tls/testing/echo_server.h"
#include "tls/testing/tls_client.h"
#include "tests/util/test_util.h"

namespace vorrel::tls {
namespace {

using std::chrono::milliseconds;

ServerConfigPtr Insecure() {
  auto config = InsecureTLSConfig();
  EXPECT_TRUE(config.ok());
  return config.ok() ? *config : nullptr;
}

bool HostHasIpv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string WithoutPort(const std::string& address) {
  return address.substr(0, address.rfind(':'));
}

TEST(Listen, AddressForms) {
  struct Row {
    const char* address;
    const char* bound_host;  // null: listening fails with `error`
    const char* error;
    bool needs_ipv6;
  };
  static const Row kRows[] = {
      {"127.0.0.1:0", "127.0.0.1", nullptr, false},
      {"localhost:0", "127.0.0.1", nullptr, false},
      {":0", "[::]", nullptr, true},
      {"0.0.0.0:0", "[::]", nullptr, true},
      {"[::]:0", "[::]", nullptr, true},
      {"[::1]:0", "[::1]", nullptr, true},
      {":::1337", nullptr, "listen tcp: address :::1337: too many colons in address", false},
      {"::1:1337", nullptr, "listen tcp: address ::1:1337: too many colons in address", false},
      {"127.0.0.1:70000", nullptr, "listen tcp: address 70000: invalid port", false},
      {"127.0.0.1:-1", nullptr, "listen tcp: address -1: invalid port", false},
      {"127.0.0.1", nullptr, "listen tcp: address 127.0.0.1: missing port in address", false},
      {"[::1:1337", nullptr, "listen tcp: address [::1:1337: missing ']' in address", false},
      {"[::1]x:1337", nullptr, "listen tcp: address [::1]x:1337: missing port in address", false},
  };
  bool ipv6 = HostHasIpv6();
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.address);
    if (row.needs_ipv6 && !ipv6) continue;
    auto listener = Listen(row.address, Insecure());
    if (row.bound_host == nullptr) {
      ASSERT_FALSE(listener.ok());
      EXPECT_EQ(listener.error().text(), row.error);
      continue;
    }
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    EXPECT_EQ(WithoutPort((*listener)->Address()), row.bound_host);
  }
}

TEST(Listen, PortInUseKeepsTheErrno) {
  auto first = Listen("127.0.0.1:0", Insecure());
  ASSERT_TRUE(first.ok());
  std::string address = (*first)->Address();
  auto second = Listen(address, Insecure());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(second.error().sys_errno(), EADDRINUSE);
}

TEST(Listen, WildcardTakesIpv4AndIpv6Clients) {
  if (!HostHasIpv6()) GTEST_SKIP() << "no IPv6 on this host";
  auto server = testing::EchoServer::Start(Insecure(), ":0");
  ASSERT_TRUE(server.ok());
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto client = testing::TlsClient::Connect((*server)->port(), {}, host);
    ASSERT_TRUE(client.ok()) << client.error().text();
    ASSERT_TRUE((*client)->Write(host).ok());
    auto reply = (*client)->ReadAll();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, std::string("echo:") + host);
  }
}

using vorrel::testing::Sleeping;

TEST(Listener, CloseEndsABlockedAcceptAndLaterOnes) {
  auto listener = Listen("127.0.0.1:0", Insecure());
  ASSERT_TRUE(listener.ok());
  TlsListener* l = listener->get();
  std::atomic<pid_t> tid{0};
  auto accepted = std::async(std::launch::async, [l, &tid] {
    tid = vorrel::testing::CurrentTid();
    return l->Accept();
  });
  // Close only once the accepting thread sleeps inside Accept, with no client to take.
  ASSERT_TRUE(vorrel::testing::WaitFor([&] { return tid.load() != 0 && Sleeping(tid.load()); },
                                       std::chrono::seconds(10)));
  EXPECT_EQ(accepted.wait_for(milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(l->Close().ok());
  ASSERT_EQ(accepted.wait_for(milliseconds(10000)), std::future_status::ready);
  auto result = accepted.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "accept: listener closed");
  EXPECT_FALSE(l->Accept().ok());
  EXPECT_TRUE(l->Close().ok());
}

}  // namespace
}  // namespace vorrel::tls
