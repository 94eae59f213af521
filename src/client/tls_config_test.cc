#include "client/tls_config.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "pki/pki.h"
#include "tests/util/test_util.h"
#include "tls/ssl_util.h"

namespace vorrel::client {
namespace {

// A CA and a client certificate made by the pki library, in a fresh folder.
struct Pki {
  Pki() {
    EXPECT_TRUE(pki::InitCa(dir.path(), {}).ok());
    EXPECT_TRUE(pki::IssueClient(dir.path(), "alice", {}).ok());
    EXPECT_TRUE(pki::IssueClient(dir.path(), "bob", {}).ok());
  }
  TlsOptions options(const std::string& cert = "alice", const std::string& key = "alice") const {
    return {dir.Path("ca.crt"), dir.Path(cert + ".crt"), dir.Path(key + ".key"), false};
  }
  testing::TempDir dir;
};

TEST(TlsConfig, LoadsThePemFilesTheOperatorNamed) {
  Pki pki;
  auto config = TlsConfig::Create(pki.options());
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_FALSE((*config)->insecure());
}

TEST(TlsConfig, RefusesFilesThatAreNotCertificatesOrKeysWithTheirPath) {
  Pki pki;
  const std::string fifo = pki.dir.Path("fifo.crt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = pki.dir.WriteFile("text.crt", "not a certificate\n");
  struct Row {
    const char* name;
    TlsOptions options;
    std::string error;
  };
  const Row rows[] = {
      {"missing CA", {pki.dir.Path("none.crt"), "", "", false},
       "could not read CA file " + pki.dir.Path("none.crt") + ": no such file or directory"},
      // A FIFO is refused at once rather than waited on for a writer.
      {"FIFO as CA", {fifo, "", "", false},
       "could not read CA file " + fifo + ": not a regular file"},
      {"folder as certificate", {pki.dir.Path("ca.crt"), pki.dir.path(), "", false},
       "could not read certificate " + pki.dir.path() + ": is a directory"},
      {"text as CA", {text, pki.dir.Path("alice.crt"), pki.dir.Path("alice.key"), false},
       "load CA file " + text + ": no certificate found"},
      {"key of another certificate", pki.options("alice", "bob"),
       "key " + pki.dir.Path("bob.key") + " does not match certificate " +
           pki.dir.Path("alice.crt")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = TlsConfig::Create(row.options);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().text().substr(0, row.error.size()), row.error);
  }
}

// The Certificate message that a client context sends, as a server receives it (the
// handshake message's bytes), from one mutual-TLS handshake over a pair of memory BIOs with a
// server whose certificate is the CA's `server` of `pki`.
std::string certificateMessageOf(SSL_CTX* client_ctx, const Pki& pki) {
  tls::SslCtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  EXPECT_NE(server_ctx, nullptr);
  if (server_ctx == nullptr) return "";
  SSL_CTX_set_min_proto_version(server_ctx.get(), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_use_certificate_file(server_ctx.get(), pki.dir.Path("server.crt").c_str(),
                                         SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx.get(), pki.dir.Path("server.key").c_str(),
                                        SSL_FILETYPE_PEM), 1);
  // Whatever the client sends is taken: the message is what is looked at.
  SSL_CTX_set_verify(server_ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  std::string message;
  SSL_CTX_set_msg_callback(server_ctx.get(), [](int write_p, int, int content_type,
                                                const void* buf, size_t len, SSL*, void* arg) {
    const auto* bytes = static_cast<const unsigned char*>(buf);
    if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
        bytes[0] == SSL3_MT_CERTIFICATE) {
      static_cast<std::string*>(arg)->assign(static_cast<const char*>(buf), len);
    }
  });
  SSL_CTX_set_msg_callback_arg(server_ctx.get(), &message);
  tls::SslPtr server(SSL_new(server_ctx.get()));
  tls::SslPtr client(SSL_new(client_ctx));
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  EXPECT_EQ(BIO_new_bio_pair(&client_bio, 0, &server_bio, 0), 1);
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  bool client_done = false;
  bool server_done = false;
  for (int step = 0; step < 50 && !(client_done && server_done); ++step) {
    if (!client_done) client_done = SSL_do_handshake(client.get()) == 1;
    if (!server_done) server_done = SSL_do_handshake(server.get()) == 1;
  }
  EXPECT_TRUE(client_done && server_done);
  return message;
}

// The certificates a TLS 1.3 Certificate message carries: type, length, an empty request
// context, the list's length, then each certificate's length, DER and extensions.
size_t certificatesIn(const std::string& message) {
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  auto u24 = [p](size_t at) { return size_t{p[at]} << 16 | size_t{p[at + 1]} << 8 | p[at + 2]; };
  size_t count = 0;
  size_t at = 8;
  while (at + 3 <= message.size()) {
    at += 3 + u24(at);
    if (at + 2 > message.size()) break;
    at += 2 + (size_t{p[at]} << 8 | p[at + 1]);
    ++count;
  }
  return count;
}

// What OpenSSL sends of a context given the same files its ordinary way, with no chain of
// its own: the chain built from the CA pool on each handshake.
tls::SslCtxPtr ordinaryContext(const TlsOptions& o) {
  tls::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), o.ca_file.c_str(), nullptr), 1);
  EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), o.cert_file.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), o.key_file.c_str(), SSL_FILETYPE_PEM), 1);
  return ctx;
}

// The chain is built once when the configuration is made rather than on every handshake; the
// daemon must receive the same bytes as before: our certificate and the CA it chains to, or
// our certificate alone when the CA pool does not have its issuer.
TEST(TlsConfig, SendsTheChainThatOpenSslBuildsFromTheCaPool) {
  Pki pki;
  ASSERT_TRUE(pki::IssueServer(pki.dir.path(), "server", {"127.0.0.1"}, {}).ok());
  testing::TempDir other;
  ASSERT_TRUE(pki::InitCa(other.path(), {}).ok());
  ASSERT_TRUE(pki::IssueClient(other.path(), "carol", {}).ok());
  struct Row {
    const char* name;
    TlsOptions options;
    size_t certificates;
  };
  const Row rows[] = {
      {"issued by the pool's CA", pki.options(), 2},
      {"issued by another CA",
       {pki.dir.Path("ca.crt"), other.Path("carol.crt"), other.Path("carol.key"), false}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = TlsConfig::Create(row.options);
    ASSERT_TRUE(config.ok()) << config.error().text();
    const std::string ours = certificateMessageOf((*config)->ctx(), pki);
    tls::SslCtxPtr ordinary = ordinaryContext(row.options);
    const std::string expected = certificateMessageOf(ordinary.get(), pki);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(certificatesIn(expected), row.certificates);
    EXPECT_EQ(certificatesIn(ours), row.certificates);
    EXPECT_TRUE(ours == expected) << "ours: " << ours.size() << " bytes, OpenSSL's: " << expected.size();
    // Twice from one configuration: the second handshake sends what the first did.
    EXPECT_TRUE(certificateMessageOf((*config)->ctx(), pki) == expected);
  }
}

TEST(TlsConfig, InsecureReadsNoFile) {
  auto config = TlsConfig::Create({"/nonexistent/ca.crt", "", "", true});
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_TRUE((*config)->insecure());
}

}  // namespace
}  // namespace vorrel::client
