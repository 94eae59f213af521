// Making keys and certificates: InitCa, IssueServer, IssueClient.

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/ip.h"
#include "pki/ossl.h"
#include "pki/pki.h"

namespace vorrel::pki {
namespace {

constexpr std::time_t kClockSlack = 300;

Result<EvpPkeyPtr> generateKey(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::kEcdsaP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::kRsa3072:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(3072));
      break;
  }
  if (key == nullptr) return SslError("generate key");
  return EvpPkeyPtr(key);
}

// Ed25519 signs the whole message itself; the others sign a SHA-256 digest.
const EVP_MD* digestFor(const EVP_PKEY* signer) {
  return EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

// The PEM text of `object`; the buffer in between is cleared when freed (secure memory).
std::string pemOf(int (*write)(BIO*, const void*), const void* object) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || write(bio.get(), object) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

int writeKey(BIO* bio, const void* key) {
  // PKCS #8, unencrypted: the form the daemon and every TLS library read.
  return PEM_write_bio_PrivateKey(bio, static_cast<const EVP_PKEY*>(key), nullptr, nullptr, 0,
                                  nullptr, nullptr);
}

int writeCert(BIO* bio, const void* cert) {
  return PEM_write_bio_X509(bio, static_cast<const X509*>(cert));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes the key (0600) and then the certificate (0644); both or neither.
Status writePair(const std::string& key_path, const EVP_PKEY* key, const std::string& cert_path,
                 const X509* cert) {
  for (const std::string& p : {key_path, cert_path}) {
    if (exists(p)) return Error(p + " already exists; it is left as it is");
  }
  std::string key_pem = pemOf(writeKey, key);
  std::string cert_pem = pemOf(writeCert, cert);
  if (key_pem.empty() || cert_pem.empty()) return SslError("encode PEM");
  Status key_written = WriteNewFile(key_path, key_pem, 0600);
  // The key's text does not stay behind in freed memory.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  VORREL_RETURN_IF_ERROR(key_written);
  Status s = WriteNewFile(cert_path, cert_pem, 0644);
  if (!s.ok()) ::unlink(key_path.c_str());
  return s;
}

Status addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext) return SslError(std::string("make extension ") + OBJ_nid2sn(nid));
  if (X509_add_ext(cert, ext.get(), -1) != 1) {
    return SslError(std::string("add extension ") + OBJ_nid2sn(nid));
  }
  return OkStatus();
}

// A certificate for `key` named `common_name`, valid by `options`, without extensions;
// issued by `issuer_name` (its own name when null).
Result<X509Ptr> newCertificate(const std::string& common_name, EVP_PKEY* key,
                               const X509_NAME* issuer_name, const IssueOptions& options,
                               int default_days) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return SslError("new certificate");

  // A positive 127-bit random serial: unique without a serial file.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return SslError("random serial");
  serial[0] &= 0x7f;
  serial[0] |= 0x40;
  BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return SslError("set serial");
  }

  std::time_t from = options.not_before ? *options.not_before : std::time(nullptr) - kClockSlack;
  long days = options.days > 0 ? options.days : default_days;
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), from) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), from + days * 86400L) == nullptr) {
    return SslError("set validity");
  }

  X509NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), issuer_name != nullptr ? issuer_name : name.get()) != 1) {
    return SslError("set names");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return SslError("set public key");
  return cert;
}

// Names of files in the folder: letters, digits, '.', '_', '-', not starting with '.'.
Status checkName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') {
    return Error("invalid name \"" + name +
                 "\": use 1 to 64 letters, digits, '.', '_' or '-', not starting with '.' or '-'");
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) {
      return Error(
          "invalid name \"" + name +
          "\": use 1 to 64 letters, digits, '.', '_' or '-', not starting with '.' or '-'");
    }
  }
  if (name == "ca") return Error("the name \"ca\" belongs to the CA's own files");
  return OkStatus();
}

