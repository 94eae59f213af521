#pragma once

// The one set of owning handles for OpenSSL objects, and the one helper that turns a failed
// OpenSSL call into an Error. They serve every folder that calls OpenSSL (tls, client, pki).

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorrel::tls {

struct SslDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, SslDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using X509Ptr = std::unique_ptr<X509, SslDeleter>;
using X509CrlPtr = std::unique_ptr<X509_CRL, SslDeleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, SslDeleter>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, SslDeleter>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, SslDeleter>;
using BioPtr = std::unique_ptr<BIO, SslDeleter>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, SslDeleter>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, SslDeleter>;
using X509NamePtr = std::unique_ptr<X509_NAME, SslDeleter>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, SslDeleter>;
using X509StorePtr = std::unique_ptr<X509_STORE, SslDeleter>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, SslDeleter>;
using BignumPtr = std::unique_ptr<BIGNUM, SslDeleter>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, SslDeleter>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, SslDeleter>;
// A stack of certificates with each certificate it holds.
using CertStackPtr = std::unique_ptr<STACK_OF(X509), SslDeleter>;

// "op: reason; reason" from this thread's OpenSSL error queue, which it empties; "op: unknown
// error" when the queue is empty. Call it right after the failed call.
Error SslError(std::string_view op);

// The subjectAltName entries of `cert` as text, in the certificate's order: "DNS:name",
// "IP:10.0.0.7" (or an IPv6 address), "email:...", "URI:..."; "other" for any other kind.
// Empty without the extension.
std::vector<std::string> SubjectAltNames(X509* cert);

// The SHA-256 of `cert`'s DER form in lower-case hex; empty if it cannot be computed.
std::string CertificateFingerprint(X509* cert);

// The subject's first common name; empty without one.
std::string CommonName(X509* cert);

// "YYYY-MM-DD HH:MM:SS UTC", or "(unreadable time)".
std::string FormatAsn1Time(const ASN1_TIME* t);

// Where `now` lies in `cert`'s validity period.
enum class Lifetime { kValid, kNotYetValid, kExpired };
Lifetime LifetimeAt(const X509* cert, std::time_t now);

}  // namespace vorrel::tls
