#pragma once

// The TLS listener: a TCP listening socket whose accepted connections are TlsConn server
// connections made from one configuration. Accepting never runs the handshake; it runs on the
// connection's first Read or Write.
//
// Thread-safety: Accept from one thread at a time; Close, Address and SetConfig from any
// thread. Close shuts the socket down, which wakes a blocked Accept.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"
#include "tls/server_config.h"
#include "tls/tls_conn.h"

namespace vorrel::tls {

class TlsListener : public Listener {
 public:
  ~TlsListener() override;
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  // Implements Listener. Every accepted socket has TCP_NODELAY set: replies leave in several
  // small writes, which Nagle's algorithm would hold back behind delayed acknowledgements.
  // Errors keep the errno of the failed accept ("accept: too many open files"); after Close
  // the error is "accept: listener closed". A connection that cannot be set up once accepted
  // (its TLS session cannot be made) is closed, and accepting goes on: only a failure of the
  // listening socket itself is an error here.
  Result<std::unique_ptr<Conn>> Accept() override;
  Status Close() override;
  std::string Address() const override;

  int fd() const { return fd_.get(); }

  // A handshake that failed: the client's address ("192.0.2.1:40000", "[::1]:40000"), the
  // error, and when the connection was accepted.
  struct HandshakeFailure {
    std::string peer;
    Error error;
    std::chrono::system_clock::time_point accepted;
    std::chrono::steady_clock::time_point accepted_steady;
  };
  // Called for every accepted connection whose handshake fails, on the thread that ran the
  // handshake. Before the first Accept.
  void set_on_handshake_failure(std::function<void(const HandshakeFailure&)> observer) {
    on_handshake_failure_ = std::move(observer);
  }

  // The configuration for connections accepted from now on; those accepted before keep the
  // one they were made with.
  void SetConfig(ServerConfigPtr config);
  ServerConfigPtr config() const;

  // How long each accepted connection has to complete its handshake (TlsConn::Create);
  // kHandshakeTimeout unless set. Before the first Accept.
  void set_handshake_timeout(std::chrono::milliseconds timeout) { handshake_timeout_ = timeout; }

 private:
  friend Result<std::unique_ptr<TlsListener>> Listen(const std::string&, ServerConfigPtr);
  TlsListener(UniqueFd fd, ServerConfigPtr config);

  // Set at construction, then read-only.
  const UniqueFd fd_;
  // Taken by Accept for each new connection, replaced by SetConfig (a reload).
  mutable Mutex config_mu_;
  ServerConfigPtr config_ VORREL_GUARDED_BY(config_mu_);
  // Accepting thread only.
  std::chrono::milliseconds handshake_timeout_;
  std::function<void(const HandshakeFailure&)> on_handshake_failure_;
  // Set by the first Close (any thread); read by Accept.
  std::atomic<bool> closed_{false};
};

// Listens on TCP at `address` ("host:port"; the host may be empty, an IPv4 literal, an IPv6
// literal in brackets or a name to resolve; the port 0 to 65535, 0 for one the system picks).
// An empty or unspecified host ("", "0.0.0.0", "[::]") listens on every address: one IPv6
// socket that also takes IPv4 clients where the host allows it, else an IPv4 one. The socket
// has SO_REUSEADDR. Errors read like "listen tcp: address :::1337: too many colons in
// address", "listen tcp: address 70000: invalid port", "listen tcp 127.0.0.1:1337: bind:
// address already in use" and "listen tcp: lookup nosuch.example: no such host".
Result<std::unique_ptr<TlsListener>> Listen(const std::string& address, ServerConfigPtr config);

}  // namespace vorrel::tls
