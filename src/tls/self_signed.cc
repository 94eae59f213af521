#include "tls/self_signed.h"

#include <string_view>

#include "tls/key_pair.h"
#include "tls/pem.h"
#include "tls/ssl_util.h"

namespace vorrel::tls {
namespace {

using Bytes = std::vector<uint8_t>;

// One DER element: tag, definite length, contents.
Bytes der(uint8_t tag, const Bytes& contents) {
  Bytes out{tag};
  size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes generalizedTime(std::string_view text) { return der(0x18, Bytes(text.begin(), text.end())); }

Bytes bitString(const Bytes& bits) {
  Bytes contents{0x00};  // no unused bits
  contents.insert(contents.end(), bits.begin(), bits.end());
  return der(0x03, contents);
}

// AlgorithmIdentifier of Ed25519 (1.3.101.112), without parameters.
Bytes ed25519Algorithm() { return der(0x30, Bytes{0x06, 0x03, 0x2b, 0x65, 0x70}); }

// OpenSSL's X509 API always writes UTCTime for years before 2050 and leaves out an empty
// extensions list, so the certificate is written here, field by field.
Bytes tbsCertificate(const Bytes& public_key) {
  const Bytes empty_name = der(0x30, {});
  const Bytes time = generalizedTime("00010101000000Z");
  return der(0x30, cat({
                       der(0xa0, der(0x02, {0x02})),  // version 3
                       der(0x02, {0x01}),             // serial number 1
                       ed25519Algorithm(),
                       empty_name,  // issuer
                       der(0x30, cat({time, time})),
                       empty_name,  // subject
                       der(0x30, cat({ed25519Algorithm(), bitString(public_key)})),
                       der(0xa3, der(0x30, {})),  // extensions: present and empty
                   }));
}

}  // namespace

Result<PemKeyPair> MakeThrowAwayCertificate() {
  ERR_clear_error();
  EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw_key = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 ||
      EVP_PKEY_keygen(kctx.get(), &raw_key) != 1) {
    return SslError("generate Ed25519 key");
  }
  EvpPkeyPtr key(raw_key);

  Bytes public_key(32);
  size_t public_len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &public_len) != 1) {
    return SslError("read Ed25519 public key");
  }
  public_key.resize(public_len);
  Bytes tbs = tbsCertificate(public_key);

  EvpMdCtxPtr md(EVP_MD_CTX_new());
  Bytes signature(64);
  size_t signature_len = signature.size();
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), signature.data(), &signature_len, tbs.data(), tbs.size()) != 1) {
    return SslError("sign certificate");
  }
  signature.resize(signature_len);
  Bytes cert = der(0x30, cat({tbs, ed25519Algorithm(), bitString(signature)}));

  Pkcs8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return SslError("encode private key");
  unsigned char* p8_der = nullptr;
  int p8_len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p8_der);
  if (p8_len <= 0) return SslError("encode private key");
  Bytes key_der(p8_der, p8_der + p8_len);
  OPENSSL_cleanse(p8_der, static_cast<size_t>(p8_len));
  OPENSSL_free(p8_der);

  PemKeyPair out{EncodePem("CERTIFICATE", cert), EncodePem("PRIVATE KEY", key_der)};
  OPENSSL_cleanse(key_der.data(), key_der.size());
  return out;
}

Result<ServerConfigPtr> InsecureTLSConfig() {
  auto made = MakeThrowAwayCertificate();
  if (!made.ok()) return std::move(made).error();
  auto pair = X509KeyPair(made->cert_pem, made->key_pem);
  OPENSSL_cleanse(made->key_pem.data(), made->key_pem.size());
  if (!pair.ok()) return std::move(pair).error();
  return NewServerConfig(std::move(*pair), nullptr);
}

}  // namespace vorrel::tls
