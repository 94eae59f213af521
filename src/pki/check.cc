// Check: a report on one certificate file.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <ostream>
#include <string>
#include <vector>

#include "pki/ossl.h"
#include "pki/pki.h"
#include "tls/ssl_util.h"

namespace vorrel::pki {
namespace {

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string text(data, static_cast<size_t>(n));
  return text.empty() ? "(empty)" : text;
}

std::string sanText(X509* cert) {
  const std::vector<std::string> names = tls::SubjectAltNames(cert);
  if (names.empty()) return "none";
  std::string out;
  for (const std::string& entry : names) {
    if (!out.empty()) out += ", ";
    out += entry;
  }
  return out;
}

std::string usageText(X509* cert) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kKeyUsages[] = {
      {KU_DIGITAL_SIGNATURE, "digitalSignature"},
      {KU_NON_REPUDIATION, "nonRepudiation"},
      {KU_KEY_ENCIPHERMENT, "keyEncipherment"},
      {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
      {KU_KEY_AGREEMENT, "keyAgreement"},
      {KU_KEY_CERT_SIGN, "keyCertSign"},
      {KU_CRL_SIGN, "cRLSign"},
      {KU_ENCIPHER_ONLY, "encipherOnly"},
      {KU_DECIPHER_ONLY, "decipherOnly"},
  };
  std::string out;
  auto add = [&](const std::string& s) {
    if (!out.empty()) out += ", ";
    out += s;
  };
  if (X509_check_ca(cert) != 0) add("CA");
  uint32_t ku = X509_get_key_usage(cert);
  if (ku != UINT32_MAX) {
    for (const auto& u : kKeyUsages) {
      if ((ku & u.bit) != 0) add(u.name);
    }
  }
  EkuPtr eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
  if (eku) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
      const ASN1_OBJECT* obj = sk_ASN1_OBJECT_value(eku.get(), i);
      int nid = OBJ_obj2nid(obj);
      if (nid != NID_undef) {
        add(OBJ_nid2sn(nid));
      } else {
        char buf[80];
        OBJ_obj2txt(buf, sizeof buf, obj, 1);
        add(buf);
      }
    }
  } else {
    add("no extended key usage (any)");
  }
  return out.empty() ? "none" : out;
}

// Whole days from `now` to `t` (negative once passed), rounded down.
long daysUntil(const ASN1_TIME* t, std::time_t now) {
  Asn1TimePtr now_asn1(ASN1_TIME_set(nullptr, now));
  int days = 0;
  int secs = 0;
  if (!now_asn1 || ASN1_TIME_diff(&days, &secs, now_asn1.get(), t) != 1) return 0;
  if (days > 0 && secs < 0) return days - 1;
  if (days == 0 && secs < 0) return -1;
  if (days < 0 && secs < 0) return days - 1;
  return days;
}

// Problems with the lifetime of `cert` at `now`; `who` prefixes the text ("" for the
// certificate itself).
void lifetimeProblems(X509* cert, std::time_t now, int warn_days, const std::string& who,
                      std::vector<std::string>& problems) {
  const ASN1_TIME* before = X509_get0_notBefore(cert);
  const ASN1_TIME* after = X509_get0_notAfter(cert);
  const tls::Lifetime lifetime = tls::LifetimeAt(cert, now);
  if (lifetime == tls::Lifetime::kNotYetValid) {
    problems.push_back(who + "not valid before " + FormatTime(before));
  }
  if (lifetime == tls::Lifetime::kExpired) {
    problems.push_back(who + "expired " + FormatTime(after));
    return;
  }
  long left = daysUntil(after, now);
  if (left < warn_days) {
    problems.push_back(who + "expires in " + std::to_string(left) + " days, " + FormatTime(after) +
                       " (within --warn-days " + std::to_string(warn_days) + ")");
  }
}

// The CA certificates of `ca_file`.
Result<std::vector<X509Ptr>> readCas(const std::string& ca_file) {
  Result<std::string> ca_pem = ReadFile(ca_file);
  if (!ca_pem.ok()) return ca_pem.error();
  return ParseCertificates(*ca_pem, ca_file);
}

