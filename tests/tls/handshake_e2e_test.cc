// The handshake as a real client meets it: `openssl s_client` against a listener of ours.

#include <gtest/gtest.h>

#include <memory>

#include "tests/tls/pki.h"
#include "tests/util/test_util.h"
#include "tls/self_signed.h"
#include "tls/server_config.h"
#include "tls/testing/echo_server.h"

namespace vorrel::testing {
namespace {

using tls::testing::EchoServer;

constexpr Duration kBound{20000};

struct Client {
  RunResult result;
  bool Has(const std::string& text) const {
    return result.out.find(text) != std::string::npos ||
           result.err.find(text) != std::string::npos;
  }
  std::string Both() const { return result.out + "\n--- stderr ---\n" + result.err; }
};

// Runs s_client against the port: it sends "ping\n" and waits for the server to close.
Client SClient(int port, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port), "-ign_eof"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  RunOptions options(argv);
  options.stdin_data = "ping\n";
  options.timeout = kBound;
  auto result = RunProgram(options);
  EXPECT_TRUE(result.ok());
  Client c;
  if (result.ok()) c.result = *result;
  EXPECT_FALSE(c.result.timed_out);
  return c;
}

class Handshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pki_->ok());
    auto config = tls::ServerTLSConfig(P("ca.crt"), P("vorrel.crt"), P("vorrel.key"));
    ASSERT_TRUE(config.ok()) << config.error().text();
    auto server = EchoServer::Start(*config);
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(*server);
  }

  static std::string P(const std::string& name) { return pki_->Path(name); }
  std::vector<std::string> As(const std::string& name) {
    return {"-cert", P(name + ".crt"), "-key", P(name + ".key")};
  }
  std::vector<std::string> As(const std::string& name, std::vector<std::string> more) {
    auto args = As(name);
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  static TestPki* pki_;
  std::unique_ptr<EchoServer> server_;
};

TestPki* Handshake::pki_ = nullptr;

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(Handshake, ValidClientCertificateIsServedWithTls13) {
  auto c = SClient(server_->port(), As("client"));
  EXPECT_TRUE(c.Has("New, TLSv1.3, Cipher is")) << c.Both();
  EXPECT_TRUE(c.Has("echo:ping")) << c.Both();
  auto served = server_->WaitServed(1, kBound);
  ASSERT_TRUE(served.has_value());
  EXPECT_FALSE(served->error.has_value()) << served->error->text();
  EXPECT_EQ(served->received, "ping\n");
}

TEST_F(Handshake, Tls12OnlyClientIsRefusedWithProtocolVersion) {
  auto c = SClient(server_->port(), As("client", {"-tls1_2"}));
  EXPECT_TRUE(c.Has("SSL alert number 70")) << c.Both();
  EXPECT_FALSE(c.Has("echo:"));
}

TEST_F(Handshake, KeyShareForAnotherGroupGetsAHelloRetryRequest) {
  auto c = SClient(server_->port(), As("client", {"-groups", "P-256:X25519", "-trace"}));
  // The retry shows as a second ClientHello, now with an X25519 share.
  EXPECT_EQ(Count(c.result.out, "    ClientHello, Length="), 2u) << c.Both();
  EXPECT_TRUE(c.Has("Server Temp Key: X25519")) << c.Both();
  EXPECT_TRUE(c.Has("echo:ping")) << c.Both();
}

TEST_F(Handshake, ClientWithoutX25519IsRefusedWithHandshakeFailure) {
  auto c = SClient(server_->port(), As("client", {"-groups", "P-256:P-384"}));
  EXPECT_TRUE(c.Has("SSL alert number 40")) << c.Both();
}

TEST_F(Handshake, CipherSuiteOrder) {
  const std::string aes_or_chacha = tls::HasAesHardware() ? "TLS_AES_128_GCM_SHA256"
                                                          : "TLS_CHACHA20_POLY1305_SHA256";
  struct Row {
    std::string client;
    std::string expected;
  };
  const Row rows[] = {
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256", aes_or_chacha},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.client);
    auto c = SClient(server_->port(), As("client", {"-ciphersuites", row.client}));
    EXPECT_TRUE(c.Has("New, TLSv1.3, Cipher is " + row.expected)) << c.Both();
  }
}

