#include "client/tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string_view>

#include "base/file.h"
#include "tls/ssl_util.h"

namespace vorrel::client {

namespace {

// PEM files of certificates and keys are small; anything larger is not one.
constexpr size_t kMaxPemFileMib = 1;

// The whole of a PEM file the operator named, by the bounded reader. The text keeps the form
// "could not read WHAT PATH: REASON" with the system's reason alone.
Result<std::string> readPem(const std::string& what, const std::string& path) {
  auto text = ReadRegularFile(path, kMaxPemFileMib);
  if (text.ok()) return text;
  std::string reason = text.error().text();
  for (std::string_view op : {"open ", "stat ", "read "}) {
    std::string prefix = std::string(op) + path + ": ";
    if (reason.rfind(prefix, 0) == 0) {
      reason = reason.substr(prefix.size());
      break;
    }
  }
  return Error("could not read " + what + " " + path + ": " + reason);
}

tls::BioPtr memoryBio(const std::string& text) {
  return tls::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of the CA file into the context's store.
Status loadCaPool(SSL_CTX* ctx, const std::string& pem, const std::string& path) {
  tls::BioPtr bio = memoryBio(pem);
  if (bio == nullptr) return tls::SslError("load CA file " + path);
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) return tls::SslError("load CA file " + path);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  Status st = OkStatus();
  for (int i = 0; i < sk_X509_INFO_num(infos) && st.ok(); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, info->x509) != 1) {
      st = tls::SslError("load CA file " + path);
    } else {
      ++added;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (!st.ok()) return st;
  if (added == 0) return Error("load CA file " + path + ": no certificate found");
  return OkStatus();
}

// The first certificate of the file as ours, the rest as its chain. A certificate outside its
// validity period is refused here, naming the date: a daemon would refuse it in the handshake
// with nothing better than "bad certificate", on every host.
Status loadChain(SSL_CTX* ctx, const std::string& pem, const std::string& path) {
  tls::BioPtr bio = memoryBio(pem);
  if (bio == nullptr) return tls::SslError("load certificate " + path);
  tls::X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (leaf == nullptr) return tls::SslError("load certificate " + path);
  switch (tls::LifetimeAt(leaf.get(), std::time(nullptr))) {
    case tls::Lifetime::kExpired:
      return Error("certificate " + path + " expired on " +
                   tls::FormatAsn1Time(X509_get0_notAfter(leaf.get())));
    case tls::Lifetime::kNotYetValid:
      return Error("certificate " + path + " is not valid before " +
                   tls::FormatAsn1Time(X509_get0_notBefore(leaf.get())));
    case tls::Lifetime::kValid:
      break;
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return tls::SslError("load certificate " + path);
  SSL_CTX_clear_chain_certs(ctx);
  for (;;) {
    tls::X509Ptr extra(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (extra == nullptr) break;
    // The context takes the reference on success.
    if (SSL_CTX_add0_chain_cert(ctx, extra.get()) != 1) return tls::SslError("load certificate " + path);
    (void)extra.release();
  }
  // The loop ends at the end of the text, which leaves a "no start line" on the queue.
  ERR_clear_error();
  return OkStatus();
}

// The key, which must be the certificate's (loaded before it): OpenSSL's own refusal of another
// key says only "key values mismatch".
Status loadKey(SSL_CTX* ctx, const std::string& pem, const std::string& path,
               const std::string& cert_path) {
  tls::BioPtr bio = memoryBio(pem);
  if (bio == nullptr) return tls::SslError("load key " + path);
  tls::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (key == nullptr) return tls::SslError("load key " + path);
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert != nullptr && X509_check_private_key(cert, key.get()) != 1) {
    ERR_clear_error();
    return Error("key " + path + " does not match certificate " + cert_path);
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return tls::SslError("load key " + path);
  return OkStatus();
}

// Our chain as the Certificate message carries it, built once here. A certificate file with
// no further certificates leaves OpenSSL to build the chain from the CA pool on every
// handshake, a whole verification of our own certificate (store look-ups and the CA's
// signature checked) on each connection of a fan-out. Built here from the same store in the
// same way, the chain is the same, the CA included when our certificate chains to it, only
// our certificate when it does not; the handshake then sends it as it is. Should the
// building fail outright (a certificate of the chain below the security level), nothing is
// set and each handshake builds it and fails as before.
void buildOwnChain(SSL_CTX* ctx) {
  if (SSL_CTX_get0_certificate(ctx) == nullptr) return;
  // A chain from the certificate file is sent as it is, and nothing is built.
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(ctx, &chain) != 1 || chain != nullptr) return;
  if (SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR |
                                        SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR) <= 0) {
    ERR_clear_error();
  }
}

}  // namespace

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TlsConfig>> TlsConfig::Create(const TlsOptions& options) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return tls::SslError("tls client context");
  std::shared_ptr<const TlsConfig> config(new TlsConfig(ctx, options.insecure));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return tls::SslError("tls version");
  }
  if (SSL_CTX_set1_groups_list(ctx, "X25519") != 1) return tls::SslError("tls groups");
  // Fresh sessions every time: a ticket of one daemon is never offered to another.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // Whatever the socket holds is read at once: without it OpenSSL reads each record's header
  // and then its body, two reads a record, some twenty a host for the daemon's handshake
  // flight, its ticket and a short answer. A read that waits is still asked of OpenSSL first
  // (TlsClient polls only after it wants more), so nothing it holds is left unread.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (options.insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return config;
  }
  auto ca = readPem("CA file", options.ca_file);
  if (!ca.ok()) return std::move(ca).error();
  auto cert = readPem("certificate", options.cert_file);
  if (!cert.ok()) return std::move(cert).error();
  auto key = readPem("key", options.key_file);
  if (!key.ok()) return std::move(key).error();
  VORREL_RETURN_IF_ERROR(loadCaPool(ctx, *ca, options.ca_file));
  VORREL_RETURN_IF_ERROR(loadChain(ctx, *cert, options.cert_file));
  VORREL_RETURN_IF_ERROR(loadKey(ctx, *key, options.key_file, options.cert_file));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return tls::SslError("key " + options.key_file + " does not match certificate " +
                    options.cert_file);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  buildOwnChain(ctx);
  // OpenSSL fills some caches of a certificate on first use (its decoded extensions, its
  // names' canonical form), and chain building reads them without its lock. Filling them here,
  // before connections run in parallel, keeps the shared certificates read-only afterwards.
  auto warm = [](X509* x) {
    if (x == nullptr) return;
    X509_check_purpose(x, -1, 0);
    (void)X509_get_extension_flags(x);
    X509_NAME_cmp(X509_get_subject_name(x), X509_get_subject_name(x));
    X509_NAME_cmp(X509_get_issuer_name(x), X509_get_issuer_name(x));
  };
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    warm(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)));
  }
  warm(SSL_CTX_get0_certificate(ctx));
  ERR_clear_error();
  return config;
}

}  // namespace vorrel::client
