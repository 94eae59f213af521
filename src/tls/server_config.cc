#include "tls/server_config.h"

#include <openssl/decoder.h>
#include <openssl/x509v3.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <atomic>
#include <ctime>
#include <set>

#include "base/file.h"
#include "tls/key_pair.h"
#include "tls/pem.h"

namespace vorrel::tls {

// Builds configurations; a struct so that ServerConfig can befriend it.
struct ConfigBuilder {
  static ServerConfigPtr Make(SslCtxPtr ctx, bool mutual,
                              std::vector<std::vector<uint8_t>> chain_der) {
    return ServerConfigPtr(new ServerConfig(ctx.release(), mutual, std::move(chain_der)));
  }
};

ServerConfig::ServerConfig(ssl_ctx_st* ctx, bool mutual,
                           std::vector<std::vector<uint8_t>> chain_der)
    : ctx_(ctx), mutual_(mutual), chain_der_(std::move(chain_der)) {}

ServerConfig::~ServerConfig() { SSL_CTX_free(ctx_); }

bool HasAesHardware() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    constexpr unsigned kPclmulqdq = 1u << 1;
    constexpr unsigned kAesNi = 1u << 25;
    return (c & kPclmulqdq) != 0 && (c & kAesNi) != 0;
  }();
  return has;
#else
  return false;
#endif
}

namespace {

// Ticket lifetime in seconds: seven days.
constexpr long kTicketLifetime = 604800;

// The schemes a client may sign its CertificateVerify with, in the order we name them. The
// PKCS #1 and SHA-1 ones are there for clients that pick a certificate by them; TLS 1.3
// itself refuses a CertificateVerify made with them. OpenSSL 3.0 has no name for ecdsa_sha1
// (0x0203), hence the "ECDSA+SHA1" form.
constexpr char kClientSigalgs[] =
    "rsa_pss_rsae_sha256:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
    "ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:rsa_pkcs1_sha1:ECDSA+SHA1";

constexpr uint16_t kAes128Gcm = 0x1301;
constexpr uint16_t kAes256Gcm = 0x1302;
constexpr uint16_t kChaCha20 = 0x1303;

constexpr int kEarlyDataExtension = 42;

// PEM files larger than this (in MiB) are refused: a CA bundle is some hundred KiB at most,
// and a path naming a device or an endless file must not exhaust memory.
constexpr size_t kMaxPemFileMiB = 16;

std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  return out + "]";
}

// A whole DER certificate, or null when it does not parse or has bytes after it.
X509Ptr parseCertificate(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (cert && p != der.data() + der.size()) return nullptr;
  return cert;
}

EvpPkeyPtr decodeKey(const std::vector<uint8_t>& der, const char* structure,
                     const char* key_type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", structure, key_type, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  const unsigned char* p = der.data();
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  ERR_clear_error();
  EvpPkeyPtr key(pkey);
  if (ok != 1 || left != 0) return nullptr;
  return key;
}

enum class KeyKind { kRsa, kEcdsa, kEd25519, kOther };

KeyKind kindOf(const EVP_PKEY* key) {
  if (key == nullptr) return KeyKind::kOther;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return KeyKind::kRsa;
    case EVP_PKEY_EC:
      return KeyKind::kEcdsa;
    case EVP_PKEY_ED25519:
      return KeyKind::kEd25519;
    default:
      return KeyKind::kOther;
  }
}

// A private key as PKCS #1 RSA, else PKCS #8 (RSA, ECDSA or Ed25519), else SEC 1 EC.
EvpPkeyPtr parsePrivateKey(const std::vector<uint8_t>& der) {
  if (auto key = decodeKey(der, "type-specific", "RSA")) return key;
  if (auto key = decodeKey(der, "PrivateKeyInfo", nullptr)) {
    if (kindOf(key.get()) != KeyKind::kOther) return key;
    return nullptr;
  }
  return decodeKey(der, "type-specific", "EC");
}

