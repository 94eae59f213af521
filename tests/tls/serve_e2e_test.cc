// The built daemon serving over TLS: start-up lines and failures, one call end to end, and
// revocation, reload and the start-up warnings.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdio.h>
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
    "PORT", "ADDRESS", "TLS", "TLS.INSECURE", "TLS.CA", "TLS.CERT", "TLS.KEY", "TLS.CRL",
    "TLS.RELOAD", "ACCESS.POLICY", "AUDIT.PATH", "LOGGING", "LOGGING.LOGLEVEL", "LOGGING.JSON"};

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

// Revocation and the reload of changed files (tls.crl, tls.reload, access.policy), with
// certificates and CRLs made by the `openssl` command, and the start-up warnings about
// certificates that cannot work.

// CPUusage on stream `id`, answered by one Error packet with code 12.
std::string Call(int id) {
  return Bytes({0x03, id, 0x01, 0x17}, "/vorrel.Vorrel/CPUusage") + Bytes({0x05, id, 0x02, 0x00}) +
         Bytes({0x0d, id, 0x03, 0x00});
}
std::string Unimplemented(int id) {
  return Bytes({0x07, id, 0x01, 0x15, 0, 0, 0, 0, 0, 0, 0, 0x0c}, "Unimplemented");
}

// A CA, a server certificate (serial 1001), clients alice and bob, a second CA, and two CRLs
// of the CA: crl-none.pem (nothing revoked) and crl-bob.pem (bob revoked).
class ReloadPki {
 public:
  ReloadPki() {
    dir_.WriteFile("server.ext",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    dir_.WriteFile("client.ext", "extendedKeyUsage=clientAuth\n");
    dir_.WriteFile("ca.cnf",
                   "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\ncrlnumber = crlnumber\n"
                   "default_md = sha256\ndefault_crl_days = 30\n");
    dir_.WriteFile("index.txt", "");
    dir_.WriteFile("crlnumber", "01\n");
    for (const char* ca : {"ca", "other-ca"}) {
      run({"openssl",
           "req",
           "-x509",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:P-256",
           "-nodes",
           "-keyout",
           std::string(ca) + ".key",
           "-out",
           std::string(ca) + ".crt",
           "-subj",
           std::string("/CN=") + ca,
           "-days",
           "30",
           "-addext",
           "basicConstraints=critical,CA:TRUE",
           "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
    }
    issue("vorrel", "localhost", "1001", "server.ext");
    issue("alice", "alice", "2001", "client.ext");
    issue("bob", "bob", "2002", "client.ext");
    ca({"-gencrl", "-out", "crl-none.pem"});
    ca({"-revoke", "bob.crt"});
    ca({"-gencrl", "-out", "crl-bob.pem"});
  }

  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  const std::string& dir() const { return dir_.path(); }

  // Signs the server's request again with another serial: a renewed certificate.
  void Renew(const std::string& serial, const std::string& out) {
    run({"openssl", "x509", "-req", "-in", "vorrel.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
         "-set_serial", serial, "-days", "30", "-extfile", "server.ext", "-out", out});
  }

 private:
  void issue(const std::string& name, const std::string& cn, const std::string& serial,
             const std::string& ext) {
    run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn});
    run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
         "-set_serial", serial, "-days", "30", "-extfile", ext, "-out", name + ".crt"});
  }
  void ca(std::vector<std::string> args) {
    std::vector<std::string> argv = {"openssl",  "ca",     "-batch", "-config", "ca.cnf",
                                     "-keyfile", "ca.key", "-cert",  "ca.crt"};
    argv.insert(argv.end(), args.begin(), args.end());
    run(argv);
  }
  void run(std::vector<std::string> argv) {
    if (ok_) ok_ = RunOk(std::move(argv), dir_.path());
  }

  TempDir dir_;
  bool ok_ = true;
};

