// vorrelctl against a real daemon that checks a CRL and an access policy, both made and named
// the way an operator does: certificates and the CRL by `pki`, the daemon's tls.crl and
// access.policy in its configuration file. A revoked client is refused in the handshake and
// told so, a call refused with the daemon's denial (code 7) is denied with the daemon's text,
// and a client certificate that cannot work is caught before anything is sent.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "pki/pki.h"
#include "proto/description.h"
#include "rpc/server.h"
#include "tls/listener.h"
#include "tls/server_config.h"
#include "tests/ctl/fleet.h"
#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

std::string pkiOut(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = pki::Main(args, out, err);
  EXPECT_EQ(status, 0) << err.str();
  return out.str();
}

std::string utcText(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

constexpr char kDenial[] =
    "permission denied: RunCommand: no allow rule matches identity \"cn:bob\" and method "
    "RunCommand";

// The daemon's transport and TLS serving a handler set that answers RunCommand as a denial of
// the access policy does: code 7 and its text. Threads: one serving thread (exits when the
// destructor cancels serving; joined there).
class DenyingServer {
 public:
  static Result<std::unique_ptr<DenyingServer>> Start(const std::string& ca, const std::string& cert,
                                                      const std::string& key) {
    std::unique_ptr<DenyingServer> s(new DenyingServer());
    VORREL_RETURN_IF_ERROR(s->registry_.Register(s->handlers_, s->description_));
    auto config = tls::ServerTLSConfig(ca, cert, key);
    if (!config.ok()) return std::move(config).error();
    auto listener = tls::Listen("127.0.0.1:0", *config);
    if (!listener.ok()) return std::move(listener).error();
    s->listener_ = std::move(*listener);
    const std::string address = s->listener_->Address();
    s->target_ = "127.0.0.1:" + address.substr(address.rfind(':') + 1);
    s->rpc_ = std::make_unique<rpc::RpcServer>(s->registry_);
    DenyingServer* self = s.get();
    s->thread_ = std::thread([self] { (void)self->rpc_->Serve(self->ctx_, *self->listener_); });
    return s;
  }
  ~DenyingServer() {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& target() const { return target_; }

 private:
  struct Handlers : UnimplementedServer {
    Result<std::unique_ptr<CommandResponse>> RunCommand(rpc::CallContext&,
                                                        const CommandRequest&) override {
      return Error::Coded(kDenial, 7);
    }
  };
  DenyingServer() = default;

  // Set up by Start, then read-only.
  Handlers handlers_;
  VorrelDescription description_;
  rpc::MethodRegistry registry_;
  std::unique_ptr<tls::TlsListener> listener_;
  std::unique_ptr<rpc::RpcServer> rpc_;
  std::string target_;
  ContextPtr ctx_ = Context::WithCancel(Context::Background());
  std::thread thread_;
};

class CtlAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    const std::string dir = tmp_->Path("pki");
    pkiOut({"init", dir});
    pkiOut({"server", dir, "vorrel", "--san", "127.0.0.1"});
    for (const char* name : {"alice", "bob", "mallory"}) pkiOut({"client", dir, name});
    revoke_out_ = new std::string(pkiOut({"revoke", dir, "mallory"}));
    pkiOut({"crl", dir});
    const std::string policy = tmp_->WriteFile("policy.toml",
                                               "[[allow]]\n"
                                               "identities = [\"cn:alice\"]\n"
                                               "methods = [\"*\"]\n"
                                               "\n"
                                               "[[allow]]\n"
                                               "identities = [\"cn:bob\"]\n"
                                               "methods = [\"ServiceStatus\"]\n");
    const std::string config = tmp_->WriteFile(
        "config.toml", "[tls]\ncrl = \"" + dir + "/crl.pem\"\n\n[access]\npolicy = \"" + policy + "\"\n");
    FleetOptions options;
    options.ca = dir + "/ca.crt";
    options.cert = dir + "/vorrel.crt";
    options.key = dir + "/vorrel.key";
    options.config = config;
    auto fleet = Fleet::Start(1, options);
    ASSERT_TRUE(fleet.ok()) << fleet.error().text();
    fleet_ = fleet->release();
  }

  static void TearDownTestSuite() {
    delete fleet_;
    fleet_ = nullptr;
    delete revoke_out_;
    delete tmp_;
  }

  static std::string pkiPath(const std::string& name) { return tmp_->Path("pki/" + name); }

  // Runs vorrelctl VERB with the CA and the client certificate and key given, then `args`.
  static CtlRun ctl(const std::string& cert, const std::string& key, const std::string& verb,
                    std::vector<std::string> args) {
    std::vector<std::string> argv = {verb, "--ca", pkiPath("ca.crt"), "--cert", cert, "--key", key};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env =
        EnvironWithout({"VORRELCTL_CA", "VORRELCTL_CERT", "VORRELCTL_KEY", "VORRELCTL_PORT",
                        "VORRELCTL_INVENTORY", "XDG_CONFIG_HOME", "NO_COLOR"});
    env.push_back("XDG_CONFIG_HOME=" + tmp_->path());
    env.push_back("NO_COLOR=1");
    return RunVorrelctl(argv, env);
  }
  // The same as the client NAME of the test CA.
  static CtlRun ctlAs(const std::string& name, const std::string& verb,
                      std::vector<std::string> args) {
    return ctl(pkiPath(name + ".crt"), pkiPath(name + ".key"), verb, std::move(args));
  }

  static TempDir* tmp_;
  static Fleet* fleet_;
  static std::string* revoke_out_;
};