// "IP:addr" or "DNS:name" for one --san value.
Result<std::string> sanEntry(const std::string& value) {
  if (IsIpLiteral(value)) return "IP:" + value;
  // A host name: dot-separated labels of letters, digits and '-', the first label may be "*".
  bool ok = !value.empty() && value.size() <= 253;
  size_t start = 0;
  while (ok && start <= value.size()) {
    size_t dot = value.find('.', start);
    std::string label =
        value.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63) {
      ok = false;
    } else if (label == "*") {
      ok = start == 0 && dot != std::string::npos;
    } else {
      for (char c : label) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-')) {
          ok = false;
        }
      }
      if (label.front() == '-' || label.back() == '-') ok = false;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!ok) return Error("invalid --san \"" + value + "\": not an IP address or a DNS name");
  return "DNS:" + value;
}

Result<Made> issueLeaf(const std::string& dir, const std::string& name, const std::string& eku,
                       const std::vector<std::string>& sans, const IssueOptions& options) {
  VORREL_RETURN_IF_ERROR(checkName(name));
  std::string san_value;
  for (const std::string& s : sans) {
    Result<std::string> entry = sanEntry(s);
    if (!entry.ok()) return entry.error();
    if (!san_value.empty()) san_value += ",";
    san_value += *entry;
  }
  const std::string cert_path = dir + "/" + name + ".crt";
  const std::string key_path = dir + "/" + name + ".key";
  for (const std::string& p : {key_path, cert_path}) {
    if (exists(p)) return Error(p + " already exists; it is left as it is");
  }
  Result<Ca> ca = LoadCa(dir);
  if (!ca.ok()) return ca.error();

  Result<EvpPkeyPtr> key = generateKey(options.key_type);
  if (!key.ok()) return key.error();
  Result<X509Ptr> cert =
      newCertificate(name, key->get(), X509_get_subject_name(ca->cert.get()), options, kLeafDays);
  if (!cert.ok()) return cert.error();
  // A certificate cannot outlive its CA usefully: end it with the CA.
  if (ASN1_TIME_compare(X509_get0_notAfter(cert->get()), X509_get0_notAfter(ca->cert.get())) > 0 &&
      X509_set1_notAfter(cert->get(), X509_get0_notAfter(ca->cert.get())) != 1) {
    return SslError("set validity");
  }

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca->cert.get(), cert->get(), nullptr, nullptr, 0);
  X509V3_set_ctx_nodb(&ctx);
  VORREL_RETURN_IF_ERROR(
      addExtension(cert->get(), &ctx, NID_basic_constraints, "critical,CA:FALSE"));
  VORREL_RETURN_IF_ERROR(
      addExtension(cert->get(), &ctx, NID_key_usage, "critical,digitalSignature"));
  VORREL_RETURN_IF_ERROR(addExtension(cert->get(), &ctx, NID_ext_key_usage, eku));
  VORREL_RETURN_IF_ERROR(addExtension(cert->get(), &ctx, NID_subject_key_identifier, "hash"));
  VORREL_RETURN_IF_ERROR(
      addExtension(cert->get(), &ctx, NID_authority_key_identifier, "keyid:always"));
  if (!san_value.empty()) {
    VORREL_RETURN_IF_ERROR(addExtension(cert->get(), &ctx, NID_subject_alt_name, san_value));
  }
  if (X509_sign(cert->get(), ca->key.get(), digestFor(ca->key.get())) == 0) {
    return SslError("sign certificate");
  }
  VORREL_RETURN_IF_ERROR(writePair(key_path, key->get(), cert_path, cert->get()));
  // The certificate exists from here on; a database that cannot take it is reported, and the
  // pair stays (revoke finds a certificate missing from the database by its file).
  VORREL_RETURN_IF_ERROR(RecordIssued(dir, cert->get()));
  return Made{cert_path, key_path, FormatTime(X509_get0_notAfter(cert->get()))};
}

}  // namespace

Status WriteNewFile(const std::string& path, const std::string& data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    if (errno == EEXIST) return Error(path + " already exists; it is left as it is");
    return Error::FromErrno("create " + path, errno);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::FromErrno("write " + path, errno);
      ::unlink(path.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    Error e = Error::FromErrno("write " + path, errno);
    ::unlink(path.c_str());
    return e;
  }
  return OkStatus();
}

