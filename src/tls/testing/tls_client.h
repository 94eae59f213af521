#pragma once

// Test support: a blocking TLS client over OpenSSL with a bound on every socket wait, for the
// tests that need more control than `openssl s_client` gives (sessions, early data, raw
// bytes). Not thread-safe; one thread per client.

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vorrel::tls::testing {

struct SessionDeleter {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using Session = std::shared_ptr<SSL_SESSION>;

struct ClientOptions {
  // PEM files for a client certificate; empty for none.
  std::string cert_file;
  std::string key_file;
  // TLS 1.3 suites in preference order, in OpenSSL's syntax; empty for OpenSSL's default.
  std::string ciphersuites;
  std::string groups = "X25519";
  // Signature algorithms to offer; empty for OpenSSL's default.
  std::string sigalgs;
  // A session to offer for resumption.
  Session session;
  // Announce early data (needs `session`) and send these bytes as early data.
  std::optional<std::string> early_data;
  // Bound on every read and write, the handshake included.
  std::chrono::milliseconds timeout{10000};
};

class TlsClient {
 public:
  // Connects to 127.0.0.1 (or `host`) on `port` and runs the handshake.
  static Result<std::unique_ptr<TlsClient>> Connect(int port, const ClientOptions& options,
                                                    const std::string& host = "127.0.0.1");
  ~TlsClient();

  Status Write(std::string_view data);
  // Sends close_notify.
  Status Shutdown();
  // Reads until `n` bytes have come or the connection ends or times out.
  Result<std::string> ReadExactly(size_t n);
  // Reads everything until the server closes.
  Result<std::string> ReadAll();

  std::string CipherSuite() const;
  bool Resumed() const;
  // The server's certificates as DER, its own first.
  std::vector<std::vector<uint8_t>> PeerChain() const;
  // The newest session ticket received so far (read something first: tickets come after
  // the handshake).
  Session LastSession() const;
  // How many session tickets have come so far.
  int TicketCount() const;
  SSL* ssl() const { return ssl_; }

 private:
  TlsClient() = default;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// The number of the alert received during a failed Connect, from its error text ("70" for
// protocol_version); empty when none was received.
std::string AlertNumber(const Error& error);

}  // namespace vorrel::tls::testing