// Puts `contents` at `path` as a deployment tool does: written beside it, renamed over it.
void Replace(const std::string& path, const std::string& contents) {
  std::string tmp = path + ".new";
  FILE* f = ::fopen(tmp.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(::fwrite(contents.data(), 1, contents.size(), f), contents.size());
  ASSERT_EQ(::fclose(f), 0);
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

std::string ReadAll(const std::string& path) {
  auto r = RunProgram({"cat", path});
  return r.ok() ? r->out : "";
}

class Reload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new ReloadPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pki_->ok()); }

  std::unique_ptr<Process> Start(const std::string& config, std::vector<std::string> args,
                                 int* port) {
    *port = FreePort();
    std::string config_path = dir_.WriteFile("config.toml", config);
    args.insert(args.begin(), {"--config", config_path, "--address", "127.0.0.1", "--port",
                               std::to_string(*port)});
    auto process = Process::Start(Daemon(args, dir_.path()));
    EXPECT_TRUE(process.ok());
    if (!process.ok()) return nullptr;
    std::string line = "Starting vorrel on 127.0.0.1:" + std::to_string(*port);
    EXPECT_TRUE((*process)->WaitForOutput(Process::Stream::kOut, line, kBound))
        << (*process)->Output(Process::Stream::kOut) << (*process)->Output(Process::Stream::kErr);
    return std::move(*process);
  }

  // Waits for the daemon's next line that holds `needle`.
  static bool NextLineWith(Process& daemon, const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = daemon.ReadLine(Process::Stream::kOut, kBound);
      if (!line) return false;
      if (line->find(needle) != std::string::npos) return true;
    }
    return false;
  }

  ClientOptions As(const std::string& name) {
    ClientOptions options;
    options.cert_file = pki_->Path(name + ".crt");
    options.key_file = pki_->Path(name + ".key");
    return options;
  }

  // s_client's view of a handshake as `name`: its output, both streams.
  std::string SClient(int port, const std::string& name) {
    RunOptions options({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                        "-CAfile", pki_->Path("ca.crt"), "-cert", pki_->Path(name + ".crt"), "-key",
                        pki_->Path(name + ".key"), "-ign_eof"});
    options.stdin_data = "";
    options.timeout = kBound;
    auto r = RunProgram(options);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->out + r->err : "";
  }

  // The serial of the certificate the daemon presents to a new connection.
  std::string ServedSerial(int port) {
    auto r =
        RunProgram({"sh", "-c",
                    "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -cert '" +
                        pki_->Path("alice.crt") + "' -key '" + pki_->Path("alice.key") +
                        "' </dev/null 2>/dev/null | openssl x509 -noout -serial"});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->out : "";
  }

  void ExpectServed(TlsClient& client, int id) {
    ASSERT_TRUE(client.Write(Call(id)).ok());
    auto reply = client.ReadExactly(Unimplemented(id).size());
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(*reply, Unimplemented(id));
  }

  void ExpectServedAs(int port, const std::string& name) {
    auto client = TlsClient::Connect(port, As(name));
    ASSERT_TRUE(client.ok()) << client.error().text();
    ExpectServed(**client, 1);
  }

  TempDir dir_;
  static ReloadPki* pki_;
};

ReloadPki* Reload::pki_ = nullptr;

TEST_F(Reload, RevokedClientIsRefusedWithCertificateRevoked) {
  int port;
  auto daemon = Start("[tls]\nca = \"" + pki_->Path("ca.crt") + "\"\ncert = \"" +
                          pki_->Path("vorrel.crt") + "\"\nkey = \"" + pki_->Path("vorrel.key") +
                          "\"\ncrl = \"" + pki_->Path("crl-bob.pem") + "\"\n[audit]\npath = \"" +
                          dir_.Path("audit.log") + "\"\n",
                      {}, &port);
  ASSERT_NE(daemon, nullptr);
  std::string bob = SClient(port, "bob");
  EXPECT_NE(bob.find("alert certificate revoked"), std::string::npos) << bob;
  ExpectServedAs(port, "alice");

  // The refusal is on the daemon's side too: one audit line with the peer and the reason,
  // beside the line of alice's call.
  std::string audit;
  ASSERT_TRUE(WaitFor(
      [&] {
        audit = ReadAll(dir_.Path("audit.log"));
        return std::count(audit.begin(), audit.end(), '\n') >= 2;
      },
      kBound));
  EXPECT_NE(audit.find("\"peer\":\"127.0.0.1:"), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"outcome\":\"refused\",\"code\":0,\"error\":\"tls handshake: "),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find("revoked"), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"identity\":\"alice\""), std::string::npos) << audit;
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 2) << audit;
}

TEST_F(Reload, BrokenCrlStopsTheStart) {
  std::string config_path = dir_.WriteFile(
      "config.toml", "[tls]\nca = \"" + pki_->Path("ca.crt") + "\"\ncert = \"" +
                         pki_->Path("vorrel.crt") + "\"\nkey = \"" + pki_->Path("vorrel.key") +
                         "\"\ncrl = \"" + pki_->Path("ca.crt") + "\"\n");
  auto r = RunProgram(Daemon({"--config", config_path, "--port", "0"}, dir_.path()));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->status.exited && r->status.code == 0);
  EXPECT_NE(r->out.find("could not initialize TLS config: tls: failed to find any \"X509 CRL\" "
                        "PEM block in CRL input"),
            std::string::npos)
      << r->out;
}

