#pragma once

// A TLS 1.3 client connection to a vorrel daemon: name resolution, the TCP connect, the
// handshake with verification of the daemon's certificate, and reads and writes as a Conn.
// Below it is a non-blocking TCP socket and OpenSSL; every wait on the socket is bounded by
// the deadline of the step in progress, so nothing blocks past it (only a name lookup, which
// the system resolver does without a bound, may take longer). Failures carry the classes of
// client/failure.h. The alerts a daemon sends are read in one place, so the handshake and
// later reads word a refusal of our certificate the same way.
//
// The library writes to sockets with plain write(2), as OpenSSL does: a process using it
// ignores SIGPIPE (vorrelctl does) so that a daemon that went away shows up as an error value.
//
// A deadline is a deadline whatever the daemon sends: every read and write step looks at the
// clock before it asks OpenSSL, so a daemon that keeps sending bytes the layers above skip
// (control frames, frames of another stream) cannot keep a call alive past it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"
#include "client/failure.h"
#include "client/tls_config.h"

struct ssl_st;

namespace vorrel::client {

// Threads: none of its own. Thread-safety: Read from one thread and Write from another may run
// at once (a streaming call sends while it receives): every OpenSSL call on the connection is
// made under mu_, which is never held across a wait on the socket. Close from any thread
// unblocks both. Open and set_deadline while no read or write runs.
class TlsClient : public Conn {
 public:
  // Connects to `host` (a name, or an IPv4 or IPv6 address without brackets) on `port`, each
  // address of a name in turn, and runs the TLS handshake, all before `deadline`. Unless the
  // configuration is insecure, the daemon's certificate must chain to the CA pool and name
  // `host` in its subjectAltName (as a DNS name, or as an IP address for an address).
  static Result<std::unique_ptr<TlsClient>> Open(std::shared_ptr<const TlsConfig> config,
                                                 const std::string& host, uint16_t port,
                                                 Deadline deadline);
  ~TlsClient() override;
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Implements Conn, bounded by the deadline set with set_deadline (kTimeout past it).
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(std::span<const uint8_t> data) override;
  // Sends close_notify if that is possible without waiting, then shuts the socket down.
  Status Close() override;

  // Bounds the reads and writes that follow; Deadline::max() for none.
  void set_deadline(Deadline deadline) {
    MutexLock l(mu_);
    deadline_ = deadline;
  }
  // Marks the connection unusable after a failure: Close sends nothing more.
  void MarkBroken() {
    MutexLock l(mu_);
    broken_ = true;
  }
  // Whether a failure or Close left the connection unusable.
  bool unusable() const {
    MutexLock l(mu_);
    return broken_ || closed_;
  }
  // Whether the daemon has sent an alert.
  bool alert_seen() const {
    MutexLock l(mu_);
    return !alert_.empty();
  }

  // The address connected to, as "host:port" ("[::1]:1337").
  const std::string& peer() const { return peer_; }

 private:
  enum class Want { kRead, kWrite };

  TlsClient(std::shared_ptr<const TlsConfig> config, UniqueFd fd, ssl_st* ssl, std::string peer);

  Status handshake(const std::string& host, Deadline deadline);
  // One SSL_connect: done (OK, `*events` left 0), a failure, or OK with `*events` set to what
  // the socket must be ready for before the next step.
  Status handshakeStep(const std::string& host, short* events);
  // Waits until the socket is ready for `want` or `deadline` passes (then kTimeout, naming
  // `what`).
  Status wait(Want want, Deadline deadline, std::string_view what);
  // The error of a failed OpenSSL read or write whose SSL_get_error gave `code`.
  Error ioError(int code, std::string_view op) VORREL_REQUIRES(mu_);

  // Set at construction, then read-only.
  const std::shared_ptr<const TlsConfig> config_;
  const UniqueFd fd_;
  ssl_st* const ssl_;
  const std::string peer_;

  // Guards the OpenSSL connection (ssl_) and what follows.
  mutable Mutex mu_;
  // The deadline of the step in progress.
  Deadline deadline_ VORREL_GUARDED_BY(mu_) = Deadline::max();
  // The description of an alert the daemon sent, once one came.
  std::string alert_ VORREL_GUARDED_BY(mu_);
  bool broken_ VORREL_GUARDED_BY(mu_) = false;
  bool closed_ VORREL_GUARDED_BY(mu_) = false;
};

}  // namespace vorrel::client
