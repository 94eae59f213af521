// The built daemon serving over TLS: start-up lines and failures, and one call end to end.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "tests/tls/pki.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"
#include "tls/listener.h"
#include "tls/self_signed.h"
#include "tls/testing/tls_client.h"
#include "vorrel/agent.pb.h"

namespace vorrel::testing {
namespace {

using tls::testing::ClientOptions;
using tls::testing::TlsClient;

constexpr Duration kBound{20000};

const std::vector<std::string> kSettingsEnv = {
    "PORT", "ADDRESS", "TLS", "TLS.INSECURE", "TLS.CA", "TLS.CERT", "TLS.KEY",
    "LOGGING", "LOGGING.LOGLEVEL", "LOGGING.JSON"};

// A loopback port that was free a moment ago (the daemon's start-up line shows the port it
// was given, so port 0 would not tell the test where to connect).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

RunOptions Daemon(std::vector<std::string> args, const std::string& cwd) {
  std::vector<std::string> argv = {VorrelBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options(argv);
  options.env = EnvironWithout(kSettingsEnv);
  options.cwd = cwd;
  options.timeout = kBound;
  return options;
}

std::string Bytes(std::initializer_list<int> bytes, const std::string& tail = "") {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out + tail;
}

// Invoke(1,1) of CPUusage, an empty Message(1,2) and CloseSend(1,3); the answer is one Error
// packet (1,1): code 12 in eight bytes and the text.
const std::string kCall = Bytes({0x03, 0x01, 0x01, 0x17}, "/vorrel.Vorrel/CPUusage") +
                          Bytes({0x05, 0x01, 0x02, 0x00}) + Bytes({0x0d, 0x01, 0x03, 0x00});
const std::string kUnimplemented =
    Bytes({0x07, 0x01, 0x01, 0x15, 0, 0, 0, 0, 0, 0, 0, 0x0c}, "Unimplemented");

void ExpectUnimplemented(int port, const ClientOptions& options) {
  auto client = TlsClient::Connect(port, options);
  ASSERT_TRUE(client.ok()) << client.error().text();
  ASSERT_TRUE((*client)->Write(kCall).ok());
  auto reply = (*client)->ReadExactly(kUnimplemented.size());
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(*reply, kUnimplemented);
}

class Serve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pki_->ok()); }

  // Starts the daemon on 127.0.0.1 and a free port and waits for its start-up line.
  std::unique_ptr<Process> Start(std::vector<std::string> args, int* port) {
    *port = FreePort();
    args.insert(args.end(), {"--address", "127.0.0.1", "--port", std::to_string(*port)});
    auto process = Process::Start(Daemon(args, pki_->dir().path()));
    EXPECT_TRUE(process.ok());
    if (!process.ok()) return nullptr;
    std::string line = "Starting vorrel on 127.0.0.1:" + std::to_string(*port);
    EXPECT_TRUE((*process)->WaitForOutput(Process::Stream::kOut, line, kBound))
        << (*process)->Output(Process::Stream::kOut) << (*process)->Output(Process::Stream::kErr);
    return std::move(*process);
  }

  static TestPki* pki_;
};

TestPki* Serve::pki_ = nullptr;

TEST_F(Serve, InsecureCallGetsUnimplemented) {
  int port;
  auto daemon = Start({"--insecure"}, &port);
  ASSERT_NE(daemon, nullptr);
  const std::string& out = daemon->Output(Process::Stream::kOut);
  size_t warn = out.find("Using insecure TLS configuration, this should be avoided in production "
                         "environments");
  ASSERT_NE(warn, std::string::npos) << out;
  EXPECT_LT(warn, out.find("Starting vorrel on"));
  ExpectUnimplemented(port, {});
}