// The CA pool: each distinct certificate of the file once, in file order. Blocks of other
// types, blocks with headers and certificates that do not parse are skipped.
std::vector<X509Ptr> parsePool(std::string_view pem) {
  std::vector<X509Ptr> pool;
  std::set<std::vector<uint8_t>> seen;
  while (auto block = DecodePem(&pem)) {
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    X509Ptr cert = parseCertificate(block->bytes);
    if (!cert) continue;
    if (!seen.insert(block->bytes).second) continue;
    pool.push_back(std::move(cert));
  }
  return pool;
}

bool isAesGcm(uint16_t id) {
  switch (id) {
    case kAes128Gcm:
    case kAes256Gcm:
    case 0xc02b:  // ECDHE-ECDSA-AES128-GCM-SHA256
    case 0xc02c:  // ECDHE-ECDSA-AES256-GCM-SHA384
    case 0xc02f:  // ECDHE-RSA-AES128-GCM-SHA256
    case 0xc030:  // ECDHE-RSA-AES256-GCM-SHA384
      return true;
    default:
      return false;
  }
}

// Whether the first suite of the client's list that we know at all is an AES-GCM one. "Know"
// means one of the three TLS 1.3 suites or a TLS 1.2 suite OpenSSL has (the signalling values
// are no suites).
bool clientPrefersAesGcm(SSL* ssl, const unsigned char* ids, size_t len) {
  for (size_t i = 0; i + 1 < len; i += 2) {
    uint16_t id = static_cast<uint16_t>(ids[i] << 8 | ids[i + 1]);
    if (id == kAes128Gcm || id == kAes256Gcm || id == kChaCha20) return isAesGcm(id);
    if ((id >> 8) == 0x13 || id == 0x00ff || id == 0x5600) continue;
    if (SSL_CIPHER_find(ssl, ids + i) != nullptr) return isAesGcm(id);
  }
  return false;
}

const char* suiteName(uint16_t id) {
  switch (id) {
    case kAes128Gcm:
      return "TLS_AES_128_GCM_SHA256";
    case kAes256Gcm:
      return "TLS_AES_256_GCM_SHA384";
    default:
      return "TLS_CHACHA20_POLY1305_SHA256";
  }
}

