#pragma once

// The peer's side of the wire: a TLS 1.3 client connection to a vorrel daemon and unary calls
// over it. Below it is a non-blocking TCP socket and OpenSSL; every wait on the socket is
// bounded by the deadline of the step in progress, so nothing blocks past it (only a name
// lookup, which the system resolver does without a bound, may take longer). Above the bytes it
// uses the transport's own frame and packet code (rpc/wire.h): PacketReader, FrameWriter and the
// error payload.
//
// Results are values. A call that reached the daemon gives an Answer: the reply record's bytes,
// or the daemon's error (code and text). A call that did not gives an Error whose class tells
// why: kUnreachable, kRefused, kTimeout or kConnectionLost (client::FailureOf reads it back).
//
// The library writes to sockets with plain write(2), as OpenSSL does: a process using it
// ignores SIGPIPE (vorrelctl does) so that a daemon that went away shows up as an error value.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"
#include "rpc/wire.h"

struct ssl_st;
struct ssl_ctx_st;

namespace vorrel::client {

using Clock = std::chrono::steady_clock;
// When a step must be over; Clock::time_point::max() for no bound.
using Deadline = Clock::time_point;

// Error classes of failed connections and calls.
// The daemon could not be reached: name lookup, connection refused, no route, no answer to the
// TCP connect or the TLS handshake within its deadline.
inline constexpr std::string_view kUnreachable = "unreachable";
// The TLS handshake failed: the daemon refused us (our certificate, our offer), or its
// certificate does not verify for the name we connected to.
inline constexpr std::string_view kRefused = "refused";
// No answer to a call within its deadline. The daemon may still be running the call.
inline constexpr std::string_view kTimeout = "timeout";
// The connection ended or broke the wire rules before the call's answer was complete.
inline constexpr std::string_view kConnectionLost = "connection lost";

enum class Failure { kUnreachable, kRefused, kTimeout, kConnectionLost };
// The class of a failure made by this library (kConnectionLost for any other error).
Failure FailureOf(const Error& error);
// The text of a failure without its leading class name ("connect to ...: connection refused"
// for "unreachable: connect to ...: connection refused").
std::string FailureText(const Error& error);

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
// group X25519 only, our certificate and key, the CA pool, and verification of the daemon's
// certificate. Read-only after Create; safe from any thread.
class TlsConfig {
 public:
  // Fails when a file cannot be read or the key does not match the certificate; the text names
  // the file.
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

// What a daemon answered to one call.
struct Answer {
  // The daemon's error (its code and text), or nullopt when it answered with a record.
  std::optional<Error> error;
  // The reply record's bytes (empty when the daemon answered with no record).
  std::string record;

  bool ok() const { return !error.has_value(); }
};

// One connection to one daemon. Threads: none of its own. Thread-safety: one thread at a time;
// the owner makes the calls one after another. A failed call (any Error) leaves the connection
// unusable: later calls fail with kConnectionLost.
class Connection : public Conn {
 public:
  // Connects to `host` (a name, or an IPv4 or IPv6 address without brackets) on `port`, each
  // address of a name in turn, and runs the TLS handshake, all before `deadline`. Unless the
  // configuration is insecure, the daemon's certificate must chain to the CA pool and name
  // `host` in its subjectAltName (as a DNS name, or as an IP address for an address).
  static Result<std::unique_ptr<Connection>> Open(std::shared_ptr<const TlsConfig> config,
                                                  const std::string& host, uint16_t port,
                                                  Deadline deadline);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One unary call: Invoke with `path`, Message with `request` (an encoded record), CloseSend;
  // then reads the answer, Message and CloseSend or one Error, until `deadline`.
  Result<Answer> Call(std::string_view path, std::string_view request, Deadline deadline);

  // Implements Conn, bounded by the deadline of the call in progress.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(std::span<const uint8_t> data) override;
  // Sends close_notify if that is possible without waiting, then shuts the socket down.
  Status Close() override;

  // The address connected to, as "host:port" ("[::1]:1337").
  const std::string& peer() const { return peer_; }

 private:
  enum class Want { kRead, kWrite };

  Connection(std::shared_ptr<const TlsConfig> config, UniqueFd fd, ssl_st* ssl, std::string peer);

  Status handshake(const std::string& host, Deadline deadline);
  // Waits until the socket is ready for `want` or `deadline_` passes (then kTimeout, naming
  // `what`).
  Status wait(Want want, std::string_view what);
  // The error of a failed OpenSSL read or write whose SSL_get_error gave `code`.
  Error ioError(int code, std::string_view op);
  Result<Answer> readAnswer(uint64_t stream);

  // Set at construction, then read-only.
  const std::shared_ptr<const TlsConfig> config_;
  const UniqueFd fd_;
  ssl_st* const ssl_;
  const std::string peer_;

  // The deadline of the step in progress.
  Deadline deadline_ = Deadline::max();
  // The description of an alert the daemon sent, once one came.
  std::string alert_;
  bool broken_ = false;
  bool closed_ = false;
  uint64_t next_stream_ = 1;
  rpc::FrameWriter writer_;
  rpc::PacketReader reader_;
  rpc::Packet packet_;
};

}  // namespace vorrel::client