Result<Ca> LoadCa(const std::string& dir) {
  const std::string cert_path = dir + "/ca.crt";
  const std::string key_path = dir + "/ca.key";
  if (!exists(cert_path) && !exists(key_path)) {
    return Error("no CA in " + dir + " (make one with: vorrelctl pki init " + dir + ")");
  }
  Result<std::string> cert_pem = ReadFile(cert_path);
  if (!cert_pem.ok()) return cert_pem.error();
  Result<std::vector<X509Ptr>> certs = ParseCertificates(*cert_pem, cert_path);
  if (!certs.ok()) return certs.error();
  Result<std::string> key_pem = ReadFile(key_path);
  if (!key_pem.ok()) return key_pem.error();
  BioPtr bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return SslError("read " + key_path);
  Ca ca{std::move(certs->front()), std::move(key)};
  if (X509_check_private_key(ca.cert.get(), ca.key.get()) != 1) {
    return SslError(key_path + " is not the key of " + cert_path);
  }
  return ca;
}

Result<KeyType> ParseKeyType(const std::string& text) {
  if (text == "ecdsa-p256" || text == "ecdsa") return KeyType::kEcdsaP256;
  if (text == "ed25519") return KeyType::kEd25519;
  if (text == "rsa3072" || text == "rsa") return KeyType::kRsa3072;
  return Error("unknown key type \"" + text + "\" (ecdsa-p256, ed25519 or rsa3072)");
}

Result<Made> InitCa(const std::string& dir, const IssueOptions& options) {
  if (dir.empty()) return Error("the folder name is empty");
  const std::string cert_path = dir + "/ca.crt";
  const std::string key_path = dir + "/ca.key";
  // Every missing level is made private to its owner; existing ones are left as they are.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string level = dir.substr(0, i);
      if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error::FromErrno("create folder " + level, errno);
      }
    }
  }
  for (const std::string& p : {key_path, cert_path}) {
    if (exists(p)) return Error(p + " already exists; it is left as it is");
  }
  const std::string ca_name = options.ca_name.empty() ? kDefaultCaName : options.ca_name;
  bool printable = ca_name.size() <= 64;
  for (unsigned char c : ca_name) printable = printable && c >= 0x20 && c != 0x7f;
  if (!printable) return Error("invalid --name: use 1 to 64 characters without control characters");
  Result<EvpPkeyPtr> key = generateKey(options.key_type);
  if (!key.ok()) return key.error();
  Result<X509Ptr> cert = newCertificate(ca_name, key->get(), nullptr, options, kCaDays);
  if (!cert.ok()) return cert.error();
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert->get(), cert->get(), nullptr, nullptr, 0);
  X509V3_set_ctx_nodb(&ctx);
  VORREL_RETURN_IF_ERROR(
      addExtension(cert->get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  VORREL_RETURN_IF_ERROR(
      addExtension(cert->get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign"));
  VORREL_RETURN_IF_ERROR(addExtension(cert->get(), &ctx, NID_subject_key_identifier, "hash"));
  if (X509_sign(cert->get(), key->get(), digestFor(key->get())) == 0) {
    return SslError("sign certificate");
  }
  VORREL_RETURN_IF_ERROR(writePair(key_path, key->get(), cert_path, cert->get()));
  // The CA's database starts empty with the CA; the CA's own certificate is not in it.
  const std::string index_path = dir + "/" + kIndexFile;
  if (!exists(index_path)) VORREL_RETURN_IF_ERROR(WriteNewFile(index_path, "", 0644));
  return Made{cert_path, key_path, FormatTime(X509_get0_notAfter(cert->get()))};
}

Result<Made> IssueServer(const std::string& dir, const std::string& name,
                         const std::vector<std::string>& sans, const IssueOptions& options) {
  if (sans.empty()) {
    return Error(
        "a server certificate needs at least one --san (the names and addresses "
        "clients connect to)");
  }
  return issueLeaf(dir, name, "serverAuth", sans, options);
}

Result<Made> IssueClient(const std::string& dir, const std::string& name,
                         const IssueOptions& options) {
  return issueLeaf(dir, name, "clientAuth", {}, options);
}

}  // namespace vorrel::pki