// The report on a file of CRLs (`pem`, which holds no certificate).
Result<bool> checkCrls(const std::string& path, const std::string& pem, const CheckOptions& options,
                       std::ostream& out) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return SslError("read " + path);
  std::vector<X509CrlPtr> crls;
  for (;;) {
    X509CrlPtr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    if (!crl) break;
    crls.push_back(std::move(crl));
  }
  ERR_clear_error();
  if (crls.empty()) return Error(path + ": no certificate or CRL found");
  std::vector<X509Ptr> cas;
  if (!options.ca_file.empty()) {
    Result<std::vector<X509Ptr>> read = readCas(options.ca_file);
    if (!read.ok()) return read.error();
    cas = std::move(*read);
  }
  std::time_t now = options.now ? *options.now : std::time(nullptr);
  out << path << ":\n";
  std::vector<std::string> problems;
  for (const X509CrlPtr& crl : crls) {
    const std::string issuer = nameText(X509_CRL_get_issuer(crl.get()));
    out << "  CRL of:   " << issuer << "\n";
    out << "  updated:  " << FormatTime(X509_CRL_get0_lastUpdate(crl.get())) << "\n";
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
    if (next == nullptr) {
      out << "  next:     none\n";
    } else {
      out << "  next:     " << FormatTime(next);
      if (X509_cmp_time(next, &now) > 0) out << " (" << daysUntil(next, now) << " days left)";
      out << "\n";
      if (X509_cmp_time(next, &now) <= 0) {
        problems.push_back("CRL of " + issuer + ": next update passed " + FormatTime(next) +
                           "; a daemon checking it refuses every client");
      } else if (daysUntil(next, now) < kCrlWarnDays) {
        problems.push_back("CRL of " + issuer + ": next update in " +
                           std::to_string(daysUntil(next, now)) + " days, " + FormatTime(next) +
                           " (within " + std::to_string(kCrlWarnDays) +
                           " days); write a new one with vorrelctl pki crl");
      }
    }
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
    out << "  revoked:  ";
    if (sk_X509_REVOKED_num(revoked) <= 0) out << "none";
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
      const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
      BignumPtr bn(ASN1_INTEGER_to_BN(X509_REVOKED_get0_serialNumber(r), nullptr));
      char* hex = bn ? BN_bn2hex(bn.get()) : nullptr;
      out << (i > 0 ? ", " : "") << (hex != nullptr ? hex : "?");
      OPENSSL_free(hex);
    }
    out << "\n";
    if (!options.ca_file.empty()) {
      bool verified = false;
      for (const X509Ptr& ca : cas) {
        if (X509_NAME_cmp(X509_get_subject_name(ca.get()), X509_CRL_get_issuer(crl.get())) == 0 &&
            X509_CRL_verify(crl.get(), X509_get0_pubkey(ca.get())) == 1) {
          verified = true;
        }
      }
      ERR_clear_error();
      if (verified) {
        out << "  signed:   by a CA of " << options.ca_file << "\n";
      } else {
        problems.push_back("CRL of " + issuer + ": not signed by a CA of " + options.ca_file);
      }
    }
  }
  for (const std::string& p : problems) out << "  problem:  " << p << "\n";
  out << "  result:   " << (problems.empty() ? "ok" : "FAILED") << "\n";
  return problems.empty();
}

}  // namespace

Result<bool> Check(const std::string& path, const CheckOptions& options, std::ostream& out) {
  Result<std::string> pem = ReadFile(path);
  if (!pem.ok()) return pem.error();
  // A file of CRLs has no certificate in it; one with both is a certificate file.
  if (pem->find("-----BEGIN X509 CRL-----") != std::string::npos &&
      pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return checkCrls(path, *pem, options, out);
  }
  Result<std::vector<X509Ptr>> certs = ParseCertificates(*pem, path);
  if (!certs.ok()) return certs.error();
  X509* cert = certs->front().get();
  std::time_t now = options.now ? *options.now : std::time(nullptr);

  out << path << ":\n";
  out << "  subject:  " << nameText(X509_get_subject_name(cert)) << "\n";
  out << "  issuer:   " << nameText(X509_get_issuer_name(cert)) << "\n";
  out << "  SANs:     " << sanText(cert) << "\n";
  out << "  usages:   " << usageText(cert) << "\n";
  out << "  key:      " << DescribeKey(X509_get0_pubkey(cert)) << "\n";
  const ASN1_TIME* after = X509_get0_notAfter(cert);
  out << "  valid:    " << FormatTime(X509_get0_notBefore(cert)) << " to " << FormatTime(after);
  if (X509_cmp_time(after, &now) > 0) out << " (" << daysUntil(after, now) << " days left)";
  out << "\n";

  std::vector<std::string> problems;
  lifetimeProblems(cert, now, options.warn_days, "", problems);

  if (!options.ca_file.empty()) {
    X509StorePtr store(X509_STORE_new());
    if (!store) return SslError("new certificate store");
    Result<std::vector<X509Ptr>> cas = readCas(options.ca_file);
    if (!cas.ok()) return cas.error();
    for (const X509Ptr& ca : *cas) {
      if (X509_STORE_add_cert(store.get(), ca.get()) != 1) {
        // The same certificate twice in the file is no fault.
        ERR_clear_error();
      }
    }
    CertStackPtr untrusted(sk_X509_new_null());
    if (!untrusted) return SslError("new certificate stack");
    for (size_t i = 1; i < certs->size(); ++i) {
      if (sk_X509_push(untrusted.get(), X509_dup((*certs)[i].get())) <= 0) {
        return SslError("new certificate stack");
      }
    }
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted.get()) != 1) {
      return SslError("new verification");
    }
    // Lifetimes are reported above and below, each with its own words; the chain is
    // checked for signatures, names and CA rights only.
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_NO_CHECK_TIME);
    if (X509_verify_cert(ctx.get()) == 1) {
      out << "  chain:    verifies against " << options.ca_file << "\n";
      STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
      for (int i = 1; i < sk_X509_num(chain); ++i) {
        X509* link = sk_X509_value(chain, i);
        lifetimeProblems(link, now, options.warn_days,
                         "issuer " + nameText(X509_get_subject_name(link)) + " ", problems);
      }
    } else {
      int code = X509_STORE_CTX_get_error(ctx.get());
      problems.push_back("does not chain to " + options.ca_file + ": " +
                         X509_verify_cert_error_string(code));
      out << "  chain:    does not verify against " << options.ca_file << "\n";
    }
    ERR_clear_error();
  }

  for (const std::string& p : problems) out << "  problem:  " << p << "\n";
  out << "  result:   " << (problems.empty() ? "ok" : "FAILED") << "\n";
  return problems.empty();
}

}  // namespace vorrel::pki