TempDir* CtlAccess::tmp_ = nullptr;
Fleet* CtlAccess::fleet_ = nullptr;
std::string* CtlAccess::revoke_out_ = nullptr;

TEST_F(CtlAccess, RevokedClientIsRefusedAndAnotherServed) {
  ASSERT_NE(fleet_, nullptr);
  // The CRL lists the revoked certificate's serial, as OpenSSL reads it.
  auto serial = RunProgram(
      {"openssl", "x509", "-noout", "-serial", "-in", pkiPath("mallory.crt")});
  ASSERT_TRUE(serial.ok());
  const std::string hex = serial->out.substr(serial->out.find('=') + 1, 32);
  EXPECT_NE(revoke_out_->find("serial " + hex), std::string::npos) << *revoke_out_;
  auto crl = RunProgram({"openssl", "crl", "-noout", "-text", "-in", pkiPath("crl.pem")});
  ASSERT_TRUE(crl.ok());
  EXPECT_NE(crl->out.find("Serial Number: " + hex), std::string::npos) << crl->out;
  EXPECT_NE(crl->out.find("Next Update:"), std::string::npos) << crl->out;

  CtlRun alice = ctlAs("alice", "run", {"-H", fleet_->Target(0), "echo", "served"});
  EXPECT_EQ(alice.code, 0) << alice.out << alice.err;
  EXPECT_NE(alice.out.find("served"), std::string::npos) << alice.out;

  CtlRun mallory = ctlAs("mallory", "run", {"-o", "-H", fleet_->Target(0), "echo", "served"});
  EXPECT_EQ(mallory.code, 2) << mallory.out << mallory.err;
  EXPECT_NE(mallory.out.find("[refused] the daemon refused our certificate: revoked"),
            std::string::npos)
      << mallory.out;
  EXPECT_EQ(mallory.out.find("served"), std::string::npos) << mallory.out;
}

// The daemon on this branch loads its access policy but does not consult it for calls yet, so
// the denial comes from a server of the daemon's transport that answers as the policy does.
TEST_F(CtlAccess, CallRefusedWithTheDenialCodeIsDeniedWithTheDaemonsText) {
  auto server = DenyingServer::Start(pkiPath("ca.crt"), pkiPath("vorrel.crt"), pkiPath("vorrel.key"));
  ASSERT_TRUE(server.ok()) << server.error().text();
  const std::string hosts = (*server)->target() + "," + fleet_->Target(0);
  CtlRun text = ctlAs("alice", "run", {"-o", "-H", hosts, "echo", "served"});
  EXPECT_EQ(text.code, 1) << text.out << text.err;
  EXPECT_NE(text.out.find((*server)->target() + ": [denied] " + kDenial + "\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(fleet_->Target(0) + ": served"), std::string::npos) << text.out;
  EXPECT_NE(text.err.find("2 hosts: 1 ok, 1 denied"), std::string::npos) << text.err;

  CtlRun json = ctlAs("alice", "run", {"--json", "-H", (*server)->target(), "echo", "served"});
  EXPECT_EQ(json.code, 1) << json.out << json.err;
  std::vector<nlohmann::json> lines;
  std::istringstream in(json.out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u) << json.out;
  EXPECT_EQ(lines[0]["class"], "denied");
  EXPECT_EQ(lines[0]["error"], kDenial);
  EXPECT_EQ(lines[1]["summary"]["denied"], 1) << lines[1];
  EXPECT_EQ(lines[1]["summary"]["error"], 0) << lines[1];
}

// A listener on loopback that nobody is served by: after vorrelctl has exited, a connection it
// made would wait in the backlog.
struct Listener {
  UniqueFd fd;
  int port = 0;
  bool HasPendingConnection() const {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

Listener listenOnLoopback() {
  Listener l;
  l.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!l.fd.valid() || ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(l.fd.get(), 16) != 0 ||
      ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no loopback listener";
    return l;
  }
  l.port = ntohs(addr.sin_port);
  return l;
}

TEST_F(CtlAccess, ClientCertificateThatCannotWorkExits64BeforeConnecting) {
  const std::string dir = pkiPath("");
  const std::time_t now = std::time(nullptr);
  pki::IssueOptions expired;
  expired.not_before = now - 10 * 86400;
  expired.days = 1;
  pki::IssueOptions early;
  early.not_before = now + 10 * 86400;
  early.days = 30;
  ASSERT_TRUE(pki::IssueClient(dir, "expired", expired).ok());
  ASSERT_TRUE(pki::IssueClient(dir, "early", early).ok());
  struct Row {
    const char* name;
    std::string cert;
    std::string key;
    std::string want;
  } rows[] = {
      {"expired", pkiPath("expired.crt"), pkiPath("expired.key"),
       "certificate " + pkiPath("expired.crt") + " expired on " + utcText(now - 9 * 86400)},
      {"not yet valid", pkiPath("early.crt"), pkiPath("early.key"),
       "certificate " + pkiPath("early.crt") + " is not valid before " + utcText(now + 10 * 86400)},
      {"key of another", pkiPath("alice.crt"), pkiPath("bob.key"),
       "key " + pkiPath("bob.key") + " does not match certificate " + pkiPath("alice.crt")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Listener listener = listenOnLoopback();
    CtlRun r = ctl(row.cert, row.key, "run", {"-H", "127.0.0.1:" + std::to_string(listener.port), "true"});
    EXPECT_EQ(r.code, 64) << r.out << r.err;
    EXPECT_NE(r.err.find(row.want), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(listener.HasPendingConnection());
  }
}

}  // namespace
}  // namespace vorrel::testing
