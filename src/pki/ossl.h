#pragma once

// The OpenSSL helpers shared by issuing and checking: the project's handle types
// (tls/ssl_util.h) under this folder's short names, reading PEM files through the bounded
// reader, and the texts of times and keys. Internal to src/pki.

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

using tls::Asn1TimePtr;
using tls::BignumPtr;
using tls::BioPtr;
using tls::CertStackPtr;
using tls::EkuPtr;
using tls::EvpPkeyPtr;
using tls::GeneralNamesPtr;
using tls::X509ExtensionPtr;
using tls::X509NamePtr;
using tls::X509Ptr;
using tls::X509StoreCtxPtr;
using tls::X509StorePtr;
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