TEST_F(Reload, ChangedFilesTakeEffectForNewConnections) {
  const std::string ca = dir_.WriteFile("ca.crt", ReadAll(pki_->Path("ca.crt")));
  const std::string cert = dir_.WriteFile("vorrel.crt", ReadAll(pki_->Path("vorrel.crt")));
  const std::string key = dir_.WriteFile("vorrel.key", ReadAll(pki_->Path("vorrel.key")));
  const std::string crl = dir_.WriteFile("crl.pem", ReadAll(pki_->Path("crl-none.pem")));
  const std::string policy =
      dir_.WriteFile("policy.toml",
                     "[[allow]]\nidentities = [\"cn:alice\", \"cn:bob\"]\nmethods = [\"*\"]\n");
  int port;
  auto daemon = Start(
      "[tls]\nca = \"ca.crt\"\ncert = \"vorrel.crt\"\nkey = \"vorrel.key\"\n"
      "crl = \"crl.pem\"\nreload = true\n[access]\npolicy = \"policy.toml\"\n",
      {}, &port);
  ASSERT_NE(daemon, nullptr);
  const pid_t pid = daemon->pid();
  EXPECT_EQ(ServedSerial(port), "serial=03E9\n");
  auto before = TlsClient::Connect(port, As("bob"));
  ASSERT_TRUE(before.ok()) << before.error().text();
  ExpectServed(**before, 1);

  // The CRL: bob is refused from now on; his open connection goes on.
  Replace(crl, ReadAll(pki_->Path("crl-bob.pem")));
  ASSERT_TRUE(NextLineWith(*daemon, "Configuration reloaded"));
  std::string bob = SClient(port, "bob");
  EXPECT_NE(bob.find("alert certificate revoked"), std::string::npos) << bob;
  ExpectServed(**before, 3);

  // The server certificate: new connections see the new serial.
  pki_->Renew("1002", "renewed.crt");
  Replace(cert, ReadAll(pki_->Path("renewed.crt")));
  ASSERT_TRUE(NextLineWith(*daemon, "Configuration reloaded"));
  EXPECT_EQ(ServedSerial(port), "serial=03EA\n");

  // A broken replacement keeps the previous configuration, and says so once.
  Replace(cert, "not a certificate\n");
  ASSERT_TRUE(NextLineWith(*daemon, "Could not reload configuration"));
  const std::string& out = daemon->Output(Process::Stream::kOut);
  EXPECT_NE(out.find("\x1b[0m=vorrel.crt"), std::string::npos) << out;
  EXPECT_NE(out.find("tls: failed to find any PEM data in certificate input"), std::string::npos);
  EXPECT_EQ(ServedSerial(port), "serial=03EA\n");
  ExpectServedAs(port, "alice");
  Replace(cert, ReadAll(pki_->Path("renewed.crt")));
  ASSERT_TRUE(NextLineWith(*daemon, "Configuration reloaded"));

  // The policy: a broken one is refused by file and line, a good one taken.
  Replace(policy, "[[allow]]\nidentities = [\"cn:alice\"]\nmethod = [\"*\"]\n");
  ASSERT_TRUE(NextLineWith(*daemon, "Could not reload configuration"));
  EXPECT_NE(daemon->Output(Process::Stream::kOut)
                .find("policy.toml:3: unknown field \"method\" in [[allow]]"),
            std::string::npos)
      << daemon->Output(Process::Stream::kOut);
  Replace(policy, "[[allow]]\nidentities = [\"*\"]\nmethods = [\"*\"]\n");
  ASSERT_TRUE(NextLineWith(*daemon, "Configuration reloaded"));

  // The CA: clients of the old CA are refused from now on.
  Replace(ca, ReadAll(pki_->Path("other-ca.crt")));
  ASSERT_TRUE(NextLineWith(*daemon, "Configuration reloaded"));
  auto refused = TlsClient::Connect(port, As("alice"));
  if (refused.ok()) {
    EXPECT_FALSE((*refused)->Write(Call(1)).ok() && (*refused)->ReadExactly(1).ok());
  }
  ExpectServed(**before, 5);

  EXPECT_EQ(daemon->pid(), pid);
  EXPECT_FALSE(daemon->Wait(Duration(0)).has_value());
}

TEST_F(Reload, WarnsAboutCertificatesThatCannotWork) {
  int port;
  // A client certificate as the server's, and a key file as the CA file.
  auto daemon = Start("",
                      {"--ca", pki_->Path("alice.key"), "--cert", pki_->Path("alice.crt"), "--key",
                       pki_->Path("alice.key")},
                      &port);
  ASSERT_NE(daemon, nullptr);
  const std::string& out = daemon->Output(Process::Stream::kOut);
  size_t usage = out.find("Server certificate lacks the serverAuth usage");
  size_t ca = out.find("CA file holds no certificate");
  EXPECT_NE(usage, std::string::npos) << out;
  EXPECT_NE(ca, std::string::npos) << out;
  EXPECT_LT(usage, out.find("Starting vorrel on"));
}

}  // namespace
}  // namespace vorrel::testing