// Runs before OpenSSL looks at the ClientHello: refuses early data and narrows the
// connection's suites to the one our preference rule picks, so that OpenSSL's own choice (by
// the client's order) cannot differ. With no suite in common the list is left alone and
// OpenSSL refuses the client with handshake_failure.
int onClientHello(SSL* ssl, int* alert, void*) {
  const unsigned char* ext;
  size_t ext_len;
  if (SSL_client_hello_get0_ext(ssl, kEarlyDataExtension, &ext, &ext_len) == 1) {
    *alert = SSL_AD_UNSUPPORTED_EXTENSION;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const unsigned char* ids;
  size_t len = SSL_client_hello_get0_ciphers(ssl, &ids);
  bool aes_first = HasAesHardware() && clientPrefersAesGcm(ssl, ids, len);
  static constexpr uint16_t kAesFirst[] = {kAes128Gcm, kAes256Gcm, kChaCha20};
  static constexpr uint16_t kChaChaFirst[] = {kChaCha20, kAes128Gcm, kAes256Gcm};
  for (uint16_t want : aes_first ? kAesFirst : kChaChaFirst) {
    for (size_t i = 0; i + 1 < len; i += 2) {
      if (static_cast<uint16_t>(ids[i] << 8 | ids[i + 1]) != want) continue;
      if (SSL_set_ciphersuites(ssl, suiteName(want)) != 1) {
        ERR_clear_error();
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
      return SSL_CLIENT_HELLO_SUCCESS;
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The client-authentication usage rule over the verified chain: a certificate without the
// extended key usage extension, or with "any", passes; one that has the extension must list
// client authentication.
bool chainAllowsClientAuth(STACK_OF(X509) * chain) {
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) continue;
    uint32_t usage = X509_get_extended_key_usage(cert);
    if ((usage & XKU_ANYEKU) != 0) continue;
    if ((usage & XKU_SSL_CLIENT) == 0) return false;
  }
  return true;
}

// With CRL checks on (the store's flags), a CA that has no CRL in the CRL file leaves its
// clients unchecked rather than refused: the file may cover some of the CAs only.
int allowMissingCrl(int ok, X509_STORE_CTX* store_ctx) {
  if (ok == 0 && X509_STORE_CTX_get_error(store_ctx) == X509_V_ERR_UNABLE_TO_GET_CRL) return 1;
  return ok;
}

// Verifies the client's chain already set up in `store_ctx` and applies our rules; returns
// X509_V_OK or the error to report. Every failure but the key type maps to an error that
// OpenSSL answers with bad_certificate; the key type one maps to unsupported_certificate.
int checkClientChain(X509_STORE_CTX* store_ctx) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
  // The pool's certificates are roots whether or not they are self-signed; usages are ours to
  // check, key usage not at all.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  X509_STORE_CTX_set_verify_cb(store_ctx, allowMissingCrl);
  if (X509_verify_cert(store_ctx) != 1) {
    ERR_clear_error();
    // OpenSSL answers this one with certificate_revoked, every other with bad_certificate.
    if (X509_STORE_CTX_get_error(store_ctx) == X509_V_ERR_CERT_REVOKED) {
      return X509_V_ERR_CERT_REVOKED;
    }
    return X509_V_ERR_CERT_REJECTED;
  }
  if (!chainAllowsClientAuth(X509_STORE_CTX_get0_chain(store_ctx))) {
    return X509_V_ERR_CERT_REJECTED;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (kindOf(X509_get0_pubkey(leaf)) == KeyKind::kOther) {
    ERR_clear_error();
    return X509_V_ERR_INVALID_PURPOSE;
  }
  return X509_V_OK;
}

// Replaces OpenSSL's verification of the client's Certificate message.
int verifyClientCertificate(X509_STORE_CTX* store_ctx, void*) {
  int err = checkClientChain(store_ctx);
  X509_STORE_CTX_set_error(store_ctx, err);
  return err == X509_V_OK ? 1 : 0;
}

// The ticket carries the client's further certificates next to the leaf that OpenSSL keeps
// itself, so that the chain can be verified again on resumption: each as a 4-byte big-endian
// length and its DER.
int onTicketMade(SSL* ssl, void*) {
  STACK_OF(X509)* peers = SSL_get_peer_cert_chain(ssl);
  std::vector<uint8_t> data;
  for (int i = 0; peers != nullptr && i < sk_X509_num(peers); ++i) {
    X509* cert = sk_X509_value(peers, i);
    if (i == 0 && X509_cmp(cert, SSL_get0_peer_certificate(ssl)) == 0) continue;
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return 0;
    size_t at = data.size();
    data.resize(at + 4 + static_cast<size_t>(len));
    data[at] = static_cast<uint8_t>(len >> 24);
    data[at + 1] = static_cast<uint8_t>(len >> 16);
    data[at + 2] = static_cast<uint8_t>(len >> 8);
    data[at + 3] = static_cast<uint8_t>(len);
    unsigned char* p = data.data() + at + 4;
    i2d_X509(cert, &p);
  }
  return SSL_SESSION_set1_ticket_appdata(SSL_get_session(ssl), data.data(), data.size());
}

struct X509StackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// Whether the client certificate stored in a ticket still passes our verification.
bool sessionStillVerifies(SSL* ssl, SSL_SESSION* session) {
  X509* leaf = SSL_SESSION_get0_peer(session);
  if (leaf == nullptr) return false;
  std::unique_ptr<STACK_OF(X509), X509StackDeleter> intermediates(sk_X509_new_null());
  void* data = nullptr;
  size_t len = 0;
  if (SSL_SESSION_get0_ticket_appdata(session, &data, &len) != 1) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    if (len < 4) return false;
    size_t n = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
    p += 4;
    len -= 4;
    if (n > len) return false;
    const unsigned char* q = p;
    X509* cert = d2i_X509(nullptr, &q, static_cast<long>(n));
    if (cert == nullptr) return false;
    sk_X509_push(intermediates.get(), cert);
    p += n;
    len -= n;
  }
  X509StoreCtxPtr store_ctx(X509_STORE_CTX_new());
  if (!store_ctx) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  if (X509_STORE_CTX_init(store_ctx.get(), store, leaf, intermediates.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  return checkClientChain(store_ctx.get()) == X509_V_OK;
}

// A ticket whose client certificate no longer verifies (expired, say) is not used: the
// handshake goes on as a full one, where the client must present a certificate again.
SSL_TICKET_RETURN onTicketOffered(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t,
                                  SSL_TICKET_STATUS status, void*) {
  switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW:
      if (!sessionStillVerifies(ssl, session)) return SSL_TICKET_RETURN_IGNORE;
      return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
    case SSL_TICKET_FATAL_ERR_MALLOC:
    case SSL_TICKET_FATAL_ERR_OTHER:
      return SSL_TICKET_RETURN_ABORT;
    default:
      return SSL_TICKET_RETURN_IGNORE_RENEW;
  }
}

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);

// OpenSSL's own security callback, the same for every context; stored (always the same
// value) before ours replaces it.
std::atomic<SecurityCallback> default_security{nullptr};

// OpenSSL's default security level leaves the two SHA-1 schemes out of the CertificateRequest.
// They are named there for clients that pick a certificate by them; everything else (which
// schemes may actually sign, which certificates verify) stays as the default decides.
int onSecurityCheck(const SSL* ssl, const SSL_CTX* ctx, int op, int bits, int nid, void* other,
                    void* ex) {
  if (op == SSL_SECOP_SIGALG_SUPPORTED && nid == NID_sha1) return 1;
  return default_security.load()(ssl, ctx, op, bits, nid, other, ex);
}

}  // namespace

Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<std::vector<uint8_t>> cert_blocks;
  std::vector<std::string> skipped;
  while (auto block = DecodePem(&cert_pem)) {
    if (block->type == "CERTIFICATE") {
      cert_blocks.push_back(std::move(block->bytes));
    } else {
      skipped.push_back(std::move(block->type));
    }
  }
  if (cert_blocks.empty()) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a "
          "private key; PEM inputs may have been switched");
    }
    return Error(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping "
        "PEM blocks of the following types: " +
        typeList(skipped));
  }

  skipped.clear();
  std::optional<PemBlock> key_block;
  for (;;) {
    auto block = DecodePem(&key_pem);
    if (!block) {
      if (skipped.empty()) return Error("tls: failed to find any PEM data in key input");
      if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
        return Error("tls: found a certificate rather than a key in the PEM for the private key");
      }
      return Error(
          "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input "
          "after skipping PEM blocks of the following types: " +
          typeList(skipped));
    }
    if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
      key_block = std::move(block);
      break;
    }
    skipped.push_back(std::move(block->type));
  }

  KeyPair pair;
  const std::vector<uint8_t>& leaf_der = cert_blocks.front();
  X509Ptr leaf = parseCertificate(leaf_der);
  if (!leaf) return Error("x509: malformed certificate");
  pair.key = parsePrivateKey(key_block->bytes);
  if (!pair.key) return Error("tls: failed to parse private key");

  EVP_PKEY* public_key = X509_get0_pubkey(leaf.get());
  ERR_clear_error();
  KeyKind kind = kindOf(public_key);
  if (kind == KeyKind::kOther) return Error("tls: unknown public key algorithm");
  if (kind != kindOf(pair.key.get())) {
    return Error("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(public_key, pair.key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }

  pair.chain.push_back(std::move(leaf));
  // Further certificates are only passed on to clients; one that OpenSSL cannot parse cannot
  // be passed on and is left out.
  for (size_t i = 1; i < cert_blocks.size(); ++i) {
    if (X509Ptr cert = parseCertificate(cert_blocks[i])) pair.chain.push_back(std::move(cert));
  }
  return pair;
}

Result<ServerConfigPtr> NewServerConfig(KeyPair pair, const std::vector<X509Ptr>* pool,
                                        const std::vector<X509CrlPtr>* crls) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return SslError("create TLS context");
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(c, "X25519") != 1) {
    return SslError("configure TLS context");
  }
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_clear_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_client_hello_cb(c, onClientHello, nullptr);
  SSL_CTX_set_max_early_data(c, 0);
  SSL_CTX_set_recv_max_early_data(c, 0);
  // Tickets are self-contained (sealed with the context's random keys, made at its creation
  // and never stored), so no server-side session cache is kept.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 1);
  SSL_CTX_set_timeout(c, kTicketLifetime);
  static constexpr unsigned char kSessionContext[] = "vorrel";
  if (SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1) != 1) {
    return SslError("configure TLS context");
  }

  std::vector<std::vector<uint8_t>> chain_der;
  STACK_OF(X509)* extra = sk_X509_new_null();
  for (size_t i = 0; i < pair.chain.size(); ++i) {
    unsigned char* der = nullptr;
    int len = i2d_X509(pair.chain[i].get(), &der);
    if (len > 0) {
      chain_der.emplace_back(der, der + len);
      OPENSSL_free(der);
    }
    if (i > 0) sk_X509_push(extra, pair.chain[i].get());
  }
  int used = SSL_CTX_use_cert_and_key(c, pair.chain[0].get(), pair.key.get(), extra, 1);
  sk_X509_free(extra);
  if (used != 1) return SslError("use certificate and key");

  if (pool != nullptr) {
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const X509Ptr& cert : *pool) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        return SslError("add CA certificate");
      }
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert.get())));
    }
    if (crls != nullptr) {
      for (const X509CrlPtr& crl : *crls) {
        if (X509_STORE_add_crl(store, crl.get()) != 1) {
          sk_X509_NAME_pop_free(names, X509_NAME_free);
          return SslError("add CRL");
        }
      }
      X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    }
    if (sk_X509_NAME_num(names) > 0) {
      SSL_CTX_set_client_CA_list(c, names);
    } else {
      sk_X509_NAME_free(names);
    }
    default_security.store(SSL_CTX_get_security_callback(c));
    SSL_CTX_set_security_callback(c, onSecurityCheck);
    if (SSL_CTX_set1_client_sigalgs_list(c, kClientSigalgs) != 1) {
      return SslError("set client signature algorithms");
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(c, verifyClientCertificate, nullptr);
    SSL_CTX_set_session_ticket_cb(c, onTicketMade, onTicketOffered, nullptr);
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  }
  return ConfigBuilder::Make(std::move(ctx), pool != nullptr, std::move(chain_der));
}

