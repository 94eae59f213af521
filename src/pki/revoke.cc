// The CA's database and revocation: RecordIssued, Revoke, MakeCrl.

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fd.h"
#include "pki/ossl.h"
#include "pki/pki.h"

namespace vorrel::pki {
namespace {

constexpr char kCrlFile[] = "crl.pem";
constexpr char kCrlNumberFile[] = "crlnumber";

std::string serialHex(const ASN1_INTEGER* serial) {
  BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return "";
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return "";
  std::string out(hex);
  OPENSSL_free(hex);
  // The index form keeps whole bytes.
  if (out.size() % 2 != 0) out.insert(out.begin(), '0');
  return out;
}

// The ASN.1 text of a time ("YYMMDDHHMMSSZ" until 2049, "YYYYMMDDHHMMSSZ" after), as the
// database keeps it.
std::string asn1Text(const ASN1_TIME* t) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                     static_cast<size_t>(ASN1_STRING_length(t)));
}

std::string subjectText(X509* cert) {
  char* text = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  if (text == nullptr) return "";
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

Result<X509Ptr> readCertificate(const std::string& path) {
  Result<std::string> pem = ReadFile(path);
  if (!pem.ok()) return pem.error();
  Result<std::vector<X509Ptr>> certs = ParseCertificates(*pem, path);
  if (!certs.ok()) return certs.error();
  return std::move(certs->front());
}

// The next CRL number from DIR/crlnumber (hex, the number the next CRL takes), 1 without one.
Result<BignumPtr> nextCrlNumber(const std::string& dir) {
  const std::string path = dir + "/" + kCrlNumberFile;
  BIGNUM* raw = nullptr;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    BignumPtr one(BN_new());
    if (!one || BN_one(one.get()) != 1) return SslError("crl number");
    return one;
  }
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  std::string hex = *text;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  if (hex.empty() || BN_hex2bn(&raw, hex.c_str()) != static_cast<int>(hex.size())) {
    BN_free(raw);
    ERR_clear_error();
    return Error(path + ": not a hexadecimal CRL number");
  }
  return BignumPtr(raw);
}

}  // namespace

IndexEntry IssuedEntry(X509* cert) {
  IndexEntry e;
  e.status = 'V';
  e.not_after = asn1Text(X509_get0_notAfter(cert));
  e.serial = serialHex(X509_get0_serialNumber(cert));
  e.subject = subjectText(cert);
  return e;
}

std::string IndexLine(const IndexEntry& e) {
  return std::string(1, e.status) + "\t" + e.not_after + "\t" + e.revoked_at + "\t" + e.serial +
         "\tunknown\t" + e.subject + "\n";
}

Result<std::vector<IndexEntry>> ReadIndex(const std::string& dir) {
  const std::string path = dir + "/" + kIndexFile;
  std::vector<IndexEntry> entries;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return entries;
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  size_t start = 0;
  int number = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.empty()) continue;
    std::vector<std::string> f = splitTabs(line);
    if (f.size() != 6 || f[0].size() != 1 || (f[0] != "V" && f[0] != "R" && f[0] != "E") ||
        f[3].empty()) {
      return Error(path + ":" + std::to_string(number) + ": not a line of the index form");
    }
    entries.push_back(IndexEntry{f[0][0], f[1], f[2], f[3], f[5]});
  }
  return entries;
}

Status RecordIssued(const std::string& dir, X509* cert) {
  const std::string path = dir + "/" + kIndexFile;
  const std::string line = IndexLine(IssuedEntry(cert));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return Error::FromErrno("open " + path, errno);
  // One write of a short line: with O_APPEND it lands whole at the end.
  ssize_t n;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    return Error::FromErrno("write " + path, n < 0 ? errno : EIO);
  }
  if (::fsync(fd.get()) != 0) return Error::FromErrno("write " + path, errno);
  return OkStatus();
}

