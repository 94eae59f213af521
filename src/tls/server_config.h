#pragma once

// The daemon's TLS server configurations. ServerTLSConfig builds mutual TLS from three PEM
// files (the CA certificates client certificates must chain to, the server's chain, its key);
// InsecureTLSConfig (self_signed.h) serves a throw-away certificate and asks for none. Both
// allow TLS 1.3 only with the X25519 group, pick the cipher suite per connection, issue one
// session ticket per full handshake and refuse early data.
//
// A configuration is built once at start-up and is immutable afterwards; it is shared by the
// listener and every connection made from it (hence shared_ptr), and its methods are safe from
// any thread. OpenSSL stays private to this folder: the context is handed out only as an
// opaque pointer for tls_conn.cc.

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

struct ssl_ctx_st;

namespace vorrel::tls {

class ServerConfig {
 public:
  ~ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  // Whether clients must present a certificate (ServerTLSConfig) or are asked for none.
  bool mutual() const { return mutual_; }
  // The certificates sent to clients, as DER, the server's own first.
  const std::vector<std::vector<uint8_t>>& chain_der() const { return chain_der_; }
  // The OpenSSL context every connection is made from; owned by this object.
  ssl_ctx_st* ssl_ctx() const { return ctx_; }

 private:
  friend struct ConfigBuilder;
  ServerConfig(ssl_ctx_st* ctx, bool mutual, std::vector<std::vector<uint8_t>> chain_der);

  ssl_ctx_st* const ctx_;
  const bool mutual_;
  const std::vector<std::vector<uint8_t>> chain_der_;
};

using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// Mutual TLS from the CA file, the certificate file and the key file, read in that order;
// relative paths are taken against the working directory. Fails with the file's error
// ("open ca.crt: no such file or directory") or with the first failed check of the key pair
// ("tls: private key does not match public key", ...). A CA file without a usable
// certificate is no failure: every client certificate is then refused.
Result<ServerConfigPtr> ServerTLSConfig(const std::string& ca_path, const std::string& cert_path,
                                        const std::string& key_path);
// The same, and with a non-empty `crl_path` the client certificates are checked against the
// CRLs of that PEM file (read after the key file): a revoked one is refused with the alert
// certificate_revoked. A CRL must be signed by its CA and be current (an expired CRL refuses
// every client of that CA); a client whose CA has no CRL in the file is not checked. Fails
// with the file's error, "tls: failed to find any \"X509 CRL\" PEM block in CRL input" or
// "tls: failed to parse CRL".
Result<ServerConfigPtr> ServerTLSConfig(const std::string& ca_path, const std::string& cert_path,
                                        const std::string& key_path, const std::string& crl_path);

// Something about a configuration's files that lets it start but will make clients fail.
struct ConfigWarning {
  std::string file;     // the file concerned
  std::string message;  // a plain sentence: "Server certificate has expired"
  std::string detail;   // the date or usage concerned; may be empty
};

// The warnings for a mutual TLS configuration built from `ca_path` and `cert_path`, at `now`:
// the server certificate has expired, is not valid yet, ends within 14 days or lacks the
// serverAuth usage (it has extended key usages, none of them serverAuth or "any"); the CA file
// holds no usable certificate. None of these stops the daemon.
std::vector<ConfigWarning> ConfigWarnings(const ServerConfig& config, const std::string& ca_path,
                                          const std::string& cert_path, time_t now);

// Whether this processor has the AES and carry-less multiplication instructions, which decide
// whether a client leading with AES-GCM gets it before ChaCha20-Poly1305. False where it
// cannot be told.
bool HasAesHardware();

}  // namespace vorrel::tls
