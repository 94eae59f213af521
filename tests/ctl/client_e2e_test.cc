// The client library against the built daemon: several calls in sequence on one mutual-TLS
// connection (a record, a coded error, a transport error, a large request), a call deadline,
// and the failure classes of Open.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/connection.h"
#include "tests/ctl/fleet.h"

namespace vorrel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// CommandRequest{name, args...}: field 1 and repeated field 2, each length-delimited.
std::string commandRequest(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    out += static_cast<char>(i == 0 ? 0x0A : 0x12);
    size_t n = argv[i].size();
    while (n >= 0x80) {
      out += static_cast<char>(0x80 | (n & 0x7F));
      n >>= 7;
    }
    out += static_cast<char>(n);
    out += argv[i];
  }
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    auto pki = FleetPki::Make();
    if (!pki.ok()) {
      setup_error_ = new std::string(pki.error().text());
      return;
    }
    pki_ = pki->release();
    FleetOptions o;
    o.ca = pki_->Path("ca.crt");
    o.cert = pki_->Path("vorrel.crt");
    o.key = pki_->Path("vorrel.key");
    auto fleet = Fleet::Start(1, o);
    if (!fleet.ok()) {
      setup_error_ = new std::string(fleet.error().text());
      return;
    }
    fleet_ = fleet->release();
  }
  static void TearDownTestSuite() {
    delete fleet_;
    delete pki_;
  }
  void SetUp() override {
    if (setup_error_ != nullptr) GTEST_SKIP() << *setup_error_;
    auto tls = client::TlsConfig::Create(
        {pki_->Path("ca.crt"), pki_->Path("client.crt"), pki_->Path("client.key"), false});
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    tls_ = *tls;
  }

  Result<std::unique_ptr<client::Connection>> open() {
    return client::Connection::Open(tls_, "127.0.0.1", static_cast<uint16_t>(fleet_->port(0)),
                                    Clock::now() + 10s);
  }

  std::shared_ptr<const client::TlsConfig> tls_;
  static FleetPki* pki_;
  static Fleet* fleet_;
  static std::string* setup_error_;
};

FleetPki* ClientTest::pki_ = nullptr;
Fleet* ClientTest::fleet_ = nullptr;
std::string* ClientTest::setup_error_ = nullptr;

TEST_F(ClientTest, ManyCallsInSequenceOnOneConnection) {
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  client::Connection& c = **conn;

  auto a = c.Call("/vorrel.Vorrel/RunCommand", commandRequest({"echo", "one"}), Clock::now() + 10s);
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(a->ok());
  // CommandResponse{message: "one"}: field 2.
  EXPECT_EQ(a->record, std::string("\x12\x03one", 5));

  auto b = c.Call("/vorrel.Vorrel/CPUusage", "", Clock::now() + 10s);
  ASSERT_TRUE(b.ok()) << b.error().text();
  ASSERT_FALSE(b->ok());
  EXPECT_EQ(b->error->Code(), 12u);
  EXPECT_EQ(b->error->text(), "Unimplemented");

  auto u = c.Call("/vorrel.Vorrel/Nope", "", Clock::now() + 10s);
  ASSERT_TRUE(u.ok()) << u.error().text();
  ASSERT_FALSE(u->ok());
  EXPECT_EQ(u->error->Code(), 0u);
  EXPECT_EQ(u->error->text(), "protocol error: unknown rpc: \"/vorrel.Vorrel/Nope\"");

  // A request of more than one frame (the split size is 65,536 data bytes).
  std::string big(100000, 'x');  // below the 128 KiB limit of one argument
  auto l = c.Call("/vorrel.Vorrel/RunCommand", commandRequest({"printf", "%.3s", big}),
                  Clock::now() + 10s);
  ASSERT_TRUE(l.ok()) << l.error().text();
  ASSERT_TRUE(l->ok()) << l->error->text();
  EXPECT_EQ(l->record, std::string("\x12\x03xxx", 5));

  auto e = c.Call("/vorrel.Vorrel/RunCommand", commandRequest({"sh", "-c", "exit 4"}),
                  Clock::now() + 10s);
  ASSERT_TRUE(e.ok()) << e.error().text();
  ASSERT_FALSE(e->ok());
  EXPECT_EQ(e->error->text(), "exit status 4");
}

TEST_F(ClientTest, CallDeadlineIsATimeoutAndEndsTheConnection) {
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  const Clock::time_point start = Clock::now();
  auto a = (*conn)->Call("/vorrel.Vorrel/RunCommand", commandRequest({"sleep", "0.8"}),
                         start + 200ms);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(client::FailureOf(a.error()), client::Failure::kTimeout);
  EXPECT_EQ(client::FailureText(a.error()), "no answer within 200 ms");
  EXPECT_LT(Clock::now() - start, 5s);
  auto b = (*conn)->Call("/vorrel.Vorrel/CPUusage", "", Clock::now() + 10s);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(client::FailureOf(b.error()), client::Failure::kConnectionLost);
}

TEST_F(ClientTest, NamesInTheCertificateVerify) {
  auto c = client::Connection::Open(tls_, "localhost", static_cast<uint16_t>(fleet_->port(0)),
                                    Clock::now() + 5s);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto a = (*c)->Call("/vorrel.Vorrel/CPUusage", "", Clock::now() + 10s);
  ASSERT_TRUE(a.ok()) << a.error().text();
}

TEST_F(ClientTest, OpenFailuresCarryTheirClass) {
  struct Row {
    const char* name;
    std::string host;
    uint16_t port;
    client::Failure failure;
    std::string text_start;
  };
  const Row rows[] = {
      {"refused port", "127.0.0.1", 1, client::Failure::kUnreachable,
       "connect to 127.0.0.1:1: connection refused"},
      {"name lookup", "no-such-host.invalid", 1337, client::Failure::kUnreachable,
       "name lookup of no-such-host.invalid: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = client::Connection::Open(tls_, row.host, row.port, Clock::now() + 5s);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(client::FailureOf(c.error()), row.failure);
    EXPECT_EQ(client::FailureText(c.error()).rfind(row.text_start, 0), 0u)
        << client::FailureText(c.error());
  }
}

}  // namespace
}  // namespace vorrel::testing
