#pragma once

// Certificates for a vorrel fleet, made on OpenSSL's C API: a CA, daemon (server)
// certificates with serverAuth and subject alternative names, client certificates with
// clientAuth, revocation with the CA's database and its CRL, and a check that reports a
// certificate's names, usages, key and lifetime, or a CRL's updates. Keys are written as
// unencrypted PKCS #8 PEM with mode 0600 from the start; no key or certificate that exists is
// ever replaced (the database, the CRL and its number are, each by a rename). Everything here
// runs on the calling thread and keeps no state between calls.

#include <ctime>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vorrel::pki {

enum class KeyType { kEcdsaP256, kEd25519, kRsa3072 };

// "ecdsa-p256", "ed25519" or "rsa3072" to a KeyType.
Result<KeyType> ParseKeyType(const std::string& text);

inline constexpr int kCaDays = 3650;
inline constexpr int kLeafDays = 825;

struct IssueOptions {
  KeyType key_type = KeyType::kEcdsaP256;
  // Start of validity; unset means five minutes before now (room for clocks that lag).
  std::optional<std::time_t> not_before;
  // Length of validity in days from not_before; 0 means kCaDays for a CA, kLeafDays otherwise.
  int days = 0;
  // The CA's common name (InitCa only); empty means kDefaultCaName.
  std::string ca_name;
};

inline constexpr char kDefaultCaName[] = "vorrel CA";

// What a command made, for the caller to tell the user.
struct Made {
  std::string cert_path;
  std::string key_path;
  std::string not_after;  // "YYYY-MM-DD HH:MM:SS UTC"
};

// Makes DIR/ca.key and DIR/ca.crt, a self-signed CA. DIR is made (mode 0700) when missing.
Result<Made> InitCa(const std::string& dir, const IssueOptions& options);

// Makes DIR/NAME.key and DIR/NAME.crt signed by DIR/ca: common name NAME, serverAuth, and
// each entry of `sans` as an IP address when it reads as one, else as a DNS name.
Result<Made> IssueServer(const std::string& dir, const std::string& name,
                         const std::vector<std::string>& sans, const IssueOptions& options);

// Makes DIR/NAME.key and DIR/NAME.crt signed by DIR/ca: common name NAME, clientAuth.
Result<Made> IssueClient(const std::string& dir, const std::string& name,
                         const IssueOptions& options);

// Revocation. The CA's database is DIR/index.txt (see ossl.h); issuing adds each certificate to
// it, and one issued before the database existed is added when it is revoked.

// What Revoke marked, for the caller to tell the user.
struct Revoked {
  std::string cert_path;
  std::string serial;  // upper-case hex
  std::string subject;
};

// Marks the certificate `name_or_file` revoked in DIR's database, as of `now` (unset: now).
// A word with a '/' or ending in ".crt" or ".pem" is a certificate file; any other word is the
// name a certificate was issued under, DIR/NAME.crt. Fails for a certificate the CA did not
// sign, the CA's own, and one already revoked.
Result<Revoked> Revoke(const std::string& dir, const std::string& name_or_file,
                       std::optional<std::time_t> now = std::nullopt);

// How long a CRL made by MakeCrl is current, and how near its next update `pki check` starts to
// warn: a daemon checking CRLs refuses every client once the CRL's next update has passed.
inline constexpr int kCrlDays = 30;
inline constexpr int kCrlWarnDays = 7;

struct MadeCrl {
  std::string path;
  std::string next_update;  // "YYYY-MM-DD HH:MM:SS UTC"
  size_t revoked = 0;
};
// Writes DIR/crl.pem, signed by DIR/ca, listing every revoked entry of the database: last
// update `now` (unset: now), next update kCrlDays later, a CRL number one above the last
// (DIR/crlnumber). The file is replaced at once: a daemon reading it sees the old or the new.
Result<MadeCrl> MakeCrl(const std::string& dir, std::optional<std::time_t> now = std::nullopt);

struct CheckOptions {
  // A PEM file of CA certificates the checked ones must chain to; empty: chains are not checked.
  std::string ca_file;
  // A certificate that ends within this many days counts as a problem.
  int warn_days = 30;
  // The time to check against; unset means now.
  std::optional<std::time_t> now;
};

// Writes a report on the certificates in `path` (its first certificate; the others serve as
// intermediates) to `out`. Returns whether the certificate passed: valid now, not ending
// within warn_days, and chaining to ca_file when one is given. A file of CRLs instead is
// reported with its issuer, updates and revoked serials; it passes when its next update is
// more than kCrlWarnDays away and, with ca_file, its signature verifies by one of those CAs.
// Fails when the file cannot be read or holds neither.
Result<bool> Check(const std::string& path, const CheckOptions& options, std::ostream& out);

// The `pki` verb of vorrelctl: `args` are the words after "pki". Returns the exit status:
// 0 done (or every checked certificate passed), 1 a failure or a certificate with a
// problem, 64 a usage error (as for every verb of vorrelctl). Results go to `out`, errors and usage
// help to `err`.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vorrel::pki