TEST_F(Handshake, CertificateRequestNamesSchemesAndAuthorities) {
  auto c = SClient(server_->port(), As("client", {"-trace"}));
  const std::string& out = c.result.out;
  size_t at = out.find("CertificateRequest, Length=");
  ASSERT_NE(at, std::string::npos) << c.Both();
  size_t end = out.find("Received Record", at);
  std::string request = out.substr(at, end - at);
  const char* schemes[] = {
      "rsa_pss_rsae_sha256 (0x0804)",    "ecdsa_secp256r1_sha256 (0x0403)",
      "ed25519 (0x0807)",                "rsa_pss_rsae_sha384 (0x0805)",
      "rsa_pss_rsae_sha512 (0x0806)",    "rsa_pkcs1_sha256 (0x0401)",
      "rsa_pkcs1_sha384 (0x0501)",       "rsa_pkcs1_sha512 (0x0601)",
      "ecdsa_secp384r1_sha384 (0x0503)", "ecdsa_secp521r1_sha512 (0x0603)",
      "rsa_pkcs1_sha1 (0x0201)",         "ecdsa_sha1 (0x0203)",
  };
  size_t pos = 0;
  for (const char* scheme : schemes) {
    SCOPED_TRACE(scheme);
    size_t found = request.find(scheme, pos);
    ASSERT_NE(found, std::string::npos) << request;
    pos = found;
  }
  EXPECT_EQ(Count(request, " (0x0"), 12u) << request;
  EXPECT_NE(request.find("certificate_authorities(47)"), std::string::npos) << request;
  EXPECT_NE(request.find("vorrel develo"), std::string::npos) << request;
}

TEST_F(Handshake, ClientCertificatesAreCheckedAgainstThePool) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* alert;  // null: accepted
  };
  const Row rows[] = {
      {"valid, clientAuth", As("client"), nullptr},
      {"no extended key usage", As("no-eku"), nullptr},
      {"issued by another CA", As("other/client"), "42"},
      {"expired", As("expired"), "42"},
      {"serverAuth only", As("server-only"), "42"},
      // OpenSSL answers a missing certificate with certificate_required (116), the TLS 1.3
      // alert for it.
      {"no certificate", {}, "116"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = SClient(server_->port(), row.args);
    if (row.alert == nullptr) {
      EXPECT_TRUE(c.Has("echo:ping")) << c.Both();
    } else {
      EXPECT_TRUE(c.Has(std::string("SSL alert number ") + row.alert)) << c.Both();
      EXPECT_FALSE(c.Has("echo:ping"));
    }
  }
}

TEST_F(Handshake, SessionsResumeFromTheTicket) {
  std::string session = pki_->dir().Path("session.pem");
  auto first = SClient(server_->port(), As("client", {"-sess_out", session}));
  ASSERT_TRUE(first.Has("echo:ping")) << first.Both();
  auto second = SClient(server_->port(), As("client", {"-sess_in", session}));
  EXPECT_TRUE(second.Has("Reused, TLSv1.3")) << second.Both();
  EXPECT_TRUE(second.Has("echo:ping")) << second.Both();
  auto served = server_->WaitServed(2, kBound);
  ASSERT_TRUE(served.has_value());
  EXPECT_FALSE(served->error.has_value()) << served->error->text();
  EXPECT_TRUE(served->resumed);
  auto params = RunProgram({"openssl", "sess_id", "-in", session, "-noout", "-text"});
  ASSERT_TRUE(params.ok());
  EXPECT_NE(params->out.find("TLS session ticket lifetime hint: 604800"), std::string::npos)
      << params->out;
}

TEST_F(Handshake, CaFileWithoutCertificatesRefusesEveryClient) {
  auto config = tls::ServerTLSConfig(P("client.key"), P("vorrel.crt"), P("vorrel.key"));
  ASSERT_TRUE(config.ok()) << config.error().text();
  auto server = EchoServer::Start(*config);
  ASSERT_TRUE(server.ok());
  auto c = SClient((*server)->port(), As("client", {"-trace"}));
  EXPECT_TRUE(c.Has("SSL alert number 42")) << c.Both();
  EXPECT_TRUE(c.Has("CertificateRequest")) << c.Both();
  EXPECT_FALSE(c.Has("certificate_authorities")) << c.Both();
}

