#pragma once

// TlsConn: the server side of one TLS connection over an accepted TCP socket, as a Conn.
// The handshake is not run at construction: it runs inside the first Read or Write (normally
// in the connection's reader thread), so accepting never waits for a slow client.
//
// Below it is a non-blocking socket. Every call into OpenSSL happens under one lock and never
// blocks; waits for the socket happen outside the lock, so a Read blocked for data and a Write
// from another thread proceed side by side.
//
// Thread-safety: Read, Write and Close from any thread, Read and Write concurrently. Close
// shuts the socket down, which wakes blocked calls. The destructor frees the session: no
// other thread may be inside Read or Write by then (the owner joins its threads first).

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/conn.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "tls/server_config.h"

struct ssl_st;

namespace vorrel::tls {

// How long a client has, from the accept on, to complete its handshake.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10000};

class TlsConn : public Conn {
 public:
  // A server connection over `fd` (a connected stream socket, which is made non-blocking).
  // A handshake not complete `handshake_timeout` after this call fails with "tls handshake:
  // timed out": a client that sends nothing, or too little, cannot hold the connection open.
  static Result<std::unique_ptr<TlsConn>> Create(
      UniqueFd fd, ServerConfigPtr config,
      std::chrono::milliseconds handshake_timeout = kHandshakeTimeout);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Implements Conn. A failed handshake fails this and every later call with the same error
  // ("tls handshake: <reason>"); the end of the peer's data is Error::Eof().
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> ReadWithin(std::span<uint8_t> buf, std::chrono::milliseconds limit) override;
  // Runs the handshake unless it has run (a failed one answers true: Read reports it), then
  // waits for the socket unless OpenSSL holds bytes or the last read may have left some.
  bool WaitReadable(std::chrono::milliseconds limit) override;
  // Frees OpenSSL's record buffers unless a record is half read or half written.
  void ReleaseIdleBuffers() override;
  Status Write(std::span<const uint8_t> data) override;
  // Sends close_notify if that is possible without waiting, then shuts the socket down.
  Status Close() override;

  // Runs the handshake unless it has run; the first Read or Write does the same.
  Status Handshake();

  // After the handshake: the negotiated suite ("TLS_AES_128_GCM_SHA256") and whether the
  // session was resumed from a ticket.
  std::string CipherSuite();
  bool Resumed();
  // Implements Conn: the peer's address and its client certificate's identity, from the
  // end of the handshake on.
  std::shared_ptr<const PeerIdentity> Peer() const override;

  int fd() const { return fd_.get(); }

  // Called once, on the thread that met it, when the handshake fails for good (refused,
  // timed out, or the client hung up), with the error every later call fails with. Set before
  // the first Read, Write or Handshake; called with no lock held.
  void set_on_handshake_failure(std::function<void(const Error&)> observer) {
    on_handshake_failure_ = std::move(observer);
  }

 private:
  // What one non-blocking step into OpenSSL needs next.
  enum class Next { kDone, kWantRead, kWantWrite, kFailed };

  TlsConn(UniqueFd fd, ServerConfigPtr config, ssl_st* ssl,
          std::chrono::steady_clock::time_point handshake_deadline);

  // Runs `step` under mu_ until it is done or fails, waiting for the socket outside the lock
  // as it asks. `step` returns kFailed only after storing its error in `*err`. Once the
  // handshake is done, a wait that reaches `deadline` fails with ETIMEDOUT.
  template <typename Step>
  Status drive(const char* op, Step step,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Runs a read step of SSL_read_ex into `buf`.
  Result<size_t> read(std::span<uint8_t> buf,
                      std::optional<std::chrono::steady_clock::time_point> deadline);
  // One handshake step. REQUIRES: mu_ held.
  Next handshakeStep(std::optional<Error>* err) VORREL_REQUIRES(mu_);
  // Classifies the result `ret` of an OpenSSL call. REQUIRES: mu_ held.
  Next classify(int ret, const char* op, std::optional<Error>* err) VORREL_REQUIRES(mu_);
  // Waits until the socket is readable or writable (or shut down), or `deadline` passes
  // (then false).
  bool waitSocket(Next want, std::chrono::steady_clock::time_point deadline);
  // Fails the handshake for good once its deadline has passed. REQUIRES: mu_ held.
  void timeOutHandshake() VORREL_REQUIRES(mu_);
  Error closedError(const char* op) const;
  // The identity of the peer of a completed handshake. REQUIRES: mu_ held.
  std::shared_ptr<const PeerIdentity> identify() VORREL_REQUIRES(mu_);

  // Set before serving starts (set_on_handshake_failure), then read-only.
  std::function<void(const Error&)> on_handshake_failure_;

  // Set at construction, then read-only.
  const UniqueFd fd_;
  const ServerConfigPtr config_;
  const std::chrono::steady_clock::time_point handshake_deadline_;

  mutable Mutex mu_;
  ssl_st* const ssl_ VORREL_PT_GUARDED_BY(mu_);
  bool handshake_done_ VORREL_GUARDED_BY(mu_) = false;
  // The last read returned less than asked with nothing left buffered in OpenSSL: the next
  // read waits for the socket before it asks OpenSSL.
  bool drained_ VORREL_GUARDED_BY(mu_) = false;
  std::optional<Error> handshake_error_ VORREL_GUARDED_BY(mu_);
  // Made when the handshake completes.
  std::shared_ptr<const PeerIdentity> peer_ VORREL_GUARDED_BY(mu_);
  // Whether on_handshake_failure_ has been given handshake_error_.
  bool failure_reported_ VORREL_GUARDED_BY(mu_) = false;

  // Set by the first Close (any thread); read by Read and Write to fail fast afterwards.
  std::atomic<bool> closed_{false};
};

}  // namespace vorrel::tls
