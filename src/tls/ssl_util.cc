#include "tls/ssl_util.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

namespace vorrel::tls {

Error SslError(std::string_view op) {
  std::string reasons;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!reasons.empty()) reasons += "; ";
    if (reason != nullptr) {
      reasons += reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      reasons += buf;
    }
  }
  if (reasons.empty()) reasons = "unknown error";
  return Error(std::string(op) + ": " + reasons);
}

std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    std::string entry;
    if (g->type == GEN_DNS || g->type == GEN_EMAIL || g->type == GEN_URI) {
      const ASN1_IA5STRING* s = g->d.ia5;
      entry = std::string(g->type == GEN_DNS     ? "DNS:"
                          : g->type == GEN_EMAIL ? "email:"
                                                 : "URI:") +
              std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                          static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const unsigned char* p = ASN1_STRING_get0_data(g->d.ip);
      int len = ASN1_STRING_length(g->d.ip);
      char buf[INET6_ADDRSTRLEN] = "?";
      if (len == 4) ::inet_ntop(AF_INET, p, buf, sizeof buf);
      if (len == 16) ::inet_ntop(AF_INET6, p, buf, sizeof buf);
      entry = std::string("IP:") + buf;
    } else {
      entry = "other";
    }
    out.push_back(std::move(entry));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string CertificateFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) {
    ERR_clear_error();
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

std::string FormatAsn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "(unreadable time)";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

Lifetime LifetimeAt(const X509* cert, std::time_t now) {
  if (X509_cmp_time(X509_get0_notBefore(cert), &now) > 0) return Lifetime::kNotYetValid;
  // X509_cmp_time gives 0 for an unreadable time: an end that cannot be read counts as passed.
  if (X509_cmp_time(X509_get0_notAfter(cert), &now) <= 0) return Lifetime::kExpired;
  return Lifetime::kValid;
}

std::string CommonName(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return "";
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace vorrel::tls
