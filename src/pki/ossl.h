#pragma once

// The OpenSSL helpers shared by issuing, revoking and checking: the project's handle types
// (tls/ssl_util.h) under this folder's short names, reading PEM files through the bounded
// reader, writing new files, loading a folder's CA, its database, and the texts of times and
// keys. Internal to src/pki.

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
using tls::X509CrlPtr;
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
inline std::string FormatTime(const ASN1_TIME* t) { return tls::FormatAsn1Time(t); }

// "ECDSA P-256", "Ed25519", "RSA 3072", ...
std::string DescribeKey(const EVP_PKEY* key);

// Creates `path` with `mode` (never replacing a file, never following a link) and writes
// `data` to it, synced. On failure nothing of it is left behind.
Status WriteNewFile(const std::string& path, const std::string& data, mode_t mode);

// Replaces `path` with `data` at once: a new file beside it, synced, renamed over it. A reader
// sees the old contents or the new, never a part.
Status ReplaceFile(const std::string& path, const std::string& data, mode_t mode);

// A folder's CA: DIR/ca.crt and DIR/ca.key, checked to belong together.
struct Ca {
  X509Ptr cert;
  EvpPkeyPtr key;
};
Result<Ca> LoadCa(const std::string& dir);

// The CA's database, DIR/index.txt, in the index form OpenSSL's own CA tools keep: one line a
// certificate issued, tab-separated: "V" (valid) or "R" (revoked), the end of validity and the
// revocation time as ASN.1 time text ("YYMMDDHHMMSSZ"), the serial in upper-case hex,
// "unknown" (the file name field) and the subject as "/CN=...".
inline constexpr char kIndexFile[] = "index.txt";
struct IndexEntry {
  char status = 'V';
  std::string not_after;
  std::string revoked_at;
  std::string serial;
  std::string subject;
};
// The entries of DIR/index.txt; none when the file does not exist.
Result<std::vector<IndexEntry>> ReadIndex(const std::string& dir);
// The line of `entry`, ending with a newline.
std::string IndexLine(const IndexEntry& entry);
// The entry a newly issued `cert` adds.
IndexEntry IssuedEntry(X509* cert);
// Adds the line of a newly issued `cert` at the end of DIR/index.txt, made when missing.
Status RecordIssued(const std::string& dir, X509* cert);

}  // namespace vorrel::pki
