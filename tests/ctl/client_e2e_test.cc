// The client library against the built daemon: several calls in sequence on one mutual-TLS
// connection (a record, a coded error, a transport error, a large request), a call deadline,
// the failure classes of Open, and streaming calls (Exec both ways, on one thread and on two,
// their deadline, Abandon). And against a hostile server that keeps sending frames a reader
// skips: every deadline still holds.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "client/connection.h"
#include "rpc/wire.h"
#include "tests/ctl/fleet.h"
#include "tls/listener.h"
#include "tls/server_config.h"
#include "vorrel/agent.pb.h"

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

constexpr char kExecPath[] = "/vorrel.Agent/Exec";

std::string startRecord(std::vector<std::string> argv, bool stdin_follows) {
  ExecRequest r;
  ExecStart* s = r.mutable_start();
  s->set_program(argv[0]);
  for (size_t i = 1; i < argv.size(); ++i) s->add_args(argv[i]);
  s->set_stdin(stdin_follows);
  return r.SerializeAsString();
}

std::string stdinRecord(std::string_view data) {
  ExecRequest r;
  r.set_stdin(std::string(data));
  return r.SerializeAsString();
}

// The output and the exit record of an Exec call, received to the daemon's end.
struct ExecSeen {
  std::string output;
  std::optional<ExecExit> exit;
};
Result<ExecSeen> receiveAll(client::StreamCall& call) {
  ExecSeen seen;
  for (;;) {
    auto in = call.Receive();
    if (!in.ok()) return std::move(in).error();
    if (in->kind == client::Incoming::Kind::kEnd) return seen;
    if (in->kind == client::Incoming::Kind::kError) return *in->error;
    ExecEvent e;
    if (!e.ParseFromString(in->record)) return Error("not an ExecEvent");
    if (e.has_exit()) seen.exit = e.exit();
    if (e.has_output()) seen.output += e.output().data();
  }
}

TEST_F(ClientTest, StreamingCallReceivesWhileTheProgramRuns) {
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // Two calls on one connection: the second starts once the first has ended.
  for (int round = 0; round < 2; ++round) {
    auto call = (*conn)->Stream(kExecPath, Clock::now() + 20s);
    ASSERT_TRUE(call.ok()) << call.error().text();
    client::StreamCall& c = **call;
    ASSERT_TRUE(c.Send(startRecord({"sh", "-c", "echo first; read line; echo \"got $line\""}, true)).ok());
    // The first line comes while the program waits for its input.
    auto first = c.Receive();
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_EQ(first->kind, client::Incoming::Kind::kMessage);
    ExecEvent e;
    ASSERT_TRUE(e.ParseFromString(first->record));
    EXPECT_EQ(e.output().data(), "first\n");
    ASSERT_TRUE(c.Send(stdinRecord("ok\n")).ok());
    ASSERT_TRUE(c.CloseSend().ok());
    auto rest = receiveAll(c);
    ASSERT_TRUE(rest.ok()) << rest.error().text();
    EXPECT_EQ(rest->output, "got ok\n");
    ASSERT_TRUE(rest->exit.has_value());
    EXPECT_EQ(rest->exit->exit_status(), 0);
  }
  // And a unary call after them.
  auto a = (*conn)->Call("/vorrel.Vorrel/CPUusage", "", Clock::now() + 10s);
  ASSERT_TRUE(a.ok()) << a.error().text();
}

TEST_F(ClientTest, StreamingCallSendsOnOneThreadWhileAnotherReceives) {
  auto conn = open();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto call = (*conn)->Stream(kExecPath, Clock::now() + 60s);
  ASSERT_TRUE(call.ok()) << call.error().text();
  client::StreamCall& c = **call;
  // 8 MiB through cat: far more than the pipes and sockets between hold, so sending all of it
  // before receiving would wait for ever.
  std::string input;
  for (int i = 0; input.size() < (8u << 20); ++i) input += std::to_string(i) + "\n";
  Status sent = OkStatus();
  std::thread sender([&] {
    sent = c.Send(startRecord({"cat"}, true));
    for (size_t off = 0; sent.ok() && off < input.size(); off += 32768) {
      sent = c.Send(stdinRecord(std::string_view(input).substr(off, 32768)));
    }
    if (sent.ok()) sent = c.CloseSend();
  });
  auto seen = receiveAll(c);
  sender.join();
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  EXPECT_TRUE(seen->output == input) << seen->output.size() << " of " << input.size() << " bytes";
  ASSERT_TRUE(seen->exit.has_value());
  EXPECT_EQ(seen->exit->exit_status(), 0);
}

