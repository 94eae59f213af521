#pragma once

// Owning handles for the OpenSSL objects of this folder, the helper that turns a failed
// OpenSSL call into an Error, and file helpers shared by issuing and checking. Internal to
// src/pki.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tls/ssl_util.h"

namespace vorrel::pki {

struct OsslDeleter {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

using X509Ptr = std::unique_ptr<X509, OsslDeleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter>;
using NamePtr = std::unique_ptr<X509_NAME, OsslDeleter>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OsslDeleter>;
using StorePtr = std::unique_ptr<X509_STORE, OsslDeleter>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OsslDeleter>;
using TimePtr = std::unique_ptr<ASN1_TIME, OsslDeleter>;
using BignumPtr = std::unique_ptr<BIGNUM, OsslDeleter>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OsslDeleter>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, OsslDeleter>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), OsslDeleter>;

using tls::SslError;

// The whole file (a regular file of at most 16 MiB), or "open PATH: reason".
Result<std::string> ReadFile(const std::string& path);

// Every certificate of the PEM text, in order.
Result<std::vector<X509Ptr>> ParseCertificates(const std::string& pem, const std::string& path);

// "YYYY-MM-DD HH:MM:SS UTC".
std::string FormatTime(const ASN1_TIME* t);

// "ECDSA P-256", "Ed25519", "RSA 3072", ...
std::string DescribeKey(const EVP_PKEY* key);

}  // namespace vorrel::pki
