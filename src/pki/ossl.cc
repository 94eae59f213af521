#include "pki/ossl.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "base/file.h"

namespace vorrel::pki {

Result<std::string> ReadFile(const std::string& path) { return ReadRegularFile(path, 16); }

Result<std::vector<X509Ptr>> ParseCertificates(const std::string& pem, const std::string& path) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return SslError("read " + path);
  std::vector<X509Ptr> certs;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  // The loop ends at the first block that is no certificate or at the end of the text;
  // only the end is fine.
  unsigned long last = ERR_peek_last_error();
  if (!certs.empty() && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) ERR_clear_error();
  if (certs.empty()) {
    ERR_clear_error();
    return Error(path + ": no certificate found");
  }
  ERR_clear_error();
  return certs;
}

std::string DescribeKey(const EVP_PKEY* key) {
  if (key == nullptr) return "unknown";
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      char group[80] = {0};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return "ECDSA";
      const char* nist = EC_curve_nid2nist(OBJ_sn2nid(group));
      return std::string("ECDSA ") + (nist != nullptr ? nist : group);
    }
    case EVP_PKEY_ED25519:
      return "Ed25519";
    case EVP_PKEY_ED448:
      return "Ed448";
    case EVP_PKEY_RSA:
      return "RSA " + std::to_string(EVP_PKEY_get_bits(key));
    default: {
      const char* name = OBJ_nid2sn(EVP_PKEY_get_base_id(key));
      return name != nullptr ? name : "unknown";
    }
  }
}

}  // namespace vorrel::pki