Result<std::vector<X509CrlPtr>> ReadCrls(const std::string& path) {
  auto pem = ReadRegularFile(path, kMaxPemFileMiB);
  if (!pem.ok()) return std::move(pem).error();
  std::string_view rest = *pem;
  std::vector<X509CrlPtr> crls;
  while (auto block = DecodePem(&rest)) {
    if (block->type != "X509 CRL") continue;
    const unsigned char* p = block->bytes.data();
    X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(block->bytes.size())));
    ERR_clear_error();
    if (!crl || p != block->bytes.data() + block->bytes.size()) {
      return Error("tls: failed to parse CRL");
    }
    crls.push_back(std::move(crl));
  }
  if (crls.empty()) return Error("tls: failed to find any \"X509 CRL\" PEM block in CRL input");
  return crls;
}

Result<ServerConfigPtr> ServerTLSConfig(const std::string& ca_path, const std::string& cert_path,
                                        const std::string& key_path) {
  return ServerTLSConfig(ca_path, cert_path, key_path, "");
}

Result<ServerConfigPtr> ServerTLSConfig(const std::string& ca_path, const std::string& cert_path,
                                        const std::string& key_path, const std::string& crl_path) {
  auto ca_pem = ReadRegularFile(ca_path, kMaxPemFileMiB);
  if (!ca_pem.ok()) return std::move(ca_pem).error();
  std::vector<X509Ptr> pool = parsePool(*ca_pem);
  auto cert_pem = ReadRegularFile(cert_path, kMaxPemFileMiB);
  if (!cert_pem.ok()) return std::move(cert_pem).error();
  auto key_pem = ReadRegularFile(key_path, kMaxPemFileMiB);
  if (!key_pem.ok()) return std::move(key_pem).error();
  auto pair = X509KeyPair(*cert_pem, *key_pem);
  if (!pair.ok()) return std::move(pair).error();
  if (crl_path.empty()) return NewServerConfig(std::move(*pair), &pool, nullptr);
  auto crls = ReadCrls(crl_path);
  if (!crls.ok()) return std::move(crls).error();
  return NewServerConfig(std::move(*pair), &pool, &*crls);
}

}  // namespace vorrel::tls

