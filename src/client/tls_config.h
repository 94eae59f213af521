#pragma once

// The client's TLS settings for connections to daemons, loaded once from the operator's PEM
// files and shared by every connection. The files are read with the bounded reader of
// base/file.h (a FIFO or a device under a file's name is refused, not waited on) and handed to
// OpenSSL from memory.

#include <memory>
#include <string>

#include "base/result.h"

struct ssl_ctx_st;

namespace vorrel::client {

struct TlsOptions {
  // PEM files: the CA certificates that daemon certificates must chain to, and our own
  // certificate chain and key for mutual TLS.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // Send no certificate and verify nothing of the daemon's (for a daemon started with
  // --insecure, whose throw-away certificate cannot be verified). The files are not read.
  bool insecure = false;
};

// The client's TLS settings, loaded once and shared by every connection: TLS 1.3 only, the
// group X25519 only, our certificate and key (and the chain we send, built from the CA pool
// here when the certificate file has none, not on every handshake), the CA pool, and
// verification of the daemon's certificate. Read-only after Create; safe from any thread.
class TlsConfig {
 public:
  // Fails when a file cannot be read, our certificate is expired or not yet valid (the text
  // names the date), or the key does not match the certificate; the text names the file.
  // Nothing is sent before this: a certificate no daemon can accept stops the run here.
  static Result<std::shared_ptr<const TlsConfig>> Create(const TlsOptions& options);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  bool insecure() const { return insecure_; }
  ssl_ctx_st* ctx() const { return ctx_; }

 private:
  TlsConfig(ssl_ctx_st* ctx, bool insecure) : ctx_(ctx), insecure_(insecure) {}
  ssl_ctx_st* const ctx_;
  const bool insecure_;
};

}  // namespace vorrel::client
