#include "tls/self_signed.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "tls/pem.h"
#include "tls/testing/echo_server.h"
#include "tls/testing/tls_client.h"

namespace vorrel::tls {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Ascii(const char* s) { return Bytes(s, s + strlen(s)); }

Bytes DerOf(const std::string& pem) {
  std::string_view rest = pem;
  auto block = DecodePem(&rest);
  return block ? block->bytes : Bytes();
}

// The certificate bytes with the key and the signature filled in from the certificate itself.
Bytes Expected(const Bytes& key, const Bytes& signature) {
  return Concat({
      {0x30, 0x81, 0xb3},                    // Certificate
      {0x30, 0x67},                          // TBSCertificate
      {0xa0, 0x03, 0x02, 0x01, 0x02},        // version 3
      {0x02, 0x01, 0x01},                    // serial 1
      {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70},  // Ed25519
      {0x30, 0x00},                          // issuer: empty name
      {0x30, 0x22, 0x18, 0x0f}, Ascii("00010101000000Z"), {0x18, 0x0f},
      Ascii("00010101000000Z"),              // validity
      {0x30, 0x00},                          // subject: empty name
      {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00}, key,
      {0xa3, 0x02, 0x30, 0x00},              // extensions: present, empty
      {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70},  // Ed25519
      {0x03, 0x41, 0x00}, signature,
  });
}

TEST(MakeThrowAwayCertificate, HasExactlyTheFieldsClientsMeet) {
  auto made = MakeThrowAwayCertificate();
  ASSERT_TRUE(made.ok()) << made.error().text();
  Bytes der = DerOf(made->cert_pem);
  ASSERT_EQ(der.size(), 182u);
  Bytes key(der.begin() + 72, der.begin() + 104);
  Bytes signature(der.end() - 64, der.end());
  EXPECT_EQ(der, Expected(key, signature));

  // Self-signed: the signature verifies with the certificate's own key.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
  X509_free(cert);
  EXPECT_TRUE(made->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
}

TEST(MakeThrowAwayCertificate, IsNewEveryTime) {
  auto a = MakeThrowAwayCertificate();
  auto b = MakeThrowAwayCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->cert_pem, b->cert_pem);
  EXPECT_NE(a->key_pem, b->key_pem);
}

TEST(InsecureTLSConfig, ServesClientsWithoutCertificateAndPresentsTheThrowAwayOne) {
  auto config = InsecureTLSConfig();
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_FALSE((*config)->mutual());
  ASSERT_EQ((*config)->chain_der().size(), 1u);
  auto server = testing::EchoServer::Start(*config);
  ASSERT_TRUE(server.ok()) << server.error().text();
  auto client = testing::TlsClient::Connect((*server)->port(), {});
  ASSERT_TRUE(client.ok()) << client.error().text();
  ASSERT_TRUE((*client)->Write("ping").ok());
  auto reply = (*client)->ReadAll();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(*reply, "echo:ping");
  auto chain = (*client)->PeerChain();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0], (*config)->chain_der()[0]);
  EXPECT_EQ(chain[0].size(), 182u);
}

TEST(InsecureTLSConfig, RefusesClientsWithoutEd25519) {
  auto config = InsecureTLSConfig();
  ASSERT_TRUE(config.ok());
  auto server = testing::EchoServer::Start(*config);
  ASSERT_TRUE(server.ok());
  testing::ClientOptions options;
  options.sigalgs = "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256";
  auto client = testing::TlsClient::Connect((*server)->port(), options);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(testing::AlertNumber(client.error()), "40") << client.error().text();  // handshake_failure
}

}  // namespace
}  // namespace vorrel::tls
