// Certificates from `vorrelctl pki` against the built daemon and OpenSSL's client, for every
// key type: the daemon loads the certificate and key, OpenSSL verifies the daemon's
// certificate with host name and address checks, and the daemon accepts the client's.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pki/pki.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

using namespace std::chrono_literals;

struct KeyTypes {
  const char* name;
  const char* ca;
  const char* server;
  const char* client;
};

class PkiWithDaemon : public ::testing::TestWithParam<KeyTypes> {};

bool pki(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = pki::Main(args, out, err);
  EXPECT_EQ(status, 0) << err.str();
  return status == 0;
}

TEST_P(PkiWithDaemon, DaemonAndOpensslAcceptTheCertificates) {
  const KeyTypes& types = GetParam();
  TempDir tmp;
  const std::string dir = tmp.Path("pki");
  ASSERT_TRUE(pki({"init", dir, "--key-type", types.ca}));
  ASSERT_TRUE(pki({"server", dir, "vorrel", "--key-type", types.server, "--san", "localhost",
                   "127.0.0.1"}));
  ASSERT_TRUE(pki({"client", dir, "alice", "--key-type", types.client}));

  std::unique_ptr<Process> daemon;
  int port = 0;
  // A port taken between choosing and listening is retried on another.
  for (int attempt = 0; attempt < 5 && !daemon; ++attempt) {
    port = FreeLoopbackPort();
    RunOptions o({VorrelBinary(), "--config", tmp.Path("none.toml"), "--address", "127.0.0.1",
                  "--port", std::to_string(port), "--ca", dir + "/ca.crt", "--cert",
                  dir + "/vorrel.crt", "--key", dir + "/vorrel.key"});
    o.cwd = tmp.path();
    auto started = Process::Start(o);
    ASSERT_TRUE(started.ok()) << started.error().text();
    if ((*started)->WaitForOutput(Process::Stream::kOut,
                                  "Starting vorrel on 127.0.0.1:" + std::to_string(port), 20s)) {
      daemon = std::move(*started);
    } else {
      ASSERT_NE((*started)->Output(Process::Stream::kOut).find("could not create TCP socket"),
                std::string::npos)
          << (*started)->Output(Process::Stream::kOut);
    }
  }
  ASSERT_NE(daemon, nullptr);

  for (const std::vector<std::string>& check :
       {std::vector<std::string>{"-verify_hostname", "localhost"},
        std::vector<std::string>{"-verify_ip", "127.0.0.1"}}) {
    std::vector<std::string> args = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port), "-CAfile",
                                     dir + "/ca.crt", "-cert", dir + "/alice.crt", "-key",
                                     dir + "/alice.key", "-verify_return_error", "-brief"};
    args.insert(args.end(), check.begin(), check.end());
    RunOptions o(args);
    o.timeout = 20s;
    auto r = RunProgram(o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status.code, 0) << r->out << r->err;
    EXPECT_NE((r->out + r->err).find("Verification: OK"), std::string::npos) << r->out << r->err;
  }

  tls::testing::ClientOptions options;
  options.cert_file = dir + "/alice.crt";
  options.key_file = dir + "/alice.key";
  auto client = tls::testing::TlsClient::Connect(port, options);
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto reply = CallUnary(**client, 1, "/vorrel.Vorrel/CPUusage", "");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->code, 12u);
  EXPECT_EQ(reply->error, "Unimplemented");
}

INSTANTIATE_TEST_SUITE_P(
    KeyTypes, PkiWithDaemon,
    ::testing::Values(KeyTypes{"ecdsa", "ecdsa-p256", "ecdsa-p256", "ecdsa-p256"},
                      KeyTypes{"ed25519", "ed25519", "ed25519", "ed25519"},
                      KeyTypes{"rsa", "rsa3072", "rsa3072", "rsa3072"},
                      KeyTypes{"mixed", "ed25519", "rsa3072", "ecdsa-p256"}),
    [](const ::testing::TestParamInfo<KeyTypes>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorrel::testing