namespace vorrel::tls {
namespace {

bool asn1ToTm(const ASN1_TIME* t, struct tm* tm) { return ASN1_TIME_to_tm(t, tm) == 1; }

std::string asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!asn1ToTm(t, &tm)) return "";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Seconds since the epoch of an ASN.1 time (any year: timegm, not OpenSSL's time_t
// comparisons, which do not reach before 1970).
std::optional<time_t> asn1Seconds(const ASN1_TIME* t) {
  struct tm tm {};
  if (!asn1ToTm(t, &tm)) return std::nullopt;
  return ::timegm(&tm);
}

}  // namespace

std::vector<ConfigWarning> ConfigWarnings(const ServerConfig& config, const std::string& ca_path,
                                          const std::string& cert_path, time_t now) {
  constexpr time_t kSoon = 14 * 24 * 3600;
  std::vector<ConfigWarning> out;
  if (!config.chain_der().empty()) {
    X509Ptr leaf = parseCertificate(config.chain_der().front());
    if (leaf) {
      const ASN1_TIME* not_before = X509_get0_notBefore(leaf.get());
      const ASN1_TIME* not_after = X509_get0_notAfter(leaf.get());
      const std::optional<time_t> from = asn1Seconds(not_before);
      const std::optional<time_t> until = asn1Seconds(not_after);
      if (until && *until < now) {
        out.push_back({cert_path, "Server certificate has expired", asn1Time(not_after)});
      } else if (from && *from > now) {
        out.push_back({cert_path, "Server certificate is not valid yet", asn1Time(not_before)});
      } else if (until && *until < now + kSoon) {
        out.push_back({cert_path, "Server certificate expires within 14 days",
                       asn1Time(not_after)});
      }
      if ((X509_get_extension_flags(leaf.get()) & EXFLAG_XKUSAGE) != 0) {
        uint32_t usage = X509_get_extended_key_usage(leaf.get());
        if ((usage & (XKU_SSL_SERVER | XKU_ANYEKU)) == 0) {
          out.push_back({cert_path, "Server certificate lacks the serverAuth usage", ""});
        }
      }
      ERR_clear_error();
    }
  }
  if (config.mutual()) {
    auto ca_pem = ReadRegularFile(ca_path, kMaxPemFileMiB);
    if (ca_pem.ok() && parsePool(*ca_pem).empty()) {
      out.push_back({ca_path, "CA file holds no certificate", ""});
    }
  }
  return out;
}

}  // namespace vorrel::tls