TEST_F(Serve, MutualTlsCallGetsUnimplemented) {
  int port;
  auto daemon = Start({"--ca", "ca.crt", "--cert", "vorrel.crt", "--key", "vorrel.key"}, &port);
  ASSERT_NE(daemon, nullptr);
  ClientOptions options;
  options.cert_file = pki_->Path("client.crt");
  options.key_file = pki_->Path("client.key");
  ExpectUnimplemented(port, options);
  // Without a certificate the handshake is refused; the daemon goes on serving.
  auto refused = TlsClient::Connect(port, {});
  if (refused.ok()) {
    EXPECT_FALSE((*refused)->Write(kCall).ok() && (*refused)->ReadExactly(1).ok());
  }
  ExpectUnimplemented(port, options);
}

// The caller's identity as Info reports it is the client certificate's subject common name
// and its SHA-256 fingerprint, as the openssl command prints them.
TEST_F(Serve, MutualTlsInfoNamesTheCaller) {
  int port;
  auto daemon = Start({"--ca", "ca.crt", "--cert", "vorrel.crt", "--key", "vorrel.key"}, &port);
  ASSERT_NE(daemon, nullptr);
  Result<RunResult> subject = RunProgram({"openssl", "x509", "-in", pki_->Path("client.crt"),
                                          "-noout", "-subject", "-nameopt", "RFC2253"});
  Result<RunResult> digest = RunProgram({"openssl", "x509", "-in", pki_->Path("client.crt"),
                                         "-noout", "-fingerprint", "-sha256"});
  ASSERT_TRUE(subject.ok() && digest.ok());
  const std::string cn = subject->out.substr(subject->out.find("CN=") + 3);
  std::string fingerprint = digest->out.substr(digest->out.find('=') + 1);
  std::erase_if(fingerprint, [](char c) { return c == ':' || c == '\n'; });
  std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  ASSERT_EQ(fingerprint.size(), 64u);

  ClientOptions options;
  options.cert_file = pki_->Path("client.crt");
  options.key_file = pki_->Path("client.key");
  auto client = TlsClient::Connect(port, options);
  ASSERT_TRUE(client.ok()) << client.error().text();
  Result<CallReply> reply = CallUnary(**client, 1, "/vorrel.Agent/Info", "");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  ASSERT_TRUE(reply->ok) << reply->error;
  InfoResponse info;
  ASSERT_TRUE(info.ParseFromString(reply->record));
  EXPECT_EQ(info.identity() + "\n", cn);
  EXPECT_EQ(info.fingerprint(), fingerprint);
}

TEST_F(Serve, StartUpFailures) {
  auto in_use = tls::Listen("127.0.0.1:0", *tls::InsecureTLSConfig());
  ASSERT_TRUE(in_use.ok());
  std::string busy = (*in_use)->Address();
  std::string busy_port = busy.substr(busy.rfind(':') + 1);
  TempDir empty;
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;
    std::string error;
  };
  const Row rows[] = {
      {"defaults without files", {}, empty.path(),
       "could not initialize TLS config: open ca.crt: no such file or directory"},
      {"port in use", {"--insecure", "--address", "127.0.0.1", "--port", busy_port},
       empty.path(),
       "could not create TCP socket: listen tcp " + busy + ": bind: address already in use"},
      {"unbracketed IPv6", {"--insecure", "--address", "::"}, empty.path(),
       "could not create TCP socket: listen tcp: address :::1337: too many colons in address"},
      {"port out of range", {"--insecure", "--port", "70000"}, empty.path(),
       "could not create TCP socket: listen tcp: address 70000: invalid port"},
      {"swapped files", {"--cert", "vorrel.key", "--key", "vorrel.crt"}, pki_->dir().path(),
       "could not initialize TLS config: tls: failed to find certificate PEM data in "
       "certificate input, but did find a private key; PEM inputs may have been switched"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = RunProgram(Daemon(row.args, row.cwd));
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->timed_out);
    EXPECT_TRUE(result->status.exited);
    EXPECT_EQ(result->status.code, 0);
    EXPECT_NE(result->out.find(row.error), std::string::npos) << result->out << result->err;
    EXPECT_EQ(result->out.find("Starting vorrel"), std::string::npos) << result->out;
  }
}

}  // namespace
}  // namespace vorrel::testing