Result<Revoked> Revoke(const std::string& dir, const std::string& name_or_file,
                       std::optional<std::time_t> now) {
  auto endsWith = [&](std::string_view suffix) {
    return name_or_file.size() >= suffix.size() &&
           name_or_file.compare(name_or_file.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  const bool is_file =
      name_or_file.find('/') != std::string::npos || endsWith(".crt") || endsWith(".pem");
  const std::string cert_path = is_file ? name_or_file : dir + "/" + name_or_file + ".crt";
  Result<Ca> ca = LoadCa(dir);
  if (!ca.ok()) return ca.error();
  Result<X509Ptr> cert = readCertificate(cert_path);
  if (!cert.ok()) return cert.error();
  if (X509_check_issued(ca->cert.get(), cert->get()) != X509_V_OK ||
      X509_verify(cert->get(), ca->key.get()) != 1) {
    ERR_clear_error();
    return Error(cert_path + " was not issued by " + dir + "/ca.crt");
  }
  IndexEntry issued = IssuedEntry(cert->get());
  if (issued.serial == serialHex(X509_get0_serialNumber(ca->cert.get()))) {
    return Error(cert_path + " is the CA's own certificate; make a new CA instead");
  }
  Result<std::vector<IndexEntry>> entries = ReadIndex(dir);
  if (!entries.ok()) return entries.error();

  Asn1TimePtr at(ASN1_UTCTIME_set(nullptr, now ? *now : std::time(nullptr)));
  if (!at) return SslError("revocation time");
  bool found = false;
  for (IndexEntry& e : *entries) {
    if (e.serial != issued.serial) continue;
    if (e.status == 'R') {
      Asn1TimePtr when(ASN1_TIME_new());
      std::string since = when && ASN1_TIME_set_string(when.get(), e.revoked_at.c_str()) == 1
                              ? FormatTime(when.get())
                              : e.revoked_at;
      return Error(cert_path + " (serial " + e.serial + ") is already revoked, since " + since);
    }
    e.status = 'R';
    e.revoked_at = asn1Text(at.get());
    found = true;
  }
  if (!found) {
    issued.status = 'R';
    issued.revoked_at = asn1Text(at.get());
    entries->push_back(issued);
  }
  std::string text;
  for (const IndexEntry& e : *entries) text += IndexLine(e);
  VORREL_RETURN_IF_ERROR(ReplaceFile(dir + "/" + kIndexFile, text, 0644));
  return Revoked{cert_path, issued.serial, issued.subject};
}

Result<MadeCrl> MakeCrl(const std::string& dir, std::optional<std::time_t> now) {
  Result<Ca> ca = LoadCa(dir);
  if (!ca.ok()) return ca.error();
  Result<std::vector<IndexEntry>> entries = ReadIndex(dir);
  if (!entries.ok()) return entries.error();
  Result<BignumPtr> number = nextCrlNumber(dir);
  if (!number.ok()) return number.error();

  X509CrlPtr crl(X509_CRL_new());
  const std::time_t from = now ? *now : std::time(nullptr);
  Asn1TimePtr last(ASN1_TIME_set(nullptr, from));
  Asn1TimePtr next(ASN1_TIME_set(nullptr, from + kCrlDays * 86400L));
  if (!crl || !last || !next || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca->cert.get())) != 1 ||
      X509_CRL_set1_lastUpdate(crl.get(), last.get()) != 1 ||
      X509_CRL_set1_nextUpdate(crl.get(), next.get()) != 1) {
    return SslError("new CRL");
  }
  size_t revoked = 0;
  for (const IndexEntry& e : *entries) {
    if (e.status != 'R') continue;
    BIGNUM* bn = nullptr;
    if (BN_hex2bn(&bn, e.serial.c_str()) == 0) {
      ERR_clear_error();
      return Error(dir + "/" + kIndexFile + ": serial \"" + e.serial + "\" is not hexadecimal");
    }
    BignumPtr serial_bn(bn);
    tls::Asn1TimePtr when(ASN1_TIME_new());
    // A revocation time may carry a reason after a comma; the time is what comes before.
    const std::string time_text = e.revoked_at.substr(0, e.revoked_at.find(','));
    if (!when || ASN1_TIME_set_string(when.get(), time_text.c_str()) != 1) {
      ERR_clear_error();
      return Error(dir + "/" + kIndexFile + ": revocation time \"" + e.revoked_at +
                   "\" of serial " + e.serial + " is not an ASN.1 time");
    }
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(serial_bn.get(), nullptr);
    bool ok = entry != nullptr && serial != nullptr &&
              X509_REVOKED_set_serialNumber(entry, serial) == 1 &&
              X509_REVOKED_set_revocationDate(entry, when.get()) == 1;
    ASN1_INTEGER_free(serial);
    // On success the CRL owns the entry.
    if (!ok || X509_CRL_add0_revoked(crl.get(), entry) != 1) {
      X509_REVOKED_free(entry);
      return SslError("add revoked serial " + e.serial);
    }
    ++revoked;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca->cert.get(), nullptr, nullptr, crl.get(), 0);
  X509V3_set_ctx_nodb(&ctx);
  X509ExtensionPtr aki(X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always"));
  ASN1_INTEGER* crl_number = BN_to_ASN1_INTEGER(number->get(), nullptr);
  bool ext_ok = aki && crl_number != nullptr && X509_CRL_add_ext(crl.get(), aki.get(), -1) == 1 &&
                X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, crl_number, 0, 0) == 1;
  ASN1_INTEGER_free(crl_number);
  if (!ext_ok) return SslError("CRL extensions");
  X509_CRL_sort(crl.get());
  const EVP_MD* md = EVP_PKEY_get_base_id(ca->key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_CRL_sign(crl.get(), ca->key.get(), md) == 0) return SslError("sign CRL");

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1) return SslError("encode CRL");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  const std::string path = dir + "/" + kCrlFile;
  VORREL_RETURN_IF_ERROR(ReplaceFile(path, std::string(data, static_cast<size_t>(n)), 0644));

  // The number is used once the CRL is written; a CRL written and a number not stepped would
  // give the next CRL the same number, so a failure here is reported.
  if (BN_add_word(number->get(), 1) != 1) return SslError("crl number");
  char* hex = BN_bn2hex(number->get());
  if (hex == nullptr) return SslError("crl number");
  std::string next_hex(hex);
  OPENSSL_free(hex);
  if (next_hex.size() % 2 != 0) next_hex.insert(next_hex.begin(), '0');
  VORREL_RETURN_IF_ERROR(ReplaceFile(dir + "/" + kCrlNumberFile, next_hex + "\n", 0644));
  return MadeCrl{path, FormatTime(next.get()), revoked};
}

Status ReplaceFile(const std::string& path, const std::string& data, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                           "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".new";
  // A leftover of an interrupted run is ours to replace.
  ::unlink(temp.c_str());
  VORREL_RETURN_IF_ERROR(WriteNewFile(temp, data, mode));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error e = Error::FromErrno("rename " + temp + " to " + path, errno);
    ::unlink(temp.c_str());
    return e;
  }
  return OkStatus();
}

}  // namespace vorrel::pki