TEST_F(ClientTest, StreamingCallDeadlineAndAbandon) {
  {
    auto conn = open();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    const Clock::time_point start = Clock::now();
    auto call = (*conn)->Stream(kExecPath, start + 300ms);
    ASSERT_TRUE(call.ok()) << call.error().text();
    ASSERT_TRUE((*call)->Send(startRecord({"sleep", "5"}, false)).ok());
    auto seen = receiveAll(**call);
    ASSERT_FALSE(seen.ok());
    EXPECT_EQ(client::FailureOf(seen.error()), client::Failure::kTimeout);
    EXPECT_EQ(client::FailureText(seen.error()), "no answer within 300 ms");
    EXPECT_LT(Clock::now() - start, 4s);
  }
  {
    // Abandon from another thread ends a Receive that waits.
    auto conn = open();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto call = (*conn)->Stream(kExecPath, Clock::now() + 60s);
    ASSERT_TRUE(call.ok()) << call.error().text();
    ASSERT_TRUE((*call)->Send(startRecord({"sleep", "30"}, false)).ok());
    const Clock::time_point start = Clock::now();
    std::thread abandoner([&] { (*call)->Abandon(); });
    auto seen = receiveAll(**call);
    abandoner.join();
    ASSERT_FALSE(seen.ok());
    EXPECT_EQ(client::FailureOf(seen.error()), client::Failure::kConnectionLost);
    EXPECT_LT(Clock::now() - start, 10s);
    auto next = (*conn)->Call("/vorrel.Vorrel/CPUusage", "", Clock::now() + 5s);
    EXPECT_FALSE(next.ok());
  }
}

// A TLS server that answers the first call of its one connection (a Message and CloseSend on
// stream 1), then sends frames that a reader skips, without end: control frames, or the
// frames of a packet of that earlier stream that never completes. Threads: one (accepts once, then writes until a write fails:
// the client went away or the destructor closed the connection); the destructor joins it.
class SkippedFramesServer {
 public:
  static Result<std::unique_ptr<SkippedFramesServer>> Start(tls::ServerConfigPtr config,
                                                            bool control) {
    auto l = tls::Listen("127.0.0.1:0", std::move(config));
    if (!l.ok()) return std::move(l).error();
    std::unique_ptr<SkippedFramesServer> s(new SkippedFramesServer(std::move(*l), control));
    s->thread_ = std::thread([p = s.get()] { p->serve(); });
    return s;
  }
  ~SkippedFramesServer() {
    (void)listener_->Close();
    {
      MutexLock l(mu_);
      stopped_ = true;
      if (conn_ != nullptr) (void)conn_->Close();
    }
    thread_.join();
  }
  int port() const {
    const std::string a = listener_->Address();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }

 private:
  SkippedFramesServer(std::unique_ptr<tls::TlsListener> l, bool control)
      : listener_(std::move(l)), control_(control) {}
  void serve() {
    auto c = listener_->Accept();
    if (!c.ok()) return;
    Conn* conn = nullptr;
    {
      MutexLock l(mu_);
      if (stopped_) return;
      conn_ = std::move(*c);
      conn = conn_.get();
    }
    std::string out;
    rpc::AppendFrame(out, {"", {1, 1}, rpc::PacketKind::Message, true, false});
    rpc::AppendFrame(out, {"", {1, 2}, rpc::PacketKind::CloseSend, true, false});
    if (!conn->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()}).ok()) return;
    // Tiny frames, so that the client has far more to do per byte than this server and its
    // socket never runs dry: control frames, or the frames of one empty packet of stream 1
    // that never ends (done is never set, so the reader never hands it on).
    out.clear();
    while (out.size() < 65536) {
      rpc::AppendFrame(out, {"", {1, 3}, rpc::PacketKind::Message, false, control_});
    }
    while (conn->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()}).ok()) {
    }
  }

  const std::unique_ptr<tls::TlsListener> listener_;
  const bool control_;
  std::thread thread_;
  Mutex mu_;
  std::unique_ptr<Conn> conn_ VORREL_GUARDED_BY(mu_);
  bool stopped_ VORREL_GUARDED_BY(mu_) = false;
};

TEST_F(ClientTest, DeadlinesHoldAgainstADaemonThatSendsSkippedFramesForEver) {
  auto config = tls::ServerTLSConfig(pki_->Path("ca.crt"), pki_->Path("vorrel.crt"),
                                     pki_->Path("vorrel.key"));
  ASSERT_TRUE(config.ok()) << config.error().text();
  for (bool control : {false, true}) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(control ? "control frames" : "an earlier stream's endless packet") +
                   (streaming ? ", streaming call" : ", unary call"));
      auto server = SkippedFramesServer::Start(*config, control);
      ASSERT_TRUE(server.ok()) << server.error().text();
      auto conn = client::Connection::Open(tls_, "127.0.0.1",
                                           static_cast<uint16_t>((*server)->port()),
                                           Clock::now() + 10s);
      ASSERT_TRUE(conn.ok()) << conn.error().text();
      auto first = (*conn)->Call("/vorrel.Vorrel/CPUusage", "", Clock::now() + 10s);
      ASSERT_TRUE(first.ok()) << first.error().text();
      const Clock::time_point start = Clock::now();
      Error failure("none");
      if (streaming) {
        auto call = (*conn)->Stream(kExecPath, start + 300ms);
        ASSERT_TRUE(call.ok()) << call.error().text();
        auto seen = receiveAll(**call);
        ASSERT_FALSE(seen.ok());
        failure = seen.error();
      } else {
        auto a = (*conn)->Call("/vorrel.Vorrel/CPUusage", "", start + 300ms);
        ASSERT_FALSE(a.ok());
        failure = a.error();
      }
      EXPECT_EQ(client::FailureOf(failure), client::Failure::kTimeout) << failure.text();
      EXPECT_EQ(client::FailureText(failure), "no answer within 300 ms");
      // Well above 300 ms for loaded machines and the sanitizers; a reader that looks at the
      // clock only when the socket is quiet takes seconds here, or never ends.
      EXPECT_LT(Clock::now() - start, 2s);
    }
  }
}

}  // namespace
}  // namespace vorrel::testing