TEST(InsecureHandshake, ThrowAwayCertificateReadsBackAsMade) {
  auto config = tls::InsecureTLSConfig();
  ASSERT_TRUE(config.ok());
  auto server = EchoServer::Start(*config);
  ASSERT_TRUE(server.ok());
  auto c = SClient((*server)->port(), {"-showcerts"});
  ASSERT_TRUE(c.Has("echo:ping")) << c.Both();
  size_t begin = c.result.out.find("-----BEGIN CERTIFICATE-----");
  size_t end = c.result.out.find("-----END CERTIFICATE-----");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::string pem = c.result.out.substr(begin, end + 25 - begin) + "\n";
  RunOptions x509({"openssl", "x509", "-noout", "-text"});
  x509.stdin_data = pem;
  auto text = RunProgram(x509);
  ASSERT_TRUE(text.ok());
  const std::string& out = text->out;
  for (const char* want : {"Version: 3 (0x2)", "Serial Number: 1 (0x1)",
                           "Signature Algorithm: ED25519", "Issuer: \n",
                           "Not Before: Jan  1 00:00:00 1 GMT", "Not After : Jan  1 00:00:00 1 GMT",
                           "Subject: \n", "Public Key Algorithm: ED25519"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  EXPECT_EQ(out.find("X509v3"), std::string::npos) << out;
  // A client that verifies the server refuses it.
  auto verifying = SClient((*server)->port(), {"-verify_return_error", "-CAfile", "/dev/null"});
  EXPECT_FALSE(verifying.Has("echo:ping")) << verifying.Both();
}

TEST(InsecureHandshake, AsksForNoCertificate) {
  auto config = tls::InsecureTLSConfig();
  ASSERT_TRUE(config.ok());
  auto server = EchoServer::Start(*config);
  ASSERT_TRUE(server.ok());
  auto c = SClient((*server)->port(), {"-trace"});
  EXPECT_TRUE(c.Has("echo:ping")) << c.Both();
  EXPECT_FALSE(c.Has("CertificateRequest")) << c.Both();
}

TEST_F(Handshake, StartUpFailureTexts) {
  struct Row {
    const char* name;
    std::string ca, cert, key;
    std::string text;  // empty: builds
  };
  const std::string missing = P("missing.crt");
  const Row rows[] = {
      {"missing CA file", missing, P("vorrel.crt"), P("vorrel.key"),
       "open " + missing + ": no such file or directory"},
      {"missing certificate file", P("ca.crt"), missing, P("vorrel.key"),
       "open " + missing + ": no such file or directory"},
      {"missing key file", P("ca.crt"), P("vorrel.crt"), missing,
       "open " + missing + ": no such file or directory"},
      {"swapped", P("ca.crt"), P("vorrel.key"), P("vorrel.crt"),
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"no PEM data", P("ca.crt"), P("ca.cnf"), P("vorrel.key"),
       "tls: failed to find any PEM data in certificate input"},
      {"no PEM data in key", P("ca.crt"), P("vorrel.crt"), P("ca.cnf"),
       "tls: failed to find any PEM data in key input"},
      {"key of another kind", P("ca.crt"), P("vorrel.crt"), P("rsa.key"),
       "tls: private key type does not match public key type"},
      {"key of another pair", P("ca.crt"), P("vorrel.crt"), P("client.key"),
       "tls: private key does not match public key"},
      {"certificate key of no known kind", P("ca.crt"), P("ed448.crt"), P("ed25519.key"),
       "tls: unknown public key algorithm"},
      {"Ed448 key", P("ca.crt"), P("ed448.crt"), P("ed448.key"),
       "tls: failed to parse private key"},
      {"certificate request as certificate", P("ca.crt"), P("expired.csr"), P("vorrel.key"),
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [CERTIFICATE REQUEST]"},
      {"PKCS #1 RSA key", P("ca.crt"), P("rsa.crt"), P("rsa-pkcs1.key"), ""},
      {"PKCS #8 RSA key", P("ca.crt"), P("rsa.crt"), P("rsa.key"), ""},
      {"SEC 1 EC key", P("ca.crt"), P("vorrel.crt"), P("ec-sec1.key"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = tls::ServerTLSConfig(row.ca, row.cert, row.key);
    if (row.text.empty()) {
      EXPECT_TRUE(config.ok()) << config.error().text();
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().text(), row.text);
    }
  }
}

TEST_F(Handshake, RsaServerKeySignsWithPss) {
  auto config = tls::ServerTLSConfig(P("ca.crt"), P("rsa.crt"), P("rsa-pkcs1.key"));
  ASSERT_TRUE(config.ok()) << config.error().text();
  auto server = EchoServer::Start(*config);
  ASSERT_TRUE(server.ok());
  auto c = SClient((*server)->port(),
                   As("client", {"-sigalgs", "rsa_pss_rsae_sha512:rsa_pss_rsae_sha256",
                                               "-client_sigalgs", "ecdsa_secp256r1_sha256"}));
  EXPECT_TRUE(c.Has("Peer signature type: RSA-PSS")) << c.Both();
  EXPECT_TRUE(c.Has("Peer signing digest: SHA512")) << c.Both();
  EXPECT_TRUE(c.Has("echo:ping")) << c.Both();
}

}  // namespace
}  // namespace vorrel::testing
